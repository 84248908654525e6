#pragma once
// The command-line quoting of the Windows process start, open to the tests.

#include <string>
#include <string_view>
#include <vector>

namespace hp::platform::win {

// One argument as the C runtime's parser reads it back unchanged.
std::wstring quoteArg(std::wstring_view arg);
// The program followed by its arguments, each quoted.
std::wstring commandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace hp::platform::win
