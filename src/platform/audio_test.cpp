#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/audio.h"

namespace hp::platform {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

TEST(PcmFormat, MixFormats) {
  struct Case {
    const char* name;
    WaveFormat f;
    const char* want;
  } cases[] = {
      {"float", {WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 8, 32, 0, 0}, "f32le"},
      {"16-bit", {WAVE_FORMAT_PCM, 2, 44100, 4, 16, 0, 0}, "s16le"},
      {"24-bit", {WAVE_FORMAT_PCM, 2, 48000, 6, 24, 0, 0}, "s24le"},
      {"32-bit integer", {WAVE_FORMAT_PCM, 2, 48000, 8, 32, 0, 0}, "s32le"},
      {"extensible float", {WAVE_FORMAT_EXTENSIBLE, 2, 48000, 8, 32, 22, 3}, "f32le"},
      {"extensible integer", {WAVE_FORMAT_EXTENSIBLE, 2, 48000, 6, 24, 22, 1}, "s24le"},
      // Too short to carry a sub-format: taken as integer samples.
      {"extensible without sub-format", {WAVE_FORMAT_EXTENSIBLE, 2, 48000, 8, 32, 21, 3}, "s32le"},
      {"8-bit", {WAVE_FORMAT_PCM, 1, 8000, 1, 8, 0, 0}, "unsupported audio format (8-bit, tag 0x1)"},
      {"double", {WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 16, 64, 0, 0}, "unsupported audio format (64-bit, tag 0x3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pcmFormat(c.f);
    EXPECT_EQ(r ? *r : r.error().message(), c.want);
  }
}

TEST(PcmFormat, ReadsTheSystemRecord) {
  // WAVEFORMATEXTENSIBLE, 2 channels, 48000 Hz, 32-bit float sub-format.
  const std::vector<std::uint8_t> rec = {
      0xFE, 0xFF, 2, 0, 0x80, 0xBB, 0, 0, 0, 0x70, 0x17, 0, 8, 0, 32, 0, 22, 0,  // WAVEFORMATEX
      32, 0, 3, 0, 0, 0,                                                         // valid bits, mask
      3, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};         // SubFormat
  auto f = parseWaveFormat(rec);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->samplesPerSec, 48000u);
  EXPECT_EQ(f->channels, 2);
  EXPECT_EQ(f->blockAlign, 8);
  EXPECT_EQ(*pcmFormat(*f), "f32le");
  // A record shorter than its own size field says is refused rather than over-read.
  EXPECT_FALSE(parseWaveFormat(std::span(rec).first(30)));
  EXPECT_FALSE(parseWaveFormat(std::span(rec).first(10)));
}

TEST(AudioPacer, Thresholds) {
  AudioPacer p(48000);
  EXPECT_EQ(p.dropAheadFrames(), 2880);
  EXPECT_EQ(p.fillBehindFrames(), 1440);
  EXPECT_EQ(p.maxFillFrames(), 4800);

  // Exactly 60 ms ahead still goes out; beyond that packets are dropped.
  EXPECT_TRUE(p.admit(0ns, 2880));
  EXPECT_TRUE(p.admit(0ns, 480));
  EXPECT_FALSE(p.admit(0ns, 480));
  EXPECT_EQ(p.written(), 3360);
  // Back on the clock: 30 ms behind is tolerated, one frame more is filled.
  const auto at = [](std::int64_t frames) { return std::chrono::nanoseconds((frames * 1'000'000'000 + 47'999) / 48000); };
  EXPECT_EQ(p.fill(at(3360 + 1440)), 0);
  EXPECT_EQ(p.fill(at(3360 + 1441)), 1441);
  // A long gap is filled at most 100 ms at a time.
  EXPECT_EQ(p.fill(at(3360 + 1441 + 48000)), 4800);
}

// A sink that keeps everything, optionally refusing writes after some bytes.
struct CollectSink : AudioSink {
  std::mutex mu;
  std::vector<std::size_t> chunks;
  std::vector<std::uint8_t> bytes;
  std::atomic<bool> closed{false};
  std::size_t failAfter = SIZE_MAX;

  Result<void> write(std::span<const std::uint8_t> b) override {
    std::lock_guard lk(mu);
    if (bytes.size() + b.size() > failAfter) return fail("write |1: broken pipe");
    chunks.push_back(b.size());
    bytes.insert(bytes.end(), b.begin(), b.end());
    return ok();
  }
  void close() override { closed = true; }
};

// A capture source driven by a script, with the clock it moves: each call to next() lets
// `step` pass and returns a packet when the script has one.
struct ScriptedSource : LoopbackSource {
  struct Shared {
    steady::time_point now{};
    std::chrono::nanoseconds step{};
    std::function<std::optional<AudioPacket>(int call)> script;
    std::function<void()> atEnd;
    int calls = 0;
    int endAfter = 0;
  };
  std::shared_ptr<Shared> s;
  WaveFormat wf{WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 8, 32, 0, 0};

  WaveFormat format() const override { return wf; }
  Result<std::optional<AudioPacket>> next() override {
    if (++s->calls == s->endAfter) s->atEnd();
    s->now += s->step;
    if (s->calls > s->endAfter + 1000) return fail("script ran too long");
    return s->script ? s->script(s->calls) : std::nullopt;
  }
};

struct Capture : ::testing::Test {
  std::shared_ptr<ScriptedSource::Shared> script = std::make_shared<ScriptedSource::Shared>();
  std::shared_ptr<CollectSink> sink = std::make_shared<CollectSink>();
  Context ctx = Context::background().withCancel();
  WaveFormat wf{WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 8, 32, 0, 0};

  CaptureOptions opts() {
    CaptureOptions o;
    auto s = script;
    auto f = wf;
    o.open = [s, f]() -> Result<std::unique_ptr<LoopbackSource>> {
      auto src = std::make_unique<ScriptedSource>();
      src->s = s;
      src->wf = f;
      return std::unique_ptr<LoopbackSource>(std::move(src));
    };
    o.now = [s] { return s->now; };
    o.poll = 0ms;
    return o;
  }
  // Runs the capture until the script has made `calls` calls to the source.
  std::unique_ptr<AudioCapture> runFor(int calls) {
    script->endAfter = calls;
    script->atEnd = [c = ctx] { c.cancel(); };
    auto cap = CaptureAudio(ctx, sink, Logger(), opts());
    EXPECT_TRUE(cap) << (cap ? "" : cap.error().message());
    if (!cap) return nullptr;
    // A minute of the scripted clock passes as fast as the machine runs the loop: seconds on
    // an idle one, far more on a busy one (or under Wine), so the limit is generous.
    const auto until = std::chrono::steady_clock::now() + 90s;
    while (!(*cap)->ended() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE((*cap)->ended());
    return std::move(*cap);
  }
};

TEST_F(Capture, QuietSourceGetsSilenceOnTheClock) {
  script->step = 7ms;  // nothing ever plays
  const int calls = 60'000 / 7;  // a minute
  auto cap = runFor(calls);
  ASSERT_TRUE(cap);
  EXPECT_EQ(cap->params().Format, "f32le");
  EXPECT_EQ(cap->params().SampleRate, 48000);
  EXPECT_EQ(cap->params().Channels, 2);
  EXPECT_TRUE(sink->closed);
  ASSERT_FALSE(sink->chunks.empty());
  for (auto c : sink->chunks) {
    EXPECT_GT(c, 1440u * 8);   // more than 30 ms at a time
    EXPECT_LE(c, 4800u * 8);   // at most 100 ms at a time
  }
  EXPECT_TRUE(std::all_of(sink->bytes.begin(), sink->bytes.end(), [](auto b) { return b == 0; }));
  // Within 30 ms of the clock when the capture stopped.
  const std::int64_t due = static_cast<std::int64_t>(calls) * 7 * 48;
  const std::int64_t written = static_cast<std::int64_t>(sink->bytes.size() / 8);
  EXPECT_LE(due - written, 1440 + 7 * 48);
  EXPECT_GE(due - written, 0);
}

TEST_F(Capture, PacketsAheadOfTheClockAreDroppedAndSilentOnesWrittenAsZeros) {
  std::vector<std::uint8_t> loud(480 * 8, 0x41);
  script->step = 0ns;  // the clock stands still: everything runs ahead of it
  script->script = [&](int call) -> std::optional<AudioPacket> {
    return AudioPacket{loud, 480, call % 2 == 0};  // every second packet flagged silent
  };
  auto cap = runFor(20);
  ASSERT_TRUE(cap);
  // 60 ms may run ahead: six 10 ms packets, plus the one that reaches exactly 60 ms.
  ASSERT_EQ(sink->chunks.size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) {
    const std::uint8_t want = (i + 1) % 2 == 0 ? 0 : 0x41;
    EXPECT_EQ(sink->bytes[i * 480 * 8], want) << i;
    EXPECT_EQ(sink->bytes[i * 480 * 8 + 480 * 8 - 1], want) << i;
  }
}

TEST_F(Capture, FailingSinkEndsTheCaptureAndClosesIt) {
  auto logSink = std::make_shared<MemorySink>();
  sink->failAfter = 4800 * 8;
  script->step = 50ms;
  auto cap = CaptureAudio(ctx, sink, Logger(logSink), opts());
  ASSERT_TRUE(cap);
  for (int i = 0; i < 2000 && !(*cap)->ended(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE((*cap)->ended());
  EXPECT_TRUE(sink->closed);
  EXPECT_NE(logSink->text().find("audio capture stopped"), std::string::npos) << logSink->text();
  EXPECT_NE(logSink->text().find("broken pipe"), std::string::npos);
}

TEST_F(Capture, StartFailures) {
  {
    SCOPED_TRACE("the source's error as it is");
    auto o = opts();
    o.open = []() -> Result<std::unique_ptr<LoopbackSource>> { return fail("no speakers or headphones are set up: gone"); };
    auto cap = CaptureAudio(ctx, sink, Logger(), o);
    ASSERT_FALSE(cap);
    EXPECT_EQ(cap.error().message(), "no speakers or headphones are set up: gone");
    EXPECT_TRUE(sink->closed);
  }
  {
    SCOPED_TRACE("unusable format");
    wf.bitsPerSample = 8;
    wf.tag = WAVE_FORMAT_PCM;
    auto cap = CaptureAudio(ctx, sink, Logger(), opts());
    ASSERT_FALSE(cap);
    EXPECT_EQ(cap.error().message(), "unsupported audio format (8-bit, tag 0x1)");
  }
  {
    SCOPED_TRACE("nothing in time");
    auto o = opts();
    o.open = []() -> Result<std::unique_ptr<LoopbackSource>> {
      std::this_thread::sleep_for(300ms);  // a sound system slower than the limit
      return fail("late");
    };
    o.startLimit = 50ms;
    auto cap = CaptureAudio(ctx, sink, Logger(), o);
    ASSERT_FALSE(cap);
    EXPECT_EQ(cap.error().message(), "audio capture didn't start");
  }
}

}  // namespace
}  // namespace hp::platform
