// Our transport answering a second WebRTC stack that runs in a process of its own
// (offerer_child.cpp: webrtcbin playing the browser), so the faults are real ones: the
// browser's process frozen with SIGSTOP, and a path that loses packets in the kernel of a
// network namespace this test makes. This process has no GStreamer in it.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <regex>

#include "platform/process.h"
#include "stream/peer/peer_testkit.h"
#include "stream/transport/peer.h"

namespace hp::stream::peer {
namespace {

using namespace std::chrono_literals;
using namespace testkit;
using OwnPeer = transport::Peer;
using nlohmann::json;

// Looks every 20 ms until `pred` holds or `limit` passed.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The browser's process, read through the JSON lines it writes.
class ChildBrowser {
 public:
  explicit ChildBrowser(std::vector<std::string> args = {}) {
    platform::ProcessOptions o;
    o.program = HP_TEST_OFFERER;
    o.args = std::move(args);
    o.stdinMode = platform::Input::Pipe;
    o.stdoutMode = platform::Output::Capture;
    o.stderrMode = platform::Output::Tail;
    o.tailBytes = 16384;
    auto p = platform::Process::start(Context::background(), std::move(o));
    if (p)
      proc_.emplace(std::move(*p));
    else
      why_ = p.error().message();
  }
  ~ChildBrowser() {
    if (proc_) thaw();  // a frozen child is ended all the same, but not left frozen meanwhile
  }
  // Empty when the process runs.
  const std::string& why() const { return why_; }
  std::string log() const { return proc_ ? proc_->stderrText() : why_; }

  std::string offer() {
    std::string sdp;
    eventually([&] {
      for (const json& j : lines())
        if (j.contains("offer")) sdp = j["offer"].get<std::string>();
      return !sdp.empty() || !proc_->running();
    });
    return sdp;
  }
  bool accept(const std::string& answer) {
    if (!write({{"answer", answer}})) return false;
    bool accepted = false;
    eventually([&] {
      for (const json& j : lines())
        if (j.contains("accepted")) return (accepted = j["accepted"].get<bool>()), true;
      return !proc_->running();
    });
    return accepted;
  }
  bool send(std::string_view label, std::string_view text) { return write({{"send", label}, {"text", text}}); }
  bool sendBinary(std::string_view label, std::string_view hex) { return write({{"send", label}, {"hex", hex}}); }

  // The latest report; empty before the first.
  json report() const {
    json last = json::object();
    for (json& j : lines())
      if (j.contains("video")) last = std::move(j);
    return last;
  }
  int count(const char* key) const { return report().value(key, 0); }
  template <typename Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds limit = 20s) const {
    return eventually([&] { return pred(report()); }, limit);
  }

  // A frozen browser: a tab in the background, a laptop lid shut, a debugger's breakpoint.
  void freeze() { ::kill(proc_->pid(), SIGSTOP); }
  void thaw() { ::kill(proc_->pid(), SIGCONT); }

 private:
  bool write(const json& j) { return proc_ && proc_->writeStdin(j.dump() + "\n").has_value(); }
  // Every complete line so far, parsed (the reports are short; a test reads a few thousand).
  std::vector<json> lines() const {
    std::vector<json> out;
    const std::string text = proc_->stdoutText();
    std::size_t at = 0;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      json j = json::parse(text.substr(at, nl - at), nullptr, false);
      if (j.is_object()) out.push_back(std::move(j));
    }
    return out;
  }

  std::optional<platform::Process> proc_;
  std::string why_;
};

class InteropTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(transport::warmUp()); }

  // Starts the browser and connects our peer to it.
  void connect(ChildBrowser& browser, Options o) {
    ASSERT_TRUE(browser.why().empty()) << browser.why();
    const std::string offer = browser.offer();
    ASSERT_FALSE(offer.empty()) << "no offer came\n" << browser.log();
    auto p = OwnPeer::create(Context::background(), offer, std::move(o));
    ASSERT_TRUE(p) << p.error().message();
    peer = std::move(*p);
    ASSERT_TRUE(browser.accept(peer->answer())) << browser.log();
    ASSERT_TRUE(seen.sig.waitFor([&] { return seen.connected == 1; }, 20s)) << "never connected\n" << browser.log();
  }
  // Timings that let a busy machine's late reports pass: only what the test does may end it.
  Options patient() {
    Options o = optionsFor(seen);
    o.silentFailed = 60s;
    o.disconnectedGrace = 60s;
    return o;
  }

  Seen seen;
  std::unique_ptr<OwnPeer> peer;
};

TEST_F(InteropTest, WebrtcbinInAnotherProcessGetsMediaAndTalksOnChannels) {
  ChildBrowser browser;
  ASSERT_NO_FATAL_FAILURE(connect(browser, patient()));

  // The three channels the player opens, on both sides; then a message each way, on the
  // unordered "input" channel without retransmissions and on the reliable "status" one.
  ASSERT_TRUE(seen.sig.waitFor([&] { return seen.opened.size() == 3; }, 20s));
  EXPECT_EQ(seen.opened, (std::set<std::string>{"input", "events", "status"}));
  ASSERT_TRUE(browser.waitFor([](const json& r) { return r.value("open", json::array()).size() == 3; })) << browser.report().dump();
  ASSERT_TRUE(browser.sendBinary("input", "01020003"));
  ASSERT_TRUE(browser.send("status", "{\"cmd\":\"show-now\"}"));
  ASSERT_TRUE(seen.sig.waitFor([&] { return seen.messages.size() == 2; }));
  {
    std::lock_guard lk(seen.sig.mu());
    std::set<std::pair<std::string, std::string>> got(seen.messages.begin(), seen.messages.end());
    EXPECT_EQ(got, (std::set<std::pair<std::string, std::string>>{{"input", std::string("\x01\x02\x00\x03", 4)},
                                                                   {"status", "{\"cmd\":\"show-now\"}"}}));
  }
  const std::string status = "{\"state\":\"waiting\",\"reason\":\"\"}";
  ASSERT_TRUE(peer->sendStatus(status));
  EXPECT_TRUE(browser.waitFor([&](const json& r) { return r.value("texts", json::array()) == json::array({status}); }))
      << browser.report().dump();

  // Picture and sound arrive as frames and Opus packets out of the depayloaders, and keep
  // coming.
  Pump pump(*peer, true);
  ASSERT_TRUE(browser.waitFor([](const json& r) { return r.value("frames", 0) >= 25 && r.value("opus", 0) >= 25; }))
      << browser.report().dump() << "\n" << browser.log();
  const json first = browser.report();
  EXPECT_TRUE(browser.waitFor([&](const json& r) {
    return r.value("frames", 0) >= first.value("frames", 0) + 25 && r.value("opus", 0) >= first.value("opus", 0) + 25;
  })) << first.dump() << " then " << browser.report().dump();

  peer->close();
  std::lock_guard lk(seen.sig.mu());
  EXPECT_TRUE(seen.ends.empty()) << seen.ends[0];
}

// Frozen for 3 s, shorter than the 4 s of silence that count as disconnected: the stream goes
// on, and the picture after the thaw is new picture, not only what waited in the socket.
TEST_F(InteropTest, ABrowserFrozenFor3sKeepsItsStream) {
  ChildBrowser browser;
  ASSERT_NO_FATAL_FAILURE(connect(browser, optionsFor(seen)));  // the product's timings
  Pump pump(*peer);
  ASSERT_TRUE(browser.waitFor([](const json& r) { return r.value("frames", 0) > 10; })) << browser.log();

  browser.freeze();
  std::this_thread::sleep_for(3s);
  browser.thaw();
  const int thawedAt = pump.sent();
  ASSERT_TRUE(browser.waitFor([&](const json& r) { return r.value("last", -1) > thawedAt + 50; }))
      << "the picture never came back: " << browser.report().dump();
  ASSERT_TRUE(seen.sig.waitFor([&] { return !seen.states.empty() && seen.states.back() == State::Connected; }));
  std::lock_guard lk(seen.sig.mu());
  EXPECT_TRUE(seen.ends.empty()) << seen.ends[0];
}

// Frozen for 20 s: disconnected after 4 s of silence and ended 8 s later as "the device
// stopped responding", before the 15 s after which the connection would count as failed.
TEST_F(InteropTest, ABrowserFrozenFor20sStoppedResponding) {
  ChildBrowser browser;
  ASSERT_NO_FATAL_FAILURE(connect(browser, optionsFor(seen)));
  Pump pump(*peer);
  ASSERT_TRUE(browser.waitFor([](const json& r) { return r.value("frames", 0) > 10; })) << browser.log();

  browser.freeze();
  const auto frozen = std::chrono::steady_clock::now();
  ASSERT_TRUE(seen.sig.waitFor([&] { return !seen.ends.empty(); }, 30s));
  const auto after = std::chrono::steady_clock::now() - frozen;
  {
    std::lock_guard lk(seen.sig.mu());
    EXPECT_EQ(seen.ends, std::vector<std::string>{std::string(ReasonNotResponding)});
    EXPECT_EQ(seen.states.back(), State::Disconnected);
  }
  EXPECT_GE(after, 11s);  // 4 s counted from the browser's last packet before the freeze, and 8 s

  // The browser wakes to a session that is over; the session closes its peer.
  std::this_thread::sleep_until(frozen + 20s);
  browser.thaw();
  peer->close();
  std::lock_guard lk(seen.sig.mu());
  EXPECT_EQ(seen.ends.size(), 1u);
}

// A network namespace of this test's own, entered by the calling thread, so that what this
// thread starts afterwards lives in it: our peer's socket and I/O thread, the browser's
// process, the nft commands. It has no name: it goes with the last socket or process in it,
// on every way out of the test, a crash included.
class PrivateNetwork {
 public:
  PrivateNetwork() {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
      why_ = std::string("can't make a network namespace: ") + std::strerror(errno);
      return;
    }
    entered_ = true;
    if (auto r = run("ip", {"link", "set", "lo", "up"}); !r.empty()) why_ = "can't bring its loopback up: " + r;
  }
  ~PrivateNetwork() {
    if (entered_) (void)::setns(home_, CLONE_NEWNET);
    if (home_ >= 0) ::close(home_);
  }
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  // Empty when usable.
  const std::string& why() const { return why_; }

  // Runs a tool; empty on success, else what went wrong.
  static std::string run(const std::string& program, std::vector<std::string> args, std::string* out = nullptr) {
    platform::ProcessOptions o;
    o.program = program;
    o.args = std::move(args);
    o.stdoutMode = platform::Output::Capture;
    o.stderrMode = platform::Output::Capture;
    auto r = platform::run(Context::background(), std::move(o));
    if (!r) return r.error().message();
    if (out) *out = r->out;
    return r->status.success() ? "" : r->status.text() + ": " + r->err;
  }

 private:
  int home_ = -1;
  bool entered_ = false;
  std::string why_;
};

// 5 % of every packet to and from our port dropped at random by the kernel, repairs and the
// browser's requests for them included: every lost video packet is asked for again and
// repaired, and the frames keep coming.
TEST_F(InteropTest, RepairsFivePercentRandomLossOnThePath) {
  PrivateNetwork net;
  if (!net.why().empty()) GTEST_SKIP() << net.why();
  if (auto e = PrivateNetwork::run("nft", {"add table inet hploss; add chain inet hploss out "
                                           "{ type filter hook output priority 0; policy accept; }"});
      !e.empty())
    GTEST_SKIP() << "nftables can't filter in the namespace: " << e;

  // The receiver holds packets as long as our history keeps them (a busy machine may hold its
  // requests back), and asks again for a packet still missing every 50 ms or so, as a
  // browser does every round trip: a request or a repair can be lost too.
  ChildBrowser browser({"--latency-ms", "900", "--report-interval-ms", "50"});
  ASSERT_NO_FATAL_FAILURE(connect(browser, patient()));
  const std::uint16_t port = candidatePort(peer->answer());
  ASSERT_NE(port, 0) << peer->answer();
  const Negotiated& n = peer->negotiated();

  // The loss starts once the receiver knows the stream (it can't ask for what came before its
  // first packet); packets follow the ones checked, so a loss among the last is noticed.
  constexpr std::uint16_t kFirst = 20, kLast = 420;
  auto next = std::chrono::steady_clock::now();
  for (std::uint16_t seq = 0; seq < kLast + 50; ++seq) {
    if (seq == kFirst) {
      const std::string drop = " numgen random mod 100 < 5 counter drop";
      ASSERT_EQ(PrivateNetwork::run("nft", {fmt::format("add rule inet hploss out udp sport {}{}; "
                                                        "add rule inet hploss out udp dport {}{}",
                                                        port, drop, port, drop)}),
                "");
    }
    ASSERT_TRUE(peer->pushVideo(rtpPacket(n.videoPT, n.videoSSRC, seq, 1800u * seq, true)));
    next += 20ms;
    std::this_thread::sleep_until(next);
  }

  std::string rules;
  ASSERT_EQ(PrivateNetwork::run("nft", {"list chain inet hploss out"}, &rules), "");
  auto dropped = [&](const char* way) {
    std::smatch m;
    const std::regex re(fmt::format(R"(udp {} {} .*counter packets (\d+))", way, port));
    return std::regex_search(rules, m, re) ? std::stoi(m[1]) : -1;
  };
  const int toBrowser = dropped("sport"), toUs = dropped("dport");
  EXPECT_GE(toBrowser, 5) << rules;  // about 5 % of some 500 packets, so repairs were needed
  EXPECT_GE(toUs, 0) << rules;
  EXPECT_TRUE(browser.waitFor([&](const json& r) { return r.value("run", 0) >= kLast; }))
      << "a lost packet was never repaired: " << browser.report().dump() << "; dropped " << toBrowser
      << " on the way to the browser, " << toUs << " on the way back";
  EXPECT_GE(browser.count("frames"), kLast);
  std::lock_guard lk(seen.sig.mu());
  EXPECT_TRUE(seen.ends.empty()) << seen.ends[0];
}

}  // namespace
}  // namespace hp::stream::peer
