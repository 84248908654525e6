#pragma once
// Getting the outside components streaming needs: FFmpeg (a pinned ZIP archive where the
// system has no package for it, else the system's package) and the controller driver's
// installer. Every download is checked against a pinned size and SHA-256 digest before use,
// and reports its progress through a progressTracker.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "platform/http.h"
#include "stream/stream.h"

namespace hp::stream {

// One pinned download: a label for messages, the address, the digest (64 lower-case
// hexadecimal characters) and the exact size in bytes.
struct Pinned {
  std::string Label;
  std::string URL;
  std::string SHA256;
  std::int64_t Size = 0;
};

// What this platform gets and how. Rows per platform in provision.cpp.
struct Provisioning {
  // FFmpeg as a ZIP archive; the entry whose name ends in FFmpegEntry is the program,
  // installed as <data>/ffmpeg/<FFmpegName>, and one ending in "/LICENSE" its licence.
  std::optional<Pinned> FFmpeg;
  std::string FFmpegEntry;
  std::string FFmpegName;
  // Where the system provides FFmpeg: its package, and the command that installs it by hand.
  std::string FFmpegPackage;
  std::string FFmpegCommand;
  // The controller driver's installer, kept as <data>/downloads/<DriverName>.
  std::optional<Pinned> Driver;
  std::string DriverName;
  // An archive entry longer than this is refused rather than cut short.
  std::int64_t ExtractCap = 512LL * 1024 * 1024;
};

Provisioning provisioningFor(std::string_view os);

// Downloads `pin` into `dir` as ".download-<random>", counting into `tracker`; returns the
// verified file's path. Nothing is left behind on failure.
Result<std::string> fetch(const Context& ctx, const platform::HTTPClient& http, const std::string& dir,
                          progressTracker& tracker, const Pinned& pin);

// Downloads and unpacks the FFmpeg archive into <data>/ffmpeg; returns the program's path.
Result<std::string> installFFmpeg(const Context& ctx, const platform::HTTPClient& http, const std::string& dataDir,
                                  progressTracker& tracker, const Provisioning& prov);

// Downloads the driver installer to <data>/downloads/<DriverName> (empty path when the driver
// is present already).
Result<std::string> DownloadControllerDriver(const Context& ctx, const std::string& dataDir, bool driverPresent,
                                             const Provisioning& prov);

// The installer is still the pinned file: "checksum mismatch" otherwise.
Result<void> VerifyControllerDriver(const std::string& path, const Pinned& pin);

// The HTTP client the download jobs use: 10 minutes per request.
platform::HTTPClient downloadClient();

}  // namespace hp::stream
