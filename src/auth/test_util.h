/*
 * Gives each test its own store, vault and account service, with time that moves only when the
 * test says so. SetUp opens the store first because the service is built on it, and an assertion
 * there ends the setup at the first failure. Tests then make a first admin, invite further users
 * by that admin's id, and look at the rows behind the service with raw SQL.
 */
#pragma once
// A real account service over a fresh database in a temporary folder, with a clock the test
// moves and cheap hashing parameters.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>

#include "auth/auth.h"
#include "core/testing/tempdir.h"
#include "store/store.h"
#include "store/test_util.h"
#include "vault/vault.h"

namespace hp::auth::testing {

inline constexpr vault::Argon2Params kFastHash{.Time = 1, .Memory = 64, .Threads = 2, .SaltLen = 16, .KeyLen = 32};

inline vault::Vault testVault(vault::Argon2Params p = kFastHash) {
  std::vector<std::uint8_t> key(32, 0x5a);
  return std::move(*vault::Vault::New(key, p));
}

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Store::Open(ctx, dir.path);
    ASSERT_TRUE(s) << s.error().message();
    st.emplace(std::move(*s));
    // The callback reads `clock` at every call, so advance() takes effect on a service already
    // built.
    auto a = Service::New(*st, vault, [this] { return fromUnixSeconds(clock.load()); });
    ASSERT_TRUE(a) << a.error().message();
    svc = std::move(*a);
  }

  void advance(std::chrono::seconds d) { clock += d.count(); }
  store::testing::Rows sql(const std::string& q) const { return store::testing::raw(dir.path / "hearthplay.db", q); }

  User admin(std::string_view name = "ada", std::string_view pw = "correct horse") {
    auto u = svc->CreateFirstAdmin(ctx, name, pw);
    // EXPECT rather than ASSERT, because ASSERT can only return from a void function.
    EXPECT_TRUE(u) << u.error().message();
    return u ? *u : User{};
  }
  // An account of `role` made through an invite from `by`.
  User invited(std::int64_t by, std::string_view role, std::string_view name, std::string_view pw = "password123") {
    auto inv = svc->CreateInvite(ctx, by, role);
    EXPECT_TRUE(inv) << inv.error().message();
    auto u = svc->AcceptInvite(ctx, inv->first, name, pw);
    EXPECT_TRUE(u) << u.error().message();
    return u ? *u : User{};
  }

  Context ctx = Context::background();
  hp::testing::TempDir dir;
  std::optional<store::Store> st;
  vault::Vault vault = testVault();
  std::atomic<std::int64_t> clock{1'800'000'000};
  // Declared last so it is destroyed first, before the store, vault and clock it was built with.
  std::unique_ptr<Service> svc;
};

}  // namespace hp::auth::testing
