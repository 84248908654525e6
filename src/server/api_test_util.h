#pragma once
// What the endpoint tests over loopback share: a fresh database with the account service, the
// real server on an ephemeral port, the first admin, people invited in, and requests made as
// the browser app makes them.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "auth/auth.h"
#include "auth/test_util.h"
#include "core/json.h"
#include "library/library.h"
#include "server/listener.h"
#include "server/server.h"
#include "server/testclient.h"
#include "store/store.h"
#include "store/test_util.h"

namespace hp::server::testing {

class ApiTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (http) (void)http->shutdown(Context::background().withTimeout(std::chrono::seconds(5)));
    // Before the services the derived fixtures own, which the server points at.
    http.reset();
    srv.reset();
  }

  // The database and the account service on it.
  void openAccounts() {
    auto s = store::Store::Open(ctx, dir.path);
    ASSERT_TRUE(s) << s.error().message();
    st.emplace(std::move(*s));
    auto a = auth::Service::New(*st, vault, [this] { return fromUnixSeconds(clock.load()); });
    ASSERT_TRUE(a) << a.error().message();
    accounts = std::move(*a);
  }

  // A Steam folder holding these games (app id, name) and the library service over it, on the
  // fixture's clock. Nothing is scanned yet.
  void openLibrary(std::initializer_list<std::pair<std::string, std::string>> games) {
    steamDir = dir.path / "Steam";
    std::filesystem::create_directories(steamDir / "steamapps");
    for (const auto& [id, name] : games)
      std::ofstream(steamDir / "steamapps" / fmt::format("appmanifest_{}.acf", id))
          << fmt::format(R"("AppState" {{ "appid" "{}" "name" "{}" "StateFlags" "4" }})", id, name);
    lib = library::Service::New(*st, dir.path, Logger(logs, Level::Debug), "", [this] {
      library::Locations l;
      l.SteamDir = steamDir.string();
      return l;
    });
    lib->setClock([this] { return fromUnixSeconds(clock.load()); });
  }

  // The server with these services (the account service, log and clock are filled in),
  // listening on loopback.
  void serve(ServerOptions o) {
    o.auth = accounts.get();
    o.log = Logger(logs, Level::Debug);
    o.now = [this] { return fromUnixSeconds(clock.load()); };
    o.hostName = "MyPC";
    srv = Server::New(std::move(o));
    Router r;
    srv->registerRoutes(r);
    auto h = HttpServer::listen("127.0.0.1:0", srv->chain(r.handler()), ListenerOptions{});
    ASSERT_TRUE(h) << h.error().message();
    http = std::move(*h);
    http->serve();
  }

  // The first admin ("ada"), signed in from `device`.
  void firstAdmin(const std::string& device) {
    auto admin = accounts->CreateFirstAdmin(ctx, "ada", "correct horse");
    ASSERT_TRUE(admin) << admin.error().message();
    adminID = admin->ID;
    adminSession = *accounts->CreateSession(ctx, admin->ID, device, true);
  }

  // Someone the admin invited with `role`, signed in from `device`: their id and session.
  std::pair<std::int64_t, std::string> person(const std::string& role, const std::string& name,
                                              const std::string& device = "test") {
    auto inv = accounts->CreateInvite(ctx, adminID, role);
    EXPECT_TRUE(inv) << inv.error().message();
    auto u = accounts->AcceptInvite(ctx, inv->first, name, "password123");
    EXPECT_TRUE(u) << u.error().message();
    return {u->ID, *accounts->CreateSession(ctx, u->ID, device, true)};
  }

  Reply call(const std::string& method, const std::string& path, const std::string& session,
             std::optional<std::string> jsonBody = std::nullopt, std::vector<std::string> headers = {}) {
    Call c;
    c.method = method;
    c.url = fmt::format("http://127.0.0.1:{}{}", http->port(), path);
    c.headers = std::move(headers);
    if (method != "GET" && method != "HEAD") {
      c.headers.push_back("X-Hearthplay: 1");
      c.sendBody = true;
    }
    if (jsonBody) {
      c.headers.push_back("Content-Type: application/json");
      c.body = *jsonBody;
    }
    if (!session.empty()) c.headers.push_back("Cookie: hearthplay_session=" + session);
    return request(c);
  }
  static nlohmann::json json(const Reply& r) {
    auto v = parseJSON(r.body);
    return v ? *v : nlohmann::json();
  }
  static std::string errorText(const Reply& r) { return json(r).value("error", ""); }

  Context ctx = Context::background();
  hp::testing::TempDir dir{"hp-server-"};
  std::optional<store::Store> st;
  vault::Vault vault = auth::testing::testVault();
  std::atomic<std::int64_t> clock{1'800'000'000};
  std::shared_ptr<MemorySink> logs = std::make_shared<MemorySink>();
  std::unique_ptr<auth::Service> accounts;
  std::filesystem::path steamDir;
  std::unique_ptr<library::Service> lib;  // after the store, so it goes first
  std::unique_ptr<Server> srv;
  std::unique_ptr<HttpServer> http;
  std::int64_t adminID = 0;
  std::string adminSession;
};

}  // namespace hp::server::testing
