#include "platform/audio.h"

#include <gtest/gtest.h>

#include "platform/windows/win.h"

namespace hp::platform {
namespace {

TEST(WindowsAudio, LoopbackOfTheDefaultOutput) {
  auto src = LoopbackSource::open();
  // Wine's sound drivers need a sound server (PulseAudio or ALSA) to offer an output at all.
  if (!src) GTEST_SKIP() << "no sound output to capture here: " << src.error().message();
  const WaveFormat f = (*src)->format();
  EXPECT_GT(f.samplesPerSec, 0u);
  EXPECT_GT(f.channels, 0);
  auto fmt = pcmFormat(f);
  ASSERT_TRUE(fmt) << fmt.error().message();
  for (int i = 0; i < 20; ++i) {
    auto p = (*src)->next();
    ASSERT_TRUE(p) << p.error().message();
    if (*p && !(*p)->silent) EXPECT_EQ((*p)->data.size(), std::size_t{(*p)->frames} * f.blockAlign);
    ::Sleep(10);
  }
}

}  // namespace
}  // namespace hp::platform
