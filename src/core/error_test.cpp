/*
 * Checks that identity follows a fixed error through rewording, and that the macros return the
 * first failure. Small halving functions chain results so that the message shows which step
 * failed.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace hp {
namespace {

const Error ErrA = Error::fixed("thing: not found");
const Error ErrSameText = Error::fixed("thing: not found");
const Error ErrB = Error::fixed("other: busy");

TEST(Error, IdentitySurvivesWrappingAndSuffix) {
  Error e = ErrA.withSuffix("image too small").wrap("art").wrap("library: save");
  EXPECT_EQ(e.message(), "library: save: art: thing: not found: image too small");
  EXPECT_TRUE(is(e, ErrA));
  EXPECT_FALSE(is(e, ErrB));
  // Same text, different error: identity is not the message.
  EXPECT_FALSE(is(e, ErrSameText));
  EXPECT_FALSE(is(ErrSameText, ErrA));
  // A plain error with the same text is nobody's identity, and matches nothing.
  EXPECT_FALSE(is(Error("thing: not found"), ErrA));
  EXPECT_FALSE(is(ErrA, Error("thing: not found")));
}

TEST(Error, WithCauseKeepsBothIdentities) {
  // The cause is itself wrapped, so this also shows that inherited identities are passed on.
  Error e = ErrB.withCause(ErrA.wrap("lookup"), "other: busy (lookup failed)");
  EXPECT_EQ(e.message(), "other: busy (lookup failed)");
  EXPECT_TRUE(is(e, ErrA));
  EXPECT_TRUE(is(e.wrap("outer"), ErrB));
}

Result<int> half(int n) {
  if (n % 2) return failf("odd number {}", n);
  return n / 2;
}
Result<int> quarter(int n) {
  // The macro expands to several statements and names its temporary after the line, so two uses
  // can share a scope if they stand on separate lines.
  HP_TRY(int h, half(n));
  HP_TRY(int q, half(h));
  return q;
}
Result<void> checkQuarter(int n) {
  HP_CHECK(quarter(n));
  return ok();
}

TEST(Error, MacrosPropagateTheFirstFailure) {
  EXPECT_EQ(quarter(8).value(), 2);
  ASSERT_FALSE(quarter(6));
  // 6 halves to 3 and the second step fails, so the message names 3 and not 6.
  EXPECT_EQ(quarter(6).error().message(), "odd number 3");
  EXPECT_TRUE(checkQuarter(4));
  EXPECT_EQ(checkQuarter(2).error().message(), "odd number 1");
}

}  // namespace
}  // namespace hp
