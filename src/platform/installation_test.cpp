// The delayed removal's command line on Windows, exactly as the command interpreter gets it.

#include "platform/installation.h"

#include <gtest/gtest.h>

namespace hp::platform {
namespace {

TEST(RemovalCommandLine, WaitsThenRemovesEachQuotedFolderAndRefusesWhatTheShellWouldRead) {
  auto one = removalCommandLine({R"(C:\P\Hearthplay)"});
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(*one, R"(cmd.exe /c ping 127.0.0.1 -n 3 > nul & rmdir /s /q "C:\P\Hearthplay")");
  auto two = removalCommandLine({R"(C:\P\Hearthplay)", R"(C:\Users\Ann Lee\Hearthplay data)"});
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, R"(cmd.exe /c ping 127.0.0.1 -n 3 > nul & rmdir /s /q "C:\P\Hearthplay" & rmdir /s /q "C:\Users\Ann Lee\Hearthplay data")");
  for (const char* bad : {R"(C:\P\a" & del /q C:\x & ")", R"(C:\%USERPROFILE%)", "C:\\P\r\nrmdir C:\\"}) {
    auto r = removalCommandLine({R"(C:\P\Hearthplay)", bad});
    EXPECT_FALSE(r) << bad;
  }
}

}  // namespace
}  // namespace hp::platform
