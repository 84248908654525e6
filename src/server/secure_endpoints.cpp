#include "server/secure_endpoints.h"

namespace hp::server {

SecureEndpoints::SecureEndpoints(Frame& frame, AuditTrail audit, SecureAddress* secure)
    : frame_(frame), audit_(std::move(audit)), secure_(secure) {}

std::span<const Route<SecureEndpoints>> SecureEndpoints::Routes() {
  using S = SecureEndpoints;
  static constexpr Route<S> rows[] = {
      {"GET /api/secure", "S", &S::handleSecureStatus},
      {"PUT /api/admin/secure", "SA", &S::handleSecureEnable},
  };
  return rows;
}

nlohmann::json SecureEndpoints::answer() const {
  if (!secure_) {
    // Every field empty: the same keys the web app reads when the feature exists.
    return {{"status", secure::toJSON(secure::Status{})}, {"url", ""}};
  }
  return {{"status", secure::toJSON(secure_->Status())}, {"url", secure_->URL()}};
}

void SecureEndpoints::handleSecureStatus(ResponseWriter& w, Request&) { writeJSON(w, 200, answer()); }

void SecureEndpoints::handleSecureEnable(ResponseWriter& w, Request& r) {
  bool on = false;
  if (auto got = readObject(r, [&](ObjectReader& rd) { rd.field("enabled", on); }); !got)
    return writeBodyError(w, got.error());
  if (!secure_) return writeError(w, 409, SecureUnavailableText);
  // The only way this fails is the choice not being stored: the PC's fault, answered 500.
  if (auto set = secure_->SetEnabled(r.ctx, on); !set) return frame_.answerError(w, r, set.error());
  audit_.record(r, "secure.enabled", on ? "on" : "off");
  writeJSON(w, 200, answer());
}

}  // namespace hp::server
