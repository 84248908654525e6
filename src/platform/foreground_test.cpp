/*
 * Two table-driven tests pin down the path rules as plain text, so Windows and POSIX cases run
 * alike on any system. The last test asks the live system instead, using this process as the game.
 * The folders passed as the game's are already in the form normDir gives, lower-case with
 * backslashes or POSIX with a trailing slash, because belongsToGame and GameRunning expect that
 * form.
 */
#include <gtest/gtest.h>

#include "platform/foreground.h"

namespace hp::platform {
namespace {

TEST(NormDir, BothPathStyles) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"D:\\Games\\Chess\\", "d:\\games\\chess\\"},
      {"d:/games/chess", "d:\\games\\chess\\"},
      {"D:\\Games\\\\.\\Chess\\Bin\\..\\", "d:\\games\\chess\\"},
      {"C:\\", "c:\\"},
      {"\\\\NAS\\Games\\Chess", "\\\\nas\\games\\chess\\"},
      {"/home/Ann/Games//Chess/", "/home/Ann/Games/Chess/"},  // POSIX keeps its case
      {"/srv/./games/x/../Chess", "/srv/games/Chess/"},
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(normDir(c.in), c.want) << c.in;
}

TEST(BelongsToGame, FolderAndExcludedPrograms) {
  struct Case {
    const char* path;
    const char* dir;
    bool want;
  } cases[] = {
      {"D:\\Games\\Chess\\bin\\Chess.exe", "d:\\games\\chess\\", true},
      {"D:\\Games\\ChessClub\\club.exe", "d:\\games\\chess\\", false},  // a sibling sharing the prefix
      {"D:\\Games\\Chess\\Steam.exe", "d:\\games\\chess\\", false},
      {"C:\\Windows\\explorer.exe", "", false},
      {"C:\\Other\\game.exe", "", true},
      {"/home/ann/Games/Chess/chess", "/home/ann/Games/Chess/", true},
      {"/home/ann/games/chess/chess", "/home/ann/Games/Chess/", false},
      {"/home/ann/.steam/steam/ubuntu12_32/steam", "", false},
      {"/usr/lib/chromium/chromium", "", false},
      {"/home/ann/Games/Chess/firefox-esr", "/home/ann/Games/Chess/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(belongsToGame(c.path, c.dir), c.want) << c.path << " in " << c.dir;
}

TEST(GameRunning, FollowsProcessesUnderTheFolder) {
  // This test program itself stands in for the game.
  const std::string self = ProcessPath(CurrentProcessId());
  ASSERT_FALSE(self.empty());
  // Cutting at the last separator of either kind drops the program's file name, and normDir then
  // puts the closing separator back.
  const std::string dir = normDir(self.substr(0, self.find_last_of("/\\")));
  // Process id 0 leaves the folder as the thing to match on.
  EXPECT_TRUE(GameRunning({0, dir}));
  EXPECT_FALSE(GameRunning({0, "/nonexistent/folder/"}));
  // Without a folder only the process itself counts.
  EXPECT_TRUE(GameRunning({CurrentProcessId(), ""}));
  // This relies on no running process holding so high an id.
  EXPECT_FALSE(GameRunning({0x7FFFFFF0u, ""}));
}

}  // namespace
}  // namespace hp::platform
