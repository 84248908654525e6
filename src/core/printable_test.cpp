/*
 * Each row pairs an input with the exact text printableText must return, and a single loop runs
 * them all, printing the input of a row that fails.
 */
#include "core/printable.h"

#include <gtest/gtest.h>

namespace hp {
namespace {

TEST(PrintableText, DropsControlsKeepsText) {
  struct Case {
    // Held as std::string so a row can carry an embedded NUL: the length 8 counts it, and seven
    // characters come out.
    std::string in, want;
  } cases[] = {
      {"Weekend games", "Weekend games"},
      {"Grüße, 東京 🎮", "Grüße, 東京 🎮"},
      {"two\nlines\r\nand\ta tab", "two lines  and a tab"},
      {std::string("nul\0here", 8), "nulhere"},
      {"bell\x07 del\x7f", "bell del"},
      {"c1 \xc2\x85 next line", "c1  next line"},
      {"evil \xe2\x80\xae" "txt.exe", "evil txt.exe"},            // right-to-left override
      {"iso \xe2\x81\xa6x\xe2\x81\xa9", "iso x"},                 // an isolate and its end
      {"sep\xe2\x80\xa8" "ara\xe2\x80\xa9tors", "separators"},
      {"bad \xff utf \xc0\xaf 8 \xed\xa0\x80", "bad  utf  8 "},  // not UTF-8: dropped
      {"cut \xe6\x9d", "cut "},
  };
  for (const auto& c : cases) EXPECT_EQ(printableText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace hp
