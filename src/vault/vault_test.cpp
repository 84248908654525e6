/*
 * Exercises the vault through its public methods, with master keys of counting bytes so that
 * results can be repeated. Fixed values pin the stored formats, while round trips, altered inputs
 * and near misses check what must be accepted and what refused. Exact error messages are compared,
 * so rewording one in the vault breaks tests here. Each test builds its own vaults, so the tests
 * share no state and can run in any order.
 */
#include "vault/vault.h"

#include <gtest/gtest.h>

#include <numeric>
#include <regex>
#include <thread>

namespace hp::vault {
namespace {

// Gives 00 01 .. 1f by default. With first = 1 it gives 01 .. 20, a key that differs in every
// byte, for the tests that need a second vault.
std::vector<std::uint8_t> masterKey(std::uint8_t first = 0) {
  std::vector<std::uint8_t> k(32);
  std::iota(k.begin(), k.end(), first);
  return k;
}

// Reads two digits at a time, so "0164" gives 01 64. stoi throws on text that is not hexadecimal,
// which fails the test.
std::vector<std::uint8_t> fromHex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string hexOf(std::span<const std::uint8_t> b) {
  std::string s;
  // The two-digit width keeps leading zeros, so byte 5 prints as "05" and the text lines up with
  // the expected digest.
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}

// Cheap parameters so the tests that hash many times stay quick.
constexpr Argon2Params kFast{.Time = 1, .Memory = 64, .Threads = 2, .SaltLen = 16, .KeyLen = 32};

Vault makeVault(Argon2Params p = kFast, std::uint8_t first = 0) {
  auto v = Vault::New(masterKey(first), p);
  EXPECT_TRUE(v.has_value());
  // A Vault cannot be copied, so it is moved out of the Result.
  return std::move(*v);
}

TEST(VaultNew, RefusesMasterKeysOfOtherSizes) {
  // 31 and 33 sit on either side of the one accepted size.
  for (std::size_t n : {0u, 31u, 33u, 64u}) {
    std::vector<std::uint8_t> k(n, 7);
    auto v = Vault::New(k, DefaultParams);
    ASSERT_FALSE(v.has_value()) << n;
    EXPECT_EQ(v.error().message(), fmt::format("vault: master key must be 32 bytes, got {}", n));
  }
}

// Values written by an independent implementation of the documented construction
// (HKDF-SHA256 without salt, the info labels, AES-256-GCM with the label as associated
// data, HMAC over label, zero byte, normalised value) under the master key 00 01 .. 1f.
TEST(VaultFormat, OpensAndIndexesLikeTheDocumentedConstruction) {
  Vault v = makeVault();
  // Sealing picks a random nonce, so only opening can be compared with a fixed value. The 33 bytes
  // are 1 of version, 12 of nonce, 4 of ciphertext ("ë" takes two bytes in UTF-8) and 16 of tag.
  const auto sealed = fromHex("016465666768696a6b6c6d6e6fd1e8875ae6ffc931e801426ece32f8d0971ee5bc");
  auto plain = v.Open("users.username", sealed);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(std::string(plain->begin(), plain->end()), "Zoë");

  // An index has no random part, so the whole digest can be pinned. If this fails, indexes already
  // stored would no longer be found. The blanks and capitals also bring the normalising step into
  // the check.
  EXPECT_EQ(hexOf(v.BlindIndex("users.username", "  ZOË ")),
            "6c9b0441c5777e32b22433cda2073151d338c617a75a609945084273fb0228b0");
}

TEST(VaultSeal, RoundTripsWithAFreshNonceEachTime) {
  Vault v = makeVault();
  // The empty text is the smallest case: 29 bytes sealed, just what Open accepts as a minimum.
  for (std::string_view text : {std::string_view(""), std::string_view("alice"), std::string_view("JBSWY3DPEHPK3PXP")}) {
    auto a = v.Seal("user_totp.secret", text);
    auto b = v.Seal("user_totp.secret", text);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 1 + 12 + text.size() + 16);
    EXPECT_EQ((*a)[0], 0x01);
    EXPECT_NE(*a, *b) << "nonce reused";
    // Both values must open although they differ, which shows that each one carries its own nonce.
    for (const auto* s : {&*a, &*b}) {
      auto opened = v.Open("user_totp.secret", *s);
      ASSERT_TRUE(opened.has_value()) << opened.error().message();
      EXPECT_EQ(std::string(opened->begin(), opened->end()), text);
    }
  }
}

TEST(VaultOpen, EveryFailureIsErrDecrypt) {
  Vault v = makeVault();
  Vault other = makeVault(kFast, 1);
  const auto good = *v.Seal("users.username", std::string_view("alice"));

  // An ASSERT inside a lambda leaves only the lambda, so one failing case does not hide the ones
  // after it.
  auto expectDecrypt = [](const Result<Bytes>& r, const std::string& what) {
    ASSERT_FALSE(r.has_value()) << what;
    EXPECT_TRUE(is(r.error(), ErrDecrypt)) << what;
    EXPECT_EQ(r.error().message(), "vault: value failed to decrypt") << what;
  };
  expectDecrypt(v.Open("user_totp.secret", good), "other label");
  // Labels are compared byte for byte. Unlike indexed values, they are not trimmed.
  expectDecrypt(v.Open("users.username ", good), "label with a trailing space");
  expectDecrypt(other.Open("users.username", good), "other master key");
  expectDecrypt(v.Open("users.username", {}), "empty");
  // Filled with 1 so that the version byte is right and only the length, one short of 29, can be
  // the reason.
  expectDecrypt(v.Open("users.username", std::vector<std::uint8_t>(28, 1)), "28 bytes");
  // 33 bytes pass the length check, but Open then takes the last ciphertext byte as the start of
  // the tag, so authentication fails.
  expectDecrypt(v.Open("users.username", std::span(good).first(good.size() - 1)), "tag cut short");

  auto v2 = good;
  v2[0] = 0x02;
  expectDecrypt(v.Open("users.username", v2), "version 2");

  // Flips the lowest and the highest bit of each of the 34 bytes, 68 altered values in all, so
  // version, nonce, ciphertext and tag are each covered.
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (std::uint8_t bit : {0x01, 0x80}) {
      auto t = good;
      t[i] ^= bit;
      expectDecrypt(v.Open("users.username", t), fmt::format("byte {} bit {:#x} flipped", i, bit));
    }
  }
  // The untouched value still opens after all of that.
  EXPECT_TRUE(v.Open("users.username", good).has_value());
}

TEST(VaultBlindIndex, IgnoresCaseAndSurroundingSpaceInEveryCasedScript) {
  Vault v = makeVault();
  struct Case {
    const char* typed;
    const char* canonical;
  };
  // The two spellings are compared by their indexes, so no digests need to be listed. Each row
  // holds a different script or kind of blank that the normalising step must handle.
  const Case cases[] = {
      {"  Alice\t", "alice"},
      {"\u00A0ALICE\u3000\n", "alice"},               // no-break and ideographic spaces
      {"ÉLODIE", "élodie"},                            // Latin-1
      {"ŁUKASZ ŻÓŁW", "łukasz żółw"},                  // Latin Extended-A, inner space kept
      {"ΣΩΚΡΑΤΗΣ", "σωκρατησ"},                        // Greek: one letter at a time, no final-sigma rule
      {"ПЁТР", "пётр"},                                // Cyrillic
      {"ԱՐԱՄ", "արամ"},                                // Armenian
      {"ᲛᲐᲠᲘ", "მარი"},                                // Georgian Mtavruli
      {"ⰀⰁ", "ⰰⰱ"},                                    // Glagolitic
      {"𐐀𐐁", "𐐨𐐩"},                                  // Deseret (four-byte UTF-8)
      {"İSTANBUL", "istanbul"},                        // dotted capital I: simple mapping
      {"\u212A", "k"},                                 // Kelvin sign
  };
  for (const auto& c : cases) {
    EXPECT_EQ(v.BlindIndex("users.username", c.typed), v.BlindIndex("users.username", c.canonical)) << c.typed;
  }

  // From here on the indexes must differ: by label, by one letter, by an inner space and by master
  // key.
  const auto alice = v.BlindIndex("users.username", "alice");
  EXPECT_NE(alice, v.BlindIndex("user_totp.recovery", "alice")) << "labels must separate domains";
  EXPECT_NE(alice, v.BlindIndex("users.username", "alicf"));
  EXPECT_NE(alice, v.BlindIndex("users.username", "al ice"));
  EXPECT_NE(alice, makeVault(kFast, 1).BlindIndex("users.username", "alice"));
  // The label and value are kept apart, so moving text across the boundary changes the index.
  EXPECT_NE(v.BlindIndex("ab", "c"), v.BlindIndex("a", "bc"));
  // Invalid UTF-8 is neither merged with other text nor dropped.
  EXPECT_NE(v.BlindIndex("users.username", "a\xff"), v.BlindIndex("users.username", "a\xfe"));
  // Dropping the bad byte would make these two equal.
  EXPECT_NE(v.BlindIndex("users.username", "a\xff"), v.BlindIndex("users.username", "a"));
}

TEST(VaultPassword, HashesVerifyAndRejectWrongPasswords) {
  Vault v = makeVault();
  auto h = v.HashPassword("correct horse");
  ASSERT_TRUE(h.has_value()) << h.error().message();
  // The lengths follow from unpadded base64: a 16-byte salt gives 22 characters and a 32-byte key
  // gives 43.
  EXPECT_TRUE(std::regex_match(*h, std::regex(R"(\$argon2id\$v=19\$m=64,t=1,p=2\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})")))
      << *h;
  // The same password gives another text each time because the salt is random, so hashes cannot be
  // compared as strings.
  EXPECT_NE(*h, *v.HashPassword("correct horse")) << "salt reused";

  // Passwords are taken exactly as typed. Letter case and a trailing blank count, unlike in
  // BlindIndex.
  for (std::string_view pw : {"correct horse", "Correct horse", "correct horse ", ""}) {
    auto ok = v.VerifyPassword(pw, *h);
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_EQ(*ok, pw == "correct horse") << pw;
  }
  // The pepper comes from the master key: the same text under another key does not match.
  auto otherKey = makeVault(kFast, 1).VerifyPassword("correct horse", *h);
  // A wrong pepper looks like a wrong password: the hash still decodes, so the answer is false and
  // not an error.
  ASSERT_TRUE(otherKey.has_value());
  EXPECT_FALSE(*otherKey);
}

TEST(VaultPassword, VerifiesHashesMadeWithOtherParameters) {
  // Differs from kFast in every field, so verifying works only if each value is read from the
  // hash. Eight bytes is the shortest salt that decodeHash takes.
  const Argon2Params older{.Time = 2, .Memory = 32, .Threads = 1, .SaltLen = 8, .KeyLen = 64};
  const std::string h = *makeVault(older).HashPassword("1234");
  EXPECT_NE(h.find("$m=32,t=2,p=1$"), std::string::npos) << h;

  Vault current = makeVault(kFast);
  auto ok = current.VerifyPassword("1234", h);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_TRUE(*ok) << "the output length must follow the stored key (64 bytes here)";
  EXPECT_FALSE(*current.VerifyPassword("1235", h));
  // Two reasons apply: 32 KiB is below 64, and one lane is not two. The two passes alone would be
  // enough, since kFast asks for one.
  EXPECT_TRUE(current.NeedsRehash(h));
}

// Runs at the real cost, 64 MiB for each hash, and pins the header's defaults: a change there must
// be made here as well.
TEST(VaultPassword, DefaultParametersAreTheStandardOnes) {
  Vault v = makeVault(DefaultParams);
  auto h = v.HashPassword("pw");
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_TRUE(std::regex_match(*h, std::regex(R"(\$argon2id\$v=19\$m=65536,t=3,p=2\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})")))
      << *h;
  // Equal parameters do not count as weaker. Otherwise every fresh hash would at once be due for
  // another.
  EXPECT_FALSE(v.NeedsRehash(*h));
  EXPECT_TRUE(*v.VerifyPassword("pw", *h));
}

TEST(VaultPassword, MalformedHashesAreRefusedWithTheFirstFailingCheck) {
  Vault v = makeVault();
  // Salt and key have the minimum lengths, so they pass on their own and one character less is
  // enough to fail.
  const std::string salt = "c2FsdHNhbHQ";                         // 8 bytes
  const std::string key = "a2V5a2V5a2V5a2V5a2V5aw";               // 16 bytes
  // Version and algorithm come last with defaults, so most cases name only the part they spoil.
  auto text = [&](std::string params, std::string s, std::string k, std::string ver = "v=19", std::string alg = "argon2id") {
    return "$" + alg + "$" + ver + "$" + params + "$" + s + "$" + k;
  };
  const std::string okParams = "m=64,t=1,p=1";
  struct Case {
    std::string hash;
    std::string message;
  };
  // Where a text is wrong in two places, the expected message shows which check runs first. The
  // padded salt fails by length: 11 + 2 = 13 characters, and 13 % 4 is 1. The key with "-" has 23,
  // an allowed length, and fails on the character itself.
  const std::vector<Case> cases = {
      {"", "vault: not an argon2id hash"},
      {"correct horse", "vault: not an argon2id hash"},
      {text(okParams, salt, key, "v=19", "argon2i"), "vault: not an argon2id hash"},
      {text(okParams, salt, key, "v=16", "argon2i"), "vault: not an argon2id hash"},  // algorithm checked first
      {"x" + text(okParams, salt, key), "vault: not an argon2id hash"},
      {text(okParams, salt, key) + "$", "vault: not an argon2id hash"},
      {"$argon2id$" + okParams + "$" + salt + "$" + key, "vault: not an argon2id hash"},  // version part missing
      {text(okParams, salt, key, "v=16"), "vault: unsupported argon2 version"},
      {text(okParams, salt, key, "v="), "vault: unsupported argon2 version"},
      {text(okParams, salt, key, "v=19x"), "vault: unsupported argon2 version"},
      {text(okParams, salt, key, "19"), "vault: unsupported argon2 version"},
      {text(okParams, salt, key, "v=18446744073709551635"), "vault: unsupported argon2 version"},  // 2^64 + 19
      {text("m=64,t=1", salt, key), "vault: malformed argon2 parameters"},
      {text("t=1,m=64,p=1", salt, key), "vault: malformed argon2 parameters"},
      {text("m=64,t=1,p=256", salt, key), "vault: malformed argon2 parameters"},      // p is 8-bit
      {text("m=4294967296,t=1,p=1", salt, key), "vault: malformed argon2 parameters"},  // m is 32-bit
      {text("m=64,t=-1,p=1", salt, key), "vault: malformed argon2 parameters"},
      {text("m=64,t=1,p=1,", salt, key), "vault: malformed argon2 parameters"},
      {text("m=,t=1,p=1", salt, key), "vault: malformed argon2 parameters"},
      {text("m=64,t=65,p=1", "!", "!"), "vault: argon2 parameters out of range"},       // range before salt
      {text("m=64,t=0,p=1", salt, key), "vault: argon2 parameters out of range"},
      {text("m=2097153,t=1,p=1", salt, key), "vault: argon2 parameters out of range"},
      {text("m=0,t=1,p=1", salt, key), "vault: argon2 parameters out of range"},
      {text("m=64,t=1,p=0", salt, key), "vault: argon2 parameters out of range"},
      {text(okParams, "c2FsdHNhbA", key), "vault: malformed salt"},                   // 7 bytes
      {text(okParams, "", key), "vault: malformed salt"},
      {text(okParams, salt + "==", key), "vault: malformed salt"},                     // padding
      {text(okParams, "c2Fsd*NhbHQ", key), "vault: malformed salt"},
      {text(okParams, salt, "a2V5a2V5a2V5a2V5a2V5"), "vault: malformed hash"},         // 15 bytes
      {text(okParams, salt, key + "-"), "vault: malformed hash"},
      {text(okParams, salt, "a"), "vault: malformed hash"},
  };
  for (const auto& c : cases) {
    auto r = v.VerifyPassword("pw", c.hash);
    ASSERT_FALSE(r.has_value()) << c.hash;
    EXPECT_EQ(r.error().message(), c.message) << c.hash;
    // NeedsRehash uses the same decoder, so whatever VerifyPassword refuses here must also be
    // reported as due for a new hash.
    EXPECT_TRUE(v.NeedsRehash(c.hash)) << c.hash;
  }
  // The bounds themselves are accepted (the hash simply does not match).
  for (const std::string& params : {std::string("m=64,t=64,p=1"), std::string("m=16,t=1,p=1")}) {
    // These run Argon2 for real. 64 passes is the most decodeHash allows, and with one lane 16 KiB
    // is above the library's own minimum.
    auto r = v.VerifyPassword("pw", text(params, salt, key));
    ASSERT_TRUE(r.has_value()) << params << ": " << r.error().message();
    EXPECT_FALSE(*r);
  }
}

TEST(VaultPassword, NeedsRehashWhenWeakerOrOtherLanes) {
  Vault v = makeVault(DefaultParams);
  // Salt and key are made up, which is enough because NeedsRehash only parses. For the same reason
  // the default parameters cost no time here.
  auto text = [](std::string params, std::string salt = "c2FsdHNhbHQ", std::string key = "a2V5a2V5a2V5a2V5a2V5aw") {
    return "$argon2id$v=19$" + params + "$" + salt + "$" + key;
  };
  const std::pair<std::string, bool> cases[] = {
      {text("m=65536,t=3,p=2"), false},
      {text("m=65536,t=3,p=2", "c2FsdHNhbHRzYWx0c2FsdA", "a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5"), false},
      {text("m=131072,t=4,p=2"), false},  // stronger is fine
      {text("m=65536,t=2,p=2"), true},
      {text("m=32768,t=3,p=2"), true},
      {text("m=65536,t=3,p=4"), true},
      {text("m=65536,t=3,p=1"), true},
      {"not a hash", true},
  };
  // The second case has a longer salt and key than the first and must give the same answer, since
  // lengths do not count.
  for (const auto& [hash, want] : cases) EXPECT_EQ(v.NeedsRehash(hash), want) << hash;
}

TEST(VaultConcurrency, OneVaultServesManyThreads) {
  Vault v = makeVault();
  // Made before the threads start and only read by them, so it needs no lock.
  const std::string hash = *v.HashPassword("pw");
  // Atomic because all four threads add to it.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while threads start. The rest is by
    // reference, which is valid as the threads are joined before those objects go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string text = fmt::format("user-{}-{}", t, i);
        auto sealed = v.Seal("users.username", text);
        // A failed Seal becomes a failed Result, so the next line counts it and does not read a
        // missing value.
        auto opened = sealed ? v.Open("users.username", *sealed) : Result<Bytes>(fail("seal"));
        if (!opened || std::string(opened->begin(), opened->end()) != text) ++failures;
        // Argon2 is slow next to sealing, so it runs only at i = 0, 50, 100 and 150: 16 checks
        // among 800 round trips. An error counts as a failure, like a mismatch.
        if (i % 50 == 0 && !v.VerifyPassword("pw", hash).value_or(false)) ++failures;
      }
    });
  }
  // Must come before the count is read, and before v and the thread objects are destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace hp::vault
