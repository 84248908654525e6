/*
 * Drives the ICE-lite agent with binding requests built here and reads its answers back through
 * the STUN parser. A default-built check is valid, and each test changes the few settings it is
 * about, so a refusal can be traced to that one change. Time is a plain argument, so the silence
 * limits are tested to the millisecond without sleeping. The tests cover acceptance, refusal,
 * nomination, liveness and the making of credentials.
 */
#include <gtest/gtest.h>

#include "stream/transport/ice.h"
#include "stream/transport/stun.h"

namespace hp::stream::transport {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Liveness = IceLiteAgent::Liveness;

const IceCredentials kLocal{"LocalUfrag000001", "local-password-0123456789abcdef"};
constexpr std::string_view kRemoteUfrag = "brws";
const Endpoint kBrowser = Endpoint::ipv4({192, 168, 1, 30}, 50000);
// An IPv6 address of another family and port than kBrowser, so tests that use both also show that
// whole endpoints are compared. The dereference relies on this literal parsing.
const Endpoint kBrowserOther = *Endpoint::parse("fd00::30", 50002);

// A check as a browser (the controlling full agent) sends it; the options break it.
struct Check {
  // The agent's own fragment comes first, as in a check sent to it; the reversed order is one of
  // the refused cases.
  std::string username = std::string(kLocal.ufrag) + ":" + std::string(kRemoteUfrag);
  std::string key = kLocal.password;
  bool useCandidate = false;
  bool controlled = false;  // ICE-CONTROLLED instead of ICE-CONTROLLING
  bool integrity = true;
  bool fingerprint = true;
  bool badFingerprint = false;
  std::uint16_t extraAttr = 0;
  std::uint16_t type = stun::BindingRequest;
  stun::TransactionID tx{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};

  Bytes bytes() const {
    stun::Builder b(type, tx);
    // An empty name leaves the attribute out altogether, which is how the "no USERNAME" case is
    // made.
    if (!username.empty()) b.addString(stun::AttrUsername, username);
    b.addU32(stun::AttrPriority, 0x6e7f1eff);
    b.addU64(controlled ? stun::AttrIceControlled : stun::AttrIceControlling, 0x1122334455667788);
    if (useCandidate) b.addFlag(stun::AttrUseCandidate);
    // Zero means no extra attribute. Types below 0x8000 must be understood by the receiver, so
    // 0x0003 has to bring error 420 if the agent doesn't know it.
    if (extraAttr) b.addU32(extraAttr, 0);
    // Part of the valid check too: if the agent counted this attribute as an unknown required one,
    // the first test would get a 420 instead of a success.
    b.addU32(stun::AttrGoogNetworkInfo, 0x00010000);
    // Integrity is added after the attributes it has to cover, and the fingerprint after that,
    // because it must be the last attribute.
    if (integrity) b.addIntegrity(key);
    if (fingerprint) b.addFingerprint();
    Bytes out = b.take();
    // The last byte belongs to the fingerprint, so flipping one bit there damages it and leaves
    // the integrity code intact. It has that meaning only while fingerprint is set.
    if (badFingerprint) out.back() ^= 1;
    return out;
  }
};

TEST(IceLite, AnswersAValidCheckWithTheSendersAddress) {
  IceLiteAgent agent(kLocal, std::string(kRemoteUfrag));
  const auto now = IceLiteAgent::Clock::time_point{} + 1h;
  // Both addresses go to the same agent, so the second pass also shows that a new address is
  // accepted beside an already trusted one.
  for (const Endpoint& from : {kBrowser, kBrowserOther}) {
    SCOPED_TRACE(from.toString());
    Check c;
    auto out = agent.handle(c.bytes(), from, now);
    EXPECT_TRUE(out.accepted);
    EXPECT_TRUE(agent.trusted(from));
    auto reply = stun::Message::parse(out.reply);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type(), stun::BindingSuccess);
    EXPECT_EQ(reply->transaction(), c.tx);
    // The mapped address must be the sender's own, port included, for IPv4 and IPv6 alike.
    EXPECT_EQ(reply->xorMappedAddress(), from);
    EXPECT_TRUE(reply->integrityValid(kLocal.password));
    EXPECT_TRUE(reply->fingerprintValid());
  }
  // Checks alone choose nothing: the browser has not nominated.
  EXPECT_EQ(agent.selected(), std::nullopt);
  EXPECT_EQ(agent.update(now), Liveness::New);
}

TEST(IceLite, RefusesChecksThatFailTheirTests) {
  struct Case {
    const char* what;
    Check check;
    int wantError;  // 0: no reply at all
    bool signedReply;
  };
  auto make = [](auto edit) {
    Check c;
    // Each refused check also asks for nomination. An agent that acted on USE-CANDIDATE before all
    // its tests were done would show up in selected() below.
    c.useCandidate = true;
    edit(c);
    return c;
  };
  const Case cases[] = {
      {"another peer's user fragment", make([](Check& c) { c.username = kLocal.ufrag + ":other"; }), 401, false},
      {"another local fragment", make([](Check& c) { c.username = "LocalUfrag000002:brws"; }), 401, false},
      {"fragments swapped", make([](Check& c) { c.username = "brws:" + kLocal.ufrag; }), 401, false},
      {"wrong password", make([](Check& c) { c.key = "local-password-0123456789abcdeF"; }), 401, false},
      {"no MESSAGE-INTEGRITY", make([](Check& c) { c.integrity = false; }), 400, false},
      {"no USERNAME", make([](Check& c) { c.username.clear(); }), 400, false},
      {"unknown required attribute", make([](Check& c) { c.extraAttr = 0x0003; }), 420, true},
      {"both sides controlled", make([](Check& c) { c.controlled = true; }), 487, true},
      {"damaged FINGERPRINT", make([](Check& c) { c.badFingerprint = true; }), 0, false},
      {"no FINGERPRINT", make([](Check& c) { c.fingerprint = false; }), 0, false},
      {"an indication", make([](Check& c) { c.type = stun::BindingIndication; }), 0, false},
      {"a response", make([](Check& c) { c.type = stun::BindingSuccess; }), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh agent for each case keeps trust or a selection left by one case from hiding a
    // mistake in the next.
    IceLiteAgent agent(kLocal, std::string(kRemoteUfrag));
    auto out = agent.handle(c.check.bytes(), kBrowser, {});
    EXPECT_FALSE(out.accepted);
    EXPECT_FALSE(out.selectedChanged);
    EXPECT_FALSE(agent.trusted(kBrowser));
    EXPECT_EQ(agent.selected(), std::nullopt);
    if (!c.wantError) {
      EXPECT_TRUE(out.reply.empty());
      continue;
    }
    auto reply = stun::Message::parse(out.reply);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type(), stun::BindingError);
    EXPECT_EQ(reply->transaction(), c.check.tx);
    EXPECT_EQ(reply->errorCode(), c.wantError);
    EXPECT_TRUE(reply->fingerprintValid());
    // An unauthenticated request never gets a reply signed with our password.
    EXPECT_EQ(reply->hasIntegrity(), c.signedReply);
    if (c.signedReply) EXPECT_TRUE(reply->integrityValid(kLocal.password));
    if (c.wantError == 420) {
      const stun::Attribute* u = reply->find(stun::AttrUnknownAttributes);
      ASSERT_NE(u, nullptr);
      // The reply names the refused attribute as a 16-bit big-endian number, so 0x0003 is the
      // bytes 00 03, without padding in the value.
      EXPECT_EQ(Bytes(u->value.begin(), u->value.end()), (Bytes{0x00, 0x03}));
    }
  }
}

TEST(IceLite, NominationSelectsAndMovesThePair) {
  IceLiteAgent agent(kLocal, std::string(kRemoteUfrag));
  IceLiteAgent::Clock::time_point t{};
  Check plain, nominate;
  nominate.useCandidate = true;

  // The check is accepted and its sender trusted, but without USE-CANDIDATE nothing is selected.
  EXPECT_FALSE(agent.handle(plain.bytes(), kBrowser, t).selectedChanged);
  auto first = agent.handle(nominate.bytes(), kBrowser, t);
  EXPECT_TRUE(first.selectedChanged);
  EXPECT_EQ(agent.selected(), kBrowser);
  // Browsers keep USE-CANDIDATE on later checks of the chosen pair: no change.
  EXPECT_FALSE(agent.handle(nominate.bytes(), kBrowser, t + 1s).selectedChanged);
  // A valid check on another pair, not nominated, leaves media where it is.
  EXPECT_FALSE(agent.handle(plain.bytes(), kBrowserOther, t + 1s).selectedChanged);
  EXPECT_EQ(agent.selected(), kBrowser);
  // Nominating the other pair moves media there.
  EXPECT_TRUE(agent.handle(nominate.bytes(), kBrowserOther, t + 2s).selectedChanged);
  EXPECT_EQ(agent.selected(), kBrowserOther);
  // Moving the selection doesn't take trust from the old address, so packets still under way from
  // there are not refused.
  EXPECT_TRUE(agent.trusted(kBrowser));
  EXPECT_EQ(agent.update(t + 2s), Liveness::Connected);
}

TEST(IceLite, SilenceOnTheSelectedPairDisconnectsThenFails) {
  IceLiteAgent agent(kLocal, std::string(kRemoteUfrag));
  const IceLiteAgent::Clock::time_point t0 = IceLiteAgent::Clock::time_point{} + 10min;
  Check nominate;
  nominate.useCandidate = true;
  ASSERT_TRUE(agent.handle(nominate.bytes(), kBrowser, t0).accepted);

  // The default limits are 4 s and 15 s and both include their end point: 3999 ms of silence is
  // still Connected, 4000 ms is Disconnected.
  EXPECT_EQ(agent.update(t0 + 3999ms), Liveness::Connected);
  EXPECT_EQ(agent.nextChange(t0 + 3999ms), t0 + 4s);
  EXPECT_EQ(agent.update(t0 + 4s), Liveness::Disconnected);
  EXPECT_EQ(agent.nextChange(t0 + 4s), t0 + 15s);

  // Neither a check on another pair nor traffic from another address counts.
  Check plain;
  ASSERT_TRUE(agent.handle(plain.bytes(), kBrowserOther, t0 + 5s).accepted);
  agent.noteTraffic(kBrowserOther, t0 + 5s);
  // The last packet that counts is still the one at t0, so 5 s of silence have passed although the
  // other address was heard just now.
  EXPECT_EQ(agent.update(t0 + 5s), Liveness::Disconnected);

  // Authenticated traffic from the selected address (RTCP, DTLS) does.
  agent.noteTraffic(kBrowser, t0 + 6s);
  EXPECT_EQ(agent.update(t0 + 6s), Liveness::Connected);
  // The clock restarted at 6 s, which puts the next change 4 s later, at 10 s.
  EXPECT_EQ(agent.nextChange(t0 + 6s), t0 + 10s);

  // A plain consent check from the selected address counts too.
  ASSERT_TRUE(agent.handle(plain.bytes(), kBrowser, t0 + 9s).accepted);
  // Silence is 3 s, counted from the check at 9 s. Had that check not counted, it would be 6 s
  // since the traffic at 6 s, and the answer Disconnected.
  EXPECT_EQ(agent.update(t0 + 12s), Liveness::Connected);

  EXPECT_EQ(agent.update(t0 + 9s + 14999ms), Liveness::Disconnected);
  // 24 s is exactly 15 s after the last check at 9 s. This call is also what makes the failure
  // final; the checks below depend on it having run.
  EXPECT_EQ(agent.update(t0 + 24s), Liveness::Failed);
  // Consent is gone: nothing more is answered or sent, and it does not come back.
  auto late = agent.handle(nominate.bytes(), kBrowser, t0 + 25s);
  EXPECT_FALSE(late.accepted);
  EXPECT_TRUE(late.reply.empty());
  EXPECT_EQ(agent.selected(), std::nullopt);
  EXPECT_FALSE(agent.trusted(kBrowser));
  EXPECT_EQ(agent.update(t0 + 25s), Liveness::Failed);
  EXPECT_EQ(agent.nextChange(t0 + 25s), std::nullopt);
}

TEST(IceLite, TimingIsAdjustable) {
  // Both limits are given in the test's own small values, so passing it shows that the agent uses
  // its Timing argument and not the defaults.
  IceLiteAgent agent(kLocal, std::string(kRemoteUfrag), {.disconnectedAfter = 100ms, .failedAfter = 300ms});
  Check nominate;
  nominate.useCandidate = true;
  const IceLiteAgent::Clock::time_point t0{};
  agent.handle(nominate.bytes(), kBrowser, t0);
  EXPECT_EQ(agent.update(t0 + 99ms), Liveness::Connected);
  EXPECT_EQ(agent.update(t0 + 100ms), Liveness::Disconnected);
  EXPECT_EQ(agent.update(t0 + 300ms), Liveness::Failed);
}

TEST(IceLite, CredentialsAreFreshIceChars) {
  auto a = makeIceCredentials(), b = makeIceCredentials();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->ufrag.size(), 16u);
  EXPECT_EQ(a->password.size(), 32u);
  EXPECT_NE(a->ufrag, b->ufrag);
  EXPECT_NE(a->password, b->password);
  // The cast is needed because isalnum is undefined for negative values, which a plain char may
  // hold.
  for (char ch : a->ufrag + a->password) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '/');
}

}  // namespace
}  // namespace hp::stream::transport
