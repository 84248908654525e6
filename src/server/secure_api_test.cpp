// The secure-address endpoints over loopback: the real server and account service, and the
// real secure-address manager on the same database (its loop is not run: no address service
// is asked anything here).

#include <gtest/gtest.h>

#include "secure/secure.h"
#include "server/api_test_util.h"
#include "server/secure_endpoints.h"

namespace hp::server::testing {
namespace {

using store::testing::Rows;

// What the application hands the web server: the manager's status and switch, and its URL.
struct ManagerAddress : SecureAddress {
  // The manager is held by reference, so whoever makes this object keeps ownership of it, and
  // later changes in the manager show up in the next status answer.
  explicit ManagerAddress(secure::Manager& m) : m(m) {}
  std::string URL() const override { return "https://pc-1.home.test:8443"; }
  secure::Status Status() const override { return m.Status(); }
  // The manager's error is passed on unchanged, which is what lets a failed store reach the
  // endpoint and become a 500.
  Result<void> SetEnabled(const Context& ctx, bool on) override { return m.SetEnabled(ctx, on); }
  secure::Manager& m;
};

class SecureAPI : public ApiTest {
 protected:
  // No server runs yet after set-up: each test picks its own secure address and must call start()
  // before its first request.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(openAccounts()); }
  // A null address is allowed and stands for a PC without the feature.
  void start(SecureAddress* secure) {
    ServerOptions o;
    o.secure = secure;
    ASSERT_NO_FATAL_FAILURE(serve(std::move(o)));
    ASSERT_NO_FATAL_FAILURE(firstAdmin("Firefox on Windows"));
    memberSession = person("member", "mel").second;
  }
  // Gives null after recording a failure when the manager can't be made, so callers must check it
  // before use. The store is a parameter so that a test can give the manager a database other than
  // the server's.
  std::unique_ptr<secure::Manager> manager(store::Store& db) {
    secure::Options o;
    o.Store = &db;
    o.Vault = &vault;
    o.Service = "http://127.0.0.1:9";
    auto m = secure::Manager::New(std::move(o));
    EXPECT_TRUE(m) << m.error().message();
    return m ? std::move(*m) : nullptr;
  }
  // Reads the log straight from the server's database file. The filter keeps out rows of other
  // events, and ordering by id gives the order of recording; ids come back as text, hence
  // std::to_string in the expectations.
  Rows audit() const {
    return store::testing::raw(dir.path / "hearthplay.db",
                               "SELECT user_id, event, detail FROM audit_log WHERE event LIKE 'secure.%' ORDER BY id");
  }
  std::string memberSession;
};

TEST_F(SecureAPI, WithoutASecureAddress) {
  ASSERT_NO_FATAL_FAILURE(start(nullptr));
  auto got = call("GET", "/api/secure", memberSession);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(json(got), (nlohmann::json{{"status", {{"enabled", false}, {"state", ""}, {"expires", "0001-01-01T00:00:00Z"}}},
                                       {"url", ""}}));
  EXPECT_EQ(call("GET", "/api/secure", "").status, 401);

  // The body is read first.
  struct Case {
    // The first body has the wrong type and the second an unknown key, so both get 400 even though
    // there is no address. Only the well-formed third one gets as far as the missing-address check
    // and its 409.
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"enabled":"yes"})", 400, "malformed request"},
      {R"({"enabled":true,"extra":1})", 400, "malformed request"},
      {R"({"enabled":true})", 409, "the secure address isn't available on this PC"},
  };
  for (const auto& c : cases) {
    auto r = call("PUT", "/api/admin/secure", adminSession, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(errorText(r), c.error) << c.body;
  }
  // The audit row is written only after a switch succeeds, so none of the three refusals leaves
  // one.
  EXPECT_EQ(audit(), Rows{});
}

TEST_F(SecureAPI, StatusForEveryoneSwitchForAdmins) {
  auto m = manager(*st);
  ASSERT_TRUE(m);
  ManagerAddress addr(*m);
  ASSERT_NO_FATAL_FAILURE(start(&addr));

  auto got = call("GET", "/api/secure", memberSession);
  ASSERT_EQ(got.status, 200) << got.body;
  // Nothing is stored in the fresh database yet, so this also pins the default: enabled, and still
  // "starting" because the loop doesn't run.
  EXPECT_EQ(json(got), (nlohmann::json{{"status", {{"enabled", true}, {"state", "starting"}, {"expires", "0001-01-01T00:00:00Z"}}},
                                       {"url", "https://pc-1.home.test:8443"}}));
  EXPECT_EQ(call("PUT", "/api/admin/secure", memberSession, R"({"enabled":false})").status, 403);

  auto off = call("PUT", "/api/admin/secure", adminSession, R"({"enabled":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(json(off)["status"], (nlohmann::json{{"enabled", false}, {"state", "off"}, {"expires", "0001-01-01T00:00:00Z"}}));
  // The choice must reach the database and not only the manager's memory. The manager shares the
  // fixture's store, so it can be read back here.
  EXPECT_EQ(**st->Setting(ctx, secure::KeyEnabled), "0");
  auto on = call("PUT", "/api/admin/secure", adminSession, R"({"enabled":true})");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(json(on)["status"]["state"], "starting");
  // Exactly two rows, in switch order: the member's refused attempt above must not appear.
  EXPECT_EQ(audit(), (Rows{{std::to_string(adminID), "secure.enabled", "off"},
                           {std::to_string(adminID), "secure.enabled", "on"}}));
}

TEST_F(SecureAPI, AChoiceThatCannotBeStoredIsThePCsFault) {
  // The manager's own database is closed under it: storing the choice fails.
  hp::testing::TempDir other{"hp-secure-db-"};
  // A second database is used so that closing it breaks only the manager, while sign-in and the
  // audit log keep working on the fixture's own.
  auto db = store::Store::Open(ctx, other.path);
  ASSERT_TRUE(db);
  auto m = manager(*db);
  ASSERT_TRUE(m);
  ASSERT_TRUE(db->Close());
  ManagerAddress addr(*m);
  ASSERT_NO_FATAL_FAILURE(start(&addr));

  auto r = call("PUT", "/api/admin/secure", adminSession, R"({"enabled":false})");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(errorText(r), "something went wrong on the PC; check the hearthplay log");
  // A choice that couldn't be stored must not take effect in memory either, or the status would
  // disagree with the database.
  EXPECT_TRUE(m->Status().Enabled);
  EXPECT_EQ(audit(), Rows{});
}

}  // namespace
}  // namespace hp::server::testing
