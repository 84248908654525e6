// The certificate half of the manager: the serving certificate in memory and in the
// settings, the ACME account key, and the issuance step of the loop.
#include <atomic>

#include <fmt/chrono.h>

#include "secure/secure.h"
#include "secure/service_client.h"
#include "store/store.h"

namespace hp::secure {

namespace {

constexpr auto kIssueLimit = std::chrono::minutes(5);

// The TXT records of one registration, published through the address service. A 401 on
// either call is remembered: the clear's answer is otherwise ignored, and a token the
// service no longer takes must still cost the registration.
class servicePublisher final : public dnsPublisher {
 public:
  servicePublisher(serviceClient& c, Registration reg) : client_(c), reg_(std::move(reg)) {}
  Result<void> SetTXT(const Context& ctx, const std::string& value) override {
    return note(client_.setTXT(ctx, reg_, value));
  }
  Result<void> ClearTXT(const Context& ctx) override { return note(client_.clearTXT(ctx, reg_)); }
  bool unrecognised() const { return unrecognised_.load(); }

 private:
  Result<void> note(Result<void> r) {
    if (!r && r.error().is(ErrUnrecognised)) unrecognised_ = true;
    return r;
  }
  serviceClient& client_;
  Registration reg_;
  std::atomic<bool> unrecognised_{false};
};

// "2027-03-18" in UTC.
std::string dateText(TimePoint t) {
  return fmt::format("{:%Y-%m-%d}", std::chrono::floor<std::chrono::seconds>(t));
}

}  // namespace

Result<void> Manager::installCert(const std::string& chainPEM, const std::string& keyPEM) {
  HP_TRY(Leaf leaf, checkCertKey(chainPEM, keyPEM));
  auto c = std::make_shared<Certificate>(Certificate{chainPEM, keyPEM, std::move(leaf)});
  std::lock_guard lk(mu_);
  cert_ = std::move(c);
  return ok();
}

Result<void> Manager::loadCert(const Context& ctx) {
  HP_TRY(auto chain, opts_.Store->Setting(ctx, KeyCert));
  HP_TRY(auto key, readSealed(ctx, KeyCertKey));
  if (!chain || chain->empty() || !key || key->empty()) return ok();
  return installCert(*chain, *key);
}

Result<PrivateKey> Manager::accountKey(const Context& ctx) {
  HP_TRY(auto stored, readSealed(ctx, KeyAccountKey));
  if (stored && hasPEMBlock(*stored)) {
    auto key = parseKeyPEM(*stored);
    if (!key) return wrap(key.error(), "ACME account key");
    return key;
  }
  // None yet, or a value that is no key at all: a new one.
  HP_TRY(PrivateKey key, generateKey());
  HP_TRY(std::string pem, encodeKeyPEM(key));
  HP_CHECK(writeSealed(ctx, KeyAccountKey, pem));
  return key;
}

WaitDNSFunc Manager::defaultWaitDNS() const {
  return [http = *opts_.HTTPClient, ua = opts_.UserAgent, dir = opts_.ACMEDirectory](
             const Context& ctx, const std::string& record, const std::string& value) {
    return waitPublicDNS(ctx, http, ua, dir, record, value);
  };
}

Result<void> Manager::ensureCert(const Context& ctx) {
  Registration reg;
  {
    std::lock_guard lk(mu_);
    if (!reg_) return fail(ErrUnrecognised);  // the loop registers first; cannot happen
    reg = *reg_;
    if (cert_ && cert_->leaf.validFor(reg.Name) && !needsRenewal(cert_->leaf, now_())) return ok();
  }
  setState(StateIssuing);
  HP_TRY(PrivateKey key, accountKey(ctx));
  Client acme(ClientOptions{std::move(key), opts_.ACMEDirectory, *opts_.HTTPClient, opts_.UserAgent});
  servicePublisher publisher(*client_, reg);
  const std::string record = "_acme-challenge." + reg.Name;
  const WaitFunc wait = [this, &record](const Context& c, const std::string& value) {
    return opts_.WaitDNS(c, record, value);
  };
  const Context issueCtx = ctx.withTimeout(kIssueLimit);
  auto issued = issue(issueCtx, acme, reg.Name, publisher, wait);
  issueCtx.cancel();  // releases its deadline
  // The service refused our token on the way: whatever came of the issuance, the name is
  // no longer ours.
  if (publisher.unrecognised()) return fail(ErrUnrecognised);
  if (!issued) return fail(issued.error());
  HP_CHECK(installCert(issued->chainPEM, issued->keyPEM));
  HP_CHECK(opts_.Store->SetSetting(ctx, KeyCert, issued->chainPEM));
  HP_CHECK(writeSealed(ctx, KeyCertKey, issued->keyPEM));
  Leaf leaf;
  {
    std::lock_guard lk(mu_);
    leaf = cert_->leaf;
  }
  opts_.Log.info("certificate ready", {{"name", reg.Name}, {"expires", dateText(leaf.notAfter)}});
  return ok();
}

}  // namespace hp::secure
