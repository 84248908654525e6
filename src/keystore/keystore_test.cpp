/*
 * Runs Load against real files in a temporary folder. The cases cover the first start, later
 * starts, files that must be refused, and creation that fails. After a refusal the key file has to
 * be byte for byte what it was, and after a failed creation nothing may be left behind. Key files
 * for other identities or with other lengths are made with the platform's own protect calls, so
 * that they fail for the intended reason only.
 */
#include "keystore/keystore.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include "core/testing/tempdir.h"
#include "platform/keyprotect.h"
#include "platform/linux/keyprotect_linux.h"

namespace hp::keystore {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeAll(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                            static_cast<std::streamsize>(bytes.size()));
}

class KeyStore : public ::testing::Test {
 protected:
  // Loads a key file that must be refused, and checks it is left exactly as it was.
  void expectRefusedAndKept(const std::string& wantPrefix) {
    // Taken before Load, so that the comparison below catches a file that was rewritten as well as
    // one that was removed.
    const auto before = readAll(keyFile_);
    auto key = Load(dir_);
    ASSERT_FALSE(key.has_value());
    EXPECT_TRUE(key.error().message().starts_with(wantPrefix)) << key.error().message();
    EXPECT_EQ(readAll(keyFile_), before) << "a key file that does not unlock must never be replaced";
  }

  // Declared first because the two paths below are initialised from it, in order of declaration.
  hp::testing::TempDir tmp_;
  fs::path dir_ = tmp_.path;
  fs::path keyFile_ = dir_ / "master.key";
};

TEST_F(KeyStore, FirstLoadCreatesAPrivateProtectedKeyThatLaterLoadsReturn) {
  auto first = Load(dir_);
  ASSERT_TRUE(first.has_value()) << first.error().message();

  struct stat st {};
  ASSERT_EQ(::stat(keyFile_.c_str(), &st), 0);
  // The mask 07777 keeps the set-user-ID, set-group-ID and sticky bits, so the mode must be
  // exactly 0600 with none of those set.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const auto onDisk = readAll(keyFile_);
  EXPECT_GT(onDisk.size(), first->size());
  // Looks for the 32 key bytes as one run anywhere in the file; reaching the end means they are
  // not there.
  EXPECT_EQ(std::search(onDisk.begin(), onDisk.end(), first->begin(), first->end()), onDisk.end())
      << "the key is on disk in the clear";

  auto second = Load(dir_);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(*second, *first);
  // The second Load must only read: a rewritten file would show up as different bytes here.
  EXPECT_EQ(readAll(keyFile_), onDisk);

  // Another data folder gets its own key.
  const fs::path other = dir_ / "other";
  fs::create_directory(other);
  EXPECT_NE(*Load(other), *first);
}

TEST_F(KeyStore, KeyFromAnotherMachineOrUserIsRefusedAndKept) {
  namespace kp = platform::keyprotect;
  const kp::Identity self = kp::currentIdentity();
  const fs::path otherId = dir_ / "other-machine-id";
  std::ofstream(otherId) << "0123456789abcdef0123456789abcdef\n";
  const std::vector<std::uint8_t> key(32, 0x42);

  // Each identity differs from the current one in a single part: the first has another machine ID
  // with the same user, the second the same machine ID files with the next user ID.
  for (const kp::Identity& who : {kp::Identity{{otherId}, self.uid}, kp::Identity{self.machineIdFiles, self.uid + 1}}) {
    auto blob = kp::protect(who, key, kProtectEntropy);
    ASSERT_TRUE(blob.has_value()) << blob.error().message();
    writeAll(keyFile_, *blob);
    expectRefusedAndKept("keystore: unlock " + keyFile_.string() + ": ");
  }

  writeAll(keyFile_, std::vector<std::uint8_t>(61, 0));  // damaged
  expectRefusedAndKept("keystore: unlock " + keyFile_.string() + ": ");
}

TEST_F(KeyStore, KeyOfTheWrongLengthIsRefusedAndKept) {
  // Nothing at all, one byte too few and one too many for the 32-byte key. These blobs do unlock,
  // so the refusal has to come from the length check and carries its message rather than the
  // unlock one.
  for (std::size_t n : {0u, 31u, 33u}) {
    auto blob = platform::ProtectData(std::vector<std::uint8_t>(n, 0x42), kProtectEntropy);
    ASSERT_TRUE(blob.has_value());
    writeAll(keyFile_, *blob);
    expectRefusedAndKept("keystore: " + keyFile_.string() + " holds a key of the wrong length");
  }
}

TEST_F(KeyStore, NeverWritesThroughAFilePlacedThere) {
  // A link planted where the key file belongs (dangling, so the read sees no file):
  // creating must fail rather than follow it.
  const fs::path target = dir_ / "elsewhere";
  fs::create_symlink(target, keyFile_);
  auto key = Load(dir_);
  ASSERT_FALSE(key.has_value());
  EXPECT_TRUE(key.error().message().starts_with("keystore: create " + keyFile_.string() + ": "))
      << key.error().message();
  // exists follows the link, so this would be true if the key had been written through it.
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(KeyStore, UnreadableKeyFileIsAReadError) {
  // A folder in the key file's place exists but is not a regular file, so Load must report a read
  // error and not take the key for absent.
  fs::create_directory(keyFile_);
  auto key = Load(dir_);
  ASSERT_FALSE(key.has_value());
  EXPECT_TRUE(key.error().message().starts_with("keystore: read " + keyFile_.string() + ": "))
      << key.error().message();
  EXPECT_TRUE(fs::is_directory(keyFile_));
}

TEST_F(KeyStore, FailedWriteLeavesNoPartialFile) {
  // A file-size limit below the blob's size makes the write fail part way.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process. Ignored, it lets the write return an error that createKey
  // can handle.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered; the hard limit stays, so the old value can be put back.
  small.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto key = Load(dir_);
  ::setrlimit(RLIMIT_FSIZE, &old);
  // Limit and handler are restored before the first assertion, because a failing ASSERT returns at
  // once and would leave them in force for later tests.
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(key.has_value());
  EXPECT_TRUE(key.error().message().starts_with("keystore: write " + keyFile_.string() + ": "))
      << key.error().message();
  EXPECT_FALSE(fs::exists(keyFile_)) << "partial key file left behind";

  // With the limit gone, the next start makes a key as usual.
  EXPECT_TRUE(Load(dir_).has_value());
}

}  // namespace
}  // namespace hp::keystore
