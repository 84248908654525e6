#pragma once
// The media pump: one FFmpeg process per track at a time, its RTP output read from a
// loopback socket, rewritten (rtp.h) and handed to the WebRTC track. The video side walks
// the encoder ladder and restarts on quality changes; the audio side restarts after a pause
// and gives up when there is no sound to capture.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "platform/udp.h"
#include "stream/encoder.h"
#include "stream/rtp.h"

namespace hp::stream {

// A write on a transport that is closing; the pump ignores it.
inline const Error ErrClosedPipe = Error::fixed("io: read/write on closed pipe");

// Where the pump hands packets: an outgoing WebRTC track. The pump's own thread calls it, one
// packet at a time, while the peer reads RTCP on other threads.
//
// A peer that encrypts in place takes the packet where it lies: the pump receives each one
// into buffer() (the peer's memory, kept for repairs) and hands it on with sendRtp, which may
// change the buffer. Tracks that do neither just implement writeRtp.
class RtpTrack {
 public:
  // The room a buffer needs: the largest datagram forwarded, plus what rewriting and
  // encryption add to it.
  static constexpr std::size_t kMaxPacket = 1600;
  static constexpr std::size_t kTrailerRoom = 32;  // an SRTP tag and index
  static constexpr std::size_t kBufferBytes = kMaxPacket + 32 + kTrailerRoom;

  virtual ~RtpTrack() = default;
  virtual Result<void> writeRtp(std::span<const std::uint8_t> packet) = 0;
  // Where to receive the next packet; empty (or smaller than kBufferBytes): the pump's own.
  virtual std::span<std::uint8_t> buffer() { return {}; }
  // The packet is buf[0, size), in buffer() or the pump's own, with the rest of buf free.
  virtual Result<void> sendRtp(std::span<std::uint8_t> buf, std::size_t size) { return writeRtp(buf.first(size)); }
};

// A synchronous in-memory byte pipe: write() returns once the reader has taken every byte,
// and fails as soon as either side closed it.
class SyncPipe {
 public:
  Result<void> write(std::span<const std::uint8_t> data);
  // Copies pending bytes into `buf` (waiting for some); fails once closed.
  Result<std::size_t> read(std::span<std::uint8_t> buf);
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const std::uint8_t* data_ = nullptr;
  std::size_t left_ = 0;
  bool writing_ = false;
  bool closed_ = false;
};

// How captured sound arrives (the platform's sound capture writes raw samples).
struct AudioParams {
  std::string Format;  // FFmpeg's raw sample format name; empty: no captured sound (a test tone)
  int SampleRate = 0;
  int Channels = 0;
  // The running capture, when the platform hands one out: it captures as long as this is
  // held, so each FFmpeg run keeps it until the run is over.
  std::shared_ptr<void> capture;
};
// Where captured samples go. A capture that ends by itself (the sound server went away) closes
// it, so the encoder reading the other side sees the end of its input and the pump starts over.
struct ByteSink {
  std::function<Result<void>(std::span<const std::uint8_t>)> write;
  std::function<void()> close;  // may be empty
  Result<void> operator()(std::span<const std::uint8_t> bytes) const { return write(bytes); }
};
using CaptureFunc = std::function<Result<AudioParams>(const Context&, ByteSink)>;

using ArgsBuilder = std::function<std::vector<std::string>(int port)>;

// Everything one FFmpeg run needs.
struct FFmpegRun {
  std::string ffmpeg;
  std::string_view kind;       // "video" or "audio"
  RtpTrack* track = nullptr;
  RtpRewriter* rewriter = nullptr;
  ArgsBuilder args;
  SyncPipe* input = nullptr;   // standard input; null: none
};

// The pump task of one run: reads datagrams until the socket is shut down, rewrites each
// RTP packet and hands it to the track. Datagrams that are not RTP are dropped.
void pumpPackets(platform::LoopbackUDP& sock, RtpTrack& track, RtpRewriter& rw);

// One FFmpeg run from start to exit. It is killed when `runCtx` ends. FFmpeg's last error
// output is added to the error while `sessionCtx` lives.
Result<void> runFFmpeg(const Context& runCtx, const Context& sessionCtx, const FFmpegRun& run);

// Whether the browser's request for a key frame (it lost the picture) is worth restarting the
// video encoder for. FFmpeg can't be asked for one while it runs, but every run starts with
// one; a restart costs a moment of picture, so it is done only when the regular key frame is
// not about to come anyway, and at most once per key-frame interval (the browser repeats its
// request until it has a picture again).
class KeyframeGate {
 public:
  using Clock = std::chrono::steady_clock;
  // The encoder's key-frame interval (`-g` is two seconds of frames) and how close to it
  // waiting for the regular one beats a restart.
  static constexpr Clock::duration kInterval = std::chrono::seconds(2);
  static constexpr Clock::duration kSoon = std::chrono::milliseconds(500);
  // A request this soon after a key frame went out crossed it on the way (the browser asks
  // until one arrives); if that one was lost too, the browser asks again.
  static constexpr Clock::duration kCrossing = std::chrono::milliseconds(250);

  // A new encoder run: its first frame is a key frame, still on the way.
  void runStarted() { lastKey_.reset(); }
  void keyframeSent(Clock::time_point now) { lastKey_ = now; }
  // True when the current run should be restarted for the request made at `now`.
  bool request(Clock::time_point now);

 private:
  std::optional<Clock::time_point> lastKey_, lastForced_;
};

// The media side of one stream session.
class MediaPump {
 public:
  struct Config {
    Context ctx = Context::background();  // the session's lifetime
    std::string ffmpeg;
    Logger log;
    RtpTrack* video = nullptr;
    RtpTrack* audio = nullptr;
    RtpTrackParams videoTrack;
    RtpTrackParams audioTrack;
    bool baseline = false;  // the browser took constrained baseline
    VideoCodec videoCodec = VideoCodec::H264;
    // The video ladder as it stands now (quality level, display); asked at every (re)start.
    std::function<std::vector<videoParams>()> attempts;
    CaptureFunc captureAudio;
    // Ends the session with a reason; must not block on the pump.
    std::function<void(std::string_view reason)> stop;
    // A run that ends sooner than this failed to start.
    std::chrono::steady_clock::duration quickFailure = std::chrono::seconds(10);
  };

  explicit MediaPump(Config cfg);
  ~MediaPump();

  // Both return when the session ends (or video/audio is given up).
  void runVideo();
  void runAudio();

  // Ends the current video run; the next one is computed afresh.
  void restartVideo();
  // The browser asked for a key frame: see KeyframeGate. Safe from any thread.
  void requestKeyframe();

  Context beginVideoRun();
  bool takeRestart();

 private:
  class KeyframeWatch;

  Config cfg_;
  std::unique_ptr<KeyframeWatch> videoOut_;  // cfg_.video, with the key frames noted
  std::shared_ptr<TransportSeq> transportSeq_;
  RtpRewriter videoRw_;
  RtpRewriter audioRw_;
  std::mutex vidMu_;
  std::optional<Context> vidRun_;  // cancelling it ends the current run
  bool vidRestart_ = false;
  KeyframeGate keyGate_;  // under vidMu_
};

}  // namespace hp::stream
