// Account and household storage: users, sessions, invites, preferences, the audit log,
// second factors, passkeys, limits, play time and trusted devices. Each operation is one
// statement, or one transaction of two; the meaning is the account service's.

#include <nlohmann/json.hpp>

#include "store/internal.h"
#include "store/store.h"

namespace hp::store {

namespace {

// The scan functions below read columns by position, so the order in each list is a contract:
// moving or inserting a column here means renumbering the matching function.
const std::string kUserCols =
    "id, username_enc, username_idx, password_hash, role, color, created_at, failed_logins, locked_until";
const std::string kSessionCols = "id, token_hash, user_id, device, remember, created_at, last_seen, expires_at";
const std::string kPasskeyCols = "id, user_id, credential_id, data, name, created_at, last_used";

// Expects a row selected with kUserCols; index 0 is `id` and index 8 is `locked_until`.
User scanUser(const Stmt& st) {
  User u;
  u.ID = st.getInt(0);
  u.UsernameEnc = st.getBlob(1);
  u.UsernameIdx = st.getBlob(2);
  u.PasswordHash = st.getText(3);
  u.Role = st.getText(4);
  u.Color = st.getText(5);
  u.CreatedAt = st.getInt(6);
  u.FailedLogins = static_cast<int>(st.getInt(7));
  u.LockedUntil = st.getInt(8);
  return u;
}

Session scanSession(const Stmt& st) {
  Session s;
  s.ID = st.getInt(0);
  s.TokenHash = st.getBlob(1);
  s.UserID = st.getInt(2);
  s.Device = st.getText(3);
  // SQLite has no boolean column type, so the flag is stored as an integer and any value but 0
  // reads as true.
  s.Remember = st.getInt(4) != 0;
  s.CreatedAt = st.getInt(5);
  s.LastSeen = st.getInt(6);
  s.ExpiresAt = st.getInt(7);
  return s;
}

Passkey scanPasskey(const Stmt& st) {
  Passkey p;
  p.ID = st.getInt(0);
  p.UserID = st.getInt(1);
  p.CredentialID = st.getBlob(2);
  p.Data = st.getText(3);
  p.Name = st.getText(4);
  p.CreatedAt = st.getInt(5);
  p.LastUsed = st.getInt(6);
  return p;
}

// `first` is the index of allowed_collections, with the other two columns right after it.
// GetLimits passes 0; AllLimits passes 1 because user_id leads its rows.
Limits scanLimits(const Stmt& st, int first) {
  Limits l;
  std::optional<std::string> text;
  // NULL has to be told apart from text before reading: it means no restriction, while any text,
  // even a damaged one, means a list.
  if (!st.isNull(first)) text = st.getText(first);
  l.AllowedCollections = decodeCollections(text);
  l.DailyMinutes = static_cast<int>(st.getInt(first + 1));
  l.PinHash = st.getText(first + 2);
  return l;
}

// Inserts a user on `ex` (the store or a transaction) and returns the new id.
Result<std::int64_t> insertUser(const Context& ctx, execer& ex, const User& u) {
  // The two lockout columns, failed_logins and locked_until, are not named here, so a new user
  // gets the table's defaults whatever `u` holds in those fields.
  auto r = ex.exec(ctx,
                   "INSERT INTO users (username_enc, username_idx, password_hash, role, color, created_at) "
                   "VALUES (?, ?, ?, ?, ?, ?)",
                   {u.UsernameEnc, u.UsernameIdx, u.PasswordHash, u.Role, u.Color, u.CreatedAt});
  // Tested before the general error, because a uniqueness violation is also a failed result and
  // would otherwise reach the caller as a plain database error.
  if (isUnique(r)) return fail(ErrDuplicate);
  if (!r) return fail(r.error());
  return r->lastInsertId;
}

// Makes the limits row of an existing user; ErrNoRow when there is no such user.
Result<void> ensureLimits(Conn& c, const Context& ctx, std::int64_t userID) {
  // Selecting from users makes the insert do nothing for an unknown id, and OR IGNORE leaves an
  // existing row with its values untouched.
  HP_CHECK(c.exec(ctx, "INSERT OR IGNORE INTO user_limits (user_id) SELECT id FROM users WHERE id = ?", {userID}));
  // The insert's row count would not do as an answer: it is 0 both when the row was already there
  // and when the user does not exist. Looking for the row separates the two.
  HP_TRY(bool found, c.one(ctx, "SELECT 1 FROM user_limits WHERE user_id = ?", {userID},
                           [](const Stmt&) -> Result<void> { return ok(); }));
  if (!found) return fail(ErrNoRow);
  return ok();
}

}  // namespace

// Keeps "no restriction" (nullopt, from NULL) apart from a list, which may be empty. For example
// "[3,7]" gives 3 and 7, "[]" gives an empty list, and so does "[3," because it does not parse.
std::optional<std::vector<std::int64_t>> decodeCollections(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::vector<std::int64_t> ids;
  try {
    auto j = nlohmann::json::parse(*text);
    // JSON null is text in the column, not SQL NULL, so it gives the empty list and not nullopt. A
    // wrong element type makes get() throw, which drops the whole list and not just that element.
    if (!j.is_null()) ids = j.get<std::vector<std::int64_t>>();
  } catch (const nlohmann::json::exception&) {
    ids.clear();  // a damaged column reads as an empty list, never as "no restriction"
  }
  return ids;
}

// ---- users ----

Result<std::int64_t> Store::CountUsers(const Context& ctx) {
  return with(ctx, [&](Conn& c) { return c.scalar(ctx, "SELECT COUNT(*) FROM users"); });
}

Result<std::int64_t> Store::CountAdmins(const Context& ctx) {
  return with(ctx, [&](Conn& c) { return c.scalar(ctx, "SELECT COUNT(*) FROM users WHERE role = 'admin'"); });
}

// Returns false, without an error, when there is already a user; `u` is then unchanged. Count and
// insert run in one transaction, so the insert belongs to the same unit of work as the check that
// allowed it.
Result<bool> Store::CreateFirstUser(const Context& ctx, User& u) {
  bool created = false;
  std::int64_t id = 0;
  HP_CHECK(tx(ctx, [&](Tx& t) -> Result<void> {
    HP_TRY(std::int64_t n, t.scalar(ctx, "SELECT COUNT(*) FROM users"));
    // Ends the transaction normally with nothing written; `created` staying false carries the
    // answer out.
    if (n != 0) return ok();
    HP_TRY(id, insertUser(ctx, t, u));
    created = true;
    return ok();
  }));
  // Set only after the transaction has succeeded, so a failure at any step, the commit included,
  // never leaves `u` with the id of a row that was not kept.
  if (created) u.ID = id;
  return created;
}

// Matches on username_idx, which must equal the stored bytes exactly; username_enc is only
// returned, not searched.
Result<User> Store::UserByIndex(const Context& ctx, const Bytes& usernameIdx) {
  return with(ctx, [&](Conn& c) {
    return getOne(c, ctx, "SELECT " + kUserCols + " FROM users WHERE username_idx = ?", {usernameIdx}, scanUser);
  });
}

Result<User> Store::UserByID(const Context& ctx, std::int64_t id) {
  return with(ctx,
              [&](Conn& c) { return getOne(c, ctx, "SELECT " + kUserCols + " FROM users WHERE id = ?", {id}, scanUser); });
}

Result<std::vector<User>> Store::ListUsers(const Context& ctx) {
  return with(ctx,
              [&](Conn& c) { return getAll(c, ctx, "SELECT " + kUserCols + " FROM users ORDER BY id", {}, scanUser); });
}

Result<void> Store::DeleteUser(const Context& ctx, std::int64_t id) {
  return affectedOne(exec(ctx, "DELETE FROM users WHERE id = ?", {id}));
}

Result<void> Store::SetPasswordHash(const Context& ctx, std::int64_t id, std::string_view hash) {
  return affectedOne(exec(ctx, "UPDATE users SET password_hash = ? WHERE id = ?", {hash, id}));
}

// ---- sessions ----

Result<void> Store::CreateSession(const Context& ctx, Session& s) {
  // The database assigns the id, so whatever `s.ID` held before is ignored; on failure the macro
  // returns early and `s` stays as it was.
  HP_TRY(ExecResult r, exec(ctx,
                            "INSERT INTO sessions (token_hash, user_id, device, remember, created_at, last_seen, "
                            "expires_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                            {s.TokenHash, s.UserID, s.Device, s.Remember, s.CreatedAt, s.LastSeen, s.ExpiresAt}));
  s.ID = r.lastInsertId;
  return ok();
}

Result<Session> Store::SessionByTokenHash(const Context& ctx, const Bytes& digest) {
  return with(ctx, [&](Conn& c) {
    return getOne(c, ctx, "SELECT " + kSessionCols + " FROM sessions WHERE token_hash = ?", {digest}, scanSession);
  });
}

Result<std::vector<Session>> Store::ListSessions(const Context& ctx, std::int64_t userID) {
  return with(ctx, [&](Conn& c) {
    // Most recently used session first.
    return getAll(c, ctx, "SELECT " + kSessionCols + " FROM sessions WHERE user_id = ? ORDER BY last_seen DESC",
                  {userID}, scanSession);
  });
}

Result<void> Store::DeleteSession(const Context& ctx, std::int64_t userID, std::int64_t sessionID) {
  // The owner is part of the condition, so a session id belonging to another user matches no row
  // and deletes nothing.
  return affectedOne(exec(ctx, "DELETE FROM sessions WHERE id = ? AND user_id = ?", {sessionID, userID}));
}

// Returns how many sessions were removed; 0 is a normal result. If `keptID` is not one of this
// user's sessions, all of the user's sessions go.
Result<std::int64_t> Store::DeleteOtherSessions(const Context& ctx, std::int64_t userID, std::int64_t keptID) {
  HP_TRY(ExecResult r, exec(ctx, "DELETE FROM sessions WHERE user_id = ? AND id != ?", {userID, keptID}));
  return r.rowsAffected;
}

Result<void> Store::TouchSession(const Context& ctx, std::int64_t sessionID, std::int64_t lastSeen,
                                 std::int64_t expiresAt) {
  // The caller computes both times; this only stores them. The row count is not passed on, so a
  // session deleted in the meantime is not reported.
  return justError(
      exec(ctx, "UPDATE sessions SET last_seen = ?, expires_at = ? WHERE id = ?", {lastSeen, expiresAt, sessionID}));
}

Result<std::int64_t> Store::DeleteExpiredSessions(const Context& ctx, std::int64_t now) {
  // The bound is inclusive: a session with expires_at 100 is removed when `now` is 100.
  HP_TRY(ExecResult r, exec(ctx, "DELETE FROM sessions WHERE expires_at <= ?", {now}));
  return r.rowsAffected;
}

// ---- invites ----

Result<void> Store::CreateInvite(const Context& ctx, Invite& inv) {
  HP_TRY(ExecResult r,
         exec(ctx, "INSERT INTO invites (token_hash, role, created_by, created_at, expires_at) VALUES (?, ?, ?, ?, ?)",
              {inv.TokenHash, inv.Role, inv.CreatedBy, inv.CreatedAt, inv.ExpiresAt}));
  inv.ID = r.lastInsertId;
  return ok();
}

Result<Invite> Store::InviteByTokenHash(const Context& ctx, const Bytes& digest) {
  return with(ctx, [&](Conn& c) {
    return getOne<Invite>(
        c, ctx,
        "SELECT id, token_hash, role, created_by, created_at, expires_at, used_at FROM invites WHERE token_hash = ?",
        {digest}, [](const Stmt& st) {
          Invite inv;
          inv.ID = st.getInt(0);
          inv.TokenHash = st.getBlob(1);
          inv.Role = st.getText(2);
          inv.CreatedBy = st.getInt(3);
          inv.CreatedAt = st.getInt(4);
          inv.ExpiresAt = st.getInt(5);
          // used_at is NULL until the invite is redeemed; UsedAt then keeps its default instead of
          // taking the 0 a NULL would read as.
          if (!st.isNull(6)) inv.UsedAt = st.getInt(6);
          return inv;
        });
  });
}

// Spends the invite and creates the user in one transaction. If the insert fails, for instance
// with ErrDuplicate for a taken name, the mark is undone too and the invite can be used again.
Result<void> Store::RedeemInvite(const Context& ctx, std::int64_t inviteID, std::int64_t now, User& u) {
  std::int64_t id = 0;
  HP_CHECK(tx(ctx, [&](Tx& t) -> Result<void> {
    // Checking and marking are one UPDATE, so an invite works once: a second attempt finds used_at
    // set and matches no row. An invite with expires_at 100 is already refused when `now` is 100.
    // The failed check leaves before any user is inserted.
    HP_CHECK(affectedOne(t.exec(
        ctx, "UPDATE invites SET used_at = ? WHERE id = ? AND used_at IS NULL AND expires_at > ?", {now, inviteID, now})));
    HP_TRY(id, insertUser(ctx, t, u));
    return ok();
  }));
  // Reached only when both steps were committed.
  u.ID = id;
  return ok();
}

// ---- preferences and audit ----

Result<std::string> Store::Prefs(const Context& ctx, std::int64_t userID) {
  return with(ctx, [&](Conn& c) -> Result<std::string> {
    // Stays empty when the user has no row, so "nothing saved yet" reads as an empty string and
    // not as an error. The caller must expect text that is not JSON in that case.
    std::string data;
    HP_CHECK(c.one(ctx, "SELECT data FROM prefs WHERE user_id = ?", {userID}, [&](const Stmt& st) -> Result<void> {
      data = st.getText(0);
      return ok();
    }));
    return data;
  });
}

Result<void> Store::SavePrefs(const Context& ctx, std::int64_t userID, std::string_view json) {
  // One statement covers both the first save and later ones; `excluded` names the row the insert
  // tried to add. The new text replaces the old as a whole, with no merging of keys.
  return justError(exec(
      ctx, "INSERT INTO prefs (user_id, data) VALUES (?, ?) ON CONFLICT(user_id) DO UPDATE SET data = excluded.data",
      {userID, json}));
}

Result<void> Store::Audit(const Context& ctx, std::int64_t at, std::int64_t userID, std::string_view event,
                          std::string_view detail) {
  // 0 stands for an event without a user and is stored as NULL, so the column never refers to a
  // user with id 0.
  const Arg user = userID == 0 ? Arg(nullptr) : Arg(userID);
  return justError(
      exec(ctx, "INSERT INTO audit_log (at, user_id, event, detail) VALUES (?, ?, ?, ?)", {at, user, event, detail}));
}

// ---- second factor ----

Result<TOTP> Store::TOTPByUser(const Context& ctx, std::int64_t userID) {
  return with(ctx, [&](Conn& c) {
    return getOne<TOTP>(c, ctx, "SELECT user_id, secret_enc, enabled_at, recovery FROM user_totp WHERE user_id = ?",
                        {userID}, [](const Stmt& st) {
                          return TOTP{st.getInt(0), st.getBlob(1), st.getInt(2), st.getText(3)};
                        });
  });
}

Result<void> Store::SaveTOTPPending(const Context& ctx, std::int64_t userID, const Bytes& secretEnc) {
  // enabled_at 0 marks a secret that is not yet confirmed. Starting again replaces such a secret
  // and empties the recovery list, while the final WHERE keeps a confirmed row untouched, so a new
  // enrolment cannot displace a working second factor.
  HP_TRY(ExecResult r, exec(ctx,
                            "INSERT INTO user_totp (user_id, secret_enc, enabled_at, recovery) VALUES (?, ?, 0, '[]') "
                            "ON CONFLICT(user_id) DO UPDATE SET secret_enc = excluded.secret_enc, recovery = '[]' "
                            "WHERE user_totp.enabled_at = 0",
                            {userID, secretEnc}));
  // Nothing written: the row exists and is already confirmed.
  if (r.rowsAffected == 0) return fail(ErrDuplicate);
  return ok();
}

Result<void> Store::EnableTOTP(const Context& ctx, std::int64_t userID, std::int64_t enabledAt,
                               std::string_view recoveryJSON) {
  // Only a pending row matches, so confirming twice cannot overwrite the recovery list of the
  // first time. `enabledAt` must be above 0, as 0 would leave the row pending.
  return affectedOne(exec(ctx, "UPDATE user_totp SET enabled_at = ?, recovery = ? WHERE user_id = ? AND enabled_at = 0",
                          {enabledAt, recoveryJSON, userID}));
}

// A compare-and-swap on the recovery list. When two requests start from the same old text, the
// first changes it and gets true; the second no longer matches and gets false, so one code cannot
// be spent twice. The comparison is on text, so `oldJSON` must be exactly what was read, not the
// same list formatted again.
Result<bool> Store::ReplaceRecovery(const Context& ctx, std::int64_t userID, std::string_view oldJSON,
                                    std::string_view newJSON) {
  HP_TRY(ExecResult r,
         exec(ctx, "UPDATE user_totp SET recovery = ? WHERE user_id = ? AND recovery = ? AND enabled_at > 0",
              {newJSON, userID, oldJSON}));
  return r.rowsAffected == 1;
}

Result<void> Store::DeleteTOTP(const Context& ctx, std::int64_t userID) {
  // Removes pending and confirmed rows alike, and having none is no error.
  return justError(exec(ctx, "DELETE FROM user_totp WHERE user_id = ?", {userID}));
}

// ---- passkeys ----

Result<void> Store::AddPasskey(const Context& ctx, Passkey& p) {
  // last_used is written as a literal 0, meaning never used; any value the caller left in
  // `p.LastUsed` is ignored, and the field is reset below to agree with the row.
  auto r = exec(ctx,
                "INSERT INTO passkeys (user_id, credential_id, data, name, created_at, last_used) "
                "VALUES (?, ?, ?, ?, ?, 0)",
                {p.UserID, p.CredentialID, p.Data, p.Name, p.CreatedAt});
  // Gives a uniqueness violation its own error, so the caller can tell a passkey that is already
  // registered from a database failure.
  if (isUnique(r)) return fail(ErrDuplicate);
  if (!r) return fail(r.error());
  p.ID = r->lastInsertId;
  p.LastUsed = 0;
  return ok();
}

Result<std::vector<Passkey>> Store::PasskeysByUser(const Context& ctx, std::int64_t userID) {
  return with(ctx, [&](Conn& c) {
    return getAll(c, ctx, "SELECT " + kPasskeyCols + " FROM passkeys WHERE user_id = ? ORDER BY id", {userID},
                  scanPasskey);
  });
}

Result<Passkey> Store::PasskeyByCredential(const Context& ctx, const Bytes& credentialID) {
  return with(ctx, [&](Conn& c) {
    // Not limited to a user: the credential alone finds the row, and its user_id tells the caller
    // whose passkey it is.
    return getOne(c, ctx, "SELECT " + kPasskeyCols + " FROM passkeys WHERE credential_id = ?", {credentialID},
                  scanPasskey);
  });
}

Result<void> Store::RenamePasskey(const Context& ctx, std::int64_t userID, std::int64_t passkeyID,
                                  std::string_view name) {
  // Needs both ids to match, so a user cannot rename another user's passkey by its id.
  return affectedOne(exec(ctx, "UPDATE passkeys SET name = ? WHERE id = ? AND user_id = ?", {name, passkeyID, userID}));
}

Result<void> Store::DeletePasskey(const Context& ctx, std::int64_t userID, std::int64_t passkeyID) {
  return affectedOne(exec(ctx, "DELETE FROM passkeys WHERE id = ? AND user_id = ?", {passkeyID, userID}));
}

Result<void> Store::MarkPasskeyUsed(const Context& ctx, std::int64_t passkeyID, std::int64_t usedAt,
                                    std::string_view dataJSON) {
  // The time and the data change in one statement, so neither is stored without the other. There
  // is no user condition here; the caller must already have settled which passkey was used.
  return justError(exec(ctx, "UPDATE passkeys SET last_used = ?, data = ? WHERE id = ?", {usedAt, dataJSON, passkeyID}));
}

// ---- household limits ----

Result<Limits> Store::GetLimits(const Context& ctx, std::int64_t userID) {
  return with(ctx, [&](Conn& c) -> Result<Limits> {
    // A user without a row gets these defaults, and so does an id that belongs to no user: reading
    // creates no row and does not check that the user exists.
    Limits l;
    HP_CHECK(c.one(ctx, "SELECT allowed_collections, daily_minutes, pin_hash FROM user_limits WHERE user_id = ?",
                   {userID}, [&](const Stmt& st) -> Result<void> {
                     l = scanLimits(st, 0);
                     return ok();
                   }));
    return l;
  });
}

// Users who never had a limit set have no row and so are absent from the map; a caller should
// treat a missing key as default limits.
Result<std::map<std::int64_t, Limits>> Store::AllLimits(const Context& ctx) {
  return with(ctx, [&](Conn& c) -> Result<std::map<std::int64_t, Limits>> {
    std::map<std::int64_t, Limits> out;
    HP_CHECK(c.each(ctx, "SELECT user_id, allowed_collections, daily_minutes, pin_hash FROM user_limits", {},
                    [&](const Stmt& st) -> Result<void> {
                      out[st.getInt(0)] = scanLimits(st, 1);
                      return ok();
                    }));
    return out;
  });
}

Result<void> Store::SetAllowedCollections(const Context& ctx, std::int64_t userID,
                                          const std::optional<std::vector<std::int64_t>>& ids) {
  return with(ctx, [&](Conn& c) -> Result<void> {
    // The row must exist first: an UPDATE on a missing row changes nothing and, since justError
    // drops the row count, would pass as success. This call also turns an unknown user into
    // ErrNoRow.
    HP_CHECK(ensureLimits(c, ctx, userID));
    std::optional<std::string> text;
    if (ids) text = detail::idsJSON(*ids);
    // nullopt is written as NULL, lifting the restriction. An empty list is still written as text,
    // so decodeCollections gives back an empty list and not "no restriction".
    const Arg value = text ? Arg(*text) : Arg(nullptr);
    return justError(c.exec(ctx, "UPDATE user_limits SET allowed_collections = ? WHERE user_id = ?", {value, userID}));
  });
}

Result<void> Store::SetDailyMinutes(const Context& ctx, std::int64_t userID, int minutes) {
  return with(ctx, [&](Conn& c) -> Result<void> {
    HP_CHECK(ensureLimits(c, ctx, userID));
    // Touches one column only, so the allowed collections and the PIN keep their values; the other
    // two setters work the same way.
    return justError(c.exec(ctx, "UPDATE user_limits SET daily_minutes = ? WHERE user_id = ?", {minutes, userID}));
  });
}

// An empty `hash` removes the PIN, because UsersWithPin counts only rows whose pin_hash is not the
// empty string.
Result<void> Store::SetPinHash(const Context& ctx, std::int64_t userID, std::string_view hash) {
  return with(ctx, [&](Conn& c) -> Result<void> {
    HP_CHECK(ensureLimits(c, ctx, userID));
    return justError(c.exec(ctx, "UPDATE user_limits SET pin_hash = ? WHERE user_id = ?", {hash, userID}));
  });
}

Result<std::set<std::int64_t>> Store::UsersWithPin(const Context& ctx) {
  return with(ctx, [&](Conn& c) -> Result<std::set<std::int64_t>> {
    std::set<std::int64_t> out;
    // In SQL a NULL compared with <> is not true either, so a NULL pin_hash would be left out just
    // like an empty one.
    HP_CHECK(c.each(ctx, "SELECT user_id FROM user_limits WHERE pin_hash <> ''", {}, [&](const Stmt& st) -> Result<void> {
      out.insert(st.getInt(0));
      return ok();
    }));
    return out;
  });
}

// ---- play time ----

Result<void> Store::AddPlayTime(const Context& ctx, std::int64_t userID, std::string_view day, std::int64_t seconds) {
  // Zero or negative amounts are accepted and ignored, so the day's total can only grow and no
  // empty row is made.
  if (seconds < 1) return ok();
  // There is one row per user and day. In the conflict clause plain `seconds` is the stored value:
  // with 300 stored, adding 60 leaves 360. The database does the sum, so two calls cannot both
  // start from the same old total and lose one addition.
  return justError(exec(ctx,
                        "INSERT INTO play_time (user_id, day, seconds) VALUES (?, ?, ?) "
                        "ON CONFLICT(user_id, day) DO UPDATE SET seconds = seconds + excluded.seconds",
                        {userID, day, seconds}));
}

Result<std::int64_t> Store::PlayTime(const Context& ctx, std::int64_t userID, std::string_view day) {
  return with(ctx, [&](Conn& c) -> Result<std::int64_t> {
    // No row for that day means nothing was played, so the answer is 0 and not an error. `day` is
    // compared as text and must be spelled as it was in AddPlayTime.
    std::int64_t seconds = 0;
    HP_CHECK(c.one(ctx, "SELECT seconds FROM play_time WHERE user_id = ? AND day = ?", {userID, day},
                   [&](const Stmt& st) -> Result<void> {
                     seconds = st.getInt(0);
                     return ok();
                   }));
    return seconds;
  });
}

// Holds only users with a row for the day; a missing user id means no play time.
Result<std::map<std::int64_t, std::int64_t>> Store::PlayTimeForDay(const Context& ctx, std::string_view day) {
  return with(ctx, [&](Conn& c) -> Result<std::map<std::int64_t, std::int64_t>> {
    std::map<std::int64_t, std::int64_t> out;
    HP_CHECK(c.each(ctx, "SELECT user_id, seconds FROM play_time WHERE day = ?", {day},
                    [&](const Stmt& st) -> Result<void> {
                      out[st.getInt(0)] = st.getInt(1);
                      return ok();
                    }));
    return out;
  });
}

// ---- trusted devices ----

Result<std::int64_t> Store::AddTrustedDevice(const Context& ctx, const Bytes& digest, std::string_view name,
                                             std::int64_t createdBy, std::int64_t createdAt) {
  // 0 means no known creator and is stored as NULL; ListTrustedDevices turns it back into 0.
  const Arg by = createdBy == 0 ? Arg(nullptr) : Arg(createdBy);
  HP_TRY(ExecResult r, exec(ctx, "INSERT INTO trusted_devices (token_hash, name, created_by, created_at) VALUES (?, ?, ?, ?)",
                            {digest, name, by, createdAt}));
  return r.lastInsertId;
}

Result<bool> Store::IsTrustedDevice(const Context& ctx, const Bytes& digest) {
  return with(ctx, [&](Conn& c) {
    // The answer is whether a row was found, so the callback has nothing to read. A database
    // failure comes back as an error, distinct from false, and the caller must not take it for
    // either answer.
    return c.one(ctx, "SELECT 1 FROM trusted_devices WHERE token_hash = ?", {digest},
                 [](const Stmt&) -> Result<void> { return ok(); });
  });
}

Result<std::vector<TrustedDevice>> Store::ListTrustedDevices(const Context& ctx) {
  return with(ctx, [&](Conn& c) {
    // COALESCE gives 0 for a device without a creator. The token hash is not selected, so a
    // listing does not carry it.
    return getAll<TrustedDevice>(
        c, ctx, "SELECT id, name, COALESCE(created_by, 0), created_at FROM trusted_devices ORDER BY id", {},
        [](const Stmt& st) { return TrustedDevice{st.getInt(0), st.getText(1), st.getInt(2), st.getInt(3)}; });
  });
}

Result<void> Store::DeleteTrustedDevice(const Context& ctx, std::int64_t id) {
  // Once the row is gone, IsTrustedDevice no longer finds the digest, so the trust ends with the
  // next check.
  return affectedOne(exec(ctx, "DELETE FROM trusted_devices WHERE id = ?", {id}));
}

}  // namespace hp::store
