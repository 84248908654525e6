/*
 * Runs one stream from the browser's offer to its end. create() joins the connection, the input
 * handler, quality control and the media pump, and the callbacks that lead back to the session
 * hold weak references. The first connected() starts run() on a task, which holds the picture back
 * until the game is found or the player asks for the screen, then sends video on that same task
 * while others watch the game, count play time and send audio. Endings go through stop(), which
 * acts once, cancels the shared context and closes the connection on one more task.
 */
#include "stream/session.h"

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "platform/env.h"

namespace hp::stream {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Hands the pump's packets to one of the connection's tracks.
class PeerTrack : public RtpTrack {
 public:
  // Borrows the connection. The session declares pc_ before its tracks, so they are destroyed
  // before it.
  PeerTrack(PeerConn& pc, bool video) : pc_(pc), video_(video) {}
  Result<void> writeRtp(std::span<const std::uint8_t> packet) override {
    return video_ ? pc_.pushVideo(packet) : pc_.pushAudio(packet);
  }
  std::span<std::uint8_t> buffer() override { return video_ ? pc_.videoBuffer() : std::span<std::uint8_t>(); }
  Result<void> sendRtp(std::span<std::uint8_t> buf, std::size_t size) override {
    return video_ ? pc_.sendVideo(buf, size) : pc_.sendAudio(buf, size);
  }

 private:
  PeerConn& pc_;
  bool video_;
};

}  // namespace

std::string minutesLeft(std::chrono::nanoseconds d) {
  // Rounds up by adding one nanosecond less than a minute before the whole division: 61 s becomes
  // just under 121 s and gives 2, while exactly 60 s stays 1. Zero or less also reads as "1 minute
  // left".
  auto m = (d + std::chrono::minutes(1) - std::chrono::nanoseconds(1)) / std::chrono::minutes(1);
  if (m <= 1) return "1 minute left";
  return fmt::format("{} minutes left", m);
}

Session::Session(Deps deps, std::string ffmpeg, StartRequest req, Encoder enc)
    : d_(std::move(deps)),
      ffmpeg_(std::move(ffmpeg)),
      req_(std::move(req)),
      enc_(std::move(enc)),
      ctx_(Context::background().withCancel()) {
  // Reads req_, not req, which has been moved from by now.
  info_ = {req_.UserID, req_.User, req_.Game.ID, req_.Game.Title, req_.Device, systemNow()};
}

Session::~Session() {
  ctx_.cancel();
  // Every task has let go of the session by now, so the others are at their very end; only
  // the thread that dropped the last reference can't join itself.
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
  // The pump goes first because it holds plain pointers to the tracks, which write into the
  // connection. After stop(), input_ is already gone but pc_ is not, so close() must bear a second
  // call.
  pump_.reset();
  if (pc_) pc_->close();
  if (input_) input_->close();
}

Result<std::shared_ptr<Session>> Session::create(const Context& reqCtx, Deps deps, std::string ffmpeg,
                                                 StartRequest req, Encoder enc, std::optional<Encoder> vp8) {
  std::shared_ptr<Session> s(new Session(std::move(deps), std::move(ffmpeg), std::move(req), std::move(enc)));
  // The connection, quality control and the pump belong to the session, so a strong reference in
  // their callbacks would form a cycle and the session would never be freed.
  std::weak_ptr<Session> weak = s;

  auto inj = s->d_.plat->NewInjector();
  if (!inj) {
    s->d_.log.warn("input isn't available; the stream will be view-only", {{"err", inj.error()}});
    inj = std::unique_ptr<Injector>(new nopInjector());
  }
  if (s->req_.Restricted)
    s->input_ = std::make_unique<inputHandler>(std::move(*inj), restriction{}, s->d_.plat->GameInFront(s->req_.Game));
  else
    s->input_ = std::make_unique<inputHandler>(std::move(*inj));

  PeerEvents ev;
  ev.onConnected = [weak] {
    if (auto s = weak.lock()) s->connected();
  };
  ev.onEnd = [weak](std::string_view reason) {
    if (auto s = weak.lock()) s->stop(reason);
  };
  ev.onChannelOpen = [weak](std::string_view label) {
    if (auto s = weak.lock()) s->channelOpen(label);
  };
  ev.onMessage = [weak](std::string_view label, std::span<const std::uint8_t> data, bool text) {
    if (auto s = weak.lock()) s->message(label, data, text);
  };
  ev.onKeyframeRequest = [weak] {
    if (auto s = weak.lock()) s->keyframeRequest();
  };
  PeerRequest pr{.offer = s->req_.Offer, .fromThisPC = s->req_.FromThisPC};
  auto pc = s->d_.peers ? s->d_.peers(reqCtx, pr, std::move(ev))
                        : Result<std::unique_ptr<PeerConn>>(fail("WebRTC isn't available in this build"));
  if (!pc) {
    s->ctx_.cancel();
    return fail(pc.error());
  }
  s->pc_ = std::move(*pc);
  // The codec is known only once the connection has read the offer, so the encoder is settled
  // here. enc_ must be replaced before the pump first asks attempts(), which copies it.
  if (s->pc_->videoCodec() == VideoCodec::VP8) {
    if (!vp8) {
      s->ctx_.cancel();
      s->pc_->close();
      return fail(Error(
          "couldn't agree on a video format with this browser: it plays VP8 video but not H.264, and this PC "
          "can't make VP8. In Firefox, turn on the OpenH264 plugin (Add-ons, Plugins), or use Chrome, Edge or Safari"));
    }
    s->enc_ = *vp8;
  }
  s->answer_ = s->pc_->answer();
  s->videoTrack_ = std::make_unique<PeerTrack>(*s->pc_, true);
  s->audioTrack_ = std::make_unique<PeerTrack>(*s->pc_, false);

  QualityControl::Config qc;
  qc.fixedBitrate = s->req_.Bitrate > 0;
  qc.log = s->d_.log;
  qc.send = [weak](const std::string& m) {
    if (auto s = weak.lock()) s->sendStatus(m);
  };
  // When the session is gone this returns default figures, which are all negative and so count as
  // not known.
  qc.link = [weak] {
    auto s = weak.lock();
    return s && s->pc_ ? s->pc_->link() : peer::LinkFigures{};
  };
  qc.restartVideo = [weak] {
    if (auto s = weak.lock()) s->pump_->restartVideo();
  };
  // attempts() reads the level from quality_, so it has to exist before the pump runs.
  s->quality_ = std::make_unique<QualityControl>(std::move(qc));

  MediaPump::Config mc;
  mc.ctx = s->ctx_;
  mc.ffmpeg = s->ffmpeg_;
  mc.log = s->d_.log;
  mc.video = s->videoTrack_.get();
  mc.audio = s->audioTrack_.get();
  mc.videoTrack = s->pc_->videoTrack();
  // The latency benchmark compares the product's playout-delay bound with none at all.
  if (auto v = platform::EnvOr("HEARTHPLAY_BENCH_PLAYOUT_DELAY"); !v.empty())
    mc.videoTrack.playoutDelayMax = static_cast<std::uint16_t>(std::clamp(std::atoi(v.c_str()), 0, 0xFFF));
  mc.audioTrack = s->pc_->audioTrack();
  mc.baseline = s->pc_->baseline();
  mc.videoCodec = s->pc_->videoCodec();
  // A callback rather than a ready list, so each call takes the screen size and quality level of
  // that moment.
  mc.attempts = [weak] {
    auto s = weak.lock();
    return s ? s->attempts() : std::vector<videoParams>{};
  };
  mc.captureAudio = [plat = s->d_.plat](const Context& ctx, ByteSink sink) { return plat->CaptureAudio(ctx, sink); };
  mc.stop = [weak](std::string_view reason) {
    if (auto s = weak.lock()) s->stop(reason);
  };
  auto pump = std::make_unique<MediaPump>(std::move(mc));
  {
    // Only the hand-over happens under the lock; a key frame request that comes earlier finds no
    // pump and is dropped.
    std::lock_guard lk(s->pumpMu_);
    s->pump_ = std::move(pump);
  }
  return s;
}

std::vector<videoParams> Session::attempts() {
  auto screen = d_.plat->ScreenSize();
  AttemptInputs in;
  in.encoder = enc_;
  in.os = d_.os;
  in.desktop = d_.plat->Desktop();
  in.display = d_.plat->Display();
  in.screenWidth = screen.Width;
  in.screenHeight = screen.Height;
  in.requestHeight = req_.Height;
  in.requestFPS = req_.FPS;
  in.requestBitrateKbps = req_.Bitrate;
  in.level = quality_->level();
  return videoAttempts(in);
}

// Counts the task before its thread exists, under the lock waitFinished() checks with. A task that
// spawns another is still counted itself, so the count can't touch zero between them. The captured
// reference keeps the session alive until the thread's function is destroyed.
void Session::spawn(std::function<void()> f) {
  std::lock_guard lk(tasksMu_);
  ++tasks_;
  threads_.emplace_back([self = shared_from_this(), f = std::move(f)] {
    f();
    std::lock_guard lk(self->tasksMu_);
    --self->tasks_;
    self->tasksCv_.notify_all();
  });
}

bool Session::waitFinished(std::chrono::nanoseconds limit) {
  std::vector<std::thread> done;
  {
    std::unique_lock lk(tasksMu_);
    // On a timeout threads_ is left as it was, so the wait can be tried again. A task calling this
    // would count itself and only run out the limit.
    if (!tasksCv_.wait_for(lk, limit, [&] { return tasks_ == 0; })) return false;
    done.swap(threads_);
  }
  for (auto& t : done) t.join();  // each has returned from its task: only its end is left
  return true;
}

bool Session::finished() {
  std::lock_guard lk(tasksMu_);
  // Both conditions are needed: a session whose device hasn't connected yet has no tasks either,
  // but it isn't over.
  return ctx_.done() && tasks_ == 0;
}

void Session::stop(std::string_view reason) {
  // Later callers wait here until the first is through, so the ended callback must not call stop()
  // on this session again: that would wait for itself.
  std::call_once(once_, [&] {
    d_.log.info("stream ended", {{"game", info_.Game}, {"user", info_.User}, {"reason", reason}});
    // The PC is free for the next stream the moment this one is over; taking the connection
    // down can take seconds on a loaded machine (the WebRTC stack joins its threads), so that
    // happens on a task of its own, which shutdown waits for like any other.
    if (d_.ended) d_.ended(this);
    ctx_.cancel();
    std::unique_ptr<inputHandler> input;
    {
      // A message being handled holds this lock, so it finishes first; later ones find input_
      // empty and are dropped.
      std::lock_guard lk(inputMu_);
      input = std::move(input_);
    }
    // std::function needs a copyable callable, which a captured unique_ptr would prevent, hence
    // the shared_ptr.
    spawn([this, input = std::shared_ptr<inputHandler>(std::move(input))] {
      if (pc_) pc_->close();
      if (input) input->close();  // lets go of whatever the player still held down
    });
  });
}

void Session::keyframeRequest() {
  // The peer may ask while the session is still being made.
  std::lock_guard lk(pumpMu_);
  if (pump_ && !ctx_.done()) pump_->requestKeyframe();
}

void Session::connected() {
  std::call_once(start_, [&] { spawn([this] { run(); }); });
}

void Session::run() {
  // The search for the game runs beside the wait below, so the player can have the screen shown
  // while it goes on. If it fails, only that request or the end of the session ends the wait.
  spawn([this] {
    auto g = d_.plat->WaitForGame(ctx_, req_.Game);
    if (!g) return;
    std::lock_guard lk(showMu_);
    game_ = *g;
    showCv_.notify_all();
  });
  setStatus("waiting", "");
  d_.log.info("device connected; waiting for the game to be full screen", {{"game", info_.Game}});
  bool shown = false;
  {
    // Cancelling the context doesn't wake a condition variable by itself. The hook takes showMu_
    // before it notifies, so the wake-up can't fall between the check of the condition and the
    // sleep.
    CancelHook wake(ctx_, [this] {
      std::lock_guard lk(showMu_);
      showCv_.notify_all();
    });
    std::unique_lock lk(showMu_);
    showCv_.wait(lk, [&] { return ctx_.done() || showNow_ || game_; });
    if (ctx_.done()) return;
    shown = !game_;
    if (game_) {
      auto g = *game_;
      spawn([this, g] { watchGame(g); });
    }
  }
  if (shown) {
    d_.log.info("showing the PC's screen before the game is full screen", {{"game", info_.Game}});
    spawn([this] {
      CancelHook wake(ctx_, [this] {
        std::lock_guard lk(showMu_);
        showCv_.notify_all();
      });
      std::unique_lock lk(showMu_);
      showCv_.wait(lk, [&] { return ctx_.done() || game_.has_value(); });
      if (ctx_.done()) return;
      auto g = *game_;
      // watchGame() lasts as long as the game does, and the hook above needs showMu_ when the
      // context is cancelled, so the lock can't be kept.
      lk.unlock();
      watchGame(g);
    });
  }
  setStatus("streaming", "");
  d_.log.info("streaming", {{"game", info_.Game}, {"encoder", enc_.Name}});
  spawn([this] { trackTime(); });
  if (pc_->audioTrack().payloadType != 0) spawn([this] { pump_->runAudio(); });
  // Not spawned: this task itself becomes the video task until the pump returns.
  pump_->runVideo();
}

void Session::watchGame(gameProc g) {
  std::optional<SteadyClock::time_point> missingSince;
  while (ctx_.sleep(d_.timings.gameCheck)) {
    if (d_.plat->GameRunning(g)) {
      missingSince.reset();
      continue;
    }
    auto now = SteadyClock::now();
    // The time of the first miss is kept and one sighting clears it, so only an unbroken absence
    // of gameGone ends the stream. With a 10 ms check and a 50 ms limit, a game back after 30 ms
    // changes nothing.
    if (!missingSince) missingSince = now;
    if (now - *missingSince >= d_.timings.gameGone) {
      setStatus("ended", info_.Game + " was closed on the PC.");
      ctx_.sleep(d_.timings.endPause);
      stop("the game closed");
      return;
    }
  }
}

void Session::trackTime() {
  const auto& t = d_.timings;
  bool limited = req_.Remaining.count() > 0;
  if (!req_.OnTick && !limited) return;
  auto last = SteadyClock::now();
  std::optional<SteadyClock::time_point> limitAt, warnAt;
  if (limited) {
    limitAt = last + req_.Remaining;
    // With a warnBefore of 5 minutes, 30 minutes left sets the warning 25 minutes from now, while
    // 3 minutes left warns at once with the true figure.
    if (req_.Remaining > t.warnBefore)
      warnAt = *limitAt - t.warnBefore;
    else
      notify("warning", minutesLeft(req_.Remaining));
  }
  auto nextTick = last + t.tick;
  for (;;) {
    auto next = nextTick;
    if (warnAt) next = std::min(next, *warnAt);
    if (limitAt) next = std::min(next, *limitAt);
    auto wait = next - SteadyClock::now();
    if (wait.count() > 0 && !ctx_.sleep(wait)) break;
    if (ctx_.done()) break;
    auto now = SteadyClock::now();
    if (now >= nextTick) {
      // Reports the time that really passed, not the nominal tick, and counts the next tick from
      // now. With a 30 s tick, waking at 31 s reports 31 s and aims for 61 s, so a late wake-up
      // loses nothing.
      if (req_.OnTick) req_.OnTick(now - last);
      last = now;
      nextTick = now + t.tick;
    }
    if (warnAt && now >= *warnAt) {
      warnAt.reset();
      notify("warning", minutesLeft(t.warnBefore));
    }
    if (limitAt && now >= *limitAt) {
      setStatus("ended", "That's all the playing time for today.");
      ctx_.sleep(t.endPause);
      // The last slice is counted before the end is announced to the manager.
      auto end = SteadyClock::now();
      // This slice includes the pause above. The return below skips the final report after the
      // loop, which would count the time again.
      if (req_.OnTick) req_.OnTick(end - last);
      last = end;
      stop("the daily time limit was reached");
      return;
    }
  }
  if (req_.OnTick) req_.OnTick(SteadyClock::now() - last);
}

void Session::sendStatus(const std::string& text) {
  bool open = false;
  {
    std::lock_guard lk(statusMu_);
    open = statusOpen_;
  }
  if (open) (void)pc_->sendStatus(text);
}

void Session::setStatus(std::string_view state, std::string_view reason) {
  std::string text = nlohmann::json{{"state", state}, {"reason", reason}}.dump();
  bool open = false;
  {
    // Saving the text and reading the flag under one lock pairs with channelOpen(): a state set
    // before the channel opens is replayed there, a later one is sent here.
    std::lock_guard lk(statusMu_);
    lastStatus_ = text;
    open = statusOpen_;
  }
  if (open) (void)pc_->sendStatus(text);
}

void Session::notify(std::string_view state, std::string_view reason) {
  // Not kept in lastStatus_, so a warning never replaces the state that a channel opening later is
  // given; with no open channel it is lost.
  sendStatus(nlohmann::json{{"state", state}, {"reason", reason}}.dump());
}

void Session::channelOpen(std::string_view label) {
  if (label != "status") return;
  std::string last;
  {
    std::lock_guard lk(statusMu_);
    statusOpen_ = true;
    last = lastStatus_;
  }
  if (!last.empty()) (void)pc_->sendStatus(last);
}

void Session::message(std::string_view label, std::span<const std::uint8_t> data, bool) {
  if (label != "status") {  // every other channel carries input
    std::lock_guard lk(inputMu_);
    if (!input_) return;
    if (auto r = input_->handle(data); !r) d_.log.debug("ignored input", {{"err", r.error()}});
    return;
  }
  auto j = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("cmd") || !j["cmd"].is_string()) return;
  // value() below throws when the level has another type, so that is turned away first. A missing
  // level is passed on as an empty string.
  if (j.contains("level") && !j["level"].is_string()) return;
  auto cmd = j["cmd"].get<std::string>();
  if (cmd == "quality") {
    quality_->handleQuality(j.value("level", ""));
  } else if (cmd == "show-now") {
    std::call_once(showOnce_, [&] {
      std::lock_guard lk(showMu_);
      // The flag stays set, so a request that arrives before run() waits for it still counts.
      showNow_ = true;
      showCv_.notify_all();
    });
  }
}

}  // namespace hp::stream
