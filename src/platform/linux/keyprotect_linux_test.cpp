/*
 * Tests that a protected blob opens again under the same machine identity, user id and entropy,
 * and is refused when one of them changes. The first test goes through the public ProtectData and
 * UnprotectData calls. The others pass an Identity built from temporary files, so another machine
 * is just a file with different text and another user a different number. Altered and shortened
 * blobs are tried as well.
 */
#include "platform/linux/keyprotect_linux.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/testing/tempdir.h"
#include "platform/keyprotect.h"

namespace hp::platform {
namespace {

namespace fs = std::filesystem;

class KeyProtect : public ::testing::Test {
 protected:
  // The temporary stream closes at the end of its statement, so the text is written out before the
  // path is handed back.
  fs::path idFile(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / name;
    std::ofstream(p) << content;
    return p;
  }

  hp::testing::TempDir tmp_;
  // Declared after tmp_ because members are initialised in that order and this one copies its
  // path.
  fs::path dir_ = tmp_.path;
  const std::vector<std::uint8_t> secret_ = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                             17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  const std::vector<std::uint8_t> entropy_ = std::vector<std::uint8_t>(25, 0x5a);
};

TEST_F(KeyProtect, RoundTripsForThisUserOnThisMachine) {
  auto a = ProtectData(secret_, entropy_);
  auto b = ProtectData(secret_, entropy_);
  ASSERT_TRUE(a && b) << (a ? b.error().message() : a.error().message());
  EXPECT_NE(*a, *b) << "each blob needs a fresh nonce";
  EXPECT_EQ(std::search(a->begin(), a->end(), secret_.begin(), secret_.end()), a->end()) << "secret in the clear";
  for (const auto* blob : {&*a, &*b}) {
    auto back = UnprotectData(*blob, entropy_);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, secret_);
  }
}

TEST_F(KeyProtect, OnlyTheSameMachineUserAndEntropyUnprotect) {
  const keyprotect::Identity here{{idFile("here", "3d1219c7c4c5404aaa1f6d2a48adfda4\n")}, 1000};
  auto blob = keyprotect::protect(here, secret_, entropy_);
  ASSERT_TRUE(blob.has_value()) << blob.error().message();

  struct Case {
    const char* what;
    keyprotect::Identity who;
    std::vector<std::uint8_t> entropy;
  };
  const std::vector<Case> refused = {
      {"other machine", {{idFile("there", "0123456789abcdef0123456789abcdef\n")}, 1000}, entropy_},
      {"other user", {here.machineIdFiles, 1001}, entropy_},
      {"other entropy", here, std::vector<std::uint8_t>(25, 0x5b)},
      {"no entropy", here, {}},
  };
  for (const auto& c : refused) {
    auto r = keyprotect::unprotect(c.who, *blob, c.entropy);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_NE(r.error().message().find("another user or machine"), std::string::npos) << r.error().message();
  }

  // One low bit is flipped in a fresh copy per round, so a refusal is tied to that byte alone.
  for (std::size_t i = 0; i < blob->size(); ++i) {
    auto t = *blob;
    t[i] ^= 0x01;
    EXPECT_FALSE(keyprotect::unprotect(here, t, entropy_).has_value()) << "byte " << i;
  }
  for (std::size_t n : {std::size_t{0}, std::size_t{28}, blob->size() - 1})
    EXPECT_FALSE(keyprotect::unprotect(here, std::span(*blob).first(n), entropy_).has_value()) << n;

  // The same identity read again (trailing white space aside) still unprotects.
  const keyprotect::Identity again{{idFile("again", "  3d1219c7c4c5404aaa1f6d2a48adfda4")}, 1000};
  // This file has two leading spaces and no newline, while the first one ended in a newline, so
  // white space at both ends must be left out of the identity.
  auto back = keyprotect::unprotect(again, *blob, entropy_);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, secret_);
}

TEST_F(KeyProtect, FallsBackToTheSecondMachineIdFile) {
  const fs::path second = idFile("dbus", "0123456789abcdef0123456789abcdef\n");
  auto blob = keyprotect::protect({{second}, 7}, secret_, entropy_);
  ASSERT_TRUE(blob.has_value());

  // One path doesn't exist and the other file holds just a newline, so neither gives an identity
  // and the second file must be used.
  for (const fs::path& first : {dir_ / "missing", idFile("empty", "\n")}) {
    auto r = keyprotect::unprotect({{first, second}, 7}, *blob, entropy_);
    ASSERT_TRUE(r.has_value()) << first << ": " << r.error().message();
    EXPECT_EQ(*r, secret_);
  }
  // The first file wins when it has an identity.
  EXPECT_FALSE(keyprotect::unprotect({{idFile("first", "ffff"), second}, 7}, *blob, entropy_).has_value());

  // With a missing and an empty file there is nothing to bind to, so protect must fail rather than
  // use an empty identity.
  auto none = keyprotect::protect({{dir_ / "missing", idFile("blank", "")}, 7}, secret_, entropy_);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "protect: no machine id found");
}

}  // namespace
}  // namespace hp::platform
