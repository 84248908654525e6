// The frame's tables on their own: the error table that answers service errors.
#include <gtest/gtest.h>

#include "server/error_table.h"

namespace hp::server {
namespace {

const Error ErrGone = Error::fixed("that is gone");
const Error ErrTooBig = Error::fixed("that picture won't do");
const Error ErrOther = Error::fixed("something else");

TEST(ErrorTable, AnswersByIdentityInTheRowsWords) {
  ErrorTable t;
  const ErrorAnswer rows[] = {{&ErrGone, 404}, {&ErrTooBig, 400, Words::Full}};
  ASSERT_TRUE(t.add(rows));
  struct Case {
    Error err;
    std::optional<int> status;  // none: no row knows it
    std::string text;
  } cases[] = {
      {ErrGone, 404, "that is gone"},
      // Wrapped on the way up: the person reads the row's own words, not the wrapping.
      {ErrGone.wrap("store").wrap("library"), 404, "that is gone"},
      {ErrTooBig.withSuffix("it is over 10 MB").wrap("art"), 400, "art: that picture won't do: it is over 10 MB"},
      // The same words without the identity are not the same error.
      {Error("that is gone"), std::nullopt, ""},
      {ErrOther, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto a = t.find(c.err);
    ASSERT_EQ(a.has_value(), c.status.has_value()) << c.err.message();
    if (!a) continue;
    EXPECT_EQ(a->status, *c.status) << c.err.message();
    EXPECT_EQ(a->text, c.text);
  }
}

TEST(ErrorTable, SecondRowForAnErrorMustAgree) {
  ErrorTable t;
  const ErrorAnswer first[] = {{&ErrGone, 404}};
  ASSERT_TRUE(t.add(first));
  const ErrorAnswer same[] = {{&ErrOther, 409}, {&ErrGone, 404}};
  EXPECT_TRUE(t.add(same)) << "two groups may both rely on one answer";
  EXPECT_EQ(t.find(ErrOther)->status, 409);

  const ErrorAnswer otherStatus[] = {{&ErrTooBig, 400}, {&ErrGone, 410}};
  auto r = t.add(otherStatus);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrConflictingAnswer));
  EXPECT_FALSE(t.find(ErrTooBig)) << "a refused batch adds nothing";
  EXPECT_EQ(t.find(ErrGone)->status, 404);

  const ErrorAnswer otherWords[] = {{&ErrGone, 404, Words::Full}};
  EXPECT_FALSE(t.add(otherWords));
  const ErrorAnswer twiceInOneBatch[] = {{&ErrTooBig, 400}, {&ErrTooBig, 413}};
  EXPECT_FALSE(t.add(twiceInOneBatch));
}

}  // namespace
}  // namespace hp::server
