// The secure-address manager: settings, state, the background loop and the address steps.
// The certificate steps are in certs.cpp.
#include <algorithm>

#include "core/encoding.h"
#include "core/json.h"
#include "platform/route.h"
#include "secure/home_address.h"
#include "secure/secure.h"
#include "secure/service_client.h"
#include "store/store.h"
#include "vault/vault.h"

namespace hp::secure {

namespace {

// Keeps a name registered with the address service, points it at this PC's home network address
// and then sees to its certificate, in that order because each step builds on the one before. Run
// repeats step and sleeps in pause between rounds, for a fixed time after success and a growing
// one after failures; wake or the end of the context cuts the sleep short. mu_ guards what other
// threads read or change while the loop works, and the code here releases it before calling the
// service or the store. wakeMu_ guards only the wake signal.
constexpr auto kHealthyWait = std::chrono::minutes(5);
constexpr auto kFirstBackoff = std::chrono::minutes(1);
constexpr auto kMaxBackoff = std::chrono::hours(1);
// With a clock of the caller's own the loop looks at it this often while it waits.
constexpr auto kFakeClockPoll = std::chrono::milliseconds(20);

// Where the routing table is asked for a way out. A public resolver's address: no packet
// is ever sent to it.
constexpr std::uint8_t kPublicProbe[4] = {1, 1, 1, 1};
constexpr std::uint16_t kPublicProbePort = 53;

}  // namespace

// An empty name or error is left out, but "expires" is there even without a certificate, as the
// zero time "0001-01-01T00:00:00Z".
nlohmann::json toJSON(const Status& s) {
  nlohmann::json j = {{"enabled", s.Enabled}, {"state", s.State}};
  if (!s.Name.empty()) j["name"] = s.Name;
  j["expires"] = formatJSONTime(s.Expires);
  if (!s.Error.empty()) j["error"] = s.Error;
  return j;
}

Result<std::string> homeNetworkAddress(const platform::IPAddress& a) {
  const std::uint8_t* v4 = nullptr;
  if (!a.v6) {
    v4 = a.bytes.data();
  } else {
    static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(std::begin(mapped), std::end(mapped), a.bytes.begin())) v4 = a.bytes.data() + 12;
  }
  if (!v4) return failf("{} isn't a home network address", platform::FormatIPAddress(a));
  const std::string text = fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
  // The mask keeps the upper half of the second byte, so 172.16 to 172.31 pass: 31 & 0xf0 is 16,
  // while 32 & 0xf0 is 32.
  const bool home = v4[0] == 10 || (v4[0] == 172 && (v4[1] & 0xf0) == 16) || (v4[0] == 192 && v4[1] == 168);
  if (!home) return failf("{} isn't a home network address", text);
  return text;
}

// With several adapters this picks the address the system would send from towards the internet,
// and fails if that one isn't in a home range.
Result<std::string> OutboundIP(const Context&) {
  platform::IPAddress probe;
  std::copy(std::begin(kPublicProbe), std::end(kPublicProbe), probe.bytes.begin());
  HP_TRY(auto local, platform::SourceAddressToward(probe, kPublicProbePort));
  return homeNetworkAddress(local);
}

// ---- settings ----

Result<std::optional<std::string>> Manager::readSealed(const Context& ctx, std::string_view key) const {
  HP_TRY(auto v, opts_.Store->Setting(ctx, key));
  // An empty value counts as none; forgetRegistration relies on this to clear the setting.
  if (!v || v->empty()) return std::optional<std::string>();
  auto sealed = base64Decode(*v);
  if (!sealed) return wrap(sealed.error(), fmt::format("setting {}", key));
  // Open gets the setting's key as its label, the same one writeSealed gave to Seal. The two must
  // stay the same.
  auto plain = opts_.Vault->Open(key, *sealed);
  if (!plain) return wrap(plain.error(), fmt::format("setting {}", key));
  return std::optional<std::string>(std::string(plain->begin(), plain->end()));
}

Result<void> Manager::writeSealed(const Context& ctx, std::string_view key, std::string_view value) const {
  HP_TRY(auto sealed, opts_.Vault->Seal(key, value));
  return opts_.Store->SetSetting(ctx, key, base64Encode(sealed));
}

// ---- creation ----

Manager::Manager(Options opts) : opts_(std::move(opts)) {
  if (opts_.Service.empty()) opts_.Service = std::string(DefaultServiceURL);
  if (opts_.ACMEDirectory.empty()) opts_.ACMEDirectory = std::string(DefaultACMEDirectory);
  if (!opts_.HTTPClient) opts_.HTTPClient = HTTPClient{};
  if (!opts_.LocalIP) opts_.LocalIP = &OutboundIP;
  // Taken from the option itself, since now_ is set either way. pause needs to know which clock it
  // waits on.
  realClock_ = !opts_.Now;
  now_ = opts_.Now ? opts_.Now : systemClock();
  // Comes after the defaults above, because it reads the service URL and dereferences the HTTP
  // client.
  client_ = std::make_unique<serviceClient>(opts_.Service, *opts_.HTTPClient, opts_.UserAgent);
}

Manager::~Manager() = default;

Result<std::unique_ptr<Manager>> Manager::New(Options opts) {
  if (!opts.Store || !opts.Vault) return fail("secure: the manager needs the database and the vault");
  std::unique_ptr<Manager> m(new Manager(std::move(opts)));
  if (!m->opts_.WaitDNS) m->opts_.WaitDNS = m->defaultWaitDNS();
  const Context ctx = Context::background();
  m->state_ = std::string(StateStarting);
  HP_TRY(auto enabled, m->opts_.Store->Setting(ctx, KeyEnabled));
  // Only a stored "0" switches the feature off; a missing value doesn't.
  if (enabled && *enabled == "0") {
    m->enabled_ = false;
    m->state_ = std::string(StateOff);
  }
  // An unreadable registration fails the start, since carrying on without it would mean
  // registering under a new name. A bad certificate below is only logged, as it can be replaced.
  HP_TRY(auto regText, m->readSealed(ctx, KeyRegistration));
  if (regText) {
    auto v = parseJSON(*regText);
    if (!v) return wrap(v.error(), "setting secure_registration");
    HP_TRY(auto reg, registrationFromJSON(*v));
    m->reg_ = std::move(reg);
  }
  if (auto loaded = m->loadCert(ctx); !loaded)
    m->opts_.Log.warn("saved certificate couldn't be loaded; getting a new one", {{"err", loaded.error()}});
  std::lock_guard lk(m->mu_);
  if (m->enabled_ && m->readyLocked()) m->state_ = std::string(StateReady);
  return m;
}

// ---- what others ask ----

bool Manager::readyLocked() const {
  // The caller holds mu_. The certificate must cover the current name, so one left from an earlier
  // registration doesn't count.
  return reg_ && cert_ && now_() < cert_->leaf.notAfter && cert_->leaf.validFor(reg_->Name);
}

secure::Status Manager::Status() const {
  std::lock_guard lk(mu_);
  secure::Status s;
  s.Enabled = enabled_;
  s.State = state_;
  s.Error = lastErr_;
  if (reg_) s.Name = reg_->Name;
  if (cert_) s.Expires = cert_->leaf.notAfter;
  return s;
}

std::string Manager::Name() const {
  std::lock_guard lk(mu_);
  return enabled_ && readyLocked() ? reg_->Name : std::string();
}

Result<void> Manager::SetEnabled(const Context& ctx, bool on) {
  // Stored first: if the write fails, the running state is unchanged and agrees with what a
  // restart would read.
  HP_CHECK(opts_.Store->SetSetting(ctx, KeyEnabled, on ? "1" : "0"));
  {
    std::lock_guard lk(mu_);
    enabled_ = on;
    if (!on) {
      state_ = std::string(StateOff);
      lastErr_.clear();
    } else {
      state_ = std::string(readyLocked() ? StateReady : StateStarting);
    }
  }
  wake();
  return ok();
}

Result<void> Manager::Release(const Context& ctx) {
  std::optional<Registration> reg;
  {
    std::lock_guard lk(mu_);
    // Copied so that the lock isn't held during the network call. The local registration stays in
    // place afterwards.
    reg = reg_;
  }
  if (!reg) return ok();
  auto r = client_->release(ctx, *reg);
  if (!r && r.error().is(ErrUnrecognised)) return ok();  // already gone
  return r;
}

Result<std::shared_ptr<const Certificate>> Manager::GetCertificate(const std::string&) const {
  std::lock_guard lk(mu_);
  if (!cert_) return fail(ErrNoCertificate);
  // Served even when switched off or expired. The shared pointer keeps it alive for the caller if
  // the loop puts another in its place.
  return cert_;
}

std::optional<TimePoint> Manager::nextStepAt() const {
  std::lock_guard lk(mu_);
  return nextStep_;
}

void Manager::setState(std::string_view state, std::string err) {
  std::lock_guard lk(mu_);
  // Switched off while a step ran: "off" stays.
  if (!enabled_) return;
  state_ = std::string(state);
  lastErr_ = std::move(err);
}

// ---- the loop ----

void Manager::wake() {
  {
    std::lock_guard lk(wakeMu_);
    wakeSignal_ = true;
  }
  wakeCv_.notify_all();
}

// Returns false once the context has ended, and true when the time ran out or wake was called.
bool Manager::pause(const Context& ctx, std::chrono::nanoseconds d) {
  const TimePoint until = now_() + std::chrono::duration_cast<TimePoint::duration>(d);
  {
    std::lock_guard lk(mu_);
    nextStep_ = until;
  }
  {
    // Without this hook an ended context would go unnoticed until the wait ran out. Its callback
    // locks wakeMu_, so the notice can't fall between the loop's check and its wait. The hook is
    // made before the lock below is taken and goes after it is released.
    CancelHook hook(ctx, [this] {
      std::lock_guard lk(wakeMu_);
      wakeCv_.notify_all();
    });
    std::unique_lock lk(wakeMu_);
    while (!wakeSignal_ && !ctx.done()) {
      const auto left = until - now_();
      if (left <= TimePoint::duration::zero()) break;
      // A caller's clock can jump without waking anybody, so it is looked at again every 20 ms at
      // the latest.
      if (realClock_)
        wakeCv_.wait_for(lk, left);
      else
        wakeCv_.wait_for(lk, std::min<std::chrono::nanoseconds>(left, kFakeClockPoll));
    }
    // Used up here. A wake that came while a step was running is still set when pause begins, so
    // that pause ends at once.
    wakeSignal_ = false;
  }
  std::lock_guard lk(mu_);
  nextStep_.reset();
  return !ctx.done();
}

void Manager::Run(const Context& ctx) {
  std::chrono::nanoseconds backoff = kFirstBackoff;
  while (!ctx.done()) {
    (void)client_->takeRetryAfter();  // only this step's answer counts
    auto res = step(ctx);
    std::chrono::nanoseconds wait = kHealthyWait;
    if (res) {
      backoff = kFirstBackoff;
    } else {
      // An error caused by shutting down is neither shown nor logged.
      if (ctx.done()) return;
      // The service no longer takes our token, whichever call found out: a new name next time.
      if (res.error().is(ErrUnrecognised)) forgetRegistration(ctx);
      setState(StateError, res.error().message());
      opts_.Log.warn("secure address", {{"err", res.error()}});
      wait = backoff;
      // Retry-After can only lengthen the wait: with a back-off of 60 minutes, an answer of 5
      // seconds still waits 60 minutes.
      if (res.error().is(ErrRateLimited))
        if (auto after = client_->takeRetryAfter()) wait = std::max<std::chrono::nanoseconds>(wait, *after);
      // Successive failures wait 1, 2, 4, 8, 16 and 32 minutes, then 60, since 64 is over the
      // limit.
      backoff = std::min<std::chrono::nanoseconds>(backoff * 2, kMaxBackoff);
    }
    if (!pause(ctx, wait)) return;
  }
}

Result<void> Manager::step(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    // Off counts as success, so Run resets the back-off and looks again after the healthy wait.
    if (!enabled_) return ok();
  }
  HP_CHECK(ensureRegistered(ctx));
  HP_CHECK(ensureAddress(ctx));
  HP_CHECK(ensureCert(ctx));
  setState(StateReady);
  return ok();
}

Result<void> Manager::ensureRegistered(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (reg_) return ok();
  }
  setState(StateRegistering);
  HP_TRY(auto reg, client_->register_(ctx));
  // Saved before it is used, so a name that shows in Status also survives a restart.
  HP_CHECK(writeSealed(ctx, KeyRegistration, toJSON(reg).dump()));
  {
    std::lock_guard lk(mu_);
    reg_ = reg;
  }
  opts_.Log.info("secure address registered", {{"name", reg.Name}});
  return ok();
}

Result<void> Manager::ensureAddress(const Context& ctx) {
  auto ip = opts_.LocalIP(ctx);
  if (!ip) return wrap(ip.error(), "couldn't find this PC's home network address");
  Registration reg;
  {
    std::lock_guard lk(mu_);
    if (!reg_) return fail(ErrUnrecognised);  // forgotten meanwhile; cannot happen off the loop
    if (*ip == ip_) return ok();
    reg = *reg_;
  }
  HP_CHECK(client_->setAddress(ctx, reg, *ip));
  {
    // Remembered only once the service has accepted it; after a failure the next step sends it
    // again.
    std::lock_guard lk(mu_);
    ip_ = *ip;
  }
  opts_.Log.info("secure address points at this PC", {{"name", reg.Name}, {"ip", *ip}});
  return ok();
}

void Manager::forgetRegistration(const Context& ctx) {
  (void)opts_.Store->SetSetting(ctx, KeyRegistration, "");
  std::lock_guard lk(mu_);
  reg_.reset();
  // Cleared too, or the new name would never get its address while the PC's own stays the same.
  ip_.clear();
}

}  // namespace hp::secure
