// The pump with the real FFmpeg: test picture and test tone over loopback RTP.
#include "stream/pump.h"

#include <atomic>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/env.h"

namespace hp::stream {
namespace {

using namespace std::chrono_literals;

// The environment variable wins over the search. An empty result makes the calling test skip.
std::string ffmpegOrEmpty() {
  if (auto env = platform::EnvOr("HEARTHPLAY_FFMPEG"); !env.empty()) return env;
  return findFFmpeg("", "");
}

// A macro because GTEST_SKIP returns from the function it stands in, which has to be the test body
// itself.
#define REQUIRE_FFMPEG(var)                                                               \
  auto var = ffmpegOrEmpty();                                                             \
  if (var.empty()) GTEST_SKIP() << "FFmpeg is not installed (scripts/bootstrap installs it)"

// A track that keeps what it is handed and can act after the n-th packet.
class CollectTrack : public RtpTrack {
 public:
  Result<void> writeRtp(std::span<const std::uint8_t> p) override {
    std::function<void()> act;
    {
      std::lock_guard lk(mu);
      packets.emplace_back(p.begin(), p.end());
      if (packets.size() == actAt) act = onPacket;
    }
    if (act) act();
    cv.notify_all();
    return ok();
  }
  bool waitFor(std::size_t n, std::chrono::seconds limit = 60s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return packets.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard lk(mu);
    return packets.size();
  }
  // H.264 key frames begin with the parameter sets (x264 repeats them before each): count
  // the packets that carry an SPS, on its own or first in a STAP-A.
  bool waitForKeyframes(int n, std::chrono::seconds limit = 60s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] {
      int seen = 0;
      for (const auto& p : packets) {
        const std::size_t at = 12 + 4 * std::size_t(p[0] & 0x0F);
        if (p.size() <= at + 3) continue;
        const int type = p[at] & 0x1F;
        seen += type == 7 || (type == 24 && (p[at + 3] & 0x1F) == 7);
      }
      return seen >= n;
    });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::uint8_t>> packets;
  // Zero means no action: the size is compared after a packet was added, so it is at least 1.
  std::size_t actAt = 0;
  std::function<void()> onPacket;
};

// Bytes 2 and 3 of an RTP header hold the sequence number, high byte first: 0x01 0xF4 gives 256 +
// 244 = 500.
std::uint16_t seqOf(const std::vector<std::uint8_t>& p) { return static_cast<std::uint16_t>(p[2] << 8 | p[3]); }
// The SSRC is in bytes 8 to 11, high byte first.
std::uint32_t ssrcOf(const std::vector<std::uint8_t>& p) {
  return std::uint32_t(p[8]) << 24 | std::uint32_t(p[9]) << 16 | std::uint32_t(p[10]) << 8 | p[11];
}

// The cast back to 16 bits lets 65535 be followed by 0, which matters because MediaPump starts at
// a random number. Fewer than two packets compare nothing, so callers first make sure that some
// have arrived.
void expectContinuous(const std::vector<std::vector<std::uint8_t>>& packets) {
  for (std::size_t i = 1; i < packets.size(); ++i)
    ASSERT_EQ(seqOf(packets[i]), static_cast<std::uint16_t>(seqOf(packets[i - 1]) + 1)) << "packet " << i;
}

// A small, slow picture keeps the encode cheap. The name must be one encoderNamed knows, since the
// result is used unchecked. The port is not set here; it is filled in for each run.
videoParams testPicture(const std::string& encoder) {
  videoParams p;
  p.Encoder = *encoderNamed(encoder);
  p.OS = "linux";
  p.Desktop = false;
  p.Width = 320;
  p.Height = 180;
  p.FPS = 30;
  p.BitrateKbps = 500;
  return p;
}

// Counts lines, not occurrences: a line that holds the text twice adds one.
int countLines(const MemorySink& sink, std::string_view msg) {
  int n = 0;
  for (const auto& l : sink.lines())
    if (l.find(msg) != std::string::npos) ++n;
  return n;
}

TEST(SyncPipe, WriterWaitsForTheReaderAndFailsOnceClosed) {
  SyncPipe pipe;
  std::vector<std::uint8_t> data(100);
  for (int i = 0; i < 100; ++i) data[i] = static_cast<std::uint8_t>(i);
  std::atomic<bool> written = false;
  std::thread w([&] {
    EXPECT_TRUE(pipe.write(data));
    written = true;
  });
  std::vector<std::uint8_t> got;
  std::uint8_t buf[30];
  // The 30-byte buffer takes the 100 bytes in four reads of 30, 30, 30 and 10, so the one write
  // spans several reads.
  while (got.size() < 100) {
    // The writer must still be blocked while bytes are missing.
    EXPECT_FALSE(written && got.size() < 100);
    auto n = pipe.read(buf);
    ASSERT_TRUE(n);
    got.insert(got.end(), buf, buf + *n);
  }
  w.join();
  EXPECT_EQ(got, data);
  pipe.close();
  // Nobody reads here: a closed pipe has to refuse at once rather than wait.
  EXPECT_TRUE(is(pipe.write(data).error(), ErrClosedPipe));
  EXPECT_FALSE(pipe.read(buf));
}

TEST(RunFFmpeg, ForwardsRewrittenPacketsUntilTheRunEnds) {
  REQUIRE_FFMPEG(ffmpeg);
  auto session = Context::background().withCancel();
  auto run = session.withCancel();
  CollectTrack track;
  track.actAt = 20;
  track.onPacket = [&] { run.cancel(); };  // from the pump's own thread
  RtpRewriter rw({.payloadType = 109, .ssrc = 0xABCDEF01, .clockRate = 48000}, nullptr, 500, 0);
  auto r = runFFmpeg(run, session,
                     {ffmpeg, "audio", &track, &rw, [](int port) { return audioArgs("", 0, 0, port); }, nullptr});
  ASSERT_FALSE(r);
#ifdef _WIN32
  EXPECT_EQ(r.error().message(), "exit status 1");  // Windows ends a process with a code we give
#else
  EXPECT_EQ(r.error().message(), "signal: killed");
#endif
  ASSERT_GE(track.count(), 20u);
  for (const auto& p : track.packets) {
    EXPECT_EQ(p[1] & 0x7F, 109);
    EXPECT_EQ(ssrcOf(p), 0xABCDEF01u);
  }
  EXPECT_EQ(seqOf(track.packets[0]), 500);
  expectContinuous(track.packets);
}

TEST(RunFFmpeg, AddsTheErrorOutputWhileTheSessionLives) {
  REQUIRE_FFMPEG(ffmpeg);
  CollectTrack track;
  RtpRewriter rw({.payloadType = 102, .ssrc = 1}, nullptr, 1, 1);
  auto args = [](int port) {
    auto p = testPicture("h264_mf");  // unknown to a Linux FFmpeg: exits at once
    p.Port = port;
    return videoArgs(p);
  };
  auto live = Context::background();
  auto r = runFFmpeg(live, live, {ffmpeg, "video", &track, &rw, args, nullptr});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("exit status ")) << r.error().message();
  EXPECT_NE(r.error().message().find(": "), std::string::npos) << r.error().message();

  // Only the session has ended; the run's own context is live, so FFmpeg starts and fails just as
  // before. The difference is that its error output is left out of the message.
  auto ended = Context::background().withCancel();
  ended.cancel();
  auto plain = runFFmpeg(live, ended, {ffmpeg, "video", &track, &rw, args, nullptr});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message().find(": "), std::string::npos) << plain.error().message();

  // Here the process can't even start, so the call returns before any thread is made.
  auto missing = runFFmpeg(live, live, {"/nowhere/ffmpeg", "video", &track, &rw, args, nullptr});
  EXPECT_FALSE(missing);
  // Covers all three runs, as they share one track.
  EXPECT_EQ(track.count(), 0u);
}

// Holds what a MediaPump points to: the tracks, the context, and the counters its callbacks write.
// It must outlive the pump, so tests declare it first.
struct PumpFixture {
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Context ctx = Context::background().withCancel();
  CollectTrack video, audio;
  std::atomic<int> attemptsAsked = 0;
  std::mutex mu;
  std::vector<std::string> stops;

  MediaPump::Config config(std::string ffmpeg, std::vector<videoParams> ladder) {
    MediaPump::Config c;
    c.ctx = ctx;
    c.ffmpeg = std::move(ffmpeg);
    c.log = Logger(sink);
    c.video = &video;
    c.audio = &audio;
    c.videoTrack = {.payloadType = 104, .ssrc = 7};
    c.audioTrack = {.payloadType = 111, .ssrc = 8, .clockRate = 48000};
    // Hands out the same ladder each time and counts the requests, which tells a recomputed
    // restart from a plain one.
    c.attempts = [this, ladder] {
      ++attemptsAsked;
      return ladder;
    };
    // Ends the session as a real owner would. The lock is there because the pump may call this
    // from its own thread.
    c.stop = [this](std::string_view why) {
      std::lock_guard lk(mu);
      stops.emplace_back(why);
      ctx.cancel();
    };
    return c;
  }
};

// The first rung fails quickly and the second one works. The restart must then go on at the
// second: starting over at the first would log a second failed start.
TEST(MediaPump, LadderMovesOnAndQualityRestartKeepsTheRung) {
  REQUIRE_FFMPEG(ffmpeg);
  PumpFixture f;
  MediaPump pump(f.config(ffmpeg, {testPicture("h264_mf"), testPicture("libx264")}));
  std::thread t([&] { pump.runVideo(); });
  ASSERT_TRUE(f.video.waitFor(10));
  pump.restartVideo();  // as a quality change does
  ASSERT_TRUE(f.video.waitFor(f.video.count() + 10));
  f.ctx.cancel();
  t.join();

  // Once at the start and once for the requested restart; moving to the next rung doesn't ask
  // again.
  EXPECT_EQ(f.attemptsAsked, 2);
  EXPECT_EQ(countLines(*f.sink, "video didn't start this way; trying the next"), 1);
  EXPECT_NE(f.sink->text().find("encoder=h264_mf software=false"), std::string::npos) << f.sink->text();
  EXPECT_EQ(countLines(*f.sink, "video stopped; restarting"), 0);
  EXPECT_TRUE(f.stops.empty());
  std::lock_guard lk(f.video.mu);
  for (const auto& p : f.video.packets) EXPECT_EQ(p[1] & 0x7F, 104);
  expectContinuous(f.video.packets);  // across the restart too
}

TEST(KeyframeGate, RestartsOnlyWhenTheRegularKeyFrameIsNotAboutToCome) {
  using Clock = KeyframeGate::Clock;
  const Clock::time_point t0{std::chrono::seconds(1000)};
  struct Case {
    std::optional<std::chrono::milliseconds> keyAgo;  // none: the run has sent none yet
    bool restart;
  } cases[] = {
      {std::nullopt, false},
      {0ms, false}, {249ms, false},  // crossed the key frame on the way
      {250ms, true}, {1499ms, true},
      {1500ms, false},  // the regular one is due within half a second
      {2499ms, false}, {2500ms, true},  // overdue: an encoder that ignores the interval
  };
  for (const auto& c : cases) {
    KeyframeGate g;
    if (c.keyAgo) g.keyframeSent(t0 - *c.keyAgo);
    EXPECT_EQ(g.request(t0), c.restart) << (c.keyAgo ? c.keyAgo->count() : -1);
  }

  // The browser repeats its request until it has a picture: one restart per interval, and
  // none before the new run's own key frame went out.
  KeyframeGate g;
  g.keyframeSent(t0);
  EXPECT_TRUE(g.request(t0 + 300ms));
  g.runStarted();
  EXPECT_FALSE(g.request(t0 + 400ms));
  g.keyframeSent(t0 + 500ms);
  EXPECT_FALSE(g.request(t0 + 900ms));
  g.keyframeSent(t0 + 2100ms);  // lost on the way as well
  EXPECT_TRUE(g.request(t0 + 2400ms));
}

// FFmpeg can't be asked for a key frame while it runs; a new run starts with one.
TEST(MediaPump, AKeyFrameRequestRestartsTheEncoderOnce) {
  REQUIRE_FFMPEG(ffmpeg);
  PumpFixture f;
  MediaPump pump(f.config(ffmpeg, {testPicture("libx264")}));
  pump.requestKeyframe();  // nothing runs yet: nothing to do
  std::thread t([&] { pump.runVideo(); });
  ASSERT_TRUE(f.video.waitForKeyframes(1));
  // As a browser does, until the encoder restarts (not while a key frame may still be on its
  // way, nor when the regular one is due).
  const char* restarted = "the device asked for a key frame; restarting the video encoder";
  for (int i = 0; i < 600 && countLines(*f.sink, restarted) == 0; ++i) {
    pump.requestKeyframe();
    std::this_thread::sleep_for(100ms);
  }
  pump.requestKeyframe();  // once more: the restart is under way
  for (int i = 0; i < 600 && f.attemptsAsked < 2; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(f.attemptsAsked, 2);  // the next run was computed afresh, at the same rung
  const std::size_t before = f.video.count();
  ASSERT_TRUE(f.video.waitFor(before + 1));
  ASSERT_TRUE(f.video.waitForKeyframes(2));
  f.ctx.cancel();
  t.join();
  EXPECT_EQ(countLines(*f.sink, restarted), 1);
  EXPECT_EQ(countLines(*f.sink, "video stopped; restarting"), 0);
  EXPECT_TRUE(f.stops.empty());
  std::lock_guard lk(f.video.mu);
  expectContinuous(f.video.packets);
}

TEST(MediaPump, EveryAttemptFailingEndsTheSession) {
  REQUIRE_FFMPEG(ffmpeg);
  PumpFixture f;
  MediaPump pump(f.config(ffmpeg, {testPicture("h264_mf"), testPicture("h264_amf")}));
  // Runs on the test's own thread, since it returns by itself once both rungs have failed.
  pump.runVideo();
  EXPECT_EQ(f.stops, std::vector<std::string>{"video couldn't start on this PC"});
  EXPECT_EQ(countLines(*f.sink, "video didn't start this way; trying the next"), 2);
}

TEST(MediaPump, ALongRunThatDiesRestartsTheSameAttempt) {
  REQUIRE_FFMPEG(ffmpeg);
  PumpFixture f;
  auto cfg = f.config(ffmpeg, {testPicture("h264_mf"), testPicture("libx264")});
  // No run can end within zero time, so the branch that moves to the next rung is not taken and
  // the broken encoder is started again and again.
  cfg.quickFailure = std::chrono::nanoseconds(0);  // every run counts as having run a while
  MediaPump pump(std::move(cfg));
  std::thread t([&] { pump.runVideo(); });
  // Polls up to 600 times 100 ms, one minute, for two restarts.
  for (int i = 0; i < 600 && countLines(*f.sink, "video stopped; restarting") < 2; ++i) std::this_thread::sleep_for(100ms);
  f.ctx.cancel();
  t.join();
  EXPECT_GE(countLines(*f.sink, "video stopped; restarting"), 2);
  EXPECT_NE(f.sink->text().find("err=\"exit status 1: "), std::string::npos) << f.sink->text();  // FFmpeg's own words are in the log
  EXPECT_EQ(f.video.count(), 0u);  // never moved on to x264
  // A restart after a crash reuses the list it already has.
  EXPECT_EQ(f.attemptsAsked, 1);
}

// A refused capture ends the audio loop before any FFmpeg is started. The session goes on, so stop
// must not be called. The ladder is empty because no video runs here.
TEST(MediaPump, AudioGivesUpOnceWithoutCapture) {
  REQUIRE_FFMPEG(ffmpeg);
  PumpFixture f;
  auto cfg = f.config(ffmpeg, {});
  cfg.captureAudio = [](const Context&, ByteSink) -> Result<AudioParams> { return fail("no default sound device"); };
  MediaPump pump(std::move(cfg));
  pump.runAudio();
  EXPECT_EQ(countLines(*f.sink, "no game audio; streaming video only"), 1);
  EXPECT_NE(f.sink->text().find("no default sound device"), std::string::npos);
  EXPECT_TRUE(f.stops.empty());
}

TEST(MediaPump, AudioFromCapturedSamples) {
  REQUIRE_FFMPEG(ffmpeg);
  PumpFixture f;
  auto cfg = f.config(ffmpeg, {});
  std::thread capture;
  std::atomic<bool> writeFailed = false;
  std::atomic<bool> released = false;
  cfg.captureAudio = [&](const Context& ctx, ByteSink sink) -> Result<AudioParams> {
    // A run that ended early asks again; the last capture has seen its pipe close by then.
    if (capture.joinable()) capture.join();
    // Silence in 10 ms blocks, as a monitor source delivers it, until a write fails.
    capture = std::thread([sink, &writeFailed] {
      std::vector<std::uint8_t> block(480 * 2 * 2);
      while (sink(block)) std::this_thread::sleep_for(5ms);
      writeFailed = true;
    });
    // The platform's running capture: held by the run, let go when it is over.
    return AudioParams{"s16le", 48000, 2, std::shared_ptr<void>(nullptr, [&](void*) { released = true; })};
  };
  MediaPump pump(std::move(cfg));
  std::thread t([&] { pump.runAudio(); });
  ASSERT_TRUE(f.audio.waitFor(20));
  EXPECT_FALSE(released);
  f.ctx.cancel();
  t.join();
  capture.join();
  EXPECT_TRUE(writeFailed);  // the capture learns that nobody reads any more
  EXPECT_TRUE(released);
  std::lock_guard lk(f.audio.mu);
  for (const auto& p : f.audio.packets) EXPECT_EQ(ssrcOf(p), 8u);
  expectContinuous(f.audio.packets);
}

// The sound server going away ends the capture by itself: the encoder must see the end of its
// input, so the pump starts over and, with no sound to be had, goes on without it.
TEST(MediaPump, AudioStartsOverWhenTheCaptureEndsByItself) {
  REQUIRE_FFMPEG(ffmpeg);
  PumpFixture f;
  auto cfg = f.config(ffmpeg, {});
  std::thread capture;
  std::atomic<int> asked = 0;
  cfg.captureAudio = [&](const Context&, ByteSink sink) -> Result<AudioParams> {
    if (asked++ > 0) return fail("audio devices: Connection refused");
    capture = std::thread([sink] {
      std::vector<std::uint8_t> block(480 * 2 * 2);
      for (int i = 0; i < 50 && sink(block); ++i) std::this_thread::sleep_for(5ms);
      sink.close();  // as the platform's capture does when its source fails
    });
    return AudioParams{"s16le", 48000, 2, nullptr};
  };
  MediaPump pump(std::move(cfg));
  std::atomic<bool> returned = false;
  std::thread t([&] {
    pump.runAudio();
    returned = true;
  });
  for (int i = 0; i < 300 && !returned; ++i) std::this_thread::sleep_for(100ms);
  f.ctx.cancel();
  t.join();
  if (capture.joinable()) capture.join();
  EXPECT_TRUE(returned) << f.sink->text();  // not stuck feeding an encoder that waits for input
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(countLines(*f.sink, "audio stopped; restarting"), 1);
  EXPECT_EQ(countLines(*f.sink, "no game audio; streaming video only"), 1);
  EXPECT_GT(f.audio.count(), 0u) << f.sink->text();
}

}  // namespace
}  // namespace hp::stream
