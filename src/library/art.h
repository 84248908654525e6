#pragma once
// Turning candidate picture sources into stored art files: each kind's candidates are tried
// best first and the first usable picture wins.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "library/fetch.h"
#include "library/library.h"

namespace hp::store {
struct Game;
}

namespace hp::library {

// Largest source read, local or downloaded.
inline constexpr std::size_t kMaxSourceBytes = 20 * 1024 * 1024;

// The bytes of one "https://" or "file:" source. Missing files, refused content types,
// oversized replies and other sources wrap ErrNotAvailable.
Result<std::string> readSource(const Context& ctx, const HttpOptions& http, std::string_view source);

// Reads, normalises and stores one source as the kind's file in `gameDir`; the file name.
Result<std::string> saveImage(const Context& ctx, const HttpOptions& http, const std::filesystem::path& gameDir,
                              std::string_view kind, std::string_view source);

struct FetchedArt {
  std::map<std::string, std::string> files;  // kind → stored file name
  bool failed = false;  // some kind got no picture because of trouble worth retrying
};
FetchedArt fetchArt(const Context& ctx, const HttpOptions& http, const Logger& log,
                    const std::filesystem::path& gameDir, const ArtSources& candidates);

// The scanner's candidates of each kind, then the ones the stores' APIs named, without repeats.
ArtSources artSources(const store::Game& row);

}  // namespace hp::library
