/*
 * Keeps one map entry per session id under a mutex, stamped from the tracker's clock on each
 * request. Age is judged only when Seen or Active runs, so no timer is needed.
 */
#include "presence/presence.h"

#include <algorithm>

namespace hp::presence {

void Tracker::Seen(const Device& d) {
  auto now = now_();
  std::lock_guard lk(mu_);
  auto since = now;
  // Read before the entry is overwritten: a pause of 75 s keeps the old start, while a longer one
  // begins a new streak even if Active hasn't dropped the entry yet.
  if (auto it = devices_.find(d.SessionID); it != devices_.end() && now - it->second.LastSeen <= Window)
    since = it->second.Since;
  auto& e = devices_[d.SessionID];
  e = d;
  e.Since = since;
  e.LastSeen = now;
}

void Tracker::Forget(std::int64_t sessionID) {
  std::lock_guard lk(mu_);
  devices_.erase(sessionID);
}

void Tracker::ForgetUser(std::int64_t userID, std::int64_t keep) {
  std::lock_guard lk(mu_);
  std::erase_if(devices_, [&](const auto& kv) { return kv.second.UserID == userID && kv.first != keep; });
}

std::vector<Device> Tracker::Active() {
  auto now = now_();
  std::vector<Device> out;
  {
    std::lock_guard lk(mu_);
    std::erase_if(devices_, [&](const auto& kv) { return now - kv.second.LastSeen > Window; });
    for (const auto& [id, d] : devices_) out.push_back(d);
  }
  std::sort(out.begin(), out.end(), [](const Device& a, const Device& b) {
    return a.Since != b.Since ? a.Since < b.Since : a.SessionID < b.SessionID;
  });
  return out;
}

}  // namespace hp::presence
