#include "core/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "core/testing/tempdir.h"

namespace hp {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  // Everything in the folder other than `keep`: left-over temporaries show up here.
  std::vector<std::string> others(const fs::path& folder, std::string_view keep) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().filename() != keep) out.push_back(e.path().filename().string());
    return out;
  }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  hp::testing::TempDir tmp_;
  fs::path dir_ = tmp_.path;
};

TEST_F(Files, WriteCreatesFolderAndFileOwnerOnly) {
  const auto path = dir_ / "art" / "42" / "cover.jpg";
  ASSERT_TRUE(writeFileAtomic(path, "picture"));
  EXPECT_EQ(readFile(path).value(), "picture");
  EXPECT_EQ(mode(path), 0600u);
  EXPECT_EQ(mode(dir_ / "art"), 0700u);
  EXPECT_EQ(mode(dir_ / "art" / "42"), 0700u);
  EXPECT_TRUE(others(path.parent_path(), "cover.jpg").empty());

  ASSERT_TRUE(writeFileAtomic(dir_ / "public.txt", "x", fs::perms(0644)));
  EXPECT_EQ(mode(dir_ / "public.txt"), 0644u);
}

// The new contents go to a new file that replaces the old by name, never into the old file:
// a reader holding the old file (here: a second link to it) still sees it whole.
TEST_F(Files, WriteReplacesByRename) {
  const auto path = dir_ / "master.key";
  ASSERT_TRUE(writeFileAtomic(path, "old contents"));
  fs::create_hard_link(path, dir_ / "reader");
  ASSERT_TRUE(writeFileAtomic(path, "new"));
  EXPECT_EQ(readFile(path).value(), "new");
  EXPECT_EQ(readFile(dir_ / "reader").value(), "old contents");
  EXPECT_EQ(others(dir_, "master.key"), std::vector<std::string>{"reader"});
}

TEST_F(Files, FailedWriteLeavesOldFileAndNoTemporary) {
  // A folder where the file should be: the rename fails after the temporary was written.
  const auto path = dir_ / "taken";
  fs::create_directory(path);
  fs::path inside = path / "keep";
  std::ofstream(inside) << "x";
  auto r = writeFileAtomic(path, "data");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("rename"), std::string::npos) << r.error().message();
  EXPECT_TRUE(fs::exists(inside));
  EXPECT_TRUE(others(dir_, "taken").empty());

  // A file where the folder should be.
  std::ofstream(dir_ / "notadir") << "x";
  EXPECT_FALSE(writeFileAtomic(dir_ / "notadir" / "file", "data"));
  EXPECT_EQ(readFile(dir_ / "notadir").value(), "x");
}

// What a crash can leave behind must not block the next write or redirect it.
TEST_F(Files, StaleTemporaryIsReplaced) {
  const auto path = dir_ / "cover.png";
  const auto tmp = dir_ / ".cover.png.tmp";
  std::ofstream(tmp) << "half a picture and more";
  fs::permissions(tmp, fs::perms(0400));
  ASSERT_TRUE(writeFileAtomic(path, "new"));
  EXPECT_EQ(readFile(path).value(), "new");
  EXPECT_EQ(mode(path), 0600u);

  const auto victim = dir_ / "victim";
  std::ofstream(victim) << "untouched";
  fs::create_symlink(victim, tmp);
  ASSERT_TRUE(writeFileAtomic(path, "newer"));
  EXPECT_EQ(readFile(victim).value(), "untouched");
  EXPECT_EQ(readFile(path).value(), "newer");
  EXPECT_FALSE(fs::is_symlink(path));
}

TEST_F(Files, ReadMissingFileIsNotExist) {
  auto r = readFile(dir_ / "nothing");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrNotExist));
  EXPECT_TRUE(is(r.error().wrap("keystore: load"), ErrNotExist));
  EXPECT_NE(r.error().message().find("nothing"), std::string::npos);
  EXPECT_FALSE(is(readFile(dir_).error(), ErrNotExist));  // a folder exists; reading it fails otherwise

  ASSERT_TRUE(writeFileAtomic(dir_ / "empty", ""));
  EXPECT_EQ(readFile(dir_ / "empty").value(), "");
}

TEST(TempDir, OwnerOnlyDistinctAndRemovedWithItsContents) {
  std::optional<TempDir> moved;
  fs::path kept;
  {
    auto a = TempDir::Make("hp-tempdir-");
    auto b = TempDir::Make("hp-tempdir-");
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_NE(a->path(), b->path());
    EXPECT_TRUE(a->path().filename().string().starts_with("hp-tempdir-")) << a->path();
    EXPECT_EQ(a->path().parent_path(), fs::temp_directory_path());
    EXPECT_EQ(fs::status(a->path()).permissions() & fs::perms::all, fs::perms::owner_all);

    kept = a->path();
    ASSERT_TRUE(writeFileAtomic(kept / "sub" / "file", "x"));
    moved.emplace(std::move(*a));
    EXPECT_TRUE(a->path().empty());
  }
  EXPECT_TRUE(fs::exists(kept / "sub" / "file")) << "the moved-from object removed the folder";
  moved.reset();
  EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
}  // namespace hp
