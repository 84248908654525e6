// Serves a folder as the web app, plus GET /api/bench/ping (a small JSON answer), on
// 127.0.0.1:<port> until killed. Usage: hp_http_bench_server <folder> <port>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "server/listener.h"
#include "server/server.h"

using namespace hp;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: hp_http_bench_server <folder> <port>\n";
    return 2;
  }
  auto files = std::make_shared<server::WebFiles>();
  for (auto& e : std::filesystem::recursive_directory_iterator(argv[1])) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto rel = std::filesystem::relative(e.path(), argv[1]).generic_string();
    files->addCopy(rel, ss.str(), fromUnixSeconds(1'700'000'000));
  }
  server::ServerOptions o;
  o.web = files;
  auto srv = server::Server::New(o);
  server::Router r;
  srv->registerRoutes(r);
  r.handle("GET /api/bench/ping", [](server::ResponseWriter& w, server::Request&) {
    server::writeJSON(w, 200, {{"name", "hearthplay"}, {"version", "0.5.5"}, {"ok", true}});
  });
  auto http = server::HttpServer::listen(std::string("127.0.0.1:") + argv[2], srv->chain(r.handler()), {});
  if (!http) {
    std::cerr << http.error().message() << "\n";
    return 1;
  }
  (*http)->serve();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  (void)(*http)->shutdown(Context::background().withTimeout(std::chrono::seconds(2)));
  return 0;
}
