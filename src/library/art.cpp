/*
 * Turns lists of candidate picture sources into files in a game's folder. artSources builds the
 * lists from a game's row, and fetchArt walks them, calling saveImage on each source until one
 * works; saveImage reads, encodes and writes. The error kind steers the walk: ErrNotAvailable
 * means the source has nothing to give and is passed over, while other errors mark the kind as
 * worth another try.
 */
#include "library/art.h"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "library/picture.h"
#include "platform/files.h"
#include "store/store.h"

namespace hp::library {
namespace fs = std::filesystem;

namespace {

Result<std::string> readLocal(const std::string& path) {
  auto r = platform::ReadRegularFile(path, kMaxSourceBytes);
  // A file that is gone, or is not a regular file, will not improve by retrying, so it becomes
  // ErrNotAvailable. Other read errors keep their kind and count as retryable in fetchArt.
  if (!r && (is(r.error(), ErrNotExist) || is(r.error(), platform::ErrNotRegularFile)))
    return fail(ErrNotAvailable.withSuffix(r.error().message()));
  return r;
}

}  // namespace

Result<std::string> readSource(const Context& ctx, const HttpOptions& http, std::string_view source) {
  if (source.starts_with("file:")) return readLocal(std::string(source.substr(5)));
  if (!source.starts_with("https://")) return fail(ErrNotAvailable.withSuffix("only https sources are used"));
  HP_TRY(HttpReply reply, httpGet(ctx, http, std::string(source), kMaxSourceBytes));
  const std::string& type = reply.contentType;
  // A reply without a content type is let through, as is the generic binary type; encodeArt then
  // has to make sense of the bytes.
  if (!type.empty() && !type.starts_with("image/") && !type.starts_with("application/octet-stream"))
    return fail(ErrNotAvailable.withSuffix("content type " + type));
  if (reply.truncated || reply.body.size() > kMaxSourceBytes) return fail(ErrNotAvailable.withSuffix("image too large"));
  return std::move(reply.body);
}

Result<std::string> saveImage(const Context& ctx, const HttpOptions& http, const fs::path& gameDir,
                              std::string_view kind, std::string_view source) {
  HP_TRY(std::string bytes, readSource(ctx, http, source));
  HP_TRY(EncodedArt art, encodeArt(kind, bytes));
  // The name depends only on the kind and the encoded format, so a new picture of the same kind
  // and format replaces the old file.
  std::string name = std::string(kind) + art.ext;
  HP_CHECK(writeFileAtomic(gameDir / name, art.bytes));
  return name;
}

FetchedArt fetchArt(const Context& ctx, const HttpOptions& http, const Logger& log, const fs::path& gameDir,
                    const ArtSources& candidates) {
  FetchedArt out;
  for (auto kind : kArtKinds) {
    auto it = candidates.find(std::string(kind));
    if (it == candidates.end()) continue;
    bool retryable = false;
    bool stored = false;
    for (const auto& src : it->second) {
      // A cancelled run is reported as failed, so kinds not yet tried are not taken for settled.
      // Files already stored stay in the result.
      if (ctx.done()) {
        out.failed = true;
        return out;
      }
      auto name = saveImage(ctx, http, gameDir, kind, src);
      if (name) {
        out.files[std::string(kind)] = std::move(*name);
        stored = true;
        break;
      }
      if (is(name.error(), ErrNotAvailable)) continue;
      log.debug("art download failed", {{"src", src}, {"err", name.error()}});
      retryable = true;
    }
    // Trouble with an early source is forgotten once a later one gives a picture. With candidates
    // A (timeout) and B (stored), failed stays false; with A (timeout) and B (not available), it
    // becomes true.
    if (!stored && retryable) out.failed = true;
  }
  return out;
}

ArtSources artSources(const store::Game& row) {
  ArtSources scanned;
  try {
    auto j = nlohmann::json::parse(row.ArtSources);
    if (j.is_object())
      for (const auto& [kind, list] : j.items()) {
        // Members of the wrong type are skipped one by one, so the rest of the list stays usable.
        if (!list.is_array()) continue;
        for (const auto& e : list)
          if (e.is_string()) scanned[kind].push_back(e.get<std::string>());
      }
  } catch (const nlohmann::json::exception&) {
    // Unreadable candidates: the stores' own addresses may still give pictures.
  }
  ArtSources online;
  if (auto m = storedMetaFromJSON(row.Meta)) online = std::move(m->OnlineArt);

  ArtSources out;
  for (auto kind : kArtKinds) {
    const std::string k(kind);
    std::vector<std::string> list;
    std::set<std::string> seen;
    for (const ArtSources* from : {&scanned, &online}) {
      auto it = from->find(k);
      if (it == from->end()) continue;
      // The set only spots repeats; the vector keeps the order. Scanned [a, b] and online [b, c]
      // give [a, b, c].
      for (const auto& s : it->second)
        if (seen.insert(s).second) list.push_back(s);
    }
    if (!list.empty()) out[k] = std::move(list);
  }
  return out;
}

}  // namespace hp::library
