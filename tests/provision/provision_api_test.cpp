// An admin's click on "Download FFmpeg" end to end over loopback: the job downloads the pinned
// archive, unpacks it, probes again, and GET /api/stream/status shows the progress and then
// that streaming is ready; a download that isn't the pinned file is refused there too.

#include <openssl/evp.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/encoding.h"
#include "core/files.h"
#include "library/https_test_server.h"
#include "platform/env.h"
#include "server/api_test_util.h"
#include "stream/provision.h"
#include "stream/stream.h"

namespace hp::server::testing {
namespace {
namespace fs = std::filesystem;

// Gives the digest in the hex form that the pin expects; the refusal test also uses it to work out
// the checksum in the error message.
std::string sha256Hex(std::string_view s) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  return hexEncode(std::span<const std::uint8_t>(d, n));
}

// Runs a real stream manager behind the API server, with its pinned download pointed at a local
// HTTPS server. Tests choose what that server answers and then drive everything through API calls.
class ProvisionAPI : public ApiTest {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "needs FFmpeg at /usr/bin/ffmpeg";
    savedPath = platform::EnvVar("PATH");
    savedFFmpeg = platform::EnvVar("HEARTHPLAY_FFMPEG");
    fs::create_directories(dir.path / "emptybin");
    // With an empty folder as PATH and no override, the first probe finds no FFmpeg, which the
    // tests need as their starting point.
    platform::SetEnvVar("PATH", (dir.path / "emptybin").string());
    platform::SetEnvVar("HEARTHPLAY_FFMPEG", std::nullopt);

    // The archive: a stand-in for the program that runs the real FFmpeg, and a licence.
    const std::string program = "#!/bin/sh\nexec /usr/bin/ffmpeg \"$@\"\n";
    const fs::path zipPath = dir.path / "ffmpeg.zip";
    int err = 0;
    zip_t* z = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    // The final 0 tells libzip not to free the buffer. It reads the bytes only in zip_close, so
    // `program` must live until then.
    zip_file_add(z, "ffmpeg-test/bin/ffmpeg", zip_source_buffer(z, program.data(), program.size(), 0), 0);
    zip_file_add(z, "ffmpeg-test/LICENSE", zip_source_buffer(z, "licence", 7, 0), 0);
    // The archive is written to disk here, so reading it back any earlier would not give the
    // finished file.
    ASSERT_EQ(zip_close(z), 0);
    archive = *readFile(zipPath);
    ASSERT_TRUE(writeFileAtomic(dir.path / "roots.pem", https.rootPEM()));

    auto pins = std::make_shared<stream::Provisioning>();
    // The checksum and size come from the archive just built, so the pin matches it byte for byte.
    pins->FFmpeg = stream::Pinned{"FFmpeg test", https.base() + "/ffmpeg.zip", sha256Hex(archive),
                                  static_cast<std::int64_t>(archive.size())};
    // This is the tail of "ffmpeg-test/bin/ffmpeg", so the pin doesn't depend on the archive's top
    // folder.
    pins->FFmpegEntry = "/bin/ffmpeg";
    pins->FFmpegName = "ffmpeg";

    // An ASSERT inside a helper leaves only that helper; the wrapper makes SetUp stop as well.
    ASSERT_NO_FATAL_FAILURE(openAccounts());
    openLibrary({});
    stream::Manager::Options mo;
    mo.dataDir = (dir.path / "data").string();
    mo.log = Logger(logs, Level::Debug);
    mo.os = "linux";
    mo.provisioning = pins;
    mo.http = platform::HTTPClient{.timeout = std::chrono::seconds(60), .extraRootsFile = dir.path / "roots.pem"};
    manager = std::make_unique<stream::Manager>(std::move(mo));
    manager->Init(ctx);
    ServerOptions o;
    o.library = lib.get();
    o.stream = manager.get();
    ASSERT_NO_FATAL_FAILURE(serve(std::move(o)));
    ASSERT_NO_FATAL_FAILURE(firstAdmin("Firefox on Linux"));
  }
  void TearDown() override {
    ApiTest::TearDown();
    // The server was given a plain pointer to the manager, so the manager goes only after the base
    // class has torn down.
    manager.reset();
    platform::SetEnvVar("PATH", savedPath ? std::optional<std::string_view>(*savedPath) : std::nullopt);
    platform::SetEnvVar("HEARTHPLAY_FFMPEG", savedFFmpeg ? std::optional<std::string_view>(*savedFFmpeg) : std::nullopt);
  }

  // The status as the web app reads it, once the job has ended (and a probe it started).
  nlohmann::json settled() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (true) {
      auto st = json(call("GET", "/api/stream/status", adminSession));
      // A finished download starts a new probe, during which the reason is "checking". Returning
      // then would show streaming as not ready yet.
      if (!st["ffmpegDownload"]["active"].get<bool>() && st.value("reason", "") != "checking") return st;
      // On timeout the last status is returned, so the caller's own expectations fail and print
      // it.
      if (std::chrono::steady_clock::now() > until) return st;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  library::testing::HttpsServer https;
  std::string archive;
  std::unique_ptr<stream::Manager> manager;
  std::optional<std::string> savedPath, savedFFmpeg;
};

TEST_F(ProvisionAPI, DownloadShowsProgressAndStreamingBecomesReady) {
  https.answer("/ffmpeg.zip", {200, "application/zip", archive});
  auto before = json(call("GET", "/api/stream/status", adminSession));
  EXPECT_EQ(before["reason"], "ffmpeg");
  auto r = call("POST", "/api/admin/stream/ffmpeg", adminSession);
  // 202 means that the job was accepted, not that it is finished; settled() waits for the rest.
  ASSERT_EQ(r.status, 202) << r.body;
  auto st = settled();
  EXPECT_EQ(st["ffmpegDownload"]["done"], archive.size()) << st.dump();
  EXPECT_EQ(st["ffmpegDownload"]["total"], archive.size());
  EXPECT_FALSE(st["ffmpegDownload"].contains("error")) << st.dump();
  EXPECT_EQ(st["ready"], true) << st.dump();
  // The program was nested two folders deep in the archive but lands directly in the data folder
  // under FFmpegName.
  EXPECT_TRUE(fs::exists(dir.path / "data" / "ffmpeg" / "ffmpeg"));
}

TEST_F(ProvisionAPI, AFileOneByteLongerIsRefused) {
  // The pin still describes the original archive, so the extra byte breaks both its size and its
  // checksum.
  https.answer("/ffmpeg.zip", {200, "application/zip", archive + "!"});
  ASSERT_EQ(call("POST", "/api/admin/stream/ffmpeg", adminSession).status, 202);
  auto st = settled();
  // The message carries the first 12 hex digits of what was received, not of what was pinned.
  EXPECT_EQ(st["ffmpegDownload"]["error"],
            "download FFmpeg test: the file isn't the expected one (checksum " + sha256Hex(archive + "!").substr(0, 12) +
                "), so it wasn't used");
  EXPECT_EQ(st["ready"], false);
  std::error_code ec;
  // is_empty with an error code gives false for a missing folder, so this needs the folder to
  // exist and hold nothing.
  EXPECT_TRUE(fs::is_empty(dir.path / "data" / "ffmpeg", ec)) << "something was left behind";
}

}  // namespace
}  // namespace hp::server::testing
