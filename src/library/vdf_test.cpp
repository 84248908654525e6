/*
 * These tests feed short texts to parseVDF and check either the exact error message or the tree,
 * read back through Get and Order. Success cases assert the result before using it, because the
 * nodes they inspect live inside it. Together they pin down the error positions, escapes, skipped
 * text, repeated keys and the depth limit.
 */
#include <gtest/gtest.h>

#include "library/scan.h"

namespace hp::library {
namespace {

TEST(VDF, ParseErrors) {
  struct Case {
    std::string text;
    std::string err;
  };
  // The messages are compared whole, so positions count too: in the nested case the second opening
  // brace is the fifteenth character. Keys are quoted again in messages, which is why a tab in the
  // input comes back as an escape.
  const Case cases[] = {
      {R"("a" "b" })", "vdf: unexpected }"},
      {R"("a" {)", "vdf: missing }"},
      {R"("a" { "b" "c")", "vdf: missing }"},
      {R"("key")", R"(vdf: key "key" has no value)"},
      {"\"k\\\"q\" }", R"(vdf: key "k\"q" has no value)"},
      {"\"tab\there\"", R"(vdf: key "tab\there" has no value)"},
      {R"("a" { "b" })", R"(vdf: key "b" has no value)"},
      {R"(  {)", "vdf: unexpected { at 3"},
      {R"("a" { "b" "c" { } })", "vdf: unexpected { at 15"},
      {R"("a" "unterminated)", "vdf: unterminated string"},
      {R"("a" "ends in backslash\)", "vdf: unterminated string"},
      {R"("a" "b" [$WIN32)", "vdf: unterminated conditional"},
  };
  for (const auto& c : cases) {
    auto r = parseVDF(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.err) << c.text;
  }
}

// The comment after Root stands between a key and its opening brace, and the lookup with ROOT
// checks that the case of the letters doesn't matter.
TEST(VDF, EscapesCommentsAndBareStrings) {
  const std::string text =
      "// a comment line\n"
      "\"Root\" // trailing comment\n"
      "{\n"
      "  \"quote\" \"say \\\"hi\\\"\"\n"
      "  \"slash\" \"C:\\\\Games\\\\Steam\"\n"
      "  \"ctl\" \"a\\nb\\tc\"\n"
      "  \"keep\" \"\\d\\q\"\n"
      "  bare value/with/slashes\n"
      "  /alone x\n"
      "  \"empty\" \"\"\n"
      "}\n";
  auto root = parseVDF(text);
  ASSERT_TRUE(root) << root.error().message();
  const vdfNode* r = root->Get({"ROOT"});
  ASSERT_TRUE(r && r->IsObject);
  EXPECT_EQ(r->Get({"quote"})->Value, "say \"hi\"");
  EXPECT_EQ(r->Get({"slash"})->Value, "C:\\Games\\Steam");
  EXPECT_EQ(r->Get({"ctl"})->Value, "a\nb\tc");
  EXPECT_EQ(r->Get({"keep"})->Value, "\\d\\q");
  EXPECT_EQ(r->Get({"bare"})->Value, "value/with/slashes");
  EXPECT_EQ(r->Get({"/alone"})->Value, "x");
  ASSERT_NE(r->Get({"empty"}), nullptr);
  EXPECT_EQ(r->Get({"empty"})->Value, "");
  EXPECT_EQ(r->Get({"quote", "deeper"}), nullptr);  // a leaf has no children
  EXPECT_EQ(r->Get({"missing"}), nullptr);
}

// Order holds only the root's keys, so the comparison shows that the mark didn't become part of
// the first key.
TEST(VDF, ByteOrderMarkIsIgnored) {
  const std::string plain = "\"AppState\" { \"appid\" \"10\" }";
  auto a = parseVDF(plain);
  auto b = parseVDF("\xEF\xBB\xBF" + plain);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->Get({"appstate", "appid"})->Value, "10");
  EXPECT_EQ(a->Order, b->Order);
}

// One conditional follows a value and the other comes between a key and its object; neither may
// show up as a key or a value.
TEST(VDF, ConditionalsLeaveNoTrace) {
  auto root = parseVDF(R"("a" { "b" "c" [$WIN32] "d" [!$OSX] { "e" "f" } })");
  ASSERT_TRUE(root) << root.error().message();
  const vdfNode* a = root->Get({"a"});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Order, (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(a->Get({"b"})->Value, "c");
  EXPECT_EQ(a->Get({"d", "e"})->Value, "f");
}

// ONE replaces a string with an object, so the kind of node changes while its place before two
// stays.
TEST(VDF, RepeatedKeysReplaceButKeepFirstPlace) {
  auto root = parseVDF(R"("One" "1" "two" "2" "ONE" { "x" "y" })");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->Order, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(root->Get({"one"})->IsObject);
  EXPECT_EQ(root->Get({"one", "X"})->Value, "y");
}

// The 513th brace exceeds the limit, so the depth error comes long before the missing closing
// braces could be noticed.
TEST(VDF, DeepNestingIsRefusedNotACrash) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "a{";
  auto r = parseVDF(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "vdf: nested too deeply");
}

}  // namespace
}  // namespace hp::library
