/*
 * Runs FFmpeg as a child process and carries its RTP output from a loopback socket through a
 * rewriter to a track. runFFmpeg handles a single run with its helper threads; MediaPump's
 * runVideo and runAudio call it in a loop and decide what follows when it ends. Video packets pass
 * through KeyframeWatch, which tells the KeyframeGate when a key frame leaves. Requests from other
 * threads reach the video loop through state under vidMu_: they set vidRestart_ and cancel the
 * run's context, and the loop reads the flag once the process has exited.
 */
#include "stream/pump.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>

#include "core/text.h"
#include "platform/process.h"

namespace hp::stream {
namespace {

// 4,194,304 bytes, room for about 2,600 datagrams of kMaxPacket (1600) bytes if the pump thread
// falls behind for a moment.
constexpr std::size_t kSocketBuffer = 4 << 20;
constexpr std::size_t kTailBytes = 4096;

// The generator is shared by every pump in the process and std::mt19937 isn't safe for concurrent
// use, hence the lock.
std::uint32_t randomU32() {
  static std::mutex mu;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard lk(mu);
  return gen();
}

}  // namespace

void pumpPackets(platform::LoopbackUDP& sock, RtpTrack& track, RtpRewriter& rw) {
  // 1600 + 32 + 32 = 1664 bytes: the datagram, what rewriting may add, and the trailer. Used when
  // the track offers no buffer or one too small for all three.
  std::uint8_t own[RtpTrack::kBufferBytes];
  for (;;) {
    std::span<std::uint8_t> buf = track.buffer();
    if (buf.size() < RtpTrack::kBufferBytes) buf = own;
    auto n = sock.receive(buf.first(RtpTrack::kMaxPacket));
    if (!n) return;
    if (*n > RtpTrack::kMaxPacket) continue;  // cut short: not a packet we can forward
    // Rewriting may grow the packet; what the track adds must still fit after that.
    auto size = rw.rewrite(buf.first(RtpTrack::kBufferBytes - RtpTrack::kTrailerRoom), *n, RtpRewriter::Clock::now());
    if (!size) continue;
    auto w = track.sendRtp(buf, *size);
    // A closed pipe means a transport that is closing, so packets go on being read and dropped
    // until the run ends. Another error ends the pump thread.
    if (!w && !is(w.error(), ErrClosedPipe)) return;
  }
}

Result<void> SyncPipe::write(std::span<const std::uint8_t> data) {
  std::unique_lock lk(mu_);
  // One writer at a time: a second one waits here until the first has cleared `writing_`.
  cv_.wait(lk, [&] { return closed_ || !writing_; });
  if (closed_) return fail(ErrClosedPipe);
  writing_ = true;
  data_ = data.data();
  left_ = data.size();
  cv_.notify_all();
  // The reader copies straight from the caller's memory, so write() can't return while bytes are
  // pending, unless the pipe is closed. An empty write passes at once.
  cv_.wait(lk, [&] { return closed_ || left_ == 0; });
  // Taken before the reset below. A write whose last byte was read counts as done even if the pipe
  // was closed in the meantime.
  bool done = left_ == 0;
  writing_ = false;
  // Cleared under the lock, so no later read() touches memory the caller may have freed.
  data_ = nullptr;
  left_ = 0;
  cv_.notify_all();
  if (!done) return fail(ErrClosedPipe);
  return ok();
}

Result<std::size_t> SyncPipe::read(std::span<std::uint8_t> buf) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || left_ > 0; });
  // Closing wins over pending bytes: what the reader hasn't taken yet is lost, and the writer
  // learns of it by its own error.
  if (closed_) return fail(ErrClosedPipe);
  std::size_t n = std::min(buf.size(), left_);
  std::memcpy(buf.data(), data_, n);
  data_ += n;
  left_ -= n;
  // The writer waits for all of its bytes, so a partial read wakes nobody. For 100 bytes and a
  // buffer of 30 the reads give 30, 30, 30 and 10, and the fourth wakes it.
  if (left_ == 0) cv_.notify_all();
  return n;
}

void SyncPipe::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

Result<void> runFFmpeg(const Context& runCtx, const Context& sessionCtx, const FFmpegRun& run) {
  // Opened before the process starts, because the arguments need its port. If this or the start
  // fails, the function returns before any thread exists.
  HP_TRY(auto sock, platform::LoopbackUDP::open(kSocketBuffer));
  platform::ProcessOptions opts;
  opts.program = run.ffmpeg;
  opts.args = run.args(sock->port());
  opts.stdinMode = run.input ? platform::Input::Pipe : platform::Input::Null;
  opts.stderrMode = platform::Output::Tail;
  opts.tailBytes = kTailBytes;
  opts.group = platform::ProcessGroup::NewGroup;
  HP_TRY(auto proc, platform::Process::start(runCtx, std::move(opts)));

  std::thread pump([&] { pumpPackets(*sock, *run.track, *run.rewriter); });
  std::thread feeder;
  if (run.input)
    feeder = std::thread([&] {
      std::uint8_t buf[16384];
      for (;;) {
        auto n = run.input->read(buf);
        if (!n || !proc.writeStdin(std::span<const std::uint8_t>(buf, *n))) break;
      }
      // Gives FFmpeg the end of its input, so a capture that closes the pipe lets the process
      // finish and wait() return.
      proc.closeStdin();
    });

  auto status = proc.wait();
  // Unblocks the pump thread's receive(). Both threads use locals of this function by reference,
  // so they must be joined on every path from here.
  sock->shutdown();
  pump.join();
  if (run.input) {
    run.input->close();  // as a real pipe's reading end closes with the process
    feeder.join();
  }
  if (status.success()) return ok();
  auto errText = proc.stderrText();
  auto text = trim(errText);
  // After the session has ended the process was most likely killed on purpose, so just its status
  // is reported.
  if (!text.empty() && !sessionCtx.done()) return failf("{}: {}", status.text(), text);
  return fail(status.text());
}

// A key frame sent 1499 ms ago allows a restart, one sent 1500 to 2499 ms ago does not, and from
// 2500 ms on it does again.
bool KeyframeGate::request(Clock::time_point now) {
  if (!lastKey_) return false;  // the run's first key frame is on its way
  const auto since = now - *lastKey_;
  if (since < kCrossing) return false;
  // The regular key frame is due; one overdue (an encoder that ignores the interval) is not
  // waited for.
  if (since >= kInterval - kSoon && since < kInterval + kSoon) return false;
  // runStarted() leaves lastForced_ alone, so the limit holds across runs. Refused requests don't
  // move it: after a restart at 300 ms, one at 900 ms is refused and one at 2400 ms can pass.
  if (lastForced_ && now - *lastForced_ < kInterval) return false;
  lastForced_ = now;
  return true;
}

// The video track as the pump writes to it, noting when a key frame goes out.
class MediaPump::KeyframeWatch : public RtpTrack {
 public:
  explicit KeyframeWatch(MediaPump& pump) : pump_(pump) {}
  Result<void> writeRtp(std::span<const std::uint8_t> packet) override {
    note(packet);
    return pump_.cfg_.video->writeRtp(packet);
  }
  std::span<std::uint8_t> buffer() override { return pump_.cfg_.video->buffer(); }
  Result<void> sendRtp(std::span<std::uint8_t> buf, std::size_t size) override {
    note(buf.first(size));  // before the track encrypts it
    return pump_.cfg_.video->sendRtp(buf, size);
  }

 private:
  void note(std::span<const std::uint8_t> packet) {
    if (!startsKeyframe(packet, pump_.cfg_.videoCodec)) return;
    // Held just for the note and released before the packet is sent, so requests from other
    // threads don't wait on the track.
    std::lock_guard lk(pump_.vidMu_);
    pump_.keyGate_.keyframeSent(KeyframeGate::Clock::now());
  }

  MediaPump& pump_;
};

// Both rewriters share one TransportSeq, which has to exist before them; members are initialised
// in the order the class declares them. The 16-bit random value is the first sequence number a
// track sends.
MediaPump::MediaPump(Config cfg)
    : cfg_(std::move(cfg)),
      videoOut_(std::make_unique<KeyframeWatch>(*this)),
      transportSeq_(std::make_shared<TransportSeq>()),
      videoRw_(cfg_.videoTrack, transportSeq_, static_cast<std::uint16_t>(randomU32()), randomU32()),
      audioRw_(cfg_.audioTrack, transportSeq_, static_cast<std::uint16_t>(randomU32()), randomU32()) {}

Context MediaPump::beginVideoRun() {
  auto run = cfg_.ctx.withCancel();
  std::lock_guard lk(vidMu_);
  // The run is published and the gate reset under one lock, so a request can't judge the new run
  // by the last one's key frame.
  vidRun_ = run;
  keyGate_.runStarted();
  return run;
}

bool MediaPump::takeRestart() {
  std::lock_guard lk(vidMu_);
  // Reading clears the flag, so one request accounts for one ended run.
  return std::exchange(vidRestart_, false);
}

void MediaPump::restartVideo() {
  std::lock_guard lk(vidMu_);
  vidRestart_ = true;
  if (vidRun_) vidRun_->cancel();
}

void MediaPump::requestKeyframe() {
  std::lock_guard lk(vidMu_);
  // The order matters: request() records a forced restart when it agrees, so it mustn't be asked
  // while no run is active or the current one is already cancelled.
  if (!vidRun_ || vidRun_->done() || !keyGate_.request(KeyframeGate::Clock::now())) return;
  cfg_.log.info("the device asked for a key frame; restarting the video encoder");
  vidRestart_ = true;
  vidRun_->cancel();
}

// Defined here, where KeyframeWatch is complete: the header just declares it, and unique_ptr needs
// the full type to delete it.
MediaPump::~MediaPump() = default;

void MediaPump::runVideo() {
  auto attempts = cfg_.attempts();
  std::size_t i = 0;
  while (i < attempts.size()) {
    auto attempt = attempts[i];
    if (cfg_.baseline) attempt.Encoder.baseline = true;
    auto started = std::chrono::steady_clock::now();
    auto runCtx = beginVideoRun();
    cfg_.log.info("video encoder starting", {{"encoder", attempt.Encoder.Name},
                                             {"size", fmt::format("{}x{}", attempt.Width, attempt.Height)},
                                             {"fps", attempt.FPS},
                                             {"kbps", attempt.BitrateKbps}});
    // Called while no pump thread is running, since the rewriter is used by that thread once the
    // run starts. Sequence numbers continue from the previous run.
    videoRw_.newRun();
    auto err = runFFmpeg(runCtx, cfg_.ctx,
                         {cfg_.ffmpeg, "video", videoOut_.get(), &videoRw_, [&attempt](int port) {
                            auto p = attempt;
                            p.Port = port;
                            return videoArgs(p);
                          }});
    if (cfg_.ctx.done()) return;
    Error why = err ? Error("ffmpeg exited") : err.error();
    // Checked before the running time: a run cancelled for a restart after two seconds would
    // otherwise count as a failed start and cost a rung.
    if (takeRestart()) {
      attempts = cfg_.attempts();
      if (attempts.empty()) break;
      // Stays on the same rung where possible. If the new ladder is shorter, the last rung is
      // taken: index 2 with two attempts left becomes 1.
      i = std::min(i, attempts.size() - 1);
    } else if (std::chrono::steady_clock::now() - started <= cfg_.quickFailure) {
      cfg_.log.warn("video didn't start this way; trying the next",
                    {{"encoder", attempt.Encoder.Name}, {"software", attempt.Software}, {"err", why}});
      ++i;
    } else {
      cfg_.log.warn("video stopped; restarting", {{"err", why}});
    }
  }
  cfg_.stop("video couldn't start on this PC");
}

void MediaPump::runAudio() {
  while (!cfg_.ctx.done()) {
    // Shared with the capture, which may still write after this run is over.
    auto pipe = std::make_shared<SyncPipe>();
    Result<AudioParams> params = fail("sound capture isn't available");
    if (cfg_.captureAudio)
      params = cfg_.captureAudio(cfg_.ctx, ByteSink{[pipe](std::span<const std::uint8_t> b) { return pipe->write(b); },
                                                    [pipe] { pipe->close(); }});
    if (!params) {
      cfg_.log.warn("no game audio; streaming video only", {{"err", params.error()}});
      pipe->close();
      return;
    }
    audioRw_.newRun();
    auto p = std::move(*params);
    auto err = runFFmpeg(cfg_.ctx, cfg_.ctx,
                         {cfg_.ffmpeg, "audio", cfg_.audio, &audioRw_,
                          [&p](int port) { return audioArgs(p.Format, p.SampleRate, p.Channels, port); },
                          p.Format.empty() ? nullptr : pipe.get()});
    // The closed pipe fails the capture's next write; letting go of it then ends it.
    pipe->close();
    p.capture.reset();
    // Checked after the capture is released, so it is let go of when the session ends as well.
    if (cfg_.ctx.done()) return;
    cfg_.log.warn("audio stopped; restarting", {{"err", err ? Error("ffmpeg exited") : err.error()}});
    cfg_.ctx.sleep(std::chrono::seconds(1));
  }
}

}  // namespace hp::stream
