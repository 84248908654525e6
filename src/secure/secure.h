#pragma once
// The secure address: a public DNS name from the address service that points at this PC's
// home-network address, with a certificate for it from an ACME authority, so the web app can
// be opened over HTTPS. The Manager keeps registration, address and certificate current in
// a background loop and hands the certificate to the HTTPS listener.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "secure/acme.h"

namespace hp::store {
class Store;
}  // namespace hp::store
namespace hp::vault {
class Vault;
}  // namespace hp::vault

namespace hp::secure {

// The address service answered 401: the token it gave us is no longer valid.
inline const Error ErrUnrecognised = Error::fixed("the address service no longer recognises this PC");
// GetCertificate before any certificate exists (the handshake then fails).
inline const Error ErrNoCertificate = Error::fixed("no certificate yet");

// Deployment settings. The address service is not public yet: until it is, the built-in
// address must be overridden (the `--secure-service` option or HEARTHPLAY_ADDRESS_SERVICE).
inline constexpr std::string_view DefaultServiceURL = "https://address-service.invalid";
inline constexpr std::string_view DefaultACMEDirectory = "https://acme-v02.api.letsencrypt.org/directory";
// Parent domain of the names the default service hands out (the content security policy
// allows it); empty while the service is not public.
inline constexpr std::string_view DefaultSecureDomain = "";

// Settings keys.
inline constexpr std::string_view KeyEnabled = "secure_enabled";
inline constexpr std::string_view KeyRegistration = "secure_registration";
inline constexpr std::string_view KeyCert = "secure_cert";
inline constexpr std::string_view KeyCertKey = "secure_cert_key";
inline constexpr std::string_view KeyAccountKey = "secure_account_key";

// What the address service gave this PC. Token is the bearer secret for every later call.
struct Registration {
  std::string ID;
  std::string Token;
  std::string Name;  // without a trailing dot
};
nlohmann::json toJSON(const Registration& r);
Result<Registration> registrationFromJSON(const nlohmann::json& j);

// The states, as `state` shows them.
inline constexpr std::string_view StateOff = "off";
inline constexpr std::string_view StateStarting = "starting";
inline constexpr std::string_view StateRegistering = "registering";
inline constexpr std::string_view StateIssuing = "issuing";
inline constexpr std::string_view StateReady = "ready";
inline constexpr std::string_view StateError = "error";

struct Status {
  bool Enabled = false;
  std::string State;
  std::string Name;      // empty without a registration
  TimePoint Expires{};   // end of the certificate's validity; TimePoint{} without one
  std::string Error;     // the last failure
};
// {"enabled", "state", "name" (left out when empty), "expires" (the zero instant
// "0001-01-01T00:00:00Z" without a certificate), "error" (left out when empty)}.
nlohmann::json toJSON(const Status& s);

// The address service asked us to slow down (429): its text is "address service: " + msg,
// and After is how long it asked us to wait. As an Error it has the identity ErrRateLimited;
// the client that got it keeps After for the loop (serviceClient::retryAfter).
struct rateLimitedError {
  std::string msg;
  std::chrono::seconds After{0};
  Error error() const;
};
inline const Error ErrRateLimited = Error::fixed("address service: rate limited");

// The serving certificate: the chain (leaf first) with its key, and what the leaf says.
struct Certificate {
  std::string chainPEM;
  std::string keyPEM;
  Leaf leaf;
};

using LocalIPFunc = std::function<Result<std::string>(const Context& ctx)>;

// This PC's home-network IPv4 address: the local address the system picks for a route to a
// public address (no packet is sent). Anything but a private address fails with
// "<address> isn't a home network address".
Result<std::string> OutboundIP(const Context& ctx);

struct Options {
  store::Store* Store = nullptr;          // required; outlives the manager
  const vault::Vault* Vault = nullptr;    // required; outlives the manager
  Logger Log;
  std::string Service;                    // "" = DefaultServiceURL
  std::string ACMEDirectory;              // "" = DefaultACMEDirectory
  std::string UserAgent;
  std::optional<secure::HTTPClient> HTTPClient;  // none: 30 s per request, the system's roots
  LocalIPFunc LocalIP;                    // none: OutboundIP
  WaitDNSFunc WaitDNS;                    // none: the wait for public DNS
  NowFunc Now;                            // none: the system clock
};

class serviceClient;

class Manager {
 public:
  // Reads secure_enabled and secure_registration (a failure fails New) and the stored
  // certificate (a failure is logged; a new one is got later).
  static Result<std::unique_ptr<Manager>> New(Options opts);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The background loop: a step at once, then every 5 minutes while healthy, with back-off
  // (1, 2, 4 ... 60 minutes, or longer when the service asks) after failures. Returns when
  // ctx ends.
  void Run(const Context& ctx);

  secure::Status Status() const;
  // The registered name while enabled with a usable certificate; otherwise empty.
  std::string Name() const;
  Result<void> SetEnabled(const Context& ctx, bool on);
  // Gives the name back to the address service (for the uninstaller); local settings stay.
  Result<void> Release(const Context& ctx);
  // The certificate to serve, whatever name the client asked for and whether or not the
  // feature is on; ErrNoCertificate before there is one. Never blocks for long.
  Result<std::shared_ptr<const Certificate>> GetCertificate(const std::string& serverName = {}) const;

  // When the loop will run its next step (nullopt while a step runs or before Run).
  std::optional<TimePoint> nextStepAt() const;

 private:
  explicit Manager(Options opts);

  Result<void> step(const Context& ctx);
  Result<void> ensureRegistered(const Context& ctx);
  Result<void> ensureAddress(const Context& ctx);
  Result<void> ensureCert(const Context& ctx);
  void forgetRegistration(const Context& ctx);
  void setState(std::string_view state, std::string err = {});
  bool readyLocked() const;
  void wake();
  // Waits `d` on the manager's clock; false when ctx ended.
  bool pause(const Context& ctx, std::chrono::nanoseconds d);

  Result<void> installCert(const std::string& chainPEM, const std::string& keyPEM);
  Result<void> loadCert(const Context& ctx);
  Result<PrivateKey> accountKey(const Context& ctx);
  WaitDNSFunc defaultWaitDNS() const;

  Result<std::optional<std::string>> readSealed(const Context& ctx, std::string_view key) const;
  Result<void> writeSealed(const Context& ctx, std::string_view key, std::string_view value) const;

  Options opts_;
  std::unique_ptr<serviceClient> client_;
  NowFunc now_;
  bool realClock_ = true;

  mutable std::mutex mu_;
  bool enabled_ = true;
  std::optional<Registration> reg_;
  std::shared_ptr<const Certificate> cert_;
  std::string ip_;
  std::string state_;
  std::string lastErr_;
  std::optional<TimePoint> nextStep_;

  // The wake queue: room for one signal.
  mutable std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  bool wakeSignal_ = false;
};

}  // namespace hp::secure
