#pragma once
// Which signed-in devices have talked to the server lately, in memory only: the desktop
// window lists who is around, and the idle-sleep loop leaves the PC awake for them.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"

namespace hp::presence {

// A device counts as present while its last request is at most this old.
inline constexpr std::chrono::seconds Window{75};

struct Device {
  std::int64_t SessionID = 0;
  std::int64_t UserID = 0;
  std::string Username;
  std::string Color;
  std::string Device;
  std::string IP;
  TimePoint Since{};     // start of the current streak of presence
  TimePoint LastSeen{};  // time of the last request
};

class Tracker {
 public:
  explicit Tracker(NowFunc now = systemClock()) : now_(std::move(now)) {}

  // Records a request of `d`'s session (its times are ignored).
  void Seen(const Device& d);
  void Forget(std::int64_t sessionID);
  // Removes every entry of the user except session `keep` (0 keeps none).
  void ForgetUser(std::int64_t userID, std::int64_t keep);
  // Present devices, longest streak first (then by session id); drops stale entries.
  std::vector<Device> Active();

 private:
  NowFunc now_;
  std::mutex mu_;
  std::map<std::int64_t, Device> devices_;
};

}  // namespace hp::presence
