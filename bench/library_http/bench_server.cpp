// The real server with the account and library services over a fresh database holding
// 1,000 installed games with descriptions and four pictures each, on 127.0.0.1:<port> until
// killed. Prints one "session <role> <token>" line per role, then "ready".
// Usage: hp_library_http_bench_server <port>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "library/library.h"
#include "server/listener.h"
#include "server/server.h"
#include "store/store.h"
#include "vault/vault.h"

using namespace hp;
namespace fs = std::filesystem;

namespace {

constexpr int kGames = 1000;

// Returns the exit code rather than calling exit, so that `return die(...)` in main still runs the
// destructors and removes the data folder.
int die(const Error& e) {
  std::cerr << e.message() << "\n";
  return 1;
}

// Builds game `i` from its number alone, apart from `now`. For i = 5: store "steam" (5 % 3 is 2),
// StoreID 200005, added 5 seconds ago, last played 5 hours ago. Every third game, from 0 on, is
// "epic", 334 of the 1,000.
store::Game row(int i, std::int64_t now) {
  store::Game g;
  g.Store = i % 3 == 0 ? "epic" : "steam";
  g.StoreID = std::to_string(200000 + i);
  g.Title = fmt::format("Game number {}", i);
  g.InstallDir = fmt::format("/games/Game {}", i);
  g.SizeBytes = 1'000'000'000LL + i;
  g.Launch = nlohmann::json{{"uri", "steam://rungameid/" + g.StoreID}, {"via", "Steam"}}.dump();
  g.Installed = true;
  g.AddedAt = now - i;
  g.SeenAt = now;
  g.LastPlayed = now - 3600 * i;
  g.Meta = nlohmann::json{{"description", std::string(300, 'd')},
                          {"developer", "Studio"},
                          {"publisher", "Publisher"},
                          {"released", "2021"},
                          {"genres", {"Action", "Adventure"}}}
               .dump();
  g.MetaAt = now;
  return g;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: hp_library_http_bench_server <port>\n";
    return 2;
  }
  // Blocked before any thread starts, so that every thread inherits it and the signal
  // reaches sigwait below (and the data folder is removed).
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  const Context ctx = Context::background();
  std::random_device rd;
  const fs::path data = fs::temp_directory_path() / fmt::format("hp-library-http-bench-{}", rd());
  fs::create_directories(data);
  // Declared before the store and the services, so it is destroyed after them: the folder goes
  // only once nothing in main holds the database any more.
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{data};

  auto st = store::Store::Open(ctx, data);
  if (!st) return die(st.error());
  std::vector<std::uint8_t> key(32);
  // A new key on each run is enough, since the database it serves is deleted at exit.
  for (auto& b : key) b = static_cast<std::uint8_t>(rd());
  // Password hashing is not what is measured; cheap parameters keep the start quick.
  auto vault = vault::Vault::New(key, vault::Argon2Params{.Time = 1, .Memory = 64, .Threads = 2});
  if (!vault) return die(vault.error());
  auto accounts = auth::Service::New(*st, *vault);
  if (!accounts) return die(accounts.error());

  const std::int64_t now = unixSeconds(systemNow());
  std::vector<store::Game> rows;
  for (int i = 0; i < kGames; ++i) rows.push_back(row(i, now));
  const std::vector<std::string> settled{"epic", "steam"};
  if (auto r = st->SyncGames(ctx, rows, settled, now); !r) return die(r.error());
  // Read back because row() sets no ID, and the picture and collection calls below need the one
  // the database uses.
  auto games = st->ListGames(ctx, true, std::nullopt);
  if (!games) return die(games.error());
  auto kids = st->CreateCollection(ctx, "Kids");
  if (!kids) return die(kids.error());
  for (size_t i = 0; i < games->size(); ++i) {
    const auto& g = (*games)[i];
    if (auto r = st->SetGameArt(ctx, g.ID, R"({"cover":"cover.jpg","wide":"wide.jpg","hero":"hero.jpg","logo":"logo.png"})", now);
        !r)
      return die(r.error());
    // Every second game joins "Kids", 500 of the 1,000, which gives the restricted account a
    // smaller library than the full one.
    if (i % 2 == 0)
      if (auto r = st->AddToCollection(ctx, kids->ID, g.ID); !r) return die(r.error());
  }

  // The games come from the rows stored above, not from a scan, so the service is given empty
  // locations.
  auto lib = library::Service::New(*st, data, Logger(), "", [] { return library::Locations{}; });
  auto admin = (*accounts)->CreateFirstAdmin(ctx, "ada", "bench password");
  if (!admin) return die(admin.error());
  // Makes a signed-in account for a role and returns its session token. Anyone but the admin goes
  // through the real invite and accept steps; a restricted account is also limited to the Kids
  // collection before its session is created.
  auto session = [&](const std::string& role, const std::string& name) -> Result<std::string> {
    std::int64_t id = admin->ID;
    if (role != "admin") {
      HP_TRY(auto inv, (*accounts)->CreateInvite(ctx, admin->ID, role));
      HP_TRY(auto u, (*accounts)->AcceptInvite(ctx, inv.first, name, "bench password"));
      id = u.ID;
      if (role == "restricted") HP_CHECK((*accounts)->SetAllowedCollections(ctx, admin->ID, id, {kids->ID}));
    }
    return (*accounts)->CreateSession(ctx, id, "bench", true);
  };

  server::ServerOptions o;
  // Plain pointers: main keeps ownership, and both services are declared before the server so that
  // they outlive it.
  o.auth = accounts->get();
  o.library = lib.get();
  auto srv = server::Server::New(std::move(o));
  server::Router r;
  srv->registerRoutes(r);
  auto http = server::HttpServer::listen(std::string("127.0.0.1:") + argv[1], srv->chain(r.handler()), {});
  if (!http) return die(http.error());
  (*http)->serve();

  for (auto [role, name] : {std::pair{"member", "mel"}, {"restricted", "kid"}}) {
    auto token = session(role, name);
    if (!token) return die(token.error());
    std::cout << "session " << role << " " << *token << "\n";
  }
  // Comes last and flushes, so a script that waits for "ready" on a pipe already has both session
  // lines and can send requests at once.
  std::cout << "ready" << std::endl;

  int sig = 0;
  // A signal that arrived during the setup has stayed pending and is taken here immediately, so an
  // early stop still ends in an orderly shutdown, with up to two seconds allowed for it.
  sigwait(&set, &sig);
  (void)(*http)->shutdown(Context::background().withTimeout(std::chrono::seconds(2)));
  return 0;
}
