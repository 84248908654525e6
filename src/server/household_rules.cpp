/*
 * Turns the limits stored for restricted profiles into two decisions: which games they may see and
 * how long they may still play. Requests from anyone else, or without a user, pass through
 * unrestricted. When the limits can't be read, the answer is the stricter one: an empty game
 * filter or a refusal. applyTimeLimit copies the result of timeLimitFor into a stream start, and
 * the tick callback placed there later adds the seconds that the next check reads back under the
 * same local day.
 */
#include "server/household_rules.h"

#include <cmath>
#include <ctime>

#include "server/frame.h"
#include "store/store.h"

namespace hp::server {

namespace {

constexpr std::string_view CantCheckTime = "Couldn't check today's playing time. Ask an admin to look at the hearthplay log.";
constexpr std::string_view NoTimeLeft = "That's all the playing time for today. Try again tomorrow.";

}  // namespace

std::string localDay(TimePoint t) {
  std::time_t secs = static_cast<std::time_t>(unixSeconds(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

HouseholdRules::HouseholdRules(auth::Service& auth, Logger log, Context bg)
    : auth_(auth), log_(std::move(log)), bg_(std::move(bg)) {}

GameQuery HouseholdRules::gameQuery(const Request& r, bool includeHidden) const {
  const auto* u = userFrom(r);
  if (!u || u->Role != auth::RoleRestricted) return {includeHidden, std::nullopt};
  auto l = auth_.Limits(r.ctx, u->ID);
  if (!l) {
    log_.error("couldn't read limits; showing nothing", {{"user", u->ID}, {"err", l.error()}});
    // An empty filter, unlike nullopt, lets no collection through, so a failed read hides games
    // instead of showing all of them.
    return {false, std::vector<std::int64_t>{}};
  }
  return {false, l->AllowedCollections.value_or(std::vector<std::int64_t>{})};
}

HouseholdRules::TimeLimit HouseholdRules::timeLimitFor(const Request& r) const {
  TimeLimit t;
  const auto* u = userFrom(r);
  if (!u || u->Role != auth::RoleRestricted) return t;
  auto l = auth_.Limits(r.ctx, u->ID);
  if (!l) {
    log_.error("couldn't read limits", {{"user", u->ID}, {"err", l.error()}});
    t.refusal = CantCheckTime;
    return t;
  }
  if (l->DailyMinutes > 0) {
    auto played = auth_.PlayTime(r.ctx, u->ID, localDay(auth_.Now()));
    if (!played) {
      log_.error("couldn't read play time", {{"user", u->ID}, {"err", played.error()}});
      t.refusal = CantCheckTime;
      return t;
    }
    // Widened to 64 bits before the multiplication. 60 minutes with 3590 s played leaves 10 s;
    // exactly 0 is already a refusal.
    auto remaining = std::chrono::seconds(std::int64_t{l->DailyMinutes} * 60 - *played);
    if (remaining <= std::chrono::seconds::zero()) {
      t.refusal = NoTimeLeft;
      return t;
    }
    t.remaining = remaining;
  }
  // Ticks arrive after the request has ended, so they are written under the server's own
  // context. Each lands on the day it is recorded.
  t.onTick = [this, userID = u->ID](std::chrono::nanoseconds d) {
    // Halves round up, so 500 ms counts as 1 s and 499 ms as 0, and a tick that comes to 0 writes
    // nothing.
    auto secs = static_cast<std::int64_t>(std::llround(std::chrono::duration<double>(d).count()));
    if (secs < 1) return;
    if (auto res = auth_.AddPlayTime(bg_, userID, localDay(auth_.Now()), secs); !res)
      log_.warn("couldn't save play time", {{"user", userID}, {"err", res.error()}});
  };
  return t;
}

std::string HouseholdRules::applyTimeLimit(const Request& r, stream::StartRequest& req) const {
  auto t = timeLimitFor(r);
  if (!t.refusal.empty()) return t.refusal;
  if (t.remaining > std::chrono::nanoseconds::zero()) req.Remaining = t.remaining;
  if (t.onTick) req.OnTick = std::move(t.onTick);
  return {};
}

}  // namespace hp::server
