// Serves the web app this build embedded (each file with its gzip and Brotli forms), plus
// GET /api/bench/ping (a small JSON answer) and GET /api/bench/list (a JSON answer of about
// 20 KB, compressed on the fly), on 127.0.0.1:<port> until killed.
// Usage: hp_http_bench_server <port>
#include <csignal>
#include <iostream>

#include "server/listener.h"
#include "server/server.h"

using namespace hp;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: hp_http_bench_server <port>\n";
    return 2;
  }
  auto files = server::embeddedWebFiles();
  if (!files) {
    std::cerr << "this build embedded no web app: build web/ first (npm ci && npm run build), then rebuild\n";
    return 1;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  server::ServerOptions o;
  o.web = files;
  auto srv = server::Server::New(o);
  // The bench routes as a group of their own, so that they pass the frame as every API
  // answer does (compressed on the fly when large enough).
  class Bench final : public server::RoutesOf<Bench> {
   public:
    static std::span<const server::Route<Bench>> Routes() {
      static constexpr server::Route<Bench> rows[] = {
          {"GET /api/bench/ping", "", &Bench::ping},
          {"GET /api/bench/list", "", &Bench::list},
      };
      return rows;
    }

   private:
    void ping(server::ResponseWriter& w, server::Request&) {
      server::writeJSON(w, 200, {{"name", "hearthplay"}, {"version", "0.5.5"}, {"ok", true}});
    }
    void list(server::ResponseWriter& w, server::Request&) {
      auto v = nlohmann::json::array();
      for (int i = 0; i < 200; ++i)
        v.push_back({{"id", i}, {"device", "Chrome on Android"}, {"createdAt", "2026-12-16T20:00:00+01:00"},
                     {"lastSeen", "2026-12-16T21:30:00+01:00"}, {"current", i == 0}});
      server::writeJSON(w, 200, v);
    }
  } bench;
  if (auto r = srv->add(bench); !r) {
    std::cerr << r.error().message() << "\n";
    return 1;
  }
  auto http = server::HttpServer::listen(std::string("127.0.0.1:") + argv[1], srv->Handler(), {});
  if (!http) {
    std::cerr << http.error().message() << "\n";
    return 1;
  }
  (*http)->serve();
  std::cout << "ready" << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  (void)(*http)->shutdown(Context::background().withTimeout(std::chrono::seconds(2)));
  return 0;
}
