/*
 * Runs the capture against a real sound server: one test plays a tone and waits for it to come
 * back through the monitor, the other points at a socket that does not exist. The sink stores
 * samples from the capture side while the test thread polls its peak, hence the mutex.
 */
#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/audio.h"

namespace hp::platform {
namespace {

using namespace std::chrono_literals;

struct CollectSink : AudioSink {
  std::mutex mu;
  std::vector<float> samples;
  std::atomic<bool> closed{false};
  Result<void> write(std::span<const std::uint8_t> b) override {
    std::lock_guard lk(mu);
    const std::size_t at = samples.size();
    samples.resize(at + b.size() / sizeof(float));
    // Copied as bytes because the span need not be aligned for floats; a trailing partial sample
    // is dropped.
    std::memcpy(samples.data() + at, b.data(), b.size() / sizeof(float) * sizeof(float));
    return ok();
  }
  void close() override { closed = true; }
  double peak() {
    std::lock_guard lk(mu);
    double p = 0;
    for (float s : samples) p = std::max(p, std::abs(static_cast<double>(s)));
    return p;
  }
};

TEST(PulseCapture, ToneInTheDefaultSinkArrives) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "PULSE_SERVER is not set (scripts/test starts a sound server)";
  auto sink = std::make_shared<CollectSink>();
  auto ctx = Context::background().withCancel();
  auto cap = CaptureAudio(ctx, sink, Logger());
  ASSERT_TRUE(cap) << cap.error().message();
  EXPECT_EQ((*cap)->params().Format, "f32le");
  EXPECT_EQ((*cap)->params().SampleRate, 48000);
  EXPECT_EQ((*cap)->params().Channels, 2);

  // Play a 440 Hz tone into the default sink, as a game would.
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
  int err = 0;
  pa_simple* play = pa_simple_new(nullptr, "hp-test", PA_STREAM_PLAYBACK, nullptr, "tone", &spec, nullptr, nullptr, &err);
  ASSERT_NE(play, nullptr) << pa_strerror(err);
  std::vector<float> tone(4800 * 2);
  // 4800 frames are 100 ms, or 44 whole cycles at 440 Hz, so repeated blocks join without a jump.
  for (std::size_t i = 0; i < 4800; ++i) tone[2 * i] = tone[2 * i + 1] = 0.5f * std::sin(2 * M_PI * 440 * i / 48000.0);
  // Plays at most 30 blocks, about 3 s, and stops early once the tone is heard.
  for (int i = 0; i < 30 && sink->peak() < 0.1; ++i) pa_simple_write(play, tone.data(), tone.size() * sizeof(float), &err);
  pa_simple_drain(play, &err);
  pa_simple_free(play);
  for (int i = 0; i < 200 && sink->peak() < 0.1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(sink->peak(), 0.1);

  cap->reset();  // stopping the capture closes the sink
  EXPECT_TRUE(sink->closed);
}

TEST(PulseCapture, NoSoundServerIsAnError) {
  const char* old = std::getenv("PULSE_SERVER");
  // Copied because setenv may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);
  auto sink = std::make_shared<CollectSink>();
  auto cap = CaptureAudio(Context::background(), sink, Logger());
  // Restored before the assertions, since a failing ASSERT leaves the test at once.
  if (old) ::setenv("PULSE_SERVER", saved.c_str(), 1);
  else ::unsetenv("PULSE_SERVER");
  ASSERT_FALSE(cap);
  EXPECT_EQ(cap.error().message(), "audio devices: Connection refused");
  // The sink is closed even when the capture could not start.
  EXPECT_TRUE(sink->closed);
}

}  // namespace
}  // namespace hp::platform
