// The issuance step of the loop, on the ACME client.
#include "secure/secure.h"

namespace hp::secure {

Result<std::string> Manager::accountKey(const Context&) { return fail("secure: no ACME client in this build"); }

Result<void> Manager::ensureCert(const Context&) {
  {
    std::lock_guard lk(mu_);
    if (reg_ && cert_ && cert_->validFor(reg_->Name) && now_() < cert_->notAfter) return ok();
  }
  setState(StateIssuing);
  return fail("secure: no ACME client in this build");
}

WaitDNSFunc Manager::defaultWaitDNS() const {
  return [](const Context&, const std::string&, const std::string&) -> Result<void> { return ok(); };
}

}  // namespace hp::secure
