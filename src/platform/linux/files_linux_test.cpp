/*
 * Exercises the file functions against real files in a temporary directory. Reading is checked for
 * whole and capped content and for the kind and exact text of its errors; log opening is checked
 * for appending, permissions and a failing path.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/testing/tempdir.h"
#include "platform/files.h"

namespace hp::platform {
namespace {

using hp::testing::TempDir;

TEST(ReadRegularFile, ReadsPlainFilesAndNamesEverythingElse) {
  TempDir tmp;
  const auto dir = tmp.path;
  { std::ofstream(dir / "pic") << "0123456789"; }
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // no writer: a blocking open would hang

  auto whole = ReadRegularFile(dir / "pic", 100);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(*whole, "0123456789");
  // The cap cuts the content to its first four bytes and is not an error.
  auto capped = ReadRegularFile(dir / "pic", 4);
  ASSERT_TRUE(capped);
  EXPECT_EQ(*capped, "0123");

  // Kind and message are compared separately, because callers can branch on the kind while users
  // see the text.
  struct Case {
    std::filesystem::path path;
    const Error* kind;
    std::string message;
  };
  const Case bad[] = {
      {dir / "missing", &ErrNotExist, "open " + (dir / "missing").string() + ": No such file or directory"},
      {dir / "pic" / "below", &ErrNotExist, "open " + (dir / "pic" / "below").string() + ": Not a directory"},
      {dir, &ErrNotRegularFile, dir.string() + ": not a file"},
      {dir / "fifo", &ErrNotRegularFile, (dir / "fifo").string() + ": not a file"},
  };
  for (const auto& c : bad) {
    auto r = ReadRegularFile(c.path, 100);
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(is(r.error(), *c.kind)) << r.error().message();
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(OpenLogFile, AppendsToAnOwnerOnlyFile) {
  TempDir tmp;
  const auto path = tmp.path / "x.log";
  { std::ofstream(path) << "old\n"; }
  {
    // The inner scope lets go of the sink before the file is read back.
    auto sink = OpenLogFile(path);
    ASSERT_TRUE(sink) << sink.error().message();
    (*sink)->write("new\n");
  }
  std::ifstream f(path);
  std::string all((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(all, "old\nnew\n");

  // An existing file keeps its mode, so the permissions have to be checked on one that OpenLogFile
  // creates itself.
  const auto fresh = tmp.path / "fresh.log";
  ASSERT_TRUE(OpenLogFile(fresh));
  EXPECT_EQ(std::filesystem::status(fresh).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The parent directory doesn't exist, and O_CREAT makes only the file. Just the start of the
  // message is compared, leaving out the system's wording.
  auto none = OpenLogFile(tmp.path / "no" / "x.log");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("open " + (tmp.path / "no" / "x.log").string() + ": "));
}

}  // namespace
}  // namespace hp::platform
