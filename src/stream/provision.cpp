/*
 * Fetches a pinned file into a randomly named temporary, hashing it as it arrives, and hands out
 * its path only once the digest matches. FFmpeg then goes on to be unpacked from its archive to
 * fixed names, and the archive is deleted; the driver installer is just renamed into place. A
 * separate check hashes the installer on disk again, because it may have changed since the
 * download. The platform's row decides which of these steps apply, and failures come back as
 * Result errors after the temporary is removed.
 */
#include "stream/provision.h"

#include <zip.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "core/encoding.h"
#include "core/files.h"
#include "core/random.h"

namespace hp::stream {
namespace fs = std::filesystem;

// Any name other than "windows" takes the second branch. There FFmpeg and Driver stay empty, which
// makes installFFmpeg return an error and DownloadControllerDriver succeed with an empty path.
Provisioning provisioningFor(std::string_view os) {
  Provisioning p;
  if (os == "windows") {
    // The digests and sizes describe the exact published files; a file that differs is refused.
    p.FFmpeg = Pinned{"FFmpeg 9.0.2",
                      "https://github.com/GyanD/codexffmpeg/releases/download/9.0.2/ffmpeg-9.0.2-essentials_build.zip",
                      "0000000000000000000000000000000000000000000000000000000000000000", 110100480};
    p.FFmpegEntry = "/bin/ffmpeg.exe";
    p.FFmpegName = "ffmpeg.exe";
    p.Driver = Pinned{"ViGEmBus 1.22.0",
                      "https://github.com/nefarius/ViGEmBus/releases/download/v1.22.0/ViGEmBus_1.22.0_x64_x86_arm64.exe",
                      "0000000000000000000000000000000000000000000000000000000000000000", 1929256};
    p.DriverName = "ViGEmBus_Setup.exe";
  } else {
    // FFmpeg belongs to the distribution here, and the controller "driver" is the kernel's
    // uinput device: nothing to download.
    p.FFmpegPackage = "ffmpeg";
    p.FFmpegCommand = "sudo apt install ffmpeg";
    p.FFmpegName = "ffmpeg";
  }
  return p;
}

platform::HTTPClient downloadClient() {
  platform::HTTPClient c;
  c.timeout = std::chrono::minutes(10);
  return c;
}

namespace {

// Drops the error because callers are cleaning up, often with a more useful error already on its
// way. A file that is already gone is fine too.
void removeQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// The execute bit is there for the FFmpeg program; the licence text goes through the same extract
// and gets the same mode.
constexpr auto kOwnerOnlyFile = fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec;

// A name that, unpacked as it is, would leave the folder: absolute, a drive, or "..".
bool escapes(std::string_view name) {
  if (name.starts_with('/') || name.starts_with('\\') || (name.size() > 1 && name[1] == ':')) return true;
  // Walks the name segment by segment, splitting at both kinds of slash whatever the platform.
  // "a/../b" gives "a", "..", "b" and is refused, while "a..b" is one segment and passes. The <=
  // lets the empty segment after a trailing slash be looked at, and then start moves past the end
  // and the loop stops.
  std::size_t start = 0;
  while (start <= name.size()) {
    auto end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// The archive is only read, so it is discarded rather than closed with zip_close, which is the
// call that writes changes back.
struct ZipClose {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Unpacks one entry to `dest` through "<dest>.tmp", renamed only when complete.
Result<void> extract(zip_t* z, zip_uint64_t index, const fs::path& dest, std::int64_t cap) {
  std::unique_ptr<zip_file_t, ZipFileClose> in(zip_fopen_index(z, index, 0));
  if (!in) return failf("open {} in the archive: {}", zip_get_name(z, index, 0), zip_strerror(z));
  fs::path tmp = dest;
  tmp += ".tmp";
  std::error_code ec;
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return failf("create {}", tmp.string());
    // Narrowed before the first write, so the contents don't sit under the default mode while
    // unpacking runs.
    fs::permissions(tmp, kOwnerOnlyFile, fs::perm_options::replace, ec);
    std::int64_t total = 0;
    char buf[64 * 1024];
    while (true) {
      const zip_int64_t n = zip_fread(in.get(), buf, sizeof buf);
      if (n < 0) {
        out.close();
        removeQuietly(tmp);
        return failf("unpack {}: {}", dest.filename().string(), zip_file_strerror(in.get()));
      }
      if (n == 0) break;
      // Counted before the write, so the piece that crosses the limit isn't written. An entry of
      // exactly `cap` bytes still passes.
      total += n;
      // Cutting it short would install a broken program: a file this large is refused.
      if (total > cap) {
        out.close();
        removeQuietly(tmp);
        return failf("the FFmpeg download holds a file larger than {} MiB", cap / (1024 * 1024));
      }
      out.write(buf, static_cast<std::streamsize>(n));
      if (!out) {
        out.close();
        removeQuietly(tmp);
        return failf("write {}", tmp.string());
      }
    }
    // Closing flushes what the stream still buffers, so a full disk may show up only here. Without
    // the test after it, a truncated file could be renamed into place.
    out.close();
    if (!out) {
      removeQuietly(tmp);
      return failf("write {}", tmp.string());
    }
  }
  // Replaces a file already at `dest` in one step. The block above has ended by now, so the stream
  // is closed, which Windows wants before a rename.
  fs::rename(tmp, dest, ec);
  if (ec) {
    removeQuietly(tmp);
    return failf("rename {}: {}", tmp.string(), ec.message());
  }
  return ok();
}

}  // namespace

Result<std::string> fetch(const Context& ctx, const platform::HTTPClient& http, const std::string& dir,
                          progressTracker& tracker, const Pinned& pin) {
  // No file hashes to a digest of zeros: a pin without its real digest could only download
  // the whole file to refuse it.
  if (pin.SHA256.find_first_not_of('0') == std::string::npos)
    return failf("download {}: this build doesn't know the published file's checksum yet, so nothing was downloaded",
                 pin.Label);
  HP_CHECK(createDirs(dir));
  // The random part keeps two downloads into the same folder from writing to one file.
  HP_TRY(auto suffix, randomToken(9));
  const fs::path file = fs::path(dir) / (".download-" + suffix);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return failf("download {}: create {}", pin.Label, file.string());
  std::error_code ec;
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  platform::Sha256 hash;
  platform::HTTPRequest req;
  req.url = pin.URL;
  req.maxBody = static_cast<std::size_t>(pin.Size) + 1;
  bool counting = false;
  req.sink = [&](std::string_view piece) -> Result<void> {
    if (!counting) {
      // The answer is 200: from here on the bar shows this download.
      tracker.total = pin.Size;
      counting = true;
    }
    // Each piece goes to the file and the hash in the same order, so the digest covers the bytes
    // as written without reading the file again.
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (!out) return failf("write {}", file.string());
    hash.add(piece);
    tracker.done.fetch_add(static_cast<std::int64_t>(piece.size()));
    return ok();
  };
  auto reply = platform::httpDo(ctx, http, "hearthplay", req);
  // Closed before any of the checks: the removals below need the file closed on Windows, and the
  // later test of `out` then covers the final flush as well.
  out.close();
  if (!reply) {
    removeQuietly(file);
    return fail(reply.error().wrap(fmt::format("download {}", pin.Label)));
  }
  if (reply->status != 200) {
    removeQuietly(file);
    return failf("download {}: HTTP {}", pin.Label, reply->status);
  }
  if (!out) {
    removeQuietly(file);
    return failf("download {}: write {}", pin.Label, file.string());
  }
  // Sets the total for an empty body too, where the sink may not have run.
  tracker.total = pin.Size;
  if (const auto got = hash.hex(); got != pin.SHA256) {
    removeQuietly(file);
    return failf("download {}: the file isn't the expected one (checksum {}), so it wasn't used", pin.Label,
                 got.substr(0, 12));
  }
  return file.string();
}

Result<std::string> installFFmpeg(const Context& ctx, const platform::HTTPClient& http, const std::string& dataDir,
                                  progressTracker& tracker, const Provisioning& prov) {
  if (!prov.FFmpeg) return fail("FFmpeg can't be downloaded on this system");
  const fs::path dir = fs::path(dataDir) / "ffmpeg";
  HP_TRY(auto archive, fetch(ctx, http, dir.string(), tracker, *prov.FFmpeg));
  // Deletes the archive on every return from here on, success included. It is declared before `z`,
  // so it is destroyed after it: the archive is closed first and then removed, an order Windows
  // depends on.
  struct Drop {
    fs::path p;
    ~Drop() { removeQuietly(p); }
  } drop{archive};

  int err = 0;
  std::unique_ptr<zip_t, ZipClose> z(zip_open(archive.c_str(), ZIP_RDONLY, &err));
  if (!z) {
    // zip_open reports a bare code, and this object turns it into text. The text belongs to `ze`,
    // so the message is built before zip_error_fini releases it.
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    auto e = Error(fmt::format("the FFmpeg download isn't a usable archive: {}", zip_error_strerror(&ze)));
    zip_error_fini(&ze);
    return fail(e);
  }
  const zip_int64_t n = zip_get_num_entries(z.get(), 0);
  // A hostile name is refused before anything is unpacked.
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), 0);
    if (!name || escapes(name)) return fail("the FFmpeg download isn't a usable archive: it names files outside its folder");
  }
  const fs::path program = dir / prov.FFmpegName;
  bool found = false;
  for (zip_int64_t i = 0; i < n; ++i) {
    // A null name can't reach this string_view, because the loop above has already refused it.
    const std::string_view name = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), 0);
    // Matched by its ending, since the archive's top folder carries the version:
    // "x/bin/ffmpeg.exe" ends in "/bin/ffmpeg.exe" whatever x is. The entry's own name plays no
    // part in where the file is written.
    if (name.ends_with(prov.FFmpegEntry)) {
      HP_CHECK(extract(z.get(), static_cast<zip_uint64_t>(i), program, prov.ExtractCap));
      found = true;
    } else if (name.ends_with("/LICENSE")) {
      HP_CHECK(extract(z.get(), static_cast<zip_uint64_t>(i), dir / "LICENSE.txt", prov.ExtractCap));
    }
  }
  if (!found) return fail("the FFmpeg download didn't contain ffmpeg.exe");
  return program.string();
}

Result<std::string> DownloadControllerDriver(const Context& ctx, const std::string& dataDir, bool driverPresent,
                                             const Provisioning& prov) {
  // An empty path is a success meaning there is nothing to install, also on a platform without a
  // pinned driver.
  if (driverPresent || !prov.Driver) return std::string();
  progressTracker tracker;
  const fs::path dir = fs::path(dataDir) / "downloads";
  HP_TRY(auto file, fetch(ctx, downloadClient(), dir.string(), tracker, *prov.Driver));
  const fs::path dest = dir / prov.DriverName;
  std::error_code ec;
  // Runs after the fetch has succeeded, so a failed download leaves an earlier installer in place.
  // The rename overwrites `ec`, so an error from this removal isn't reported by itself.
  fs::remove(dest, ec);
  fs::rename(file, dest, ec);
  if (ec) {
    removeQuietly(file);
    return failf("rename {}: {}", file, ec.message());
  }
  return dest.string();
}

Result<void> VerifyControllerDriver(const std::string& path, const Pinned& pin) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return failf("open {}", path);
  platform::Sha256 hash;
  std::int64_t count = 0;
  char buf[64 * 1024];
  while (in && count <= pin.Size) {
    // Reads at most one byte past the pinned size, enough to notice a longer file without hashing
    // all of it. With a size of 1929256, 29 full buffers make 1900544 bytes and the next read asks
    // for 28713; the right file yields 28712.
    const auto want = std::min<std::int64_t>(sizeof buf, pin.Size + 1 - count);
    in.read(buf, want);
    const auto got = in.gcount();
    if (got <= 0) break;
    hash.add(std::string_view(buf, static_cast<std::size_t>(got)));
    count += got;
  }
  // Reaching the end sets the eof and fail bits on a good file too, so only bad() counts as a read
  // error.
  if (in.bad()) return failf("read {}", path);
  if (count != pin.Size || hash.hex() != pin.SHA256) return fail("checksum mismatch");
  return ok();
}

}  // namespace hp::stream
