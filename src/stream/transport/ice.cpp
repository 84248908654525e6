/*
 * Answers a browser's connectivity checks and keeps the state that follows from them. A datagram
 * passes through a fixed series of tests in handle(), and only one that passes them all changes
 * which addresses are trusted, which one is selected and when it was last heard. The caller sends
 * the returned reply and calls update() regularly, because silence is noticed only there. Once
 * update() has found the failure limit passed, the agent stays failed and the other calls act as
 * if no address were known.
 */
#include "stream/transport/ice.h"

#include <algorithm>

#include "core/random.h"
#include "stream/transport/stun.h"

namespace hp::stream::transport {
namespace {

// Enough recent addresses for every candidate pair a browser on a home network checks.
constexpr std::size_t MaxTrusted = 32;

// The order of the attributes matters: the integrity code covers what stands before it, and the
// fingerprint has to come last. A null key leaves the reply unsigned, for requests whose sender
// has not shown that it knows the password.
std::vector<std::uint8_t> errorReply(const stun::Message& req, int code, std::string_view reason,
                                     const std::string* key, std::span<const std::uint16_t> unknown = {}) {
  stun::Builder b(stun::BindingError, req.transaction());
  b.addErrorCode(code, reason);
  if (!unknown.empty()) b.addUnknownAttributes(unknown);
  if (key) b.addIntegrity(*key);
  b.addFingerprint();
  return b.take();
}

}  // namespace

Result<IceCredentials> makeIceCredentials() {
  static constexpr std::string_view chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  HP_TRY(Bytes raw, randomBytes(48));
  IceCredentials c;
  // The table has 64 characters and 256 is a multiple of 64, so masking with 63 picks each one
  // equally often. A byte of 193 gives 193 & 63 = 1, which is 'B'.
  for (std::size_t i = 0; i < 16; ++i) c.ufrag += chars[raw[i] & 63];
  for (std::size_t i = 16; i < 48; ++i) c.password += chars[raw[i] & 63];
  return c;
}

IceLiteAgent::IceLiteAgent(IceCredentials local, std::string remoteUfrag)
    : IceLiteAgent(std::move(local), std::move(remoteUfrag), Timing{}) {}

IceLiteAgent::IceLiteAgent(IceCredentials local, std::string remoteUfrag, Timing timing)
    : local_(std::move(local)), remoteUfrag_(std::move(remoteUfrag)), timing_(timing) {}

IceLiteAgent::Outcome IceLiteAgent::handle(std::span<const std::uint8_t> datagram, const Endpoint& from,
                                           Clock::time_point now) {
  Outcome out;
  if (failed_) return out;
  auto parsed = stun::Message::parse(datagram);
  // Indications (keep-alives) and stray responses need no answer; a lite agent asked nothing.
  if (!parsed || parsed->type() != stun::BindingRequest) return out;
  const stun::Message& req = *parsed;
  // A check without a good FINGERPRINT is not taken for STUN at all (RFC 8445 7.3).
  if (!req.fingerprintValid()) return out;

  auto user = req.username();
  if (!user || !req.hasIntegrity()) {
    out.reply = errorReply(req, 400, "Bad Request", nullptr);
    return out;
  }
  // USERNAME is "<our ufrag>:<their ufrag>" for checks sent to us.
  const std::string expected = local_.ufrag + ":" + remoteUfrag_;
  // Name and password failures share one answer, so the reply does not tell which of the two was
  // wrong. From here on the sender is authenticated, and the later error replies are signed.
  if (*user != expected || !req.integrityValid(local_.password)) {
    out.reply = errorReply(req, 401, "Unauthorized", nullptr);
    return out;
  }
  if (auto unknown = req.unknownRequired(); !unknown.empty()) {
    out.reply = errorReply(req, 420, "Unknown Attribute", &local_.password, unknown);
    return out;
  }
  // A lite agent is always controlled; a peer that thinks it is controlled too must switch.
  if (req.find(stun::AttrIceControlled)) {
    out.reply = errorReply(req, 487, "Role Conflict", &local_.password);
    return out;
  }

  out.accepted = true;
  trust(from);
  // Comparing with selected_ makes a repeated nomination of the same address no change, so the
  // caller sees selectedChanged only when media really moves.
  if (req.find(stun::AttrUseCandidate) && selected_ != from) {
    selected_ = from;
    out.selectedChanged = true;
  }
  // This runs after the nomination, so a newly selected address starts with a fresh silence clock
  // instead of the old address's.
  if (selected_ == from) lastHeard_ = now;

  stun::Builder b(stun::BindingSuccess, req.transaction());
  b.addXorMappedAddress(from).addIntegrity(local_.password).addFingerprint();
  out.reply = b.take();
  return out;
}

void IceLiteAgent::noteTraffic(const Endpoint& from, Clock::time_point now) {
  if (!failed_ && selected_ == from) lastHeard_ = now;
}

bool IceLiteAgent::trusted(const Endpoint& from) const {
  return !failed_ && std::find(trusted_.begin(), trusted_.end(), from) != trusted_.end();
}

void IceLiteAgent::trust(const Endpoint& from) {
  auto it = std::find(trusted_.begin(), trusted_.end(), from);
  // Removing and appending again moves a known address to the end, which keeps the list free of
  // duplicates and its front the longest unheard.
  if (it != trusted_.end()) trusted_.erase(it);
  if (trusted_.size() == MaxTrusted) {
    // The selected address is never forgotten for a newer one.
    auto victim = std::find_if(trusted_.begin(), trusted_.end(), [&](const Endpoint& e) { return e != selected_; });
    // The entries are distinct and at most one equals the selected address, so a full list of 32
    // has a victim and the iterator is valid.
    trusted_.erase(victim);
  }
  trusted_.push_back(from);
}

std::optional<Endpoint> IceLiteAgent::selected() const {
  if (failed_) return std::nullopt;
  return selected_;
}

IceLiteAgent::Liveness IceLiteAgent::update(Clock::time_point now) {
  if (failed_) return Liveness::Failed;
  if (!selected_) return Liveness::New;
  auto silent = now - lastHeard_;
  if (silent >= timing_.failedAfter) {
    failed_ = true;
    // With the list empty and failed_ set, a later valid check cannot bring the peer back:
    // handle() returns before it reads the datagram.
    trusted_.clear();
    return Liveness::Failed;
  }
  return silent >= timing_.disconnectedAfter ? Liveness::Disconnected : Liveness::Connected;
}

std::optional<IceLiteAgent::Clock::time_point> IceLiteAgent::nextChange(Clock::time_point now) const {
  if (failed_ || !selected_) return std::nullopt;
  auto disconnectAt = lastHeard_ + timing_.disconnectedAfter;
  // The comparison is strict because update() already answers Disconnected at disconnectAt itself.
  // With the default limits and a last packet at 10 s, a call at 13 s gives 14 s and a call at 14
  // s gives 25 s.
  return now < disconnectAt ? disconnectAt : lastHeard_ + timing_.failedAfter;
}

std::string_view livenessName(IceLiteAgent::Liveness l) {
  switch (l) {
    case IceLiteAgent::Liveness::New: return "new";
    case IceLiteAgent::Liveness::Connected: return "connected";
    case IceLiteAgent::Liveness::Disconnected: return "disconnected";
    case IceLiteAgent::Liveness::Failed: return "failed";
  }
  return "unknown";
}

}  // namespace hp::stream::transport
