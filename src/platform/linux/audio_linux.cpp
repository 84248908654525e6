/*
 * Captures what the default output plays by recording its monitor source. open() connects and
 * sorts connection failures into messages; the returned source then owns the connection, and
 * next() hands out blocks of fixed size in the format that format() reports.
 */
#include <pulse/error.h>
#include <pulse/simple.h>

#include <vector>

#include "platform/audio.h"

namespace hp::platform {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint8_t kChannels = 2;
constexpr std::uint32_t kFramesPerPacket = kRate / 100;  // 10 ms, the monitor's own block
// Two 4-byte floats make 8 bytes a frame, so a packet of 480 frames is 3840 bytes.
constexpr std::uint32_t kFrameBytes = kChannels * sizeof(float);

Error pulseError(std::string_view prefix, int code) { return Error(fmt::format("{}: {}", prefix, pa_strerror(code))); }

// The default sink's monitor through the simple API (PulseAudio, or PipeWire's pulse server).
// Unlike Windows' loopback it delivers zeros while nothing plays, in steady 10 ms blocks.
class PulseMonitor final : public LoopbackSource {
 public:
  // Takes over the connection, which the destructor frees.
  explicit PulseMonitor(pa_simple* s) : s_(s), buf_(kFramesPerPacket * kFrameBytes) {}
  ~PulseMonitor() override { pa_simple_free(s_); }

  WaveFormat format() const override {
    return WaveFormat{WAVE_FORMAT_IEEE_FLOAT, kChannels, kRate, kFrameBytes, 32, 0, 0};
  }

  Result<std::optional<AudioPacket>> next() override {
    int err = 0;
    // Blocks until the whole buffer is filled, so the packet's frame count is constant.
    if (pa_simple_read(s_, buf_.data(), buf_.size(), &err) < 0) return fail(pulseError("audio capture", err));
    return AudioPacket{buf_, kFramesPerPacket, false};
  }

 private:
  pa_simple* s_;
  std::vector<std::uint8_t> buf_;
};

}  // namespace

Result<std::unique_ptr<LoopbackSource>> LoopbackSource::open() {
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
  pa_buffer_attr attr{};
  // The value -1 leaves the maximum buffer length to the server.
  attr.maxlength = static_cast<std::uint32_t>(-1);
  // Asks for fragments of one packet; the server's default can be much larger and would add delay.
  attr.fragsize = kFramesPerPacket * kFrameBytes;
  int err = 0;
  pa_simple* s = pa_simple_new(nullptr, "Hearthplay", PA_STREAM_RECORD, "@DEFAULT_MONITOR@", "game sound", &spec,
                               nullptr, &attr, &err);
  if (!s) {
    switch (err) {
      case PA_ERR_CONNECTIONREFUSED:
      case PA_ERR_INVALIDSERVER:
      case PA_ERR_ACCESS:
      case PA_ERR_CONNECTIONTERMINATED: return fail(pulseError("audio devices", err));
      case PA_ERR_NOENTITY: return fail(pulseError("no speakers or headphones are set up", err));
      default: return fail(pulseError("start audio capture", err));
    }
  }
  return std::unique_ptr<LoopbackSource>(new PulseMonitor(s));
}

}  // namespace hp::platform
