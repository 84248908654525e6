#pragma once
// Server-wide choices an admin makes, kept as key/value rows of the database's settings
// table, with validation and defaults. Reads never fail towards the caller: a missing,
// damaged or unreadable value gives the default (and is not rewritten).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace hp::settings {

inline const Error ErrServerName = Error::fixed("the name must be 1 to 40 characters");
inline const Error ErrSleepChoice = Error::fixed("pick 30 minutes, 1 hour, 2 hours, or off");

// The two operations of the database this service needs (store::Store has both).
class Storage {
 public:
  virtual ~Storage() = default;
  // nullopt when the key was never written.
  virtual Result<std::optional<std::string>> Setting(const Context& ctx, std::string_view key) = 0;
  // Inserts the row or replaces its value.
  virtual Result<void> SetSetting(const Context& ctx, std::string_view key, std::string_view value) = 0;
};

// Adapts any object with those two member functions (the database) without owning it.
template <typename DB>
class StorageOf final : public Storage {
 public:
  explicit StorageOf(DB& db) : db_(db) {}
  Result<std::optional<std::string>> Setting(const Context& ctx, std::string_view key) override {
    return db_.Setting(ctx, key);
  }
  Result<void> SetSetting(const Context& ctx, std::string_view key, std::string_view value) override {
    return db_.SetSetting(ctx, key, value);
  }

 private:
  DB& db_;
};

class Service {
 public:
  // `storage` must outlive the service.
  Service(std::shared_ptr<Storage> storage, std::string defaultName);

  std::string ServerName(const Context& ctx) const;
  // Collapses white space; 1 to 40 code points without control characters, else
  // ErrServerName. Returns the name as stored.
  Result<std::string> SetServerName(const Context& ctx, std::string_view name);
  Result<void> MarkSetupDone(const Context& ctx);
  bool SetupDone(const Context& ctx) const;
  int SleepAfterMinutes(const Context& ctx) const;
  // 0, 30, 60 or 120; anything else is ErrSleepChoice.
  Result<void> SetSleepAfterMinutes(const Context& ctx, int minutes);
  bool AutoUpdate(const Context& ctx) const;
  Result<void> SetAutoUpdate(const Context& ctx, bool on);
  // Where updates are announced and the public key their manifests must be signed with:
  // stored values where a PC has them, else the program's own (`fallback`). Neither is a
  // secret; the manager refuses a value it can't use.
  std::string UpdateManifestURL(const Context& ctx, std::string_view fallback) const;
  std::string UpdatePublicKey(const Context& ctx, std::string_view fallback) const;

 private:
  std::optional<std::string> read(const Context& ctx, std::string_view key) const;

  std::shared_ptr<Storage> storage_;
  std::string defaultName_;
};

// White space collapsed to single blanks, none around; nullopt when the result is not a
// valid server name.
std::optional<std::string> normalizeServerName(std::string_view name);

}  // namespace hp::settings
