#pragma once
// One stream session: from the browser's offer to the end of the stream. The session owns
// its connection, its media pump and every thread it starts.
//
// Threads: the session's tasks (run, the game wait and watch, the play-time count, video and
// audio) each hold a reference to the session and end by themselves once its context is
// cancelled; stop() does not wait for them, waitFinished() does and joins them. Peer
// callbacks hold only a weak reference.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "stream/pump.h"
#include "stream/quality.h"
#include "stream/stream.h"

namespace hp::stream {

class Session : public std::enable_shared_from_this<Session> {
 public:
  struct Deps {
    Logger log;
    std::shared_ptr<Platform> plat;
    PeerFactory peers;
    std::function<void(Session*)> ended;
    std::string os;
    SessionTimings timings;
  };

  // Answers the offer. The request context bounds only the wait for candidates.
  static Result<std::shared_ptr<Session>> create(const Context& reqCtx, Deps deps, std::string ffmpeg,
                                                 StartRequest req, Encoder enc,
                                                 std::optional<Encoder> vp8 = std::nullopt);
  ~Session();

  const std::string& answer() const { return answer_; }
  const ActiveInfo& info() const { return info_; }
  std::int64_t userId() const { return req_.UserID; }

  // Only the first call acts; safe from any thread, also from the session's own tasks.
  void stop(std::string_view reason);
  bool stopped() const { return ctx_.done(); }
  // Waits until every task of the session has returned and joins their threads; false when
  // `limit` passed first. Not to be called from the session's own tasks.
  bool waitFinished(std::chrono::nanoseconds limit);
  // Stopped, and every task has returned.
  bool finished();

  // The peer's events (public for the peer adapter and tests).
  void connected();
  void channelOpen(std::string_view label);
  void message(std::string_view label, std::span<const std::uint8_t> data, bool text);
  void keyframeRequest();

  void setStatus(std::string_view state, std::string_view reason);
  void notify(std::string_view state, std::string_view reason);

 private:
  Session(Deps deps, std::string ffmpeg, StartRequest req, Encoder enc);
  void spawn(std::function<void()> f);
  void run();
  void watchGame(gameProc g);
  void trackTime();
  void sendStatus(const std::string& text);
  std::vector<videoParams> attempts();

  Deps d_;
  std::string ffmpeg_;
  StartRequest req_;
  Encoder enc_;
  ActiveInfo info_;
  Context ctx_;
  std::unique_ptr<PeerConn> pc_;
  std::string answer_;
  std::unique_ptr<RtpTrack> videoTrack_, audioTrack_;
  std::mutex pumpMu_;  // pump_ is set while the peer may already call keyframeRequest
  std::unique_ptr<MediaPump> pump_;
  std::unique_ptr<QualityControl> quality_;

  std::once_flag once_, start_, showOnce_;
  std::mutex statusMu_;
  bool statusOpen_ = false;
  std::string lastStatus_;

  // Input messages of both input channels, against each other and against stop, which
  // closes the handler and forgets it.
  std::mutex inputMu_;
  std::unique_ptr<inputHandler> input_;

  std::mutex showMu_;
  std::condition_variable showCv_;
  bool showNow_ = false;
  std::optional<gameProc> game_;

  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasks_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace hp::stream
