/*
 * Runs the settings service against an in-memory key/value map instead of a database. Values go in
 * through the service and are checked as rows, or rows are planted directly and read back through
 * the service. Switching the fake to its failing mode shows that reads fall back to defaults while
 * writes return the error. Each test and each table case builds its own fixture, so no row carries
 * over.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <map>

namespace hp::settings {
namespace {

// The settings table as the database keeps it, in memory; `broken` makes every call fail
// the way a locked or damaged database would.
class MemoryStorage : public Storage {
 public:
  Result<std::optional<std::string>> Setting(const Context&, std::string_view key) override {
    if (broken) return fail("store: database is locked");
    auto it = rows.find(std::string(key));
    // A missing key is a successful but empty answer, distinct from the failure above, as the
    // Storage interface asks.
    if (it == rows.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Result<void> SetSetting(const Context&, std::string_view key, std::string_view value) override {
    if (broken) return fail("store: database is locked");
    rows[std::string(key)] = std::string(value);
    return ok();
  }
  std::map<std::string, std::string> rows;
  bool broken = false;
};

struct Fixture {
  // Declared before svc because members are initialised in this order and svc is built from db.
  // Tests keep using db to plant and inspect rows behind the service.
  std::shared_ptr<MemoryStorage> db = std::make_shared<MemoryStorage>();
  Service svc{db, "GAMING-PC"};
  Context ctx = Context::background();
};

TEST(Settings, ServerNameNormalisedAndValidated) {
  std::string greek40;
  // Two bytes in UTF-8, so a limit counted in bytes would refuse the finished name.
  for (int i = 0; i < 40; ++i) greek40 += "\u03a9";
  struct Case {
    std::string in;
    std::optional<std::string> stored;
  } cases[] = {
      {"  Living   room\tPC  ", "Living room PC"},
      {"\u00a0Den\u3000PC\u00a0", "Den PC"},  // no-break and ideographic spaces are white space too
      {std::string(40, 'a'), std::string(40, 'a')},
      {greek40, greek40},  // 40 characters, 80 bytes
      {std::string(41, 'a'), std::nullopt},
      {"   \t ", std::nullopt},
      {"", std::nullopt},
      {"bad\x01name", std::nullopt},
      {"bad\u0085name\u0080", std::nullopt},  // C1 controls
  };
  for (const auto& c : cases) {
    Fixture f;
    auto r = f.svc.SetServerName(f.ctx, c.in);
    if (c.stored) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, *c.stored);
      EXPECT_EQ(f.svc.ServerName(f.ctx), *c.stored);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_TRUE(is(r.error(), ErrServerName));
      EXPECT_EQ(r.error().message(), "the name must be 1 to 40 characters");
      // A refused name must be turned away before storage is touched, not written and then
      // reported.
      EXPECT_TRUE(f.db->rows.empty());
    }
  }
}

TEST(Settings, StoredValuesReadWithDefaults) {
  // Planted rows and what the getters should make of them: 45 is a number but not an offered
  // choice, "60 " has a trailing blank, and "OFF" is not the exact "off", so each of these gives
  // the default.
  struct Case {
    std::map<std::string, std::string> rows;
    std::string name;
    int sleep;
    bool autoUpdate;
    bool setupDone;
  } cases[] = {
      {{}, "GAMING-PC", 0, true, false},
      {{{"server_name", ""}, {"sleep_after_minutes", "45"}, {"auto_update", "OFF"}}, "GAMING-PC", 0, true, false},
      {{{"sleep_after_minutes", "60 "}, {"auto_update", "off"}, {"setup_done", "1"}}, "GAMING-PC", 0, false, true},
      {{{"server_name", "Den"}, {"sleep_after_minutes", "120"}, {"auto_update", "on"}}, "Den", 120, true, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.db->rows = c.rows;
    EXPECT_EQ(f.svc.ServerName(f.ctx), c.name);
    EXPECT_EQ(f.svc.SleepAfterMinutes(f.ctx), c.sleep);
    EXPECT_EQ(f.svc.AutoUpdate(f.ctx), c.autoUpdate);
    EXPECT_EQ(f.svc.SetupDone(f.ctx), c.setupDone);
    EXPECT_EQ(f.db->rows, c.rows);  // damaged values are not rewritten
  }
}

TEST(Settings, UpdateSourceFromStoredValuesElseTheProgramsOwn) {
  Fixture f;
  EXPECT_EQ(f.svc.UpdateManifestURL(f.ctx, "https://a/latest.json"), "https://a/latest.json");
  EXPECT_EQ(f.svc.UpdatePublicKey(f.ctx, "KEY="), "KEY=");
  // One row empty and one filled show that the two settings are resolved independently.
  f.db->rows = {{"update_url", ""}, {"update_public_key", "OTHER="}};
  EXPECT_EQ(f.svc.UpdateManifestURL(f.ctx, "https://a/latest.json"), "https://a/latest.json");  // empty: the default
  EXPECT_EQ(f.svc.UpdatePublicKey(f.ctx, "KEY="), "OTHER=");
  f.db->rows["update_url"] = "https://b/latest.json";
  EXPECT_EQ(f.svc.UpdateManifestURL(f.ctx, "https://a/latest.json"), "https://b/latest.json");
  // The row still holds a usable address, so getting the fallback proves that the failed read
  // decided the result.
  f.db->broken = true;
  EXPECT_EQ(f.svc.UpdateManifestURL(f.ctx, "https://a/latest.json"), "https://a/latest.json");
}

TEST(Settings, WritesStoreTextAndRefuseOtherSleepChoices) {
  Fixture f;
  ASSERT_TRUE(f.svc.SetSleepAfterMinutes(f.ctx, 30));
  ASSERT_TRUE(f.svc.SetAutoUpdate(f.ctx, false));
  ASSERT_TRUE(f.svc.MarkSetupDone(f.ctx));
  EXPECT_EQ(f.db->rows["sleep_after_minutes"], "30");
  EXPECT_EQ(f.db->rows["auto_update"], "off");
  EXPECT_EQ(f.db->rows["setup_done"], "1");
  // None of these is rounded to a nearby choice; each must be refused.
  for (int bad : {45, -30, 1}) {
    auto r = f.svc.SetSleepAfterMinutes(f.ctx, bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrSleepChoice));
    EXPECT_EQ(r.error().message(), "pick 30 minutes, 1 hour, 2 hours, or off");
  }
  // The refused calls left the 30 written earlier in place.
  EXPECT_EQ(f.svc.SleepAfterMinutes(f.ctx), 30);
}

TEST(Settings, DatabaseFailures) {
  Fixture f;
  // Each planted value differs from its default, so a default in the results can only come from
  // the failed read.
  f.db->rows = {{"server_name", "Den"}, {"sleep_after_minutes", "60"}, {"auto_update", "off"}};
  f.db->broken = true;
  // Reads fall back to the defaults ...
  EXPECT_EQ(f.svc.ServerName(f.ctx), "GAMING-PC");
  EXPECT_EQ(f.svc.SleepAfterMinutes(f.ctx), 0);
  EXPECT_TRUE(f.svc.AutoUpdate(f.ctx));
  // ... writes report the database's error unchanged.
  auto r = f.svc.SetServerName(f.ctx, "Attic");
  // "Attic" is a valid name, so this error comes from storage and not from the name check.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "store: database is locked");
  EXPECT_FALSE(f.svc.SetAutoUpdate(f.ctx, true));
}

}  // namespace
}  // namespace hp::settings
