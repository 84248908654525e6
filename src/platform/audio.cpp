/*
 * Copies captured sound from a source to a sink on its own thread, keeping the number of frames
 * written in step with a clock. CaptureAudio starts the thread and waits until loopback()
 * publishes the stream's parameters or fails. From then on loopback() forwards packets and fills
 * gaps with zeros, as AudioPacer decides. The two sides meet in Shared, whose fields are read and
 * written under its mutex. Stopping means cancelling the context first and then waiting for the
 * thread.
 */
#include "platform/audio.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace hp::platform {

std::optional<WaveFormat> parseWaveFormat(std::span<const std::uint8_t> b) {
  const auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); };
  const auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(u16(at) | (u16(at + 2) << 16)); };
  // The readers above don't check bounds, so the size must be tested before the first of them is
  // used.
  if (b.size() < 18) return std::nullopt;
  WaveFormat f;
  f.tag = u16(0);
  f.channels = u16(2);
  f.samplesPerSec = u32(4);
  f.blockAlign = u16(12);
  f.bitsPerSample = u16(14);
  f.extraSize = u16(16);
  // This also covers the sub-format read at offset 24: with 22 extra bytes the record has at least
  // 40.
  if (b.size() < 18u + f.extraSize) return std::nullopt;
  // WAVEFORMATEXTENSIBLE: valid bits (2), channel mask (4), then the SubFormat GUID.
  if (f.extraSize >= 22) f.subFormat = u32(24);
  return f;
}

Result<std::string> pcmFormat(const WaveFormat& f) {
  // An extensible record too short for a sub-format counts as integer samples.
  const bool isFloat = f.tag == WAVE_FORMAT_IEEE_FLOAT ||
                       (f.tag == WAVE_FORMAT_EXTENSIBLE && f.extraSize >= 22 && f.subFormat == WAVE_FORMAT_IEEE_FLOAT);
  if (isFloat && f.bitsPerSample == 32) return std::string("f32le");
  if (!isFloat) {
    switch (f.bitsPerSample) {
      case 16: return std::string("s16le");
      case 24: return std::string("s24le");
      case 32: return std::string("s32le");
      default: break;
    }
  }
  return failf("unsupported audio format ({}-bit, tag {:#x})", f.bitsPerSample, f.tag);
}

// The product is taken in 128 bits because at 48000 frames per second it would overflow 64 bits
// after about 53 hours. Division rounds down, so a frame is due only once its time has fully
// passed.
std::int64_t AudioPacer::dueFrames(std::chrono::nanoseconds elapsed) const {
  const __int128 frames = static_cast<__int128>(elapsed.count()) * rate_ / 1'000'000'000;
  return static_cast<std::int64_t>(frames);
}

// The lead is tested before the packet is added, so one packet may overshoot the limit. At 48000
// with the clock at zero and packets of 480, the seventh enters at 2880 and makes 3360; the eighth
// is refused and leaves the count alone.
bool AudioPacer::admit(std::chrono::nanoseconds elapsed, std::int64_t frames) {
  if (written_ - dueFrames(elapsed) > dropAheadFrames()) return false;
  written_ += frames;
  return true;
}

// Returns the whole shortage, not just the part past the threshold: at 48000, 1440 behind gives 0
// and 1441 gives 1441. A shortage of 48000 gives 4800 and the rest is left to later calls. The
// caller must write these frames, as they are already counted.
std::int64_t AudioPacer::fill(std::chrono::nanoseconds elapsed) {
  const std::int64_t behind = dueFrames(elapsed) - written_;
  if (behind <= fillBehindFrames()) return 0;
  const std::int64_t n = std::min(behind, maxFillFrames());
  written_ += n;
  return n;
}

namespace {

// What the capture thread tells the starter and the owner.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<audioParams> started;
  std::optional<Error> startErr;
  bool starterGone = false;  // the starter returned (with parameters or without)
  bool finished = false;
};

// zeros belongs to the caller and only grows, so repeated silence needs no new allocation.
Result<void> writeZeros(AudioSink& sink, std::vector<std::uint8_t>& zeros, std::size_t bytes) {
  if (zeros.size() < bytes) zeros.assign(bytes, 0);
  return sink.write(std::span<const std::uint8_t>(zeros.data(), bytes));
}

Result<void> loopback(const Context& ctx, AudioSink& sink, const CaptureOptions& opts, Shared& sh) {
  HP_TRY(auto source, opts.open ? opts.open() : LoopbackSource::open());
  const WaveFormat wf = source->format();
  HP_TRY(std::string format, pcmFormat(wf));
  // Checked before the parameters are published, so that an unusable format is reported as a
  // failed start.
  if (wf.blockAlign == 0 || wf.samplesPerSec == 0 || wf.channels == 0)
    return failf("unsupported audio format ({}-bit, tag {:#x})", wf.bitsPerSample, wf.tag);
  {
    std::lock_guard lk(sh.mu);
    sh.started = audioParams{format, static_cast<int>(wf.samplesPerSec), wf.channels, 0};
  }
  sh.cv.notify_all();

  const auto now = opts.now ? opts.now : [] { return std::chrono::steady_clock::now(); };
  // The clock starts after the source is open, so time spent opening it isn't filled with silence.
  const auto start = now();
  const std::size_t frameBytes = wf.blockAlign;
  AudioPacer pacer(static_cast<int>(wf.samplesPerSec));
  std::vector<std::uint8_t> zeros;
  while (!ctx.done()) {
    HP_TRY(auto packet, source->next());
    if (packet && pacer.admit(now() - start, packet->frames)) {
      const std::size_t bytes = packet->frames * frameBytes;
      // A packet with less data than its frame count claims is replaced by zeros of the full
      // length, which keeps the bytes written equal to what the pacer counted.
      if (packet->silent || packet->data.size() < bytes) HP_CHECK(writeZeros(sink, zeros, bytes));
      else HP_CHECK(sink.write(packet->data.first(bytes)));
    }
    if (const std::int64_t n = pacer.fill(now() - start); n > 0)
      HP_CHECK(writeZeros(sink, zeros, static_cast<std::size_t>(n) * frameBytes));
    // Sleeps only when nothing was ready, so waiting packets are drained without delay.
    if (!packet) ctx.sleep(opts.poll);
  }
  return ok();
}

// Waits for the thread up to `limit`; a thread stuck in the sound system past that is left to
// finish on its own (it holds only shared state).
void joinOrDetach(std::thread& t, Shared& sh, std::chrono::milliseconds limit) {
  if (!t.joinable()) return;
  std::unique_lock lk(sh.mu);
  // The predicate also catches a thread that finished before the wait began.
  const bool done = sh.cv.wait_for(lk, limit, [&] { return sh.finished; });
  lk.unlock();
  if (done) t.join();
  else t.detach();
}

class Capture final : public AudioCapture {
 public:
  Capture(Context ctx, std::thread t, std::shared_ptr<Shared> sh, audioParams p)
      : ctx_(std::move(ctx)), thread_(std::move(t)), sh_(std::move(sh)), params_(std::move(p)) {}
  // The cancel must come first, since it is what makes the capture loop leave; otherwise the wait
  // would usually run out.
  ~Capture() override {
    ctx_.cancel();
    joinOrDetach(thread_, *sh_, std::chrono::seconds(2));
  }
  const audioParams& params() const override { return params_; }
  bool ended() const override {
    std::lock_guard lk(sh_->mu);
    return sh_->finished;
  }

 private:
  Context ctx_;
  std::thread thread_;
  std::shared_ptr<Shared> sh_;
  audioParams params_;
};

}  // namespace

Result<std::unique_ptr<AudioCapture>> CaptureAudio(const Context& parent, std::shared_ptr<AudioSink> sink,
                                                   const Logger& log, CaptureOptions opts) {
  Context ctx = parent.withCancel();
  auto sh = std::make_shared<Shared>();
  // The thread holds its own copies and shared pointers, so it can go on after being detached.
  std::thread t([ctx, sink, log, opts, sh] {
    auto r = loopback(ctx, *sink, opts, *sh);
    {
      std::lock_guard lk(sh->mu);
      // Once started, an end is the running capture's, even when it comes before the starter
      // has looked: reported as a start failure it would hide a capture that did start.
      if (!r && !sh->starterGone && !sh->started) {
        // The notify comes only at the end of the thread, after the sink is closed.
        sh->startErr = r.error();
      } else if (!r && !ctx.done()) {
        log.warn("audio capture stopped", {{"err", r.error()}});
      }
    }
    // The reader must see the end of its input, whatever ended the capture.
    sink->close();
    {
      // Set after close(), so whoever sees ended() return true knows that the sink was closed.
      std::lock_guard lk(sh->mu);
      sh->finished = true;
    }
    sh->cv.notify_all();
  });

  std::unique_lock lk(sh->mu);
  sh->cv.wait_for(lk, opts.startLimit, [&] { return sh->started || sh->startErr || sh->finished; });
  // Set under the same lock that reads the outcome: a failing thread has either left its error by
  // now or will find the starter gone.
  sh->starterGone = true;
  std::optional<audioParams> params = sh->started;
  std::optional<Error> err = sh->startErr;
  const bool finished = sh->finished;
  lk.unlock();
  if (params && !err) return std::unique_ptr<AudioCapture>(new Capture(ctx, std::move(t), sh, *params));
  ctx.cancel();
  // A std::thread destroyed while still joinable terminates the program, so this path must join or
  // detach it before returning.
  joinOrDetach(t, *sh, std::chrono::seconds(2));
  if (err) return fail(*err);
  if (finished && parent.done()) return fail(parent.err());
  return fail("audio capture didn't start");
}

}  // namespace hp::platform
