// FFmpeg's download and unpacking against a local HTTPS server with test archives and a test
// pin table, the real FFmpeg behind the unpacked program so the probe can pass.

#include <openssl/evp.h>
#include <zip.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/encoding.h"
#include "core/files.h"
#include "core/testing/tempdir.h"
#include "library/https_test_server.h"
#include "platform/env.h"
#include "stream/provision.h"
#include "stream/stream.h"

namespace hp::stream {
namespace {
namespace fs = std::filesystem;
using library::testing::Answer;
using library::testing::HttpsServer;

// A SHA-256 digest is 32 bytes, so `d` holds it exactly and the result has 64 hex digits.
// EVP_Digest sets `n` to the number of bytes written, and that many are encoded.
std::string sha256Hex(std::string_view s) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  return hexEncode(std::span<const std::uint8_t>(d, n));
}

// A ZIP archive with these entries (name, content), as bytes.
std::string makeZip(const fs::path& scratch, const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  // ZIP_TRUNCATE drops whatever a file of that name held, so the archive carries just the entries
  // given here.
  zip_t* z = zip_open(scratch.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  for (const auto& [name, body] : entries) {
    // With 0 as the last argument libzip neither copies nor frees the bytes. It reads them at
    // zip_close, so `entries` has to stay alive and unchanged until then.
    zip_source_t* src = zip_source_buffer(z, body.data(), body.size(), 0);
    EXPECT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE), 0) << name;
  }
  // libzip writes the archive to disk here. Reading `scratch` before this call would not give the
  // finished file.
  EXPECT_EQ(zip_close(z), 0);
  return *readFile(scratch);
}

// Subfolders are listed along with files, so a leftover directory shows up in a comparison too. A
// folder that doesn't exist gives an empty list through `ec` rather than an exception. The order
// of directory iteration is unspecified, hence the sort.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// The absolute path is needed because SetUp points PATH at an empty folder. `exec` replaces the
// shell, so the process that gets probed is FFmpeg itself, with its own exit status, and the
// quoted "$@" keeps arguments with spaces whole.
const std::string kWrapper = "#!/bin/sh\nexec /usr/bin/ffmpeg \"$@\"\n";

#ifdef _WIN32
constexpr const char* kProgram = "ffmpeg.exe";
#else
constexpr const char* kProgram = "ffmpeg";
#endif

// Gives each test its own HTTPS server and temporary folder, and a process environment in which no
// FFmpeg can be found. A test usually calls pin() to publish an archive, passes the result to
// manager(), calls Init and then download(). The environment belongs to the whole process, so
// TearDown has to put it back for the tests that follow.
class ProvisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both variables are saved before anything can skip or fail. GoogleTest runs TearDown even
    // after a skipped SetUp, and with nothing saved yet it would remove PATH for the rest of the
    // process.
    savedPath = platform::EnvVar("PATH");
    savedFFmpeg = platform::EnvVar("HEARTHPLAY_FFMPEG");
#ifdef _WIN32
    // The archive carries the real program: there is no script to stand in for it.
    if (!savedFFmpeg || savedFFmpeg->empty())
      GTEST_SKIP() << "needs FFmpeg named by HEARTHPLAY_FFMPEG (scripts/windows-test sets it)";
    auto exe = readFile(*savedFFmpeg);
    ASSERT_TRUE(exe) << *savedFFmpeg;
    standIn = std::move(*exe);
#else
    if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "needs FFmpeg at /usr/bin/ffmpeg";
    standIn = kWrapper;
#endif
    // No FFmpeg to be found but the one the job installs.
    fs::create_directories(tmp.path / "emptybin");
    // The folder is empty but writable: the package service test later puts an FFmpeg there, and
    // it is then on the search path.
    platform::SetEnvVar("PATH", (tmp.path / "emptybin").string());
    platform::SetEnvVar("HEARTHPLAY_FFMPEG", std::nullopt);
    roots = tmp.path / "roots.pem";
    // The client takes extra roots as a file, so the test server's root certificate is written out
    // for manager() and the direct fetch() calls.
    ASSERT_TRUE(writeFileAtomic(roots, server.rootPEM()));
    data = tmp.path / "data";
  }
  void TearDown() override {
    // An unset variable is restored as unset, not as an empty string; that is why the saved values
    // are optionals.
    platform::SetEnvVar("PATH", savedPath ? std::optional<std::string_view>(*savedPath) : std::nullopt);
    platform::SetEnvVar("HEARTHPLAY_FFMPEG",
                        savedFFmpeg ? std::optional<std::string_view>(*savedFFmpeg) : std::nullopt);
  }

  // Pins `archive` and serves `served` (the archive unless given) at /ffmpeg.zip.
  std::shared_ptr<Provisioning> pin(const std::string& archive, std::optional<std::string> served = {}) {
    auto p = std::make_shared<Provisioning>();
    // Digest and size are those of `archive`, even when `served` differs. That is how a test gets
    // a checksum failure: pin `good`, serve `good + "x"`.
    p->FFmpeg = Pinned{"FFmpeg test", server.base() + "/ffmpeg.zip", sha256Hex(archive),
                       static_cast<std::int64_t>(archive.size())};
    // The leading slash leaves the top folder open: the tests use both ffmpeg-9/bin/ and f/bin/ in
    // front of the program's name.
    p->FFmpegEntry = std::string("/bin/") + kProgram;
    p->FFmpegName = kProgram;
    p->FFmpegCommand = "sudo apt install ffmpeg";
    server.answer("/ffmpeg.zip", Answer{200, "application/zip", served.value_or(archive)});
    return p;
  }

  std::unique_ptr<Manager> manager(std::shared_ptr<const Provisioning> p) {
    Manager::Options o;
    o.dataDir = data.string();
    // Fixed to "linux" on every platform the test runs on, so the expected texts don't depend on
    // the host.
    o.os = "linux";
    o.provisioning = std::move(p);
    o.http = platform::HTTPClient{.timeout = std::chrono::seconds(60), .extraRootsFile = roots};
    return std::make_unique<Manager>(std::move(o));
  }

  // Runs the download job to its end; the status as the API writes it.
  nlohmann::json download(Manager& m) {
    // The jobs are waited for first, because the probe that decides readiness follows the
    // installation. Waiting for the probe first could return before the new one had begun, and the
    // status would still be the old one.
    m.DownloadFFmpeg(Context::background());
    m.waitJobs();
    m.waitProbe();
    return toJSON(m.Status());
  }

  // Members are destroyed in reverse order, so the temporary folder goes before the server.
  // Managers are locals of the tests and are gone before either.
  HttpsServer server;
  hp::testing::TempDir tmp{"hp-provision-"};
  fs::path roots, data;
  std::optional<std::string> savedPath, savedFFmpeg;
  std::string standIn;  // what the archive carries as the program: it runs the real FFmpeg
};

TEST_F(ProvisionTest, DownloadUnpacksProbesAndBecomesReady) {
  // Three entries under a versioned top folder: the program and the licence are to be kept, the
  // README is to be left out.
  const auto zip = makeZip(tmp.path / "a.zip", {{"ffmpeg-9/README.txt", "read me"},
                                                 {std::string("ffmpeg-9/bin/") + kProgram, standIn},
                                                 {"ffmpeg-9/LICENSE", "the licence"}});
  auto m = manager(pin(zip));
  m->Init(Context::background());
  auto before = toJSON(m->Status());
  EXPECT_EQ(before["reason"], "ffmpeg");
  EXPECT_FALSE(before.contains("ffmpegCommand"));  // it can be downloaded: the button is offered

  auto after = download(*m);
  EXPECT_EQ(after["ffmpegDownload"]["done"], zip.size());
  EXPECT_EQ(after["ffmpegDownload"]["total"], zip.size());
  EXPECT_EQ(after["ffmpegDownload"]["active"], false);
  EXPECT_FALSE(after["ffmpegDownload"].contains("error"));
  // Ready means more than unpacked: the installed program was started by the probe, and it leads
  // to the real FFmpeg.
  EXPECT_EQ(after["ready"], true) << after.dump();
  // The top folder and bin/ are gone, and LICENSE has become LICENSE.txt. It comes first because
  // the sort is by byte value, where capital L precedes small f.
  EXPECT_EQ(namesIn(data / "ffmpeg"), (std::vector<std::string>{"LICENSE.txt", kProgram}));
  EXPECT_EQ(*readFile(data / "ffmpeg" / "LICENSE.txt"), "the licence");
#ifndef _WIN32
  const auto mode = fs::status(data / "ffmpeg" / "ffmpeg").permissions();
  // An exact comparison: the owner may read, write and execute (0700), and group and others have
  // no access at all.
  EXPECT_EQ(mode, fs::perms::owner_all);
#endif
}

TEST_F(ProvisionTest, RefusedDownloadsLeaveOnlyTheOlderInstallation) {
  const std::string program = std::string("f/bin/") + kProgram;
  const auto good = makeZip(tmp.path / "a.zip", {{program, kWrapper}});
  // Resolved from data/ffmpeg, the name goes into f, then three levels up: to data/ffmpeg, to data
  // and to the temporary folder. It would land in outside/LICENSE there, which is the folder
  // checked for after each round.
  const auto escaping = makeZip(tmp.path / "b.zip", {{program, kWrapper}, {"f/../../../outside/LICENSE", "x"}});
  // 1,048,577 bytes, one more than the ExtractCap set below. Zeros compress well, so the archive
  // itself stays small and it is the unpacked size that exceeds the limit.
  const auto huge = makeZip(tmp.path / "c.zip", {{program, std::string(1024 * 1024 + 1, '\0')}});
  const auto empty = makeZip(tmp.path / "d.zip", {{"f/README", "no program here"}});
  // The first two cases serve something other than what was pinned, one byte longer and one byte
  // shorter, and stop at the checksum. The other three serve exactly the pinned bytes, so they
  // pass the checksum and are refused while unpacking.
  const struct {
    std::string archive;
    std::optional<std::string> served;
    std::string err;  // the start of the message
  } cases[] = {
      {good, good + "x", "download FFmpeg test: the file isn't the expected one (checksum "},
      {good, good.substr(1), "download FFmpeg test: the file isn't the expected one (checksum "},
      {escaping, {}, "the FFmpeg download isn't a usable archive: it names files outside its folder"},
      {huge, {}, "the FFmpeg download holds a file larger than 1 MiB"},
      {empty, {}, "the FFmpeg download didn't contain ffmpeg.exe"},
  };
  fs::create_directories(data / "ffmpeg");
  for (const auto& c : cases) {
    // Written anew each round. Finding exactly this one name afterwards shows both that the older
    // installation survived and that nothing of the refused one was left beside it.
    ASSERT_TRUE(writeFileAtomic(data / "ffmpeg" / "older", "an older installation"));
    auto p = pin(c.archive, c.served);
    // Set before manager() is called, which takes the provisioning as const.
    p->ExtractCap = 1024 * 1024;
    auto m = manager(p);
    m->Init(Context::background());
    auto st = download(*m);
    // Without an error the default is an empty string, which fails the prefix check below instead
    // of throwing.
    const std::string err = st["ffmpegDownload"].value("error", "");
    EXPECT_TRUE(err.starts_with(c.err)) << err;
    EXPECT_EQ(st["ready"], false);
    EXPECT_EQ(namesIn(data / "ffmpeg"), std::vector<std::string>{"older"}) << c.err;
    EXPECT_FALSE(fs::exists(tmp.path / "outside"));
  }
  // The checksum message names the start of what arrived.
  progressTracker t;
  auto p = pin(good, good + "x");
  // Calls fetch() directly, without a Manager, so the whole message can be compared and not just
  // its start.
  auto r = fetch(Context::background(), platform::HTTPClient{.extraRootsFile = roots}, (tmp.path / "dl").string(), t,
                 *p->FFmpeg);
  ASSERT_FALSE(r);
  // The 12 digits are the start of the digest of the bytes received, `good + "x"`, not of the
  // pinned one.
  EXPECT_EQ(r.error().message(), "download FFmpeg test: the file isn't the expected one (checksum " +
                                     sha256Hex(good + "x").substr(0, 12) + "), so it wasn't used");
  server.answer("/ffmpeg.zip", Answer{404, "text/plain", "gone"});
  r = fetch(Context::background(), platform::HTTPClient{.extraRootsFile = roots}, (tmp.path / "dl").string(), t,
            *p->FFmpeg);
  EXPECT_EQ(r.error().message(), "download FFmpeg test: HTTP 404");
  // A pin whose digest isn't known yet downloads nothing at all.
  Pinned unknown = *p->FFmpeg;
  unknown.SHA256 = std::string(64, '0');
  // An address where the test runs no server: had a request been made, the error would be about
  // the connection and not the message expected below.
  unknown.URL = "https://127.0.0.1:1/never-asked.zip";
  r = fetch(Context::background(), platform::HTTPClient{.extraRootsFile = roots}, (tmp.path / "dl").string(), t,
            unknown);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "download FFmpeg test: this build doesn't know the published file's checksum yet, so nothing was downloaded");
  // Holds for all three fetches above, since they share this folder: the file that failed its
  // checksum isn't left behind either.
  EXPECT_TRUE(namesIn(tmp.path / "dl").empty());
}

TEST_F(ProvisionTest, WithoutAWayToInstallTheStatusCarriesTheCommand) {
  // Uses the provisioning the program itself has for Linux instead of a test pin, and manager()
  // sets no package service.
  auto m = manager(std::make_shared<Provisioning>(provisioningFor("linux")));
  m->Init(Context::background());
  auto st = toJSON(m->Status());
  EXPECT_EQ(st["reason"], "ffmpeg");
  EXPECT_EQ(st["ffmpegCommand"], "sudo apt install ffmpeg");
  EXPECT_EQ(st["message"], "Streaming needs FFmpeg, a free video tool. Install it on the PC with: sudo apt install ffmpeg");
}

// The system's package service puts FFmpeg on the search path; the job then probes again.
TEST_F(ProvisionTest, PackageServiceInstallsAndTheJobProbesAgain) {
#ifdef _WIN32
  GTEST_SKIP() << "the stand-in FFmpeg that is probed is a shell script around the Linux FFmpeg";
#endif
  Manager::Options o;
  o.dataDir = data.string();
  o.os = "linux";
  // Declared before the Manager, so it outlives it: the callback below holds a reference and runs
  // within the Manager's job.
  std::vector<std::string> asked;
  o.canInstallPackages = [] { return true; };
  o.installPackage = [&](const Context&, const std::string& package, progressTracker& t) -> Result<void> {
    asked.push_back(package);
    t.total = 100;
    t.done = 100;
    // The emptybin folder is the whole PATH here, so the next search finds this script. It needs
    // the execute permission in owner_all to be started.
    return writeFileAtomic(tmp.path / "emptybin" / "ffmpeg", kWrapper, fs::perms::owner_all);
  };
  Manager m(std::move(o));
  m.Init(Context::background());
  auto before = toJSON(m.Status());
  EXPECT_FALSE(before.contains("ffmpegCommand"));
  EXPECT_EQ(before["reason"], "ffmpeg");
  auto after = download(m);
  // One entry: the service was asked once, for the package named ffmpeg.
  EXPECT_EQ(asked, std::vector<std::string>{"ffmpeg"});
  EXPECT_EQ(after["ready"], true) << after.dump();
  EXPECT_EQ(after["ffmpegDownload"]["done"], 100);
}

TEST(ControllerDriver, VerifyChecksTheFileAgain) {
  hp::testing::TempDir tmp{"hp-driver-"};
  const std::string installer = "driver installer bytes";
  // The URL can stay empty, since verifying reads a file already on disk.
  const Pinned pin{"ViGEmBus test", "", sha256Hex(installer), static_cast<std::int64_t>(installer.size())};
  // The right file, one byte too many, one too few, and one with the right length but a different
  // first byte. The last shows that comparing sizes would not be enough.
  const struct {
    std::string content;
    bool ok;
  } cases[] = {{installer, true}, {installer + "!", false}, {installer.substr(1), false}, {"x" + installer.substr(1), false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(writeFileAtomic(tmp.path / "setup.exe", c.content));
    auto r = VerifyControllerDriver((tmp.path / "setup.exe").string(), pin);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.content;
    if (!r) EXPECT_EQ(r.error().message(), "checksum mismatch");
  }
  // A file that can't be read counts as a failed check, too.
  EXPECT_FALSE(VerifyControllerDriver((tmp.path / "missing.exe").string(), pin));
  EXPECT_EQ(*DownloadControllerDriver(Context::background(), tmp.path.string(), true, provisioningFor("windows")), "");
}

}  // namespace
}  // namespace hp::stream
