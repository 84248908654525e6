#pragma once
// Slows down guessing: a failure count per (kind, account, address) and per (kind, account),
// in memory only. Five failures from one address lock it for 30 s, doubling per further
// failure up to 15 minutes; fifty failures on one account within 15 minutes of the first
// lock the account for every address but the PC's own (loopback) until that window ends.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "core/clock.h"

namespace hp::auth {

inline constexpr std::string_view LockPassword = "password";
inline constexpr std::string_view LockPIN = "pin";

class Lockouts {
 public:
  static constexpr std::size_t PruneAbove = 4096;
  static constexpr int AddressThreshold = 5;
  static constexpr int AccountThreshold = 50;
  static constexpr std::chrono::seconds FirstLock{30};
  static constexpr std::chrono::minutes MaxLock{15};
  static constexpr std::chrono::minutes Window{15};

  bool locked(std::string_view kind, std::int64_t user, std::string_view addr, TimePoint now);
  // The address's new failure count.
  int failed(std::string_view kind, std::int64_t user, std::string_view addr, TimePoint now);
  // Forgets the address's failures; the account's keep counting until their window ends.
  void succeeded(std::string_view kind, std::int64_t user, std::string_view addr);
  std::size_t size() const;

 private:
  struct lockKey {
    std::string kind;
    std::int64_t user = 0;
    std::string ip;  // empty for the whole account
    auto operator<=>(const lockKey&) const = default;
  };
  struct lockEntry {
    int n = 0;
    TimePoint until{};
    TimePoint last{};
  };
  mutable std::mutex mu_;
  std::map<lockKey, lockEntry> entries_;
};

}  // namespace hp::auth
