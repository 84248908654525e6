#pragma once
// What a restricted profile may see and play: the game filter the library, collection and
// stream endpoints ask, and the daily-limit gate of a stream start.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "server/http.h"
#include "stream/stream.h"

namespace hp::server {

// Playing days are local calendar days, "YYYY-MM-DD".
std::string localDay(TimePoint t);

struct GameQuery {
  bool includeHidden = false;
  std::optional<std::vector<std::int64_t>> collections;  // present: only these
};

class HouseholdRules {
 public:
  // `bg` outlives requests: play time is counted after the request that started the stream.
  HouseholdRules(auth::Service& auth, Logger log, Context bg);

  // The signed-in person's view of the library: hidden games only when `includeHidden` and
  // the person isn't restricted; a restricted person only within their allowed collections
  // (none when they can't be read).
  GameQuery gameQuery(const Request& r, bool includeHidden) const;

  // The daily-limit gate of a stream start: a refusal text (empty when the stream may
  // start), the time left today (zero: no limit) and the play-time counter.
  struct TimeLimit {
    std::string refusal;
    std::chrono::nanoseconds remaining{0};
    std::function<void(std::chrono::nanoseconds)> onTick;
  };
  TimeLimit timeLimitFor(const Request& r) const;
  // timeLimitFor applied to a start request (its Remaining and OnTick); the refusal text.
  std::string applyTimeLimit(const Request& r, stream::StartRequest& req) const;

 private:
  auth::Service& auth_;
  Logger log_;
  Context bg_;
};

}  // namespace hp::server
