#pragma once
// Capturing what the PC plays (the default output's mix) as raw interleaved PCM, paced to
// real time, into a byte sink (the audio encoder's standard input).
//
// Pacing keeps the encoder's timestamps on the wall clock: a source that stays quiet (Windows
// delivers nothing while nothing plays) gets silence filled in, and packets that would run
// ahead of the clock are dropped.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"

namespace hp::platform {

struct audioParams {
  std::string Format;  // FFmpeg's raw sample format name: "f32le", "s16le", "s24le", "s32le"
  int SampleRate = 0;  // frames per second
  int Channels = 0;
  int Port = 0;        // filled in by the media loop
};

// A mix format in the terms of Windows' WAVEFORMATEX (and WAVEFORMATEXTENSIBLE).
struct WaveFormat {
  std::uint16_t tag = 0;            // wFormatTag: 1 PCM, 3 IEEE float, 0xFFFE extensible
  std::uint16_t channels = 0;
  std::uint32_t samplesPerSec = 0;
  std::uint16_t blockAlign = 0;     // bytes per frame
  std::uint16_t bitsPerSample = 0;
  std::uint16_t extraSize = 0;      // cbSize
  std::uint32_t subFormat = 0;      // first 32-bit field of the extensible SubFormat GUID
};

inline constexpr std::uint16_t WAVE_FORMAT_PCM = 1;
inline constexpr std::uint16_t WAVE_FORMAT_IEEE_FLOAT = 3;
inline constexpr std::uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

// Reads a WAVEFORMATEX record as the system hands it out (18 bytes plus cbSize extra);
// nullopt when it is shorter than it says.
std::optional<WaveFormat> parseWaveFormat(std::span<const std::uint8_t> bytes);

// FFmpeg's sample format for a mix format, or "unsupported audio format (N-bit, tag 0xT)".
Result<std::string> pcmFormat(const WaveFormat& f);

// The pacing arithmetic, in frames (R = frames per second, integer arithmetic).
class AudioPacer {
 public:
  explicit AudioPacer(int rate) : rate_(rate) {}
  // Whether a packet of `frames` captured `elapsed` after the start goes out; a packet is
  // dropped while more than 60 ms have been written ahead of the clock.
  bool admit(std::chrono::nanoseconds elapsed, std::int64_t frames);
  // Frames of silence to write now: none until the clock is more than 30 ms ahead of what
  // was written, then what is missing, at most 100 ms at a time. Counted as written.
  std::int64_t fill(std::chrono::nanoseconds elapsed);

  std::int64_t written() const { return written_; }
  std::int64_t dueFrames(std::chrono::nanoseconds elapsed) const;
  std::int64_t dropAheadFrames() const { return static_cast<std::int64_t>(rate_) * 60 / 1000; }
  std::int64_t fillBehindFrames() const { return static_cast<std::int64_t>(rate_) * 30 / 1000; }
  std::int64_t maxFillFrames() const { return rate_ / 10; }

 private:
  int rate_;
  std::int64_t written_ = 0;
};

// Where the samples go. write() blocks until the reader took them; close() lets the reader
// see the end of its input.
class AudioSink {
 public:
  virtual ~AudioSink() = default;
  virtual Result<void> write(std::span<const std::uint8_t> bytes) = 0;
  virtual void close() {}
};

// ---- the system's part -----------------------------------------------------------------------

struct AudioPacket {
  std::span<const std::uint8_t> data;  // valid until the next call; empty when silent
  std::uint32_t frames = 0;
  bool silent = false;                 // the system flagged it silent: write zeros
};

// The default output's loopback (Windows) or its sink's monitor (PulseAudio, PipeWire).
class LoopbackSource {
 public:
  static Result<std::unique_ptr<LoopbackSource>> open();
  virtual ~LoopbackSource() = default;
  virtual WaveFormat format() const = 0;
  // The next captured packet; nullopt when none is ready yet. May wait up to one packet's
  // time for one.
  virtual Result<std::optional<AudioPacket>> next() = 0;
};

// ---- capture ------------------------------------------------------------------------------------

// A running capture. Destroying it stops the capture and waits for its thread.
class AudioCapture {
 public:
  virtual ~AudioCapture() = default;
  virtual const audioParams& params() const = 0;
  // Whether the capture has ended (context ended, sink failed or the device failed).
  virtual bool ended() const = 0;
};

struct CaptureOptions {
  // Opens the source; the system's default output when empty.
  std::function<Result<std::unique_ptr<LoopbackSource>>()> open;
  // The pacing clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::chrono::milliseconds startLimit{5000};
  // How long to wait when the source has nothing ready.
  std::chrono::milliseconds poll{5};
};

// Starts capturing into `sink` until `ctx` ends or a write fails, and returns once samples
// flow: "audio capture didn't start" when that takes longer than 5 s, or the source's own
// error. When the capture ends after its start the sink is closed, so the reader sees the end;
// a failure then is logged ("audio capture stopped").
Result<std::unique_ptr<AudioCapture>> CaptureAudio(const Context& ctx, std::shared_ptr<AudioSink> sink,
                                                   const Logger& log, CaptureOptions opts = {});

}  // namespace hp::platform
