/*
 * Decides whether this PC can stream and who may, and runs the slow work around that on threads of
 * its own. Init finds FFmpeg and starts a probe, whose result lets Start create a session; Status
 * reports the same state to the web app. A finished FFmpeg install calls Init again, which closes
 * the loop. mu_ guards the shared state and is released before slow work or before joining a
 * thread that may need it. startMu_ serialises starts, guards launch_, and is taken before mu_
 * when both are needed.
 */
#include <algorithm>
#include <condition_variable>
#include <thread>

#include "core/json.h"
#include "platform/packages.h"
#include "stream/provision.h"
#include "stream/session.h"
#include "stream/stream.h"

namespace hp::stream {

// The counters are read without the lock, so the fields may come from slightly different moments;
// only the error text needs the mutex.
Progress progressTracker::snapshot() const {
  Progress p{active.load(), done.load(), total.load(), {}};
  std::lock_guard lk(mu_);
  p.Error = err_;
  return p;
}

nlohmann::json toJSON(const Progress& p) {
  nlohmann::json j{{"active", p.Active}, {"done", p.Done}, {"total", p.Total}};
  if (!p.Error.empty()) j["error"] = p.Error;
  return j;
}

nlohmann::json toJSON(const ActiveInfo& a) {
  return {{"userId", a.UserID}, {"user", a.User},     {"gameId", a.GameID},
          {"game", a.Game},     {"device", a.Device}, {"since", formatJSONTime(a.Since)}};
}

nlohmann::json toJSON(const Encoder& e) { return {{"name", e.Name}, {"label", e.Label}, {"hardware", e.Hardware}}; }

// Empty texts and a missing encoder are left out of the object, while "active" is there in either
// case and is null when nothing streams.
nlohmann::json toJSON(const Status& s) {
  nlohmann::json j{{"ready", s.Ready}};
  if (!s.Reason.empty()) j["reason"] = s.Reason;
  if (!s.Message.empty()) j["message"] = s.Message;
  if (s.Encoder) j["encoder"] = toJSON(*s.Encoder);
  j["controllerDriver"] = s.ControllerDriver;
  if (!s.DriverHelp.empty()) j["driverHelp"] = s.DriverHelp;
  if (!s.FFmpegCommand.empty()) j["ffmpegCommand"] = s.FFmpegCommand;
  j["ffmpegDownload"] = toJSON(s.FFmpegDownload);
  j["driverDownload"] = toJSON(s.DriverDownload);
  j["active"] = s.Active ? toJSON(*s.Active) : nlohmann::json(nullptr);
  return j;
}

std::string BusyError::text() const { return fmt::format("{} is playing {} on {}", Active.User, Active.Game, Active.Device); }

// A launch's thread and whether it has returned. Shutdown waits for it with a deadline; a
// launch stuck past it is left to finish on its own (it holds what it uses).
struct Manager::launchTask {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread thread;

  // Returns whether the launch has returned. A deadline already past makes this a plain check
  // without waiting.
  bool wait(std::chrono::steady_clock::time_point until) {
    std::unique_lock lk(mu);
    return cv.wait_until(lk, until, [&] { return done; });
  }
  // Joins a finished thread, detaches one still stuck.
  void release(bool finished) {
    // Must run before the task is dropped, because destroying a std::thread that is still joinable
    // ends the program.
    if (!thread.joinable()) return;
    if (finished)
      thread.join();
    else
      thread.detach();
  }
};

// Options left empty get their defaults here: provisioning for the configured system, and the
// ordinary download client.
Manager::Manager(Options opts) : o_(std::move(opts)) {
  prov_ = o_.provisioning ? o_.provisioning : std::make_shared<const Provisioning>(provisioningFor(o_.os));
  if (!o_.http) o_.http = downloadClient();
}

// The order matters: the FFmpeg job may call Init, which starts a new probe thread, so the jobs
// are joined before the probe.
Manager::~Manager() {
  Shutdown();
  waitJobs();
  if (probeThread_.joinable()) probeThread_.join();
}

// Reads packagesOK_, so the caller holds mu_. Either a direct download or a system package
// together with a working package service will do.
bool Manager::canGetFFmpeg() const { return prov_->FFmpeg || (packagesOK_ && !prov_->FFmpegPackage.empty()); }

// Can be called again, as after an install: it looks for FFmpeg anew and starts a probe unless
// none was found or one is still running.
void Manager::Init(const Context& ctx) {
  // Asked before the lock: it talks to another process.
  const bool packages = o_.installPackage && o_.canInstallPackages && o_.canInstallPackages();
  std::lock_guard lk(mu_);
  packagesOK_ = packages;
  ffmpeg_ = findFFmpeg(o_.dataDir, o_.programDir);
  if (ffmpeg_.empty() || probing_) return;
  probing_ = true;
  if (probeThread_.joinable()) probeThread_.join();  // an earlier probe has ended: probing_ was false
  probeThread_ = std::thread([this, ctx] { probeTask(ctx); });
}

// Copies the path and then probes without the lock, so Status can answer "checking" meanwhile. The
// encoder is recorded before the VP8 check, so streaming becomes ready while probing_ is still
// true.
void Manager::probeTask(Context ctx) {
  std::string ffmpeg;
  {
    std::lock_guard lk(mu_);
    ffmpeg = ffmpeg_;
  }
  auto start = std::chrono::steady_clock::now();
  auto gpus = o_.plat ? o_.plat->GPUs() : std::vector<platform::GPU>{};
  auto enc = probe(ctx, ffmpeg, candidates(o_.os, gpus));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  {
    std::lock_guard lk(mu_);
    recordProbe(enc, took);
  }
  if (enc && !ctx.done()) probeVP8(ctx, ffmpeg);
  // Has to be the last step: Init takes a false probing_ to mean that this thread can be joined
  // while holding mu_.
  std::lock_guard lk(mu_);
  probing_ = false;
}

// The caller holds mu_. A failure records only the error, and an encoder found earlier stays in
// place.
void Manager::recordProbe(const Result<Encoder>& enc, std::chrono::milliseconds took) {
  if (!enc) {
    probeErr_ = enc.error();
    o_.log.warn("no working video encoder", {{"err", enc.error()}});
    return;
  }
  encoder_ = *enc;
  probeErr_.reset();
  o_.log.info("video encoder ready", {{"encoder", enc->Name}, {"took", fmt::format("{}ms", took.count())}});
}

// After H.264 is known (streaming is ready without it): VP8 only serves browsers that lack
// H.264, so it is checked second.
void Manager::probeVP8(Context ctx, const std::string& ffmpeg) {
  // Runs before the lock is taken, as it starts FFmpeg and can be slow.
  auto vp8 = probe(ctx, ffmpeg, {*encoderNamed(VP8EncoderName)});
  std::lock_guard lk(mu_);
  if (vp8) {
    vp8_ = *vp8;
    o_.log.info("vp8 encoder ready", {{"encoder", vp8->Name}});
  } else {
    vp8_.reset();
    o_.log.info("no vp8 encoder: browsers without h.264 can't stream", {{"err", vp8.error()}});
  }
}

// Takes the thread out under the lock but joins it without, because the probe needs mu_ to finish.
void Manager::waitProbe() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    t = std::move(probeThread_);
  }
  if (t.joinable()) t.join();
}

// The first matching state wins: a known encoder means ready, then comes missing FFmpeg, then a
// running probe, and last a probe that found nothing. A later probe therefore doesn't turn a ready
// PC back to "checking".
stream::Status Manager::Status() {
  stream::Status s;
  s.ControllerDriver = o_.plat && o_.plat->ControllerDriver();
  // Only Windows has a driver to install with a click; elsewhere the kernel's uinput device is
  // the driver, and enabling it is the owner's job.
  if (!s.ControllerDriver && o_.os != "windows")
    s.DriverHelp =
        "Controllers need the uinput driver on the PC: load the uinput module and let the user running "
        "Hearthplay write to /dev/uinput.";
  s.FFmpegDownload = ffmpegDL_.snapshot();
  s.DriverDownload = driverDL_.snapshot();
  std::lock_guard lk(mu_);
  if (encoder_) {
    s.Ready = true;
    s.Encoder = encoder_;
  } else if (ffmpeg_.empty()) {
    s.Reason = "ffmpeg";
    if (canGetFFmpeg()) {
      s.Message = "Streaming needs FFmpeg, a free video tool (about 110 MB). An admin can download it in one click.";
    } else {
      s.FFmpegCommand = prov_->FFmpegCommand;
      s.Message = "Streaming needs FFmpeg, a free video tool. Install it on the PC with: " + prov_->FFmpegCommand;
    }
  } else if (probing_) {
    s.Reason = "checking";
    s.Message = "Checking this PC's graphics card\u2026";
  } else {
    s.Reason = "encoder";
    s.Message = "Couldn't find a working video encoder on this PC.";
    if (probeErr_) s.Message += " " + probeErr_->message();
  }
  if (active_) s.Active = active_->info();
  return s;
}

// Checks the rules, stops the stream being replaced, creates the new session and then launches the
// game if asked. A refusal or a failed creation returns before anything is launched, but by the
// time creation fails the old stream has already been stopped.
StartResult Manager::Start(const Context& ctx, StartRequest req) {
  // Starts are serialised: between the rule check and recording the new session another
  // start could otherwise pass the same check.
  std::lock_guard serial(startMu_);
  std::string ffmpeg;
  std::optional<Encoder> enc, vp8;
  std::shared_ptr<Session> old;
  {
    std::lock_guard lk(mu_);
    ffmpeg = ffmpeg_;
    enc = encoder_;
    vp8 = vp8_;
    if (!enc) return {.err = ErrNotReady};
    old = active_;
    // Users may replace their own stream; someone else's needs both TakeOver and Admin. If user 7
    // is streaming, user 9 with TakeOver but no admin rights gets BusyError.
    if (old && old->userId() != req.UserID && !(req.TakeOver && req.Admin))
      return {.busy = BusyError{old->info()}};
  }
  if (old) old->stop("replaced by a new stream");
  reapFinished();

  Session::Deps deps{o_.log, o_.plat, o_.peers, [this](Session* s) { ended(s); }, o_.os, o_.timings};
  // Copied now because req is moved into the session below.
  auto launch = req.Launch;
  auto game = req.Game;
  auto s = Session::create(ctx, std::move(deps), ffmpeg, std::move(req), *enc, std::move(vp8));
  if (!s) return {.err = s.error()};
  {
    // active_ is the one current stream, while sessions_ also keeps replaced ones until their
    // tasks have ended, so Shutdown can wait for them.
    std::lock_guard lk(mu_);
    active_ = *s;
    sessions_.push_back(*s);
  }
  o_.log.info("stream starting", {{"user", (*s)->info().User}, {"game", game.Title}, {"device", (*s)->info().Device}});
  if (launch && o_.plat) {
    // The previous launch returned long ago in practice; a stuck one is not waited for.
    if (launch_) launch_->release(launch_->wait(std::chrono::steady_clock::now()));
    auto t = std::make_shared<launchTask>();
    // Captures the task and copies of what it uses, but not the manager, so a detached launch can
    // outlive it.
    t->thread = std::thread([t, plat = o_.plat, game, log = o_.log] {
      if (auto r = plat->Launch(game.Launch); !r)
        log.warn("couldn't launch the game", {{"game", game.Title}, {"err", r.error()}});
      // Set under the mutex so that a waiter can't miss the change between its check and its
      // sleep.
      std::lock_guard lk(t->mu);
      t->done = true;
      t->cv.notify_all();
    });
    launch_ = std::move(t);
  }
  return {.answer = (*s)->answer()};
}

// Holds its own reference to the session, so it stays alive through stop even if ended clears
// active_ meanwhile.
Result<void> Manager::Stop(std::int64_t userId, bool admin) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(mu_);
    s = active_;
  }
  if (!s) return fail(ErrNothingStreams);
  if (s->userId() != userId && !admin) return fail(ErrNotAllowed);
  s->stop("stopped from the web app");
  return ok();
}

// Stops the sessions and waits for them and the last launch, all against one deadline. With a
// limit of 5 seconds, a first session that takes 3 leaves 2 for the rest; once the time is up, the
// remaining waits are only checks.
void Manager::Shutdown(std::chrono::nanoseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::shared_ptr<launchTask> launch;
  {
    // Waits for a Start in progress, so its session and launch are included below.
    std::lock_guard serial(startMu_);
    launch = std::move(launch_);
  }
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lk(mu_);
    all = sessions_;
  }
  // All at once, so that one slow stream does not eat the others' share of the deadline.
  for (const auto& s : all) s->stop("shutting down");
  for (const auto& s : all) {
    auto left = std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    // Its FFmpeg runs were killed when it stopped; only a stuck thread of ours can be left.
    if (!s->waitFinished(left)) o_.log.warn("a stream's tasks did not end in time", {{"game", s->info().Game}});
  }
  if (launch) {
    bool done = launch->wait(until);
    if (!done) o_.log.warn("a game launch did not return in time; not waiting for it");
    launch->release(done);
  }
  // Removes just the sessions handled above; one added since the copy stays in the list.
  std::lock_guard lk(mu_);
  std::erase_if(sessions_, [&](const auto& s) { return std::ranges::find(all, s) != all.end(); });
}

// Collects finished sessions under the lock and waits for them after releasing it. The local list
// keeps them alive past the erase, so none is destroyed while mu_ is held.
void Manager::reapFinished() {
  std::vector<std::shared_ptr<Session>> done;
  {
    std::lock_guard lk(mu_);
    for (const auto& s : sessions_)
      if (s->finished()) done.push_back(s);
    std::erase_if(sessions_, [&](const auto& s) { return std::ranges::find(done, s) != done.end(); });
  }
  for (const auto& s : done) s->waitFinished(std::chrono::nanoseconds(0));
}

// Called by a session when it ends. The comparison matters on replacement: an old session that
// ends late must not clear its successor.
void Manager::ended(Session* s) {
  std::lock_guard lk(mu_);
  if (active_.get() == s) active_.reset();
}

void Manager::EnsureFFmpeg(const Context& ctx) {
  if (findFFmpeg(o_.dataDir, o_.programDir).empty()) DownloadFFmpeg(ctx);
}

// Each job runs on a thread of its own; a second click while one runs does nothing.
void Manager::DownloadFFmpeg(const Context& ctx) {
  // The exchange tests and sets in one step, so of two simultaneous clicks only one gets past
  // here.
  if (ffmpegDL_.active.exchange(true)) return;
  ffmpegDL_.done = 0;
  ffmpegDL_.total = 0;
  ffmpegDL_.setErr("");
  std::lock_guard lk(mu_);
  if (ffmpegJob_.joinable()) ffmpegJob_.join();  // it has ended: active was false
  ffmpegJob_ = std::thread([this, ctx] { ffmpegJob(ctx); });
}

// Prefers the direct download, then the system's package, and otherwise fails with the command to
// run by hand. Success leads to Init, unless the context was cancelled in the meantime.
void Manager::ffmpegJob(Context ctx) {
  Result<void> r = ok();
  if (prov_->FFmpeg) {
    auto path = installFFmpeg(ctx, *o_.http, o_.dataDir, ffmpegDL_, *prov_);
    if (path) o_.log.info("ffmpeg installed", {{"path", *path}});
    if (!path) r = fail(path.error());
  } else if (o_.installPackage && !prov_->FFmpegPackage.empty()) {
    r = o_.installPackage(ctx, prov_->FFmpegPackage, ffmpegDL_);
    if (r) o_.log.info("ffmpeg installed", {{"package", prov_->FFmpegPackage}});
    if (!r && is(r.error(), platform::ErrNoPackageService))
      r = failf("FFmpeg can't be installed from here; on the PC run: {}", prov_->FFmpegCommand);
  } else {
    r = failf("FFmpeg can't be installed from here; on the PC run: {}", prov_->FFmpegCommand);
  }
  if (!r) {
    o_.log.warn("ffmpeg download failed", {{"err", r.error()}});
    ffmpegDL_.setErr(r.error().message());
  } else if (!ctx.done()) {
    Init(ctx);  // finds the new FFmpeg and probes the encoders again
  }
  // Comes last, after Init has released mu_: once it is false, a new download may join this thread
  // while holding that lock.
  ffmpegDL_.active = false;
}

// The same gate and join as DownloadFFmpeg, with a progress tracker of its own, so both jobs can
// run side by side.
void Manager::InstallControllerDriver(const Context& ctx) {
  if (driverDL_.active.exchange(true)) return;
  driverDL_.done = 0;
  driverDL_.total = 0;
  driverDL_.setErr("");
  std::lock_guard lk(mu_);
  if (driverJob_.joinable()) driverJob_.join();
  driverJob_ = std::thread([this, ctx] { driverJob(ctx); });
}

// A driver that already works counts as success and downloads nothing. Otherwise the file is
// fetched, given its final name and handed to the setup callback.
void Manager::driverJob(Context ctx) {
  const bool present = o_.plat && o_.plat->ControllerDriver();
  Result<void> r = ok();
  if (!prov_->Driver) {
    // Nothing to download here: the driver is part of the system.
    if (!present) r = fail("the controller driver isn't something Hearthplay can download on this PC");
  } else if (!present) {
    const std::filesystem::path dir = std::filesystem::path(o_.dataDir) / "downloads";
    auto file = fetch(ctx, *o_.http, dir.string(), driverDL_, *prov_->Driver);
    if (!file) {
      r = fail(file.error());
    } else {
      const auto dest = dir / prov_->DriverName;
      std::error_code ec;
      // Clears away a copy from an earlier attempt. A missing file is no problem, and the rename
      // sets ec anew, so only its result is checked.
      std::filesystem::remove(dest, ec);
      std::filesystem::rename(*file, dest, ec);
      if (ec) {
        std::filesystem::remove(*file, ec);
        r = failf("rename {}: {}", *file, ec.message());
      } else if (o_.runDriverSetup) {
        r = o_.runDriverSetup(ctx, dest.string());
      } else {
        r = fail("the driver was downloaded, but installing it isn't part of this build yet");
      }
    }
  }
  if (!r) {
    o_.log.warn("controller driver install failed", {{"err", r.error()}});
    driverDL_.setErr(r.error().message());
  }
  driverDL_.active = false;
}

// Joins outside the lock, since the FFmpeg job takes mu_ through Init and would otherwise never
// finish.
void Manager::waitJobs() {
  std::thread a, b;
  {
    std::lock_guard lk(mu_);
    a = std::move(ffmpegJob_);
    b = std::move(driverJob_);
  }
  if (a.joinable()) a.join();
  if (b.joinable()) b.join();
}

}  // namespace hp::stream
