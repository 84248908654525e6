// The test encode and the FFmpeg search, with the real FFmpeg of this machine.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "stream/encoder.h"
#include "core/testing/tempdir.h"
#include "platform/env.h"

namespace hp::stream {
namespace {

namespace fs = std::filesystem;

using hp::testing::TempDir;

// Sets an environment variable for one test and puts the old value back.
struct EnvVar {
  std::string name;
  std::optional<std::string> old;
  EnvVar(std::string n, const std::string& value) : name(std::move(n)), old(platform::EnvVar(name)) {
    platform::SetEnvVar(name, value);
  }
  ~EnvVar() { platform::SetEnvVar(name, old); }
};

void touch(const fs::path& p, bool executable) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
  using fs::perms;
  fs::permissions(p, executable ? perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec
                                : perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
}

// HEARTHPLAY_FFMPEG first: the Windows tests run one that is not on the PATH.
std::string systemFFmpeg() { return findFFmpeg("", ""); }

TEST(FindFFmpeg, FirstMatchWins) {
#ifdef _WIN32
  const std::string exe = "ffmpeg.exe", sep = ";";
#else
  const std::string exe = "ffmpeg", sep = ":";
#endif
  TempDir t;
  auto data = t.path / "data", prog = t.path / "prog", bin1 = t.path / "bin1", bin2 = t.path / "bin2";
  EnvVar path("PATH", bin1.string() + sep + bin2.string());
  EnvVar env("HEARTHPLAY_FFMPEG", "");

  EXPECT_EQ(findFFmpeg(data.string(), prog.string()), "");
#ifdef _WIN32
  fs::create_directories(bin1 / exe);  // not a program: passed over
#else
  touch(bin1 / exe, false);  // not runnable: passed over
#endif
  touch(bin2 / exe, true);
  EXPECT_EQ(findFFmpeg(data.string(), prog.string()), (bin2 / exe).string());
  touch(prog / exe, true);
  EXPECT_EQ(findFFmpeg(data.string(), prog.string()), (prog / exe).string());
  fs::create_directories(data / "ffmpeg" / exe);  // a folder by that name does not count
  EXPECT_EQ(findFFmpeg(data.string(), prog.string()), (prog / exe).string());
  fs::remove(data / "ffmpeg" / exe);
  touch(data / "ffmpeg" / exe, true);
  EXPECT_EQ(findFFmpeg(data.string(), prog.string()), (data / "ffmpeg" / exe).string());
  {
    EnvVar set("HEARTHPLAY_FFMPEG", "/nowhere/ffmpeg");  // taken as it is, even when missing
    EXPECT_EQ(findFFmpeg(data.string(), prog.string()), "/nowhere/ffmpeg");
  }
}

TEST(Probe, ChoosesTheFirstWorkingEncoder) {
  auto ffmpeg = systemFFmpeg();
  if (ffmpeg.empty()) GTEST_SKIP() << "FFmpeg is not installed (scripts/bootstrap installs it)";
  // This machine has no GPU: the hardware encoders fail and x264 is chosen.
  auto list = candidates("windows", {});
  auto enc = probe(Context::background(), ffmpeg, {list[0], list[1], *encoderNamed("libx264")});
  ASSERT_TRUE(enc) << enc.error().message();
  EXPECT_EQ(enc->Name, "libx264");
}

TEST(Probe, ExplainsEveryFailure) {
  auto ffmpeg = systemFFmpeg();
  if (ffmpeg.empty()) GTEST_SKIP() << "FFmpeg is not installed (scripts/bootstrap installs it)";
  auto mf = *encoderNamed("h264_mf");  // not in a Linux build of FFmpeg
  auto r = probe(Context::background(), ffmpeg, {mf, mf});
  ASSERT_FALSE(r);
  const auto& msg = r.error().message();
  EXPECT_TRUE(msg.starts_with("no H.264 encoder works on this PC (h264_mf: ")) << msg;
  EXPECT_NE(msg.find("; h264_mf: "), std::string::npos) << msg;
  EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;  // first lines only

  auto missing = probe(Context::background(), "/nowhere/ffmpeg", {*encoderNamed("libx264")});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("no H.264 encoder works on this PC (libx264: ")) << missing.error().message();

  auto ctx = Context::background().withCancel();
  ctx.cancel();
  auto cancelled = probe(ctx, ffmpeg, {*encoderNamed("libx264"), *encoderNamed("libx264")});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(is(cancelled.error(), ErrCanceled)) << cancelled.error().message();
}

}  // namespace
}  // namespace hp::stream
