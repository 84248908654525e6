// One-time codes and passkeys over loopback against the real account service; passkeys with
// a software authenticator holding a real key.
#include <gtest/gtest.h>

#include <regex>

#include "auth/webauthn_test_util.h"
#include "qr/qr.h"
#include "server/people_test_util.h"

namespace hp::server {
namespace {

using namespace std::chrono_literals;
using auth::testing::SoftAuthenticator;
using testing::Answer;
using testing::PeopleAPI;
using testing::Req;

// secureCall sends this name as Host unless a test gives another, and the tests expect it back as
// the relying party id.
const std::string kName = "den.example.net";
const std::string kOrigin = "https://den.example.net";

// The helpers below all send through this class's own call(), which hides the one in PeopleAPI. A
// helper that went to PeopleAPI::call directly would skip the address numbering, and its sign-ins
// could then run into the rate limit.
class SecondFactorAPI : public PeopleAPI {
 protected:
  void SetUp() override {
    PeopleAPI::SetUp();
    secure.set(kOrigin);
  }
  // Each request from an address of its own, so the sign-in budget per address never
  // decides an answer here.
  Answer call(Req q) {
    if (q.remote.empty()) q.remote = fmt::format("10.9.{}.{}:5000", calls_ / 250, calls_ % 250 + 1);
    ++calls_;
    return PeopleAPI::call(q);
  }
  int calls_ = 0;
  // The person's code `offset` steps from now.
  std::string codeAt(const Bytes& secret, int offset) {
    // The clock is in seconds and a step lasts 30 of them: at 95 the current step is 3, and offset
    // 1 gives the code of step 4. The 30 and the 6 digits must match the URI that setup hands out.
    return auth::totpAt(secret, static_cast<std::uint64_t>(clock.load() / 30 + offset), 6);
  }
  // Turns codes on over the API; the secret and the recovery codes.
  std::pair<Bytes, std::vector<std::string>> turnOn(const std::string& session) {
    // Setup only creates a pending secret; enabling proves that the person can make codes from it.
    // The checks here are EXPECT because the ASSERT macros need a function that returns void.
    auto setup = call({.method = "POST", .path = "/api/me/2fa/setup", .session = session});
    EXPECT_EQ(setup.status(), 200) << setup.raw.body;
    auto secret = *base32Decode(setup.json()["secret"].get<std::string>(), Padding::Without);
    // This spends the code of the current step, so tests that sign in afterwards use the next
    // step's code or move the clock first.
    auto on = call({.method = "POST", .path = "/api/me/2fa/enable", .body = nlohmann::json{{"code", codeAt(secret, 0)}},
                    .session = session});
    EXPECT_EQ(on.status(), 200) << on.raw.body;
    return {secret, on.json()["recoveryCodes"].get<std::vector<std::string>>()};
  }
  // The password step alone. Once codes are on, its answer holds a ticket for code() in place of a
  // session cookie.
  Answer login(const std::string& name, const std::string& pw, bool remember = true) {
    return call({.method = "POST", .path = "/api/login",
                 .body = nlohmann::json{{"username", name}, {"password", pw}, {"remember", remember}}});
  }
  // The second step: `c` may be a one-time code or a recovery code, as both go in the same field.
  Answer code(const std::string& ticket, const std::string& c) {
    return call({.method = "POST", .path = "/api/login/2fa", .body = nlohmann::json{{"ticket", ticket}, {"code", c}}});
  }
  // A request to the secure address (TLS, the name in Host).
  Answer secureCall(Req q, const std::string& host = kName) {
    // The TLS flag and the Host header are the two things relyingParty looks at, so they decide
    // together whether a passkey request gets through.
    q.tls = true;
    q.headers.push_back("Host: " + host);
    return call(q);
  }
  // The credential is the whole body, just as the browser made it, so the ceremony token has to be
  // part of `path` as "?c=...". Signing in passes an empty session.
  Answer rawPost(const std::string& path, const std::string& session, const nlohmann::json& credential,
                 const std::string& host = kName) {
    return secureCall({.method = "POST", .path = path, .body = credential, .session = session}, host);
  }
};

TEST_F(SecondFactorAPI, CodesFromSetupToSignIn) {
  auto ada = makeAdmin();
  // Nothing is pending before setup, so there is no URI to draw and the answer is a conflict.
  auto qr = call({.path = "/api/me/2fa/qr", .session = ada.session});
  EXPECT_EQ(qr.status(), 409);
  EXPECT_EQ(qr.error(), "start setting up two-factor codes again");
  EXPECT_EQ(call({.path = "/api/me/2fa", .session = ada.session}).json(),
            (nlohmann::json{{"enabled", false}, {"recoveryLeft", 0}}));

  auto setup = call({.method = "POST", .path = "/api/me/2fa/setup", .session = ada.session});
  ASSERT_EQ(setup.status(), 200);
  const auto uri = setup.json()["uri"].get<std::string>();
  // The secret is the last parameter, so the check can pin everything before it and leave out the
  // part that differs on each run.
  EXPECT_TRUE(uri.starts_with("otpauth://totp/Hearthplay:ada?algorithm=SHA1&digits=6&issuer=Hearthplay&period=30&secret="))
      << uri;
  qr = call({.path = "/api/me/2fa/qr", .session = ada.session});
  ASSERT_EQ(qr.status(), 200);
  EXPECT_EQ(qr.raw.header("Content-Type"), "image/svg+xml");
  EXPECT_EQ(qr.raw.header("Cache-Control"), "no-store");
  // Encoding the setup's own URI here shows that the QR endpoint draws the same pending secret and
  // doesn't make a new one.
  auto want = qr::Encode(uri);
  ASSERT_TRUE(want);
  EXPECT_EQ(qr.raw.body, qr::SVG(*want)) << "the picture of the pending URI";

  auto secret = *base32Decode(setup.json()["secret"].get<std::string>(), Padding::Without);
  // A wrong code must leave the pending secret in place: the right code for the same secret is
  // accepted just below.
  auto wrong = call({.method = "POST", .path = "/api/me/2fa/enable", .body = nlohmann::json{{"code", "000000"}},
                     .session = ada.session});
  EXPECT_EQ(wrong.status(), 401);
  EXPECT_EQ(wrong.error(), "that code didn't work; check the code and try again");
  auto on = call({.method = "POST", .path = "/api/me/2fa/enable", .body = nlohmann::json{{"code", codeAt(secret, 0)}},
                  .session = ada.session});
  ASSERT_EQ(on.status(), 200) << on.raw.body;
  EXPECT_EQ(on.json()["recoveryCodes"].size(), 10u);
  // With codes already on, a new setup is refused, so the secret in use can't be swapped by
  // starting over.
  EXPECT_EQ(call({.method = "POST", .path = "/api/me/2fa/setup", .session = ada.session}).status(), 409);

  // The password alone now gives a ticket and no cookie.
  auto first = login("ada", ada.password, false);
  ASSERT_EQ(first.status(), 200);
  EXPECT_EQ(first.json()["needs2fa"], true);
  EXPECT_TRUE(first.setCookie("hearthplay_session").empty());
  auto ticket = first.json()["ticket"].get<std::string>();
  // One wrong code doesn't use up the ticket; the next line signs in with the same one.
  EXPECT_EQ(code(ticket, "000000").status(), 401);
  // The current step's code went into enabling, so this is the next one. That it is accepted shows
  // the service takes a code one step ahead of its clock.
  auto done = code(ticket, codeAt(secret, 1));
  ASSERT_EQ(done.status(), 200) << done.raw.body;
  EXPECT_EQ(done.json()["username"], "ada");
  auto cookie = done.setCookie("hearthplay_session");
  ASSERT_FALSE(cookie.empty());
  // A cookie without Max-Age ends with the browser session. The code request doesn't send the
  // choice again, so it must have been kept since the password step.
  EXPECT_EQ(cookie.find("Max-Age"), std::string::npos) << "remember=false is carried by the ticket";
  EXPECT_EQ(call({.path = "/api/me", .session = done.cookieValue("hearthplay_session")}).status(), 200);
  EXPECT_EQ(code(ticket, codeAt(secret, 1)).status(), 401) << "a ticket signs in once";

  // A recovery code on the way in.
  auto second = login("ada", ada.password);
  auto viaRecovery =
      code(second.json()["ticket"].get<std::string>(), on.json()["recoveryCodes"][0].get<std::string>());
  ASSERT_EQ(viaRecovery.status(), 200);
  // 2592000 seconds are 30 days (30 * 86400). login() asks to be remembered by default, and a
  // recovery code keeps that choice as a one-time code does.
  EXPECT_NE(viaRecovery.setCookie("hearthplay_session").find("Max-Age=2592000"), std::string::npos);
  // Ten codes were handed out and one was spent above, which leaves nine.
  EXPECT_EQ(call({.path = "/api/me/2fa", .session = ada.session}).json(),
            (nlohmann::json{{"enabled", true}, {"recoveryLeft", 9}}));
}

TEST_F(SecondFactorAPI, FiveWrongCodesEndTheTicket) {
  auto ada = makeAdmin();
  auto [secret, codes] = turnOn(ada.session);
  auto ticket = login("ada", ada.password).json()["ticket"].get<std::string>();
  // Each of the five is answered as a plain wrong code; the limit shows only on the sixth try.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(code(ticket, "123456").status(), 401) << i;
  auto late = code(ticket, codeAt(secret, 1));
  EXPECT_EQ(late.status(), 401);
  // The code is right this time, but the ticket is gone, and the answer is the one for an expired
  // ticket.
  EXPECT_EQ(late.error(), "that sign-in took too long; go back and enter your password again");
  // The person is locked for now, whatever ticket they come with.
  auto fresh = login("ada", ada.password);
  // The lock is met at the password step already, so even the right password gets 429 and no
  // ticket.
  EXPECT_EQ(fresh.status(), 429);
  // Thirty seconds end the lock and also move the clock by one step. Offset 0 below is therefore
  // the code that offset 1 gave before: one not spent on enabling.
  advance(30s);
  ticket = login("ada", ada.password).json()["ticket"].get<std::string>();
  EXPECT_EQ(code(ticket, codeAt(secret, 0)).status(), 200);
}

TEST_F(SecondFactorAPI, TurningOffNeedsThePasswordOrACode) {
  auto ada = makeAdmin();
  auto [secret, codes] = turnOn(ada.session);
  // The handler itself answers this before it asks the account service, which is why the audit log
  // below has no failed attempt.
  auto empty = call({.method = "POST", .path = "/api/me/2fa/disable",
                     .body = nlohmann::json{{"password", ""}, {"code", ""}}, .session = ada.session});
  EXPECT_EQ(empty.status(), 400);
  EXPECT_EQ(empty.error(), "enter your password or a code to turn this off");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM audit_log WHERE event = 'second_factor.failed'"), (store::testing::Rows{{"0"}}));
  auto wrong = call({.method = "POST", .path = "/api/me/2fa/disable", .body = nlohmann::json{{"password", "nope nope"}},
                     .session = ada.session});
  EXPECT_EQ(wrong.status(), 401);
  EXPECT_EQ(wrong.error(), "wrong username or password");
  // Only the code is sent here; the password stays empty, and a recovery code is proof enough.
  EXPECT_EQ(call({.method = "POST", .path = "/api/me/2fa/disable", .body = nlohmann::json{{"code", codes[2]}},
                  .session = ada.session})
                .status(),
            204);
  // An unspent recovery code, so the 409 can only come from codes being off already, not from a
  // used code.
  auto again = call({.method = "POST", .path = "/api/me/2fa/disable", .body = nlohmann::json{{"code", codes[3]}},
                     .session = ada.session});
  EXPECT_EQ(again.status(), 409);
  EXPECT_EQ(again.error(), "two-factor codes aren't turned on");
  // With codes off, the password alone gives the cookie again, with no ticket between.
  auto plain = login("ada", ada.password);
  EXPECT_FALSE(plain.setCookie("hearthplay_session").empty());
}

TEST_F(SecondFactorAPI, PasskeysOnlyOnTheSecureAddressWithAName) {
  auto ada = makeAdmin();
  const std::string notSecure =
      "passkeys only work on the secure address (https). Open hearthplay from its secure address and try again.";
  // No "(like yourname...)" hint in this text: relyingParty adds it only when a secure domain is
  // configured, and the fixture's server has none.
  const std::string notNamed = "passkeys need the secure address with a name, not an IP address.";
  // All four handlers check the address before anything else, so the made-up ceremony "x" and a
  // body that is no credential never come into play. The session is sent so that the sign-in guard
  // lets the /api/me paths through to that check.
  struct Case {
    std::string method, path;
  } routes[] = {{"POST", "/api/login/passkey/begin"},
                {"POST", "/api/login/passkey/finish?c=x"},
                {"POST", "/api/me/passkeys/begin"},
                {"POST", "/api/me/passkeys/finish?c=x"}};
  for (const auto& c : routes) {
    auto plain = call({.method = c.method, .path = c.path, .body = nlohmann::json{{"name", "x"}}, .session = ada.session});
    EXPECT_EQ(plain.status(), 403) << c.path;
    EXPECT_EQ(plain.error(), notSecure) << c.path;
    // An IPv4 address with a port, a bracketed IPv6 address whose own colons must not be taken for
    // the port, and a name without a dot. All three are refused although the request came over
    // TLS.
    for (std::string host : {"192.168.1.10:8443", "[fe80::1]:8443", "mypc"}) {
      auto r = secureCall({.method = c.method, .path = c.path, .body = nlohmann::json{{"name", "x"}},
                           .session = ada.session}, host);
      EXPECT_EQ(r.status(), 403) << c.path << " " << host;
      EXPECT_EQ(r.error(), notNamed) << c.path << " " << host;
    }
  }
  auto list = call({.path = "/api/me/passkeys", .session = ada.session});
  ASSERT_EQ(list.status(), 200);
  // Listing needs no relying party and works over plain HTTP; only "available" tells the page
  // whether passkeys can be used here.
  EXPECT_EQ(list.json(), (nlohmann::json{{"passkeys", nlohmann::json::array()}, {"available", false}}));
  EXPECT_EQ(secureCall({.path = "/api/me/passkeys", .session = ada.session}).json()["available"], true);
}

TEST_F(SecondFactorAPI, PasskeyFromRegistrationToSignInRenameAndDelete) {
  auto ada = makeAdmin();
  SoftAuthenticator key;
  auto begun = secureCall({.method = "POST", .path = "/api/me/passkeys/begin",
                           .body = nlohmann::json{{"name", "Pixel"}}, .session = ada.session});
  ASSERT_EQ(begun.status(), 200) << begun.raw.body;
  const auto options = begun.json()["options"];
  // The id is the Host without a port; the name is the server's own name from its settings.
  EXPECT_EQ(options["publicKey"]["rp"], (nlohmann::json{{"name", "Den PC"}, {"id", kName}}));
  auto ceremony = begun.json()["ceremony"].get<std::string>();
  auto answer = key.create(options, kOrigin);

  // Without "c" the token is empty, which is answered like a ceremony that ran out. The ceremony
  // itself survives this: the same credential is accepted below with its token.
  auto noC = rawPost("/api/me/passkeys/finish", ada.session, answer);
  EXPECT_EQ(noC.status(), 400);
  EXPECT_EQ(noC.error(), "that passkey step took too long; please try again");
  auto done = rawPost("/api/me/passkeys/finish?c=" + ceremony, ada.session, answer);
  ASSERT_EQ(done.status(), 200) << done.raw.body;
  EXPECT_EQ(done.json()["name"], "Pixel");
  EXPECT_TRUE(done.json()["lastUsed"].is_null());
  const auto id = done.json()["id"].get<std::int64_t>();

  // No username is sent at any point of this sign-in; the account is found from the credential.
  auto login = secureCall({.method = "POST", .path = "/api/login/passkey/begin"});
  ASSERT_EQ(login.status(), 200);
  EXPECT_EQ(login.json()["options"]["publicKey"]["rpId"], kName);
  EXPECT_EQ(login.json()["options"]["publicKey"]["userVerification"], "required");
  auto in = rawPost("/api/login/passkey/finish?c=" + login.json()["ceremony"].get<std::string>(), "",
                    key.get(login.json()["options"], kOrigin));
  ASSERT_EQ(in.status(), 200) << in.raw.body;
  EXPECT_EQ(in.json()["username"], "ada");
  EXPECT_NE(in.setCookie("hearthplay_session").find("Max-Age=2592000"), std::string::npos) << "always remembered";
  auto list = secureCall({.path = "/api/me/passkeys", .session = ada.session}).json()["passkeys"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0]["lastUsed"].is_string());

  // A clone (the counter it had before) is refused.
  login = secureCall({.method = "POST", .path = "/api/login/passkey/begin"});
  auth::testing::Tweak clone;
  // This counter was already seen at the sign-in above. A real key counts up with each use, so one
  // that doesn't move on is taken for a copy.
  clone.counter = key.counter();
  in = rawPost("/api/login/passkey/finish?c=" + login.json()["ceremony"].get<std::string>(), "",
               key.get(login.json()["options"], kOrigin, clone));
  EXPECT_EQ(in.status(), 401);
  EXPECT_EQ(in.error(), "that passkey didn't work; try again or sign in another way");

  // None of these is a positive number, so they are refused before the name is looked at.
  for (std::string bad : {"0", "abc", "-1"}) {
    auto r = call({.method = "PUT", .path = "/api/me/passkeys/" + bad, .body = nlohmann::json{{"name", "x"}},
                   .session = ada.session});
    EXPECT_EQ(r.status(), 400) << bad;
    EXPECT_EQ(r.error(), "bad passkey id");
  }
  auto path = fmt::format("/api/me/passkeys/{}", id);
  // One character over the limit of 40.
  EXPECT_EQ(call({.method = "PUT", .path = path, .body = nlohmann::json{{"name", std::string(41, 'x')}},
                  .session = ada.session})
                .error(),
            "give the passkey a name of 1 to 40 characters");
  EXPECT_EQ(call({.method = "PUT", .path = path, .body = nlohmann::json{{"name", "Work"}}, .session = ada.session})
                .status(),
            204);
  auto bob = makeUser(ada, "member", "bob");
  // Another person's passkey is answered as if it didn't exist. The delete by its owner on the
  // next line shows that it was left alone.
  EXPECT_EQ(call({.method = "DELETE", .path = path, .session = bob.session}).status(), 404);
  EXPECT_EQ(call({.method = "DELETE", .path = path, .session = ada.session}).status(), 204);
  EXPECT_EQ(call({.path = "/api/me/passkeys", .session = ada.session}).json()["passkeys"].size(), 0u);
}

TEST_F(SecondFactorAPI, TheRelyingPartyFollowsTheHostHeader) {
  auto ada = makeAdmin();
  struct Case {
    std::string host, origin;
  } cases[] = {
      {"Den.Example.NET.", "https://Den.Example.NET."},  // the name as the rp id; the origin as sent
      {"den.example.net:443", "https://den.example.net"},  // the default port is no part of the origin
      {"den.example.net:8443", "https://den.example.net:8443"},
  };
  for (const auto& c : cases) {
    // A new key and a new ceremony for each host, so no round depends on a credential from the one
    // before.
    SoftAuthenticator key;
    auto begun = secureCall({.method = "POST", .path = "/api/me/passkeys/begin",
                             .body = nlohmann::json{{"name", "k"}}, .session = ada.session}, c.host);
    ASSERT_EQ(begun.status(), 200) << c.host << ": " << begun.raw.body;
    EXPECT_EQ(begun.json()["options"]["publicKey"]["rp"]["id"], kName) << c.host;
    // The finish must carry the same Host as the begin, since the server works out the relying
    // party anew from each request.
    auto done = rawPost("/api/me/passkeys/finish?c=" + begun.json()["ceremony"].get<std::string>(), ada.session,
                        key.create(begun.json()["options"], c.origin), c.host);
    EXPECT_EQ(done.status(), 200) << c.host << ": " << done.raw.body;
  }
}

}  // namespace
}  // namespace hp::server
