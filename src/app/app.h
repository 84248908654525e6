#pragma once
// The application: owns every long-lived service of a server run, starts them in a fixed
// order, and takes them down again.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "platform/netif.h"
#include "platform/tcp.h"
#include "auth/auth.h"
#include "library/library.h"
#include "presence/presence.h"
#include "secure/secure.h"
#include "server/listener.h"
#include "server/server.h"
#include "settings/settings.h"
#include "stream/stream.h"
#include "store/store.h"
#include "update/update.h"
#include "ui/ui.h"
#include "vault/vault.h"

namespace hp::app {

// Defined once, in app.cpp: the program file holds the text exactly once, which is what a
// release's build of a newer version (and the update test) changes.
extern const std::string_view Version;
std::string UserAgent();  // "hearthplay/<version>"

// Another program listens on the configured address already.
inline const Error& ErrPortInUse = platform::ErrPortInUse;

// The environment variables that point the secure address elsewhere (a local address service,
// a test ACME authority and its root).
inline constexpr std::string_view EnvAddressService = "HEARTHPLAY_ADDRESS_SERVICE";
inline constexpr std::string_view EnvACMEDirectory = "HEARTHPLAY_ACME_DIRECTORY";
inline constexpr std::string_view EnvACMECAFile = "HEARTHPLAY_ACME_CA_FILE";
// Self-update: the manifest signers' public key (standard Base64 of the 32-byte Ed25519 key)
// and a file of extra trusted roots for the update server (a test CA). Unset: the key
// stored on this PC, else the built-in one, and the system's roots. The manifest address is
// update::EnvUpdateURL, else the stored one, else the built-in one.
inline constexpr std::string_view EnvUpdateKey = "HEARTHPLAY_UPDATE_KEY";
inline constexpr std::string_view EnvUpdateCAFile = "HEARTHPLAY_UPDATE_CA_FILE";

struct Config {
  std::string Addr = ":8770";
  std::string DataDir;
  std::string Name;
  std::string LogFile;
  Logger Log;
  std::string SecureService;             // "" = defaults; "off" disables the secure address
  std::vector<std::string> HTTPSAddrs;   // empty = ":443", then ":8443"
  std::function<bool()> WindowOpen;
  std::function<void()> Quit;
  // The options a new copy of the program started by the updater needs to run as this one.
  std::vector<std::string> RestartArgs;
};

// A single-slot queue for the serve loop's final outcome.
class Completion {
 public:
  void put(std::optional<Error> err);
  // Waits until the serve loop has ended (its error, or empty for an orderly end) or ctx ends
  // (returns nullopt, with `ended` false).
  std::optional<Error> wait(const Context& ctx, bool* ended = nullptr);
  bool ended() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  std::optional<Error> err_;
};

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  static Result<std::unique_ptr<App>> Start(Config cfg);
  Result<void> Shutdown(const Context& ctx);

  Completion& completion() { return completion_; }
  store::Store& Store() { return *store_; }
  const vault::Vault& Vault() const { return *vault_; }
  const Context& context() const { return appCtx_; }
  auth::Service& Auth() { return *auth_; }
  library::Service& Library() { return *library_; }
  stream::Manager& Stream() { return *stream_; }
  settings::Service& Settings() { return *settings_; }
  presence::Tracker& Presence() { return presence_; }
  server::Server& Web() { return *web_; }
  const Config& config() const { return cfg_; }
  int port() const { return port_; }
  const std::string& boundHost() const { return boundHost_; }
  TimePoint startedAt() const { return startedAt_; }

  // "https://<secure name>[:port]" once the secure address has a name and HTTPS runs; else "".
  std::string SecureURL() const;
  secure::Manager* Secure() { return secure_.get(); }
  update::Manager* Updates() { return update_.get(); }
  int httpsPort() const { return httpsPort_; }

  std::string url(std::string_view host) const;
  std::vector<std::string> networkURLs() const;
  std::string localURL() const;
  bool IsLocalURL(std::string_view text) const;

  // What the status window shows. Safe from any thread.
  Result<ui::Snapshot> Snapshot(const Context& ctx);

 private:
  App() = default;
  Result<void> release(const Context& ctx);
  void startLoop(std::function<void(const Context&)> loop);
  void startHTTPS();
  void startUpdater();
  class secureURL;
  class updater;
  class certificates;

  Config cfg_;
  std::unique_ptr<vault::Vault> vault_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<auth::Service> auth_;
  std::unique_ptr<library::Service> library_;
  std::unique_ptr<stream::Manager> stream_;
  std::unique_ptr<settings::Service> settings_;
  presence::Tracker presence_;
  std::unique_ptr<server::Server> web_;
  std::unique_ptr<server::HttpServer> http_;
  std::unique_ptr<secure::Manager> secure_;  // none: the secure address is off or can't work here
  std::unique_ptr<secureURL> secureAdapter_;
  std::shared_ptr<certificates> certs_;
  std::unique_ptr<update::Manager> update_;  // none: it could not be created
  std::unique_ptr<updater> updaterAdapter_;
  std::unique_ptr<server::HttpServer> https_;
  int httpsPort_ = 0;
  std::vector<std::thread> loops_;
  Context appCtx_ = Context::background();
  int port_ = 0;
  std::string boundHost_;
  std::string listenAddr_;
  TimePoint startedAt_{};
  Completion completion_;
  bool shutDown_ = false;
};

// Private IPv4 addresses of the interfaces a household device could reach us on.
std::vector<std::string> LANIPs();
std::vector<std::string> filterLANIPs(const std::vector<platform::NetInterface>& interfaces);

std::string DefaultDataDir();

// For the uninstaller: gives the secure name back to the address service without starting a
// server. Nothing to do (and no request) when the data folder has no key or database.
Result<void> ReleaseSecureAddress(const Context& ctx, const std::string& dataDir, const Logger& log);

// The HTTP client for the secure address when HEARTHPLAY_ACME_CA_FILE names a readable file:
// 30 s per request, the system's roots and that file's. Otherwise none (the default client).
std::optional<secure::HTTPClient> devHTTPClient();

// The update status as the web server and the status window show it.
server::UpdateStatus toServer(const update::Status& s);

}  // namespace hp::app
