// Sign-in throughput: POST /api/login over loopback against the real server, account service
// and Argon2id with the application's parameters (64 MiB, 3 passes, 2 lanes), with 1 and with
// 8 clients at once. At most 4 hashes run together, so memory should stay near 4 x 64 MiB
// however many clients wait; the peak resident size is printed after each round.
//
//   hp_auth_bench [seconds per round, default 10]
//
// Each request carries its own made-up client address so the per-address rate limit (10 at
// once, then one per 6 s) does not turn the measurement into a measurement of 429s.

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "server/listener.h"
#include "server/server.h"
#include "server/testclient.h"
#include "store/store.h"
#include "vault/vault.h"

using namespace hp;
using namespace std::chrono_literals;

namespace {

double peakRSSMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // KiB on Linux
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  auto dir = std::filesystem::temp_directory_path() / fmt::format("hp-auth-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  struct Cleanup {
    std::filesystem::path p;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  } cleanup{dir};

  auto ctx = Context::background();
  auto st = store::Store::Open(ctx, dir);
  if (!st) return std::fprintf(stderr, "store: %s\n", st.error().what()), 1;
  std::vector<std::uint8_t> key(32, 0x42);
  auto v = vault::Vault::New(key, vault::DefaultParams);
  if (!v) return std::fprintf(stderr, "vault: %s\n", v.error().what()), 1;
  auto svc = auth::Service::New(*st, *v);
  if (!svc) return std::fprintf(stderr, "auth: %s\n", svc.error().what()), 1;
  if (auto u = (*svc)->CreateFirstAdmin(ctx, "ada", "correct horse battery"); !u)
    return std::fprintf(stderr, "admin: %s\n", u.error().what()), 1;

  server::ServerOptions o;
  o.auth = svc->get();
  o.hostName = "bench";
  auto srv = server::Server::New(std::move(o));
  server::Router r;
  srv->registerRoutes(r);
  auto inner = srv->chain(r.handler());
  server::Handler outer = [inner](server::ResponseWriter& w, server::Request& req) {
    if (auto a = req.header.get("X-Bench-Remote"); !a.empty()) req.remoteAddr = a;
    inner(w, req);
  };
  auto http = server::HttpServer::listen("127.0.0.1:0", outer, {});
  if (!http) return std::fprintf(stderr, "listen: %s\n", http.error().what()), 1;
  (*http)->serve();
  const auto url = fmt::format("http://127.0.0.1:{}/api/login", (*http)->port());

  std::printf("argon2id m=%u KiB t=%u p=%u, %d s per round, baseline peak RSS %.1f MiB\n", vault::DefaultParams.Memory,
              vault::DefaultParams.Time, vault::DefaultParams.Threads, seconds, peakRSSMiB());
  std::printf("%8s %10s %12s %14s %14s\n", "clients", "sign-ins", "per second", "mean ms", "peak RSS MiB");
  std::atomic<std::uint32_t> addr{0};
  for (int clients : {1, 8}) {
    std::atomic<long> okCount{0}, failCount{0}, totalMs{0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        while (std::chrono::steady_clock::now() < end) {
          auto n = addr++;
          auto start = std::chrono::steady_clock::now();
          auto rep = server::testing::post(
              url, R"({"username":"ada","password":"correct horse battery"})",
              {"Content-Type: application/json", "X-Hearthplay: 1",
               fmt::format("X-Bench-Remote: 10.{}.{}.{}:1000", (n >> 16) & 255, (n >> 8) & 255, n & 255)});
          auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
          if (rep.status == 200) {
            ++okCount;
            totalMs += ms.count();
          } else {
            ++failCount;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    double rate = static_cast<double>(okCount) / seconds;
    double mean = okCount ? static_cast<double>(totalMs) / static_cast<double>(okCount) : 0;
    std::printf("%8d %10ld %12.2f %14.1f %14.1f%s\n", clients, okCount.load(), rate, mean, peakRSSMiB(),
                failCount ? fmt::format("  ({} failed)", failCount.load()).c_str() : "");
  }
  (void)(*http)->shutdown(Context::background().withTimeout(5s));
  return 0;
}
