/*
 * Answers the API requests for one-time codes and passkeys, both for signing in and for managing
 * them on an account. The handlers read the request, let auth_ decide and turn its errors into
 * answers through frame_; a completed sign-in goes to accounts_, which starts the session. The
 * handlers that begin or finish a passkey step first get the relying party from the request's
 * Host, so both halves must come to the same address. The begin hands out a ceremony token that
 * the finish brings back as "c" in its query, while the code sign-in carries a ticket in its body.
 */
#include "server/second_factor_endpoints.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"
#include "platform/netif.h"
#include "qr/qr.h"

namespace hp::server {

namespace {

constexpr std::string_view NotSecureText =
    "passkeys only work on the secure address (https). Open hearthplay from its secure address and try again.";

// The first value of `name` in the query ("" when missing).
std::string queryParam(std::string_view rawQuery, std::string_view name) {
  // Names are compared as sent, and the first match wins: "x=1&c=ab&c=z" gives "ab" for "c". The
  // rest of the query is cut off before the comparison, so `continue` moves on to the next pair
  // and the loop ends.
  while (!rawQuery.empty()) {
    auto amp = rawQuery.find('&');
    auto pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    auto eq = pair.find('=');
    // A pair without "=" is all name here, since substr up to npos is the whole pair; "c" alone
    // therefore matches and gives "".
    if (pair.substr(0, eq) != name) continue;
    if (eq == std::string_view::npos) return {};
    // A value that can't be decoded also becomes "", so the caller sees it as a missing one.
    return percentDecode(pair.substr(eq + 1)).value_or("");
  }
  return {};
}

// A default TimePoint in LastUsed stands for a passkey that hasn't signed in yet and is sent as
// null.
nlohmann::json passkeyJSON(const auth::PasskeyInfo& p) {
  return {{"id", p.ID},
          {"name", p.Name},
          {"createdAt", formatJSONTime(p.CreatedAt)},
          {"lastUsed", p.LastUsed == TimePoint{} ? nlohmann::json(nullptr) : nlohmann::json(formatJSONTime(p.LastUsed))}};
}

}  // namespace

SecondFactorEndpoints::SecondFactorEndpoints(Frame& frame, auth::Service& auth, AccountEndpoints& accounts, Options opts)
    : frame_(frame), auth_(auth), accounts_(accounts), opts_(std::move(opts)) {}

// The handlers that dereference userFrom(r) without a check rely on the "S" in their row; dropping
// it would leave them without a user. The rows are static, so the span stays valid after the
// return.
std::span<const Route<SecondFactorEndpoints>> SecondFactorEndpoints::Routes() {
  using E = SecondFactorEndpoints;
  // The finish bodies are the browser's credentials: an attestation may carry certificates.
  static constexpr Route<E> rows[] = {
      {"POST /api/login/2fa", "R", &E::handleLoginCode, kSecretAnswer},
      {"POST /api/login/passkey/begin", "R", &E::handleLoginPasskeyBegin, kSecretAnswer},
      {"POST /api/login/passkey/finish", "R", &E::handleLoginPasskeyFinish, kLargeJSONBodyCapBytes, kSecretAnswer},
      {"GET /api/me/2fa", "S", &E::handleTOTPState},
      {"POST /api/me/2fa/setup", "RS", &E::handleTOTPSetup, kSecretAnswer},
      {"GET /api/me/2fa/qr", "S", &E::handleTOTPQR, kSecretAnswer},
      {"POST /api/me/2fa/enable", "RS", &E::handleTOTPEnable, kSecretAnswer},
      {"POST /api/me/2fa/disable", "RS", &E::handleTOTPDisable},
      {"GET /api/me/passkeys", "S", &E::handlePasskeys},
      {"POST /api/me/passkeys/begin", "RS", &E::handlePasskeyBegin, kSecretAnswer},
      {"POST /api/me/passkeys/finish", "RS", &E::handlePasskeyFinish, kLargeJSONBodyCapBytes},
      {"PUT /api/me/passkeys/{id}", "S", &E::handlePasskeyRename},
      {"DELETE /api/me/passkeys/{id}", "S", &E::handlePasskeyDelete},
  };
  return rows;
}

// signInError: in front of the account errors.
std::span<const ErrorAnswer> SecondFactorEndpoints::errorAnswers() const {
  // A failed proof of identity is 401, a request that doesn't fit the current state of the codes
  // is 409, and input or a ceremony to be redone is 400.
  static constexpr ErrorAnswer rows[] = {
      {&auth::ErrBadCode, 401},          {&auth::ErrTicketExpired, 401},    {&auth::ErrPasskeyFailed, 401},
      {&auth::ErrTwoFactorOn, 409},      {&auth::ErrTwoFactorRestart, 409}, {&auth::ErrTwoFactorOff, 409},
      {&auth::ErrCeremonyExpired, 400},  {&auth::ErrBadPasskeyName, 400},   {&auth::ErrPasskeyLimit, 400},
      {&auth::ErrPasskeyExists, 400},
  };
  return rows;
}

std::optional<auth::RelyingParty> SecondFactorEndpoints::relyingParty(ResponseWriter& w, const Request& r) const {
  if (!r.tls) {
    writeError(w, 403, NotSecureText);
    return std::nullopt;
  }
  // `host` and `shown` are views into this string, so it has to live until the end of the method.
  const std::string header = r.host();
  std::string_view host = header;
  if (host.starts_with('[')) {
    // Cutting after the bracket keeps the address whole: "[fe80::1]:8443" becomes "[fe80::1]",
    // where a cut at the first colon would leave "[fe80". Without a closing bracket the text stays
    // as it is.
    host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  // "den.example.net." is the same name written in full; without this it would get a different id,
  // and passkeys are bound to the id.
  if (host.ends_with('.')) host.remove_suffix(1);
  std::string name = lower(host);
  std::string_view bare = name;
  if (bare.starts_with('[') && bare.ends_with(']')) bare = bare.substr(1, bare.size() - 2);
  // A zone such as "%eth0" is cut off before parsing. Names without a dot, like "mypc", are
  // refused along with the addresses, and so is an empty host.
  if (platform::ParseIPAddress(bare.substr(0, bare.find('%'))) || bare.find('.') == std::string_view::npos ||
      bare.empty()) {
    auto like = opts_.secureDomain.empty() ? std::string() : fmt::format(" (like yourname.{})", opts_.secureDomain);
    writeError(w, 403, fmt::format("passkeys need the secure address with a name{}, not an IP address.", like));
    return std::nullopt;
  }
  // The origin the browser reports never names the default port.
  std::string_view shown = header;
  // ":8443" is not touched, because its last four characters are "8443". The header's case and a
  // final dot stay in the origin, unlike in the id.
  if (shown.ends_with(":443")) shown.remove_suffix(4);
  return auth::RelyingParty{name, "https://" + std::string(shown),
                            opts_.settings ? opts_.settings->ServerName(r.ctx) : std::string("hearthplay")};
}

// ---- signing in ----

void SecondFactorEndpoints::handleLoginCode(ResponseWriter& w, Request& r) {
  std::string ticket, code;
  if (auto got = readObject(r, [&](ObjectReader& rd) { rd.field("ticket", ticket).field("code", code); }); !got)
    return writeBodyError(w, got.error());
  // The ticket stands for the password step already passed, and `remember` comes back from it, as
  // the client doesn't send it again.
  auto done = auth_.CompleteSecondFactor(r.ctx, ticket, code);
  if (!done) return frame_.answerError(w, r, done.error());
  accounts_.startSession(w, r, done->user, done->remember);
}

void SecondFactorEndpoints::handleLoginPasskeyBegin(ResponseWriter& w, Request& r) {
  auto rp = relyingParty(w, r);
  if (!rp) return;
  // No user is passed in: who is signing in is known only when the credential arrives.
  auto begun = auth_.BeginPasskeyLogin(*rp);
  if (!begun) return frame_.answerError(w, r, begun.error());
  writeJSON(w, 200, {{"ceremony", begun->token}, {"options", begun->options}});
}

void SecondFactorEndpoints::handleLoginPasskeyFinish(ResponseWriter& w, Request& r) {
  auto rp = relyingParty(w, r);
  if (!rp) return;
  auto body = r.readBody();
  if (!body) return writeBodyError(w, body.error());
  // The body goes on unparsed, as the browser's credential, which is why the token travels in the
  // query.
  auto u = auth_.FinishPasskeyLogin(r.ctx, *rp, queryParam(r.rawQuery, "c"), *body);
  if (!u) return frame_.answerError(w, r, u.error());
  // This flow never asks whether to be remembered, so the session always is.
  accounts_.startSession(w, r, *u, true);
}

// ---- one-time codes ----

void SecondFactorEndpoints::handleTOTPState(ResponseWriter& w, Request& r) {
  auto s = auth_.TOTPState(r.ctx, userFrom(r)->ID);
  if (!s) return frame_.answerError(w, r, s.error());
  writeJSON(w, 200, {{"enabled", s->enabled}, {"recoveryLeft", s->recoveryLeft}});
}

void SecondFactorEndpoints::handleTOTPSetup(ResponseWriter& w, Request& r) {
  // The secret is only pending after this; signing in changes once handleTOTPEnable has accepted a
  // code made from it.
  auto setup = auth_.BeginTOTP(r.ctx, *userFrom(r), TOTPIssuer);
  if (!setup) return frame_.answerError(w, r, setup.error());
  writeJSON(w, 200, {{"secret", setup->secret}, {"uri", setup->uri}});
}

void SecondFactorEndpoints::handleTOTPQR(ResponseWriter& w, Request& r) {
  // Fails when no setup is pending. The issuer must be the one handleTOTPSetup passes, or the
  // picture and the URI given there would differ.
  auto uri = auth_.PendingTOTPURI(r.ctx, *userFrom(r), TOTPIssuer);
  if (!uri) return frame_.answerError(w, r, uri.error());
  auto code = qr::Encode(*uri);
  if (!code) return writeError(w, 500, "couldn't make a QR code");
  w.header().set("Content-Type", "image/svg+xml");
  // The picture contains the secret, so it must not stay in a cache.
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(200);
  w.write(qr::SVG(*code));
}

void SecondFactorEndpoints::handleTOTPEnable(ResponseWriter& w, Request& r) {
  std::string code;
  if (auto got = readObject(r, [&](ObjectReader& rd) { rd.field("code", code); }); !got)
    return writeBodyError(w, got.error());
  auto codes = auth_.EnableTOTP(r.ctx, userFrom(r)->ID, code);
  if (!codes) return frame_.answerError(w, r, codes.error());
  // The one answer that carries the recovery codes; handleTOTPState gives only how many are left.
  writeJSON(w, 200, {{"recoveryCodes", *codes}});
}

void SecondFactorEndpoints::handleTOTPDisable(ResponseWriter& w, Request& r) {
  std::string password, code;
  if (auto got = readObject(r, [&](ObjectReader& rd) { rd.field("password", password).field("code", code); }); !got)
    return writeBodyError(w, got.error());
  // Checked here so that an empty form isn't counted as a failed attempt.
  if (password.empty() && code.empty()) return writeError(w, 400, "enter your password or a code to turn this off");
  if (auto res = auth_.DisableTOTP(r.ctx, userFrom(r)->ID, password, code); !res)
    return frame_.answerError(w, r, res.error());
  w.writeHeader(204);
}

// ---- passkeys ----

void SecondFactorEndpoints::handlePasskeys(ResponseWriter& w, Request& r) {
  auto list = auth_.ListPasskeys(r.ctx, userFrom(r)->ID);
  if (!list) return frame_.answerError(w, r, list.error());
  auto out = nlohmann::json::array();
  for (const auto& p : *list) out.push_back(passkeyJSON(p));
  writeJSON(w, 200, {{"passkeys", out}, {"available", r.tls}});
}

void SecondFactorEndpoints::handlePasskeyBegin(ResponseWriter& w, Request& r) {
  // The address is checked before the body is read, so a wrong address gets its 403 whatever was
  // sent.
  auto rp = relyingParty(w, r);
  if (!rp) return;
  std::string name;
  if (auto got = readObject(r, [&](ObjectReader& rd) { rd.field("name", name); }); !got)
    return writeBodyError(w, got.error());
  // The name is given now because the finish has room only for the credential; the service keeps
  // it with the ceremony.
  auto begun = auth_.BeginPasskeyRegistration(r.ctx, *userFrom(r), name, *rp);
  if (!begun) return frame_.answerError(w, r, begun.error());
  writeJSON(w, 200, {{"ceremony", begun->token}, {"options", begun->options}});
}

void SecondFactorEndpoints::handlePasskeyFinish(ResponseWriter& w, Request& r) {
  auto rp = relyingParty(w, r);
  if (!rp) return;
  auto body = r.readBody();
  if (!body) return writeBodyError(w, body.error());
  auto info = auth_.FinishPasskeyRegistration(r.ctx, *userFrom(r), queryParam(r.rawQuery, "c"), *body, *rp);
  if (!info) return frame_.answerError(w, r, info.error());
  writeJSON(w, 200, passkeyJSON(*info));
}

void SecondFactorEndpoints::handlePasskeyRename(ResponseWriter& w, Request& r) {
  // "0", "-1" and "abc" give no id and end in the 400.
  auto id = pathID(r);
  if (!id) return writeError(w, 400, "bad passkey id");
  std::string name;
  if (auto got = readObject(r, [&](ObjectReader& rd) { rd.field("name", name); }); !got)
    return writeBodyError(w, got.error());
  // The user's ID goes along with the passkey's, so the service can refuse an id that belongs to
  // someone else.
  if (auto res = auth_.RenamePasskey(r.ctx, userFrom(r)->ID, *id, name); !res)
    return frame_.answerError(w, r, res.error());
  w.writeHeader(204);
}

void SecondFactorEndpoints::handlePasskeyDelete(ResponseWriter& w, Request& r) {
  auto id = pathID(r);
  if (!id) return writeError(w, 400, "bad passkey id");
  if (auto res = auth_.DeletePasskey(r.ctx, userFrom(r)->ID, *id); !res) return frame_.answerError(w, r, res.error());
  w.writeHeader(204);
}

}  // namespace hp::server
