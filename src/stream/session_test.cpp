// The manager's one-stream rule and a session's life, over an in-memory connection and the
// real FFmpeg (test picture).
#include "stream/session.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/env.h"

namespace hp::stream {
namespace {

using namespace std::chrono_literals;

// Pins both sides of the rounding: 60 s stays at one minute and 61 s already reads as two, while
// whole minutes such as 3 are not pushed up to 4. One nanosecond still reads as a minute, never as
// zero.
TEST(MinutesLeft, RoundsUp) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {{60s, "1 minute left"}, {61s, "2 minutes left"}, {3min, "3 minutes left"},
               {5min, "5 minutes left"}, {1ns, "1 minute left"}};
  for (const auto& c : cases) EXPECT_EQ(minutesLeft(c.d), c.want) << c.d.count();
}

// The browser's end of the connection, kept in memory.
struct TestPeer {
  // Guards the fields that the session's threads and the test share. TestConn notifies cv after
  // each change it makes, which is what lets waitUntil() react without polling.
  std::mutex mu;
  std::condition_variable cv;
  PeerEvents ev;
  std::vector<std::string> status;
  int video = 0;
  bool closed = false;
  bool holdClose = false;  // close() waits until this turns false, as a stuck WebRTC stack would
  bool closing = false;
  bool vp8 = false;  // the browser had no H.264 and the answer chose VP8

  template <typename P>
  bool waitUntil(P pred, std::chrono::seconds limit = 60s) {
    // The condition runs with mu held, so it must read the fields directly and not lock mu itself.
    // After the limit the result is false, and the test fails instead of hanging.
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, pred);
  }
  bool sawStatus(const std::string& s) {
    // Searches the whole history, so a status sent before the call counts too. The text has to
    // match exactly, and nlohmann's JSON writes object keys in sorted order, so "reason" stands
    // before "state" in the expected strings.
    return waitUntil([&] { return std::find(status.begin(), status.end(), s) != status.end(); });
  }
  void send(std::string_view label, std::string_view text) {
    // Calls the session's handler on the test's own thread, so the message has been handled, or
    // dropped, when this returns.
    ev.onMessage(label, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), true);
  }
};

class TestConn : public PeerConn {
 public:
  explicit TestConn(std::shared_ptr<TestPeer> p) : p_(std::move(p)) {}
  const std::string& answer() const override { return answer_; }
  RtpTrackParams videoTrack() const override { return {.payloadType = 104, .ssrc = 11}; }
  RtpTrackParams audioTrack() const override { return {}; }  // no audio: the loop stays off
  bool baseline() const override { return true; }
  // Session::create() asks this after the connection is made and swaps the encoder when the answer
  // is VP8.
  VideoCodec videoCodec() const override { return p_->vp8 ? VideoCodec::VP8 : VideoCodec::H264; }
  Result<void> pushVideo(std::span<const std::uint8_t>) override { return count(); }
  Result<void> pushAudio(std::span<const std::uint8_t>) override { return count(); }
  Result<void> sendStatus(std::string_view text) override {
    std::lock_guard lk(p_->mu);
    p_->status.emplace_back(text);
    p_->cv.notify_all();
    return ok();
  }
  void close() override {
    std::unique_lock lk(p_->mu);
    // Set before the wait, so a test can tell a close that has begun from one that has finished.
    // The wait gives up mu, so the other calls still work meanwhile. A second close() passes
    // straight through once holdClose is false.
    p_->closing = true;
    p_->cv.notify_all();
    p_->cv.wait(lk, [&] { return !p_->holdClose; });
    p_->closed = true;
    p_->cv.notify_all();
  }

 private:
  Result<void> count() {
    std::lock_guard lk(p_->mu);
    // Once closed, a push fails and video stops growing.
    if (p_->closed) return fail(ErrClosedPipe);
    ++p_->video;
    p_->cv.notify_all();
    return ok();
  }
  std::shared_ptr<TestPeer> p_;
  std::string answer_ = "v=0 answer";
};

// What reached the desktop, one line per operation ("key KeyW down", "close").
struct Injected {
  // Key presses arrive on the test's thread, but the releases and the close come from the
  // session's closing task, so the list needs its own lock.
  std::mutex mu;
  std::vector<std::string> ops;
  void add(std::string op) {
    std::lock_guard lk(mu);
    ops.push_back(std::move(op));
  }
  std::vector<std::string> all() {
    std::lock_guard lk(mu);
    return ops;
  }
};

class RecordingInjector : public Injector {
 public:
  // The injector belongs to the session's input handler and goes with it; the shared list stays
  // readable after the session has ended.
  explicit RecordingInjector(std::shared_ptr<Injected> to) : to_(std::move(to)) {}
  Result<void> Close() override { return add("close"); }
  Result<void> Gamepad(int pad, const PadState&) override { return add(fmt::format("pad {}", pad)); }
  Result<void> Key(std::string_view code, bool down) override {
    return add(fmt::format("key {} {}", code, down ? "down" : "up"));
  }
  Result<void> MouseAbs(std::uint16_t, std::uint16_t) override { return add("abs"); }
  Result<void> MouseButton(int b, bool down) override { return add(fmt::format("button {} {}", b, down ? "down" : "up")); }
  Result<void> MouseMove(int, int) override { return add("move"); }
  Result<void> Wheel(int, int) override { return add("wheel"); }

 private:
  Result<void> add(std::string op) {
    to_->add(std::move(op));
    return ok();
  }
  std::shared_ptr<Injected> to_;
};

struct TestPlatform : Platform {
  // Atomic because tests flip these switches while the session's threads read them.
  std::atomic<bool> gameRuns = true;
  std::atomic<bool> inFront = true;
  std::atomic<bool> noInput = false;
  std::shared_ptr<Injected> injected = std::make_shared<Injected>();
  // Plain, unlike the switches above, and read on a session thread: set it before the stream
  // starts.
  std::optional<gameProc> gameAtOnce;
  Result<AudioParams> CaptureAudio(const Context&, ByteSink) override { return fail("no sound here"); }
  bool ControllerDriver() override { return false; }
  bool Desktop() override { return false; }
  std::string Display() override { return ""; }
  std::function<bool()> GameInFront(const library::Game&) override {
    // Reads the switch at each call, so a test can send the game to the back in the middle of a
    // session.
    return [this] { return inFront.load(); };
  }
  bool GameRunning(const gameProc&) override { return gameRuns; }
  // A store client that takes its time: Launch waits while `holdLaunch` is set.
  std::mutex launchMu;
  std::condition_variable launchCv;
  bool holdLaunch = false;
  int launched = 0;
  int returned = 0;
  Result<void> Launch(const library::Launch&) override {
    std::unique_lock lk(launchMu);
    // Counted before the wait, with returned counted after it, so a test can see a launch that has
    // begun but not come back. The 30 s limit lets the thread go even if nobody clears holdLaunch.
    ++launched;
    launchCv.notify_all();
    launchCv.wait_for(lk, std::chrono::seconds(30), [&] { return !holdLaunch; });
    ++returned;
    return ok();
  }
  void letLaunchesGo() {
    std::lock_guard lk(launchMu);
    holdLaunch = false;
    launchCv.notify_all();
  }
  Result<std::unique_ptr<Injector>> NewInjector() override {
    if (noInput) return fail("no desktop display (DISPLAY is not set)");
    return std::unique_ptr<Injector>(new RecordingInjector(injected));
  }
  Size ScreenSize() override { return {640, 360}; }
  Result<gameProc> WaitForGame(const Context& ctx, const library::Game&) override {
    // Without a game set, this blocks until the session is cancelled, so the picture starts only
    // on a "show-now" message.
    if (gameAtOnce) return *gameAtOnce;
    ctx.wait();
    return fail(ctx.err());
  }
  std::vector<platform::GPU> GPUs() override { return {}; }
};

struct EnvVar {
  std::string name;
  std::optional<std::string> old;
  // name is declared before old and so is initialised first, which the lookup of the old value
  // relies on.
  EnvVar(std::string n, const std::string& v) : name(std::move(n)), old(platform::EnvVar(name)) {
    platform::SetEnvVar(name, v);
  }
  ~EnvVar() { platform::SetEnvVar(name, old); }
};

struct Fixture {
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  std::shared_ptr<TestPlatform> plat = std::make_shared<TestPlatform>();
  std::mutex mu;
  std::vector<std::shared_ptr<TestPeer>> peers;

  Manager::Options options() {
    Manager::Options o;
    o.log = Logger(sink);
    o.plat = plat;
    o.os = "linux";
    // Shortened so that the end of a game shows within a fraction of a second: it has to be
    // missing for 50 ms, looked for every 10 ms. Timings not set here keep their defaults.
    o.timings.gameCheck = 10ms;
    o.timings.gameGone = 50ms;
    o.timings.endPause = 1ms;
    o.peers = [this](const Context&, const PeerRequest& pr, PeerEvents ev) -> Result<std::unique_ptr<PeerConn>> {
      // The offer's text picks the case. This one fails before a peer is recorded, so it takes no
      // index in peers; "vp8 only" makes a connection that answers with VP8.
      if (pr.offer == "garbage") return fail("the browser's stream request couldn't be read: not SDP");
      auto p = std::make_shared<TestPeer>();
      p->ev = std::move(ev);
      p->vp8 = pr.offer == "vp8 only";
      std::lock_guard lk(mu);
      peers.push_back(p);
      return std::unique_ptr<PeerConn>(new TestConn(p));
    };
    return o;
  }
  std::shared_ptr<TestPeer> peer(std::size_t i) {
    // Indexes follow the order in which connections were made, replaced ones included; at() throws
    // when that connection was never made.
    std::lock_guard lk(mu);
    return peers.at(i);
  }
  int lines(std::string_view s) {
    int n = 0;
    // Counts the lines that contain the text anywhere. Log messages with spaces stand in quotes,
    // so "msg=streaming" matches only the one-word message.
    for (const auto& l : sink->lines()) n += l.find(s) != std::string::npos;
    return n;
  }
};

StartRequest request(std::int64_t user, std::string name, bool admin = false, bool takeOver = false) {
  StartRequest r;
  r.UserID = user;
  r.User = std::move(name);
  r.Admin = admin;
  r.TakeOver = takeOver;
  r.Device = "Living room TV";
  r.Game.ID = 42;
  r.Game.Title = "Portal";
  r.Offer = "v=0 offer";
  return r;
}

// HEARTHPLAY_FFMPEG first: the Windows tests run one that is not on the PATH.
std::string ffmpegPath() { return findFFmpeg("", ""); }

TEST(Manager, ReadinessFollowsFFmpegAndTheProbe) {
  Fixture f;
  Manager m(f.options());
  auto s = m.Status();
  // Before Init() has run the manager reports FFmpeg as the reason and refuses a start. The JSON
  // then carries a null "active" but no "encoder" at all.
  EXPECT_FALSE(s.Ready);
  EXPECT_EQ(s.Reason, "ffmpeg");
  EXPECT_EQ(toJSON(s)["active"], nullptr);
  EXPECT_FALSE(toJSON(s).contains("encoder"));
  EXPECT_TRUE(is(*m.Start(Context::background(), request(1, "alice")).err, ErrNotReady));
  {
    EnvVar bad("HEARTHPLAY_FFMPEG", "/nowhere/ffmpeg");
    m.Init(Context::background());
    // The variable is put back at the end of this block, so the probe has to be over before that.
    m.waitProbe();
  }
  s = m.Status();
  EXPECT_EQ(s.Reason, "encoder");
  EXPECT_TRUE(s.Message.starts_with("Couldn't find a working video encoder on this PC. no H.264 encoder works on this PC ("))
      << s.Message;
}

class StreamingManager : public ::testing::Test {
 protected:
  void SetUp() override {
    ffmpeg = ffmpegPath();
    if (ffmpeg.empty()) GTEST_SKIP() << "FFmpeg is not installed (scripts/bootstrap installs it)";
    m = std::make_unique<Manager>(f.options());
    // Set only for the length of SetUp(): the probe has finished before the old value returns, and
    // the tests use what it found.
    EnvVar use("HEARTHPLAY_FFMPEG", ffmpeg);
    m->Init(Context::background());
    m->waitProbe();
    ASSERT_TRUE(m->Status().Ready) << m->Status().Message;
  }
  std::string ffmpeg;
  // Declared before m, so it is destroyed after the manager, whose peer factory holds a plain
  // pointer to this fixture.
  Fixture f;
  std::unique_ptr<Manager> m;
};

TEST_F(StreamingManager, OneStreamAtATime) {
  EXPECT_EQ(m->Status().Encoder->Name, "libx264");
  auto a = m->Start(Context::background(), request(1, "alice"));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.answer, "v=0 answer");
  EXPECT_EQ(m->Status().Active->User, "alice");

  auto b = m->Start(Context::background(), request(2, "bob"));
  ASSERT_TRUE(b.busy);
  EXPECT_EQ(b.busy->text(), "alice is playing Portal on Living room TV");
  // Being an administrator isn't enough to replace somebody's stream; the request must ask to take
  // over, as the one further down does.
  EXPECT_TRUE(m->Start(Context::background(), request(3, "root", true, false)).busy);
  EXPECT_TRUE(is(m->Stop(2, false).error(), ErrNotAllowed));

  // The same person starting again replaces their own stream without a busy answer.
  auto again = m->Start(Context::background(), request(1, "alice"));
  ASSERT_TRUE(again.ok());
  // The connection closes on a task of its own, so Start() may return before it is down and the
  // test has to wait.
  EXPECT_TRUE(f.peer(0)->waitUntil([&] { return f.peer(0)->closed; }));
  EXPECT_EQ(f.lines("reason=\"replaced by a new stream\""), 1);

  auto take = m->Start(Context::background(), request(3, "root", true, true));
  ASSERT_TRUE(take.ok());
  EXPECT_EQ(m->Status().Active->User, "root");
  EXPECT_EQ(f.lines("reason=\"replaced by a new stream\""), 2);

  // The same person starts again with an offer that can't be read. The old stream is stopped
  // before the new connection is tried, so the failure leaves nothing streaming.
  auto bad = m->Start(Context::background(), [] { auto r = request(3, "root"); r.Offer = "garbage"; return r; }());
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err->message(), "the browser's stream request couldn't be read: not SDP");
  EXPECT_FALSE(m->Status().Active);  // the replaced stream stays stopped

  EXPECT_TRUE(is(m->Stop(1, false).error(), ErrNothingStreams));
}

// A browser without H.264 gets the same stream in VP8, and one PC without VP8 says so.
TEST_F(StreamingManager, VP8ForABrowserWithoutH264) {
  auto r = request(1, "alice");
  r.Offer = "vp8 only";
  Session::Deps deps{Logger(f.sink), f.plat, f.options().peers, [](Session*) {}, "linux", {}};
  // Calls create() directly, without a VP8 encoder, which the manager would supply if its probe
  // had found one. The factory is the fixture's own, so this connection is peer 0 and the
  // manager's stream below is peer 1.
  auto none = Session::create(Context::background(), deps, ffmpeg, r, *encoderNamed("libx264"), std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with(
      "couldn't agree on a video format with this browser: it plays VP8 video but not H.264, and this PC can't make VP8"))
      << none.error().message();
  // No wait needed: this failure closes the connection inside create() itself, not on a task.
  EXPECT_TRUE(f.peer(0)->closed);

  if (f.lines("no vp8 encoder") > 0) GTEST_SKIP() << "this FFmpeg has no VP8 encoder (libvpx)";
  ASSERT_TRUE(m->Start(Context::background(), r).ok());
  auto p = f.peer(1);
  p->ev.onConnected();
  p->ev.onChannelOpen("status");
  p->send("status", R"({"cmd":"show-now"})");
  ASSERT_TRUE(p->sawStatus(R"({"reason":"","state":"streaming"})"));
  ASSERT_TRUE(p->waitUntil([&] { return p->video >= 10; }));
  ASSERT_TRUE(m->Stop(1, false));
  m->Shutdown();
  // The name in this line comes from the session's encoder, so it shows that create() really
  // swapped it for the VP8 one.
  EXPECT_EQ(f.lines("msg=streaming game=Portal encoder=libvpx"), 1);
  EXPECT_EQ(f.lines("video stopped; restarting"), 0);
}

TEST_F(StreamingManager, TwoStartsAtOnceNeverBothPass) {
  for (int round = 0; round < 5; ++round) {
    StartResult r1, r2;
    // Each round uses two new user ids, 10 and 11 first and 18 and 19 last. With the same id, the
    // second start would replace the first instead of being told the PC is busy.
    std::thread t1([&] { r1 = m->Start(Context::background(), request(10 + 2 * round, "x")); });
    std::thread t2([&] { r2 = m->Start(Context::background(), request(11 + 2 * round, "y")); });
    t1.join();
    t2.join();
    EXPECT_NE(r1.ok(), r2.ok()) << "round " << round;
    EXPECT_TRUE(r1.busy || r2.busy);
    // Stops as an administrator because either of the two may have won, and clears the PC for the
    // next round.
    ASSERT_TRUE(m->Stop(0, true));
  }
}

TEST_F(StreamingManager, SessionStatesShowNowQualityAndOneStop) {
  ASSERT_TRUE(m->Start(Context::background(), request(1, "alice")).ok());
  auto p = f.peer(0);
  p->ev.onConnected();
  p->ev.onConnected();  // a reconnection does not start the session again
  p->ev.onChannelOpen("status");  // opened after "waiting" was set: replayed at once
  // run() sets this state on its own thread, so it may come by replay or directly; either way the
  // text is the same.
  ASSERT_TRUE(p->sawStatus(R"({"reason":"","state":"waiting"})"));
  // Text that isn't JSON and a command nobody knows are both dropped without ending the stream,
  // and a second "show-now" changes nothing.
  p->send("status", "not json");
  p->send("status", R"({"cmd":"dance"})");
  p->send("status", R"({"cmd":"show-now"})");
  p->send("status", R"({"cmd":"show-now"})");
  ASSERT_TRUE(p->sawStatus(R"({"reason":"","state":"streaming"})"));
  ASSERT_TRUE(p->waitUntil([&] { return p->video >= 10; }));  // the test picture flows

  p->send("status", R"({"cmd":"quality","level":"down"})");
  p->send("status", R"({"cmd":"quality","level":"down"})");  // within 6 s: ignored
  ASSERT_TRUE(p->sawStatus(R"({"quality":{"level":1,"percent":70}})"));
  int before = p->video;
  // Ten packets more than before the change, so the count can't be met by those already sent.
  ASSERT_TRUE(p->waitUntil([&] { return p->video >= before + 10; }));  // restarted at the new rate

  std::vector<std::thread> stoppers;
  // The results are ignored because only one call can end the stream; the others may find nothing
  // left to stop. What counts is the single "stream ended" line below.
  for (int i = 0; i < 3; ++i) stoppers.emplace_back([&] { (void)m->Stop(1, false); });
  for (auto& t : stoppers) t.join();
  m->Shutdown();
  EXPECT_EQ(f.lines("msg=\"stream ended\""), 1);
  EXPECT_EQ(f.lines("msg=streaming"), 1);
  EXPECT_EQ(f.lines("showing the PC's screen before the game is full screen"), 1);
  EXPECT_EQ(f.lines("automatic quality changed"), 1);
  EXPECT_EQ(f.lines("video stopped; restarting"), 0);
  EXPECT_FALSE(m->Status().Active);
  std::lock_guard lk(p->mu);
  // A quality change restarts the video without announcing the streaming state again.
  EXPECT_EQ(std::count(p->status.begin(), p->status.end(), R"({"reason":"","state":"streaming"})"), 1);
}

// The browser lost the picture: its request reaches the encoder, once for a burst of them.
TEST_F(StreamingManager, AKeyFrameRequestReachesTheEncoder) {
  ASSERT_TRUE(m->Start(Context::background(), request(1, "alice")).ok());
  auto p = f.peer(0);
  p->ev.onKeyframeRequest();  // still connecting: no encoder to ask
  p->ev.onConnected();
  p->ev.onChannelOpen("status");
  p->send("status", R"({"cmd":"show-now"})");
  ASSERT_TRUE(p->waitUntil([&] { return p->video >= 10; }));  // the run's first key frame is out
  // The browser asks until it has a picture: one restart for all of it.
  for (int i = 0; i < 600 && f.lines("video encoder starting") < 2; ++i) {
    // Asks again every 100 ms, up to 600 times or about a minute, until the log shows a second
    // encoder start. The first of the two lines comes from the start of the stream.
    p->ev.onKeyframeRequest();
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(f.lines("video encoder starting"), 2);
  int before = p->video;
  ASSERT_TRUE(p->waitUntil([&] { return p->video >= before + 10; }));  // the new run streams
  ASSERT_TRUE(m->Stop(1, false));
  m->Shutdown();
  // One line for the whole burst of requests, and none for a failed video run below: a restart
  // that was asked for isn't reported as a breakdown.
  EXPECT_EQ(f.lines("the device asked for a key frame; restarting the video encoder"), 1);
  EXPECT_EQ(f.lines("video stopped; restarting"), 0);
}

// Taking the connection down may take seconds on a loaded PC; the stream is over for the
// household at once all the same, and shutdown still waits for the connection to go.
TEST_F(StreamingManager, StopFreesThePCWhileTheConnectionIsStillClosing) {
  ASSERT_TRUE(m->Start(Context::background(), request(1, "alice")).ok());
  auto p = f.peer(0);
  {
    std::lock_guard lk(p->mu);
    p->holdClose = true;
  }
  // Should Stop wait for the connection after all, this lets it go eventually, and the
  // checks below see a close that has already finished.
  std::thread release([p] {
    // Waits on the same condition the test fulfils further down, so in the normal case this thread
    // ends at once and not after 30 s.
    std::unique_lock lk(p->mu);
    p->cv.wait_for(lk, 30s, [&] { return !p->holdClose; });
    p->holdClose = false;
    p->cv.notify_all();
  });
  ASSERT_TRUE(m->Stop(1, false));
  {
    std::lock_guard lk(p->mu);
    EXPECT_FALSE(p->closed) << "Stop waited for the connection to close";
  }
  EXPECT_FALSE(m->Status().Active);
  EXPECT_EQ(f.lines("msg=\"stream ended\""), 1);
  // Another person may start at once.
  EXPECT_TRUE(m->Start(Context::background(), request(2, "bob")).ok());
  // The close has been started by the session's task but is still held, which shows that the new
  // stream didn't have to wait for it.
  EXPECT_TRUE(p->waitUntil([&] { return p->closing; }));
  {
    std::lock_guard lk(p->mu);
    // Must come before Shutdown(), which waits for the session's tasks, the held close among them.
    p->holdClose = false;
    p->cv.notify_all();
  }
  m->Shutdown();
  EXPECT_TRUE(p->closed);
  release.join();
}

// Shutdown keeps its deadline with a game launch that does not return, and says so.
TEST_F(StreamingManager, ShutdownDoesNotWaitForAStuckLaunch) {
  {
    std::lock_guard lk(f.plat->launchMu);
    f.plat->holdLaunch = true;
  }
  auto req = request(1, "alice");
  req.Launch = true;
  ASSERT_TRUE(m->Start(Context::background(), req).ok());
  {
    std::unique_lock lk(f.plat->launchMu);
    // Start() has returned while the launch is still held, so the test waits for the launch to
    // begin; otherwise Shutdown() might come before it.
    ASSERT_TRUE(f.plat->launchCv.wait_for(lk, 30s, [&] { return f.plat->launched == 1; }));
  }
  m->Shutdown(200ms);
  {
    std::lock_guard lk(f.plat->launchMu);
    EXPECT_EQ(f.plat->returned, 0) << "Shutdown waited for the launch";
  }
  EXPECT_EQ(f.lines("a game launch did not return in time"), 1);
  // Lets the waiting launch return now instead of after its own 30 s limit.
  f.plat->letLaunchesGo();
}

std::string keyMessage(std::string_view code, bool down) {
  // A type byte, the down flag, the length of the code and then the code: KeyW pressed is 2, 1, 4
  // and the four letters. The braces build the string from single characters, so the zero for "up"
  // doesn't cut it short.
  std::string m{'\x02', down ? '\x01' : '\x00', static_cast<char>(code.size())};
  return m + std::string(code);
}

TEST_F(StreamingManager, InputReachesTheDesktopAndStopLetsGoOfIt) {
  ASSERT_TRUE(m->Start(Context::background(), request(1, "alice")).ok());
  auto p = f.peer(0);
  p->ev.onConnected();
  p->send("events", keyMessage("KeyW", true));
  p->send("input", keyMessage("KeyA", true));  // any channel but "status" carries input
  p->send("input", keyMessage("KeyA", false));
  // Announces nine characters but carries four. The handler's error is only logged at debug level,
  // and the next message is taken as usual.
  p->send("events", "\x02\x01\x09KeyW");  // length mismatch: ignored, the stream goes on
  p->send("gadget", keyMessage("Space", true));
  ASSERT_TRUE(m->Stop(1, false));
  p->send("events", keyMessage("KeyD", true));  // after the end: dropped
  // Waits for the closing task, which releases the keys and closes the injector, so the list is
  // complete when it is read.
  m->Shutdown();

  auto ops = f.plat->injected->all();
  const std::vector<std::string> want{"key KeyW down", "key KeyA down", "key KeyA up", "key Space down"};
  ASSERT_GE(ops.size(), want.size() + 1);
  EXPECT_EQ(std::vector<std::string>(ops.begin(), ops.begin() + want.size()), want);
  // Everything still held is let go before the injector closes.
  std::vector<std::string> rest(ops.begin() + want.size(), ops.end());
  EXPECT_EQ(rest.back(), "close");
  // KeyW and Space were never released by the player, so stopping has to do it. The test looks for
  // them anywhere before the close, because their order isn't part of the promise.
  EXPECT_NE(std::find(rest.begin(), rest.end(), "key KeyW up"), rest.end());
  EXPECT_NE(std::find(rest.begin(), rest.end(), "key Space up"), rest.end());
  EXPECT_EQ(std::find(ops.begin(), ops.end(), "key KeyD down"), ops.end());
}

TEST_F(StreamingManager, RestrictedInputOnlyWhileTheGameIsInFront) {
  auto req = request(5, "kid");
  req.Restricted = true;
  ASSERT_TRUE(m->Start(Context::background(), req).ok());
  auto p = f.peer(0);
  p->send("events", keyMessage("KeyW", true));
  f.plat->inFront = false;
  // Dropped because the game isn't in front at this moment; the same kind of key passed just
  // before.
  p->send("events", keyMessage("KeyS", true));
  f.plat->inFront = true;
  // The game is in front again, yet this key is still refused: the restriction covers certain keys
  // as well as the focus.
  p->send("events", keyMessage("MetaLeft", true));
  m->Shutdown();
  auto ops = f.plat->injected->all();
  EXPECT_NE(std::find(ops.begin(), ops.end(), "key KeyW down"), ops.end());
  EXPECT_EQ(std::find(ops.begin(), ops.end(), "key KeyS down"), ops.end());
  EXPECT_EQ(std::find(ops.begin(), ops.end(), "key MetaLeft down"), ops.end());
}

TEST_F(StreamingManager, WithoutInputTheStreamIsViewOnly) {
  // Set before the start, because the session asks for an injector just once, while it is being
  // created.
  f.plat->noInput = true;
  ASSERT_TRUE(m->Start(Context::background(), request(1, "alice")).ok());
  auto p = f.peer(0);
  p->ev.onChannelOpen("status");
  p->ev.onConnected();
  p->send("events", keyMessage("KeyW", true));
  p->send("status", R"({"cmd":"show-now"})");
  ASSERT_TRUE(p->sawStatus(R"({"reason":"","state":"streaming"})"));
  m->Shutdown();
  EXPECT_EQ(f.lines("input isn't available; the stream will be view-only"), 1);
  EXPECT_TRUE(f.plat->injected->all().empty());
}

TEST_F(StreamingManager, GameClosedEndsTheStream) {
  // The game is found at once, so the stream starts without a "show-now" message and the session
  // watches the game from the beginning.
  f.plat->gameAtOnce = gameProc{1234, "/games/portal"};
  ASSERT_TRUE(m->Start(Context::background(), request(1, "alice")).ok());
  auto p = f.peer(0);
  p->ev.onChannelOpen("status");
  p->ev.onConnected();
  ASSERT_TRUE(p->sawStatus(R"({"reason":"","state":"streaming"})"));
  // The session tolerates a short absence, so the end comes only after the game has been missing
  // for gameGone, 50 ms here.
  f.plat->gameRuns = false;
  ASSERT_TRUE(p->sawStatus(R"({"reason":"Portal was closed on the PC.","state":"ended"})"));
  ASSERT_TRUE(p->waitUntil([&] { return p->closed; }));
  m->Shutdown();
  EXPECT_EQ(f.lines("reason=\"the game closed\""), 1);
  EXPECT_FALSE(m->Status().Active);
}

TEST_F(StreamingManager, DailyLimitWarnsEndsAndCountsEverySlice) {
  std::mutex tickMu;
  std::chrono::nanoseconds ticked{0};
  auto req = request(5, "kid");
  req.Remaining = 300ms;  // less than the warning time: warned at once
  // Captures the test's locals by reference and runs on a session thread. Shutdown() below waits
  // for those threads before the locals go away.
  req.OnTick = [&](std::chrono::nanoseconds d) {
    std::lock_guard lk(tickMu);
    ticked += d;
  };
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(m->Start(Context::background(), req).ok());
  auto p = f.peer(0);
  // Opened before the connection is reported: a warning is sent once and not replayed, so it would
  // be lost on a channel that opens later.
  p->ev.onChannelOpen("status");
  p->ev.onConnected();
  // Play time is counted from the moment the picture is shown, so the 300 ms don't start before
  // this.
  p->send("status", R"({"cmd":"show-now"})");
  ASSERT_TRUE(p->sawStatus(R"({"reason":"1 minute left","state":"warning"})"));
  ASSERT_TRUE(p->sawStatus(R"({"reason":"That's all the playing time for today.","state":"ended"})"));
  ASSERT_TRUE(p->waitUntil([&] { return p->closed; }));
  m->Shutdown();
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(f.lines("reason=\"the daily time limit was reached\""), 1);
  std::lock_guard lk(tickMu);
  // The last slice is reported before the stream stops, so the sum reaches the full limit. It
  // can't exceed the time since before Start(), which would mean that a slice was counted twice.
  EXPECT_GE(ticked, 300ms);  // the slices cover the streaming time
  EXPECT_LE(ticked, elapsed);
}

}  // namespace
}  // namespace hp::stream
