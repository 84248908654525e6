// Per-game overrides an admin sets: a title of their own and uploaded pictures. The scanned
// values stay in the catalog untouched; applyOverrides lays these over them on every read.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/printable.h"
#include "core/files.h"
#include "library/library.h"
#include "library/picture.h"
#include "library/scan.h"
#include "store/store.h"

namespace hp::library {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxTitleChars = 100;
constexpr std::size_t kMaxUploadBytes = 10 * 1024 * 1024;
// Decoding holds four bytes a pixel; past this a picture costs too much memory to open.
constexpr std::int64_t kMaxUploadPixels = 60'000'000;

// Every override change of every game goes through here: uploads of one kind share the
// temporary file name beside their target, and a reset must not delete a file an upload is
// just recording.
std::mutex& overrideFilesMu() {
  static std::mutex mu;
  return mu;
}

struct PictureHeader {
  PictureFormat format = PictureFormat::PNG;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

std::uint32_t be16(std::string_view b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 8) | std::uint8_t(b[at + 1]);
}
std::uint32_t be32(std::string_view b, std::size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }
std::uint32_t le16(std::string_view b, std::size_t at) {
  return std::uint8_t(b[at]) | (std::uint32_t(std::uint8_t(b[at + 1])) << 8);
}
std::uint32_t le24(std::string_view b, std::size_t at) {
  return le16(b, at) | (std::uint32_t(std::uint8_t(b[at + 2])) << 16);
}
std::uint32_t le32(std::string_view b, std::size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }

// The size a JPEG's frame header (SOFn) gives; nullopt when the scan or the end comes first.
std::optional<PictureHeader> jpegHeader(std::string_view b) {
  std::size_t at = 2;  // past SOI
  while (true) {
    if (at >= b.size() || std::uint8_t(b[at]) != 0xFF) return std::nullopt;
    while (at < b.size() && std::uint8_t(b[at]) == 0xFF) ++at;  // fill bytes
    if (at >= b.size()) return std::nullopt;
    const std::uint8_t marker = std::uint8_t(b[at++]);
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length field
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;          // end or scan before a frame
    if (at + 2 > b.size()) return std::nullopt;
    const std::uint32_t len = be16(b, at);
    if (len < 2 || at + len > b.size()) return std::nullopt;
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (len < 7) return std::nullopt;  // length, precision, height, width
      return PictureHeader{PictureFormat::JPEG, be16(b, at + 5), be16(b, at + 3)};
    }
    at += len;
  }
}

// The canvas size of a WebP's first chunk: lossy, lossless or extended.
std::optional<PictureHeader> webpHeader(std::string_view b) {
  if (b.size() < 20) return std::nullopt;
  const std::string_view chunk = b.substr(12, 4);
  const std::string_view data = b.substr(20);
  if (chunk == "VP8 ") {
    // A 3-byte frame tag, the start code, then 14-bit width and height.
    if (data.size() < 10 || data.substr(3, 3) != "\x9d\x01\x2a") return std::nullopt;
    return PictureHeader{PictureFormat::WebP, le16(data, 6) & 0x3FFF, le16(data, 8) & 0x3FFF};
  }
  if (chunk == "VP8L") {
    if (data.size() < 5 || std::uint8_t(data[0]) != 0x2F) return std::nullopt;
    const std::uint32_t bits = le32(data, 1);
    return PictureHeader{PictureFormat::WebP, (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
  }
  if (chunk == "VP8X") {
    if (data.size() < 10) return std::nullopt;
    return PictureHeader{PictureFormat::WebP, std::int64_t(le24(data, 4)) + 1, std::int64_t(le24(data, 7)) + 1};
  }
  return std::nullopt;
}

enum class HeaderFault { Format, Damaged };

// Only what the first bytes say: the format and the size, so a picture that would be too
// costly to decode is refused before any decoder sees it.
std::expected<PictureHeader, HeaderFault> readHeader(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) {
    if (b.size() < 24 || b.substr(12, 4) != "IHDR") return std::unexpected(HeaderFault::Damaged);
    return PictureHeader{PictureFormat::PNG, be32(b, 16), be32(b, 20)};
  }
  if (b.starts_with("\xff\xd8")) {
    if (auto h = jpegHeader(b)) return *h;
    return std::unexpected(HeaderFault::Damaged);
  }
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") {
    if (auto h = webpHeader(b)) return *h;
    return std::unexpected(HeaderFault::Damaged);
  }
  return std::unexpected(HeaderFault::Format);
}

std::int64_t unixMillis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::int64_t storedVersion(const std::map<std::string, std::string>& art) {
  auto it = art.find("v");
  if (it == art.end() || !allDigits(it->second)) return 0;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), v);
  return ec == std::errc() && p == it->second.data() + it->second.size() ? v : 0;
}

}  // namespace

nlohmann::json toJSON(const OverrideInfo& o) {
  return {{"baseTitle", o.BaseTitle}, {"title", o.Title}, {"art", o.Art}};
}

Result<OverrideInfo> Service::Override(const Context& ctx, std::int64_t id) {
  auto row = store_.GameByID(ctx, id);
  if (!row) return fail(notFound(row.error()));
  HP_TRY(store::Override o, store_.OverrideFor(ctx, id));
  OverrideInfo info{row->Title, o.Title, {}};
  for (auto kind : kArtKinds)
    if (o.Art.contains(std::string(kind))) info.Art.emplace_back(kind);
  return info;
}

Result<void> Service::updateOverride(const Context& ctx, std::int64_t id, const OverrideChange& change) {
  const std::int64_t now = unixMillis(now_());
  auto r = store_.UpdateOverride(ctx, id, [&](store::Override& o) {
    const std::int64_t previous = storedVersion(o.Art);
    change(o.Title, o.Art);
    // Strictly increasing, even for two changes within one millisecond or after the clock
    // stepped back: every change must give the browser new picture links.
    const std::int64_t next = previous < now ? now : previous + 1;
    o.Art["v"] = std::to_string(next);
  });
  if (!r) return fail(notFound(r.error()));
  return ok();
}

Result<void> Service::SetTitle(const Context& ctx, std::int64_t id, std::string_view title) {
  std::string clean(trim(printableText(title)));
  if (codePoints(clean) > kMaxTitleChars) return fail(ErrTitleTooLong);
  return updateOverride(ctx, id, [&](std::string& t, OverrideArt&) { t = clean; });
}

Result<void> Service::SetArt(const Context& ctx, std::int64_t id, std::string_view kind, std::string_view bytes) {
  if (!isArtKind(kind)) return fail(ErrNotFound);
  if (bytes.size() > kMaxUploadBytes) return fail(ErrBadImage.withSuffix("it is over 10 MB"));
  auto header = readHeader(bytes);
  if (!header) {
    return fail(ErrBadImage.withSuffix(header.error() == HeaderFault::Format ? "use a JPEG, PNG or WebP picture"
                                                                               : "it may be too small or damaged"));
  }
  // Division, not multiplication: two 32-bit sides overflow a 64-bit product.
  if (header->width > 0 && header->height > kMaxUploadPixels / header->width)
    return fail(ErrBadImage.withSuffix("it is too big"));
  if (auto row = store_.GameByID(ctx, id); !row) return fail(notFound(row.error()));

  auto encoded = encodeArt(kind, bytes);
  if (!encoded) {
    log_.info("uploaded picture refused", {{"game", id}, {"kind", std::string(kind)}, {"err", encoded.error()}});
    return fail(ErrBadImage.withSuffix("it may be too small or damaged"));
  }

  const fs::path folder = artDir_ / std::to_string(id);
  const std::string name = "override-" + std::string(kind) + encoded->ext;
  std::lock_guard lock(overrideFilesMu());
  if (auto w = writeFileAtomic(folder / name, encoded->bytes); !w)
    return wrap(w.error(), "library: save uploaded picture");
  // One file per kind: a PNG replacing a JPEG (or the other way) takes the old one away.
  const std::string other = "override-" + std::string(kind) + (encoded->ext == ".png" ? ".jpg" : ".png");
  std::error_code ec;
  fs::remove(folder / other, ec);
  return updateOverride(ctx, id, [&](std::string&, OverrideArt& art) { art[std::string(kind)] = name; });
}

Result<void> Service::ResetArt(const Context& ctx, std::int64_t id, std::string_view kind) {
  if (!isArtKind(kind)) return fail(ErrNotFound);
  const fs::path folder = artDir_ / std::to_string(id);
  std::lock_guard lock(overrideFilesMu());
  return updateOverride(ctx, id, [&](std::string&, OverrideArt& art) {
    auto it = art.find(std::string(kind));
    if (it == art.end()) return;
    // The name comes back from the database: it only ever names a file in this game's folder.
    if (plainFileName(it->second)) {
      std::error_code ec;
      fs::remove(folder / it->second, ec);
    }
    art.erase(it);
  });
}

}  // namespace hp::library
