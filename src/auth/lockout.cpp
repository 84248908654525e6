#include "auth/lockout.h"

#include <algorithm>

namespace hp::auth {

namespace {
// An address entry must never share its key with the account's own (empty address) entry.
std::string addrKey(std::string_view addr) { return addr.empty() ? std::string("?") : std::string(addr); }

// The PC itself: guesses from the network must not be able to lock its owner out at its own
// keyboard.
bool fromThisPC(std::string_view addr) {
  return addr.starts_with("127.") || addr == "::1" || addr.starts_with("::ffff:127.");
}
}  // namespace

bool Lockouts::locked(std::string_view kind, std::int64_t user, std::string_view addr, TimePoint now) {
  std::lock_guard lk(mu_);
  if (auto it = entries_.find(lockKey{std::string(kind), user, addrKey(addr)});
      it != entries_.end() && now < it->second.until)
    return true;
  if (fromThisPC(addr)) return false;
  auto acct = entries_.find(lockKey{std::string(kind), user, {}});
  return acct != entries_.end() && acct->second.n >= AccountThreshold && now < acct->second.last + Window;
}

int Lockouts::failed(std::string_view kind, std::int64_t user, std::string_view addr, TimePoint now) {
  std::lock_guard lk(mu_);
  if (entries_.size() >= PruneAbove) {
    std::erase_if(entries_, [&](const auto& kv) {
      return kv.second.until <= now && kv.second.last + MaxLock <= now;
    });
  }
  auto& e = entries_[lockKey{std::string(kind), user, addrKey(addr)}];
  e.n++;
  e.last = now;
  if (e.n >= AddressThreshold) {
    // 30 s for the fifth failure, doubling after, never more than 15 minutes.
    auto lock = std::chrono::duration_cast<std::chrono::seconds>(FirstLock) * (1LL << std::min(e.n - AddressThreshold, 10));
    e.until = now + std::min<std::chrono::seconds>(lock, MaxLock);
  }
  // The account window opens at its first failure and later ones do not move it.
  auto& a = entries_[lockKey{std::string(kind), user, {}}];
  if (a.n == 0 || !(now < a.last + Window)) a = lockEntry{.n = 0, .until = {}, .last = now};
  a.n++;
  return e.n;
}

void Lockouts::succeeded(std::string_view kind, std::int64_t user, std::string_view addr) {
  std::lock_guard lk(mu_);
  entries_.erase(lockKey{std::string(kind), user, addrKey(addr)});
}

std::size_t Lockouts::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

}  // namespace hp::auth
