// The Windows implementations of key protection, private files, file reads, the registry
// view and the host's name, against the real system calls.
#include <gtest/gtest.h>

#include "core/files.h"
#include "core/testing/tempdir.h"
#include "platform/files.h"
#include "platform/gamestores.h"
#include "platform/hostname.h"
#include "platform/keyprotect.h"
#include "platform/private_file.h"
#include "platform/windows/win.h"

namespace hp::platform {
namespace {

// Takes the characters only, with no terminating zero, so the lengths compared below are those of
// the text.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Protects a secret, gets it back with the same entropy, then changes one input at a time to show
// that each change makes the unprotect step fail.
TEST(WindowsKeyProtect, RoundTripNeedsTheSameEntropyAndAnIntactBlob) {
  const auto secret = bytes("thirty-two bytes of master key..");
  const auto entropy = bytes("hearthplay master key");
  auto blob = ProtectData(secret, entropy);
  ASSERT_TRUE(blob) << blob.error().message();
  // std::search returns the end iterator when the secret does not occur as one unbroken run of
  // bytes in the blob.
  EXPECT_EQ(std::search(blob->begin(), blob->end(), secret.begin(), secret.end()), blob->end())
      << "the secret shows in the clear";
  auto back = UnprotectData(*blob, entropy);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, secret);

  EXPECT_FALSE(UnprotectData(*blob, bytes("other entropy")));
  // The blob ends with its signature. (Wine, unlike Windows, reads some header fields
  // without checking them, so a flip there is no test of the system.)
  auto damaged = *blob;
  // Flipping a single bit is sure to change the byte, whatever value it had.
  damaged.back() ^= 0x40;
  EXPECT_FALSE(UnprotectData(damaged, entropy));
  EXPECT_FALSE(UnprotectData(bytes("not a blob"), entropy));
}

// The steps share one temporary folder and build on each other: the folder and length checks
// further down use the sub/a.txt written here, which holds "two" by then.
TEST(WindowsFiles, PrivateFileAtomicWriteAndReads) {
  testing::TempDir d;
  const auto key = d.path / "master.key";
  {
    auto f = PrivateFile::CreateExclusive(key);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(f->Write(bytes("secret")));
    ASSERT_TRUE(f->Close());
  }
  EXPECT_FALSE(PrivateFile::CreateExclusive(key)) << "an existing file must never be opened";
  // The refused second create must also have left the contents alone.
  EXPECT_EQ(readFile(key).value_or(""), "secret");

  ASSERT_TRUE(writeFileAtomic(d.path / "sub" / "a.txt", std::string_view("one")));
  // The second write goes over an existing file, so replacing is tested as well as creating.
  ASSERT_TRUE(writeFileAtomic(d.path / "sub" / "a.txt", std::string_view("two")));
  EXPECT_EQ(readFile(d.path / "sub" / "a.txt").value_or(""), "two");
  // No temporary sibling may stay behind after the writes.
  EXPECT_FALSE(std::filesystem::exists(d.path / "sub" / ".a.txt.tmp"));

  auto missing = readFile(d.path / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), ErrNotExist)) << missing.error().message();
  // Here the parent folder is missing too, which Windows reports as path-not-found rather than
  // file-not-found; both have to come out as ErrNotExist.
  auto missingDir = ReadRegularFile(d.path / "no" / "such", 10);
  ASSERT_FALSE(missingDir);
  EXPECT_TRUE(is(missingDir.error(), ErrNotExist)) << missingDir.error().message();
  auto folder = ReadRegularFile(d.path / "sub", 10);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(is(folder.error(), ErrNotRegularFile)) << folder.error().message();
  // NUL is the null device: it can be opened from any folder, yet it is no regular file.
  auto device = ReadRegularFile("NUL", 10);
  ASSERT_FALSE(device);
  EXPECT_TRUE(is(device.error(), ErrNotRegularFile)) << device.error().message();
  // A file longer than the limit is cut, not refused: "two" with a limit of 2 reads as "tw".
  EXPECT_EQ(ReadRegularFile(d.path / "sub" / "a.txt", 2).value_or(""), "tw");

  {
    auto log = OpenLogFile(d.path / "hearthplay.log");
    ASSERT_TRUE(log) << log.error().message();
    (*log)->write("first\n");
  }
  {
    // Opening the same log again must append, so both lines are there at the end.
    auto log = OpenLogFile(d.path / "hearthplay.log");
    ASSERT_TRUE(log);
    (*log)->write("second\n");
  }
  EXPECT_EQ(readFile(d.path / "hearthplay.log").value_or(""), "first\nsecond\n");
}

// A key of our own under HKEY_CURRENT_USER, removed afterwards.
class PreparedKey {
 public:
  // The process id keeps test runs going on at the same time apart. Nothing is created until the
  // first set().
  PreparedKey() : path_(fmt::format("Software\\HearthplayTest-{}", ::GetCurrentProcessId())) {}
  // Deletes the key with everything below it, also when a failed ASSERT leaves the test early.
  ~PreparedKey() { ::RegDeleteTreeW(HKEY_CURRENT_USER, win::widen(path_).c_str()); }
  // Creates the key and any missing parents, so setting a value in Games\1207664643 makes Games as
  // well. An empty sub means the prepared key itself. The value is stored as wide text with its
  // terminator, whatever type is given.
  void set(std::string_view sub, std::string_view name, std::string_view value, DWORD type = REG_SZ) {
    HKEY k = nullptr;
    const std::wstring key = win::widen(path_ + (sub.empty() ? "" : "\\" + std::string(sub)));
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    const std::wstring v = win::widen(value);
    ::RegSetValueExW(k, win::widen(name).c_str(), 0, type, reinterpret_cast<const BYTE*>(v.c_str()),
                     static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(k);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(WindowsRegistry, TheStoreLookupsReadTheRealRegistry) {
  PreparedKey k;
  k.set("", "SteamPath", "c:/program files (x86)/steam");
  k.set("Games\\1207664643", "path", "C:\\GOG Games\\Chess");
  k.set("Games\\1423049311", "path", "D:\\Spiel");
  // The text "1" takes (1 + 1) * 2 = 4 bytes, just the size of a DWORD, so this value is
  // well-formed but is not text.
  k.set("Games\\1423049311", "number", "1", REG_DWORD);

  const RegistryView* reg = gameStoreSearch().registry;
  ASSERT_NE(reg, nullptr);
  // The "?" fallback makes a failed lookup look different from an empty value.
  EXPECT_EQ(reg->text(RegistryRoot::CurrentUser, k.path(), "SteamPath").value_or("?"), "c:/program files (x86)/steam");
  EXPECT_EQ(reg->text(RegistryRoot::CurrentUser, k.path() + "\\Games\\1423049311", "path").value_or("?"), "D:\\Spiel");
  EXPECT_FALSE(reg->text(RegistryRoot::CurrentUser, k.path() + "\\Games\\1423049311", "number")) << "not text";
  EXPECT_FALSE(reg->text(RegistryRoot::CurrentUser, k.path(), "Missing"));
  // The path was created under the current user only, so a hit here would mean the root argument
  // is ignored.
  EXPECT_FALSE(reg->text(RegistryRoot::LocalMachine, k.path(), "SteamPath")) << "another root";
  auto games = reg->subkeys(RegistryRoot::CurrentUser, k.path() + "\\Games");
  ASSERT_TRUE(games);
  // Sorted first, so the test does not depend on the order of enumeration.
  std::sort(games->begin(), games->end());
  EXPECT_EQ(*games, (std::vector<std::string>{"1207664643", "1423049311"}));
  EXPECT_TRUE(reg->readable(RegistryRoot::CurrentUser, k.path()));
  EXPECT_FALSE(reg->readable(RegistryRoot::CurrentUser, k.path() + "\\Nope"));
  EXPECT_FALSE(reg->subkeys(RegistryRoot::CurrentUser, k.path() + "\\Nope"));
}

// The name differs from one machine to the next, so only its presence can be checked.
TEST(WindowsHost, Name) { EXPECT_FALSE(HostName().empty()); }

}  // namespace
}  // namespace hp::platform
