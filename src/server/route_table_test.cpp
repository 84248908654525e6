// The frame's tables on their own: the error table that answers service errors, and the
// route table the endpoint groups fill.
#include <gtest/gtest.h>

#include "server/endpoint_group.h"
#include "server/error_table.h"
#include "server/frame.h"

namespace hp::server {
namespace {

// Table rows hold pointers to these, so they have to outlive every table; being at file scope
// ensures that.
const Error ErrGone = Error::fixed("that is gone");
const Error ErrTooBig = Error::fixed("that picture won't do");
const Error ErrOther = Error::fixed("something else");

TEST(ErrorTable, AnswersByIdentityInTheRowsWords) {
  ErrorTable t;
  // A row that names no Words answers with the error's own fixed text. Words::Full passes on the
  // whole message, with whatever was wrapped around it.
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
    // Stops here if only one side has a value, so after the continue below both can be read.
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
  // Mixes a new row with an exact repeat. The repeat is accepted and the new row still gets in, as
  // the look-up below shows.
  const ErrorAnswer same[] = {{&ErrOther, 409}, {&ErrGone, 404}};
  EXPECT_TRUE(t.add(same)) << "two groups may both rely on one answer";
  EXPECT_EQ(t.find(ErrOther)->status, 409);

  // The acceptable row comes first on purpose. If rows were added one at a time, ErrTooBig would
  // be in the table by the time the second row is refused.
  const ErrorAnswer otherStatus[] = {{&ErrTooBig, 400}, {&ErrGone, 410}};
  auto r = t.add(otherStatus);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrConflictingAnswer));
  EXPECT_FALSE(t.find(ErrTooBig)) << "a refused batch adds nothing";
  EXPECT_EQ(t.find(ErrGone)->status, 404);

  // The status agrees, but a different choice of words is a conflict as well.
  const ErrorAnswer otherWords[] = {{&ErrGone, 404, Words::Full}};
  EXPECT_FALSE(t.add(otherWords));
  // ErrTooBig is not in the table yet, so the conflict lies between the two rows of this batch,
  // which have to be checked against each other too.
  const ErrorAnswer twiceInOneBatch[] = {{&ErrTooBig, 400}, {&ErrTooBig, 413}};
  EXPECT_FALSE(t.add(twiceInOneBatch));
}

// (pattern, guards)
using Patterns = std::vector<std::pair<std::string, std::string>>;

// A group whose rows and error answers are whatever the test gives it.
class Rows final : public EndpointGroup {
 public:
  explicit Rows(Patterns routes, std::vector<ErrorAnswer> errors = {})
      : routes_(std::move(routes)), errors_(std::move(errors)) {}
  // Every route gets the same handler. It answers 204, so that status tells a test that the
  // request got past all the guards.
  std::vector<RouteRow> routes() override {
    std::vector<RouteRow> rows;
    for (const auto& [pattern, guards] : routes_)
      rows.push_back({.pattern = pattern, .guards = guards, .handler = [](ResponseWriter& w, Request&) {
                        w.writeHeader(204);
                      }});
    return rows;
  }
  // The span points into errors_, so it is valid only while the group exists.
  std::span<const ErrorAnswer> errorAnswers() const override { return errors_; }

 private:
  Patterns routes_;
  std::vector<ErrorAnswer> errors_;
};

std::vector<std::string> patterns(const Frame& f) {
  std::vector<std::string> out;
  for (const auto& r : f.routeTable()) out.push_back(r.pattern);
  return out;
}

TEST(RouteTable, AGroupIsAddedWholeOrNotAtAll) {
  Frame f(FrameOptions{});
  Rows games(Patterns{{"GET /api/games", "S"}, {"GET /api/games/{id}", "S"}, {"PUT /api/admin/games/{id}", "SA"}},
             {{&ErrGone, 404}});
  ASSERT_TRUE(f.add(games));
  // Taken before the refusals, so that each one can be checked to leave the table exactly as it
  // was.
  const std::vector<std::string> before = patterns(f);

  // In the first row the new route comes before the taken one, so a group added halfway would show
  // up in the table. Renaming {id} to {gameId} still gives the same route, because wildcards match
  // by position. In the last row the route is fine and the error answer alone sinks the group.
  struct Case {
    std::string what;
    Rows group;
    const Error& want;
  } cases[] = {
      {"a route another group answers", Rows(Patterns{{"GET /api/other", ""}, {"GET /api/games", ""}}),
       ErrDuplicateRoute},
      {"the same route, its wildcard renamed", Rows(Patterns{{"GET /api/games/{gameId}", "S"}}), ErrDuplicateRoute},
      {"one route twice in a group", Rows(Patterns{{"POST /api/x/{a}", ""}, {"POST /api/x/{b}", "R"}}),
       ErrDuplicateRoute},
      {"admin check before sign-in", Rows(Patterns{{"GET /api/admin/x", "AS"}}), ErrBadRoute},
      {"admin check without sign-in", Rows(Patterns{{"GET /api/admin/x", "A"}}), ErrBadRoute},
      {"a guard twice", Rows(Patterns{{"GET /api/x", "SS"}}), ErrBadRoute},
      {"an unknown guard", Rows(Patterns{{"GET /api/x", "SX"}}), ErrBadRoute},
      {"no method", Rows(Patterns{{"/api/x", ""}}), ErrBadRoute},
      {"another answer to an error", Rows(Patterns{{"GET /api/x", ""}}, {{&ErrGone, 410}}), ErrConflictingAnswer},
  };
  for (auto& c : cases) {
    auto r = f.add(c.group);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(is(r.error(), c.want)) << c.what << ": " << r.error().message();
    EXPECT_EQ(patterns(f), before) << c.what;
  }
  EXPECT_EQ(f.errors().find(ErrGone)->status, 404);

  // Other methods on the same path, and a route only a prefix of another, are routes of their own.
  Rows more(Patterns{{"DELETE /api/games/{id}", "SA"}, {"GET /api/games/{id}/art/{kind}", "S"}}, {{&ErrGone, 404}});
  EXPECT_TRUE(f.add(more));
  // Three routes from the first group and two from this one; the refused groups added none. The
  // repeated 404 for ErrGone agrees with the first, so it does no harm.
  EXPECT_EQ(f.routeTable().size(), 5u);
}

// Sessions for the guard-order test: one person, signed in with "ok".
class OneSession : public SessionLookup {
 public:
  Result<SignedIn> SessionUser(const Context&, const std::string& token) override {
    if (token == "ok") return SignedIn{{1, "ada", "member", "#FF8800"}, {11, 1, "Firefox on Linux"}};
    // An absent cookie and a wrong token end here alike. The error is wrapped, so the guard has to
    // recognise it by identity to answer 401.
    return fail(ErrNotSignedIn.wrap("auth"));
  }
};

TEST(RouteTable, GuardsRunInTheOrderTheRowNames) {
  OneSession sessions;
  // The clock stands still, so no attempts are given back while the loops below run.
  Frame f(FrameOptions{.sessions = &sessions, .now = [] { return TimePoint{}; }});
  // "SR" counts only signed-in attempts; "RS" counts every attempt, signed in or not.
  Rows group(Patterns{{"POST /api/signed-first", "SR"}, {"POST /api/limit-first", "RS"}});
  ASSERT_TRUE(f.add(group));
  Router router;
  f.registerRoutes(router);
  // Calls the router directly, without a socket, so the test sets the remote address itself. The
  // two halves use different addresses and so don't share a limit.
  auto call = [&](std::string path, std::string cookie, std::string ip) {
    Request r;
    r.method = "POST";
    r.path = r.rawPath = std::move(path);
    r.remoteAddr = ip + ":5000";
    if (!cookie.empty()) r.header.set("Cookie", "hearthplay_session=" + cookie);
    ResponseWriter w;
    router.serve(w, r);
    return w.status();
  };
  // Fifteen tries are more than the ten a device gets, yet all of them are 401: the sign-in check
  // turns them away before the limiter counts them.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(call("/api/signed-first", "", "10.0.0.1"), 401) << i;
  EXPECT_EQ(call("/api/signed-first", "ok", "10.0.0.1"), 204) << "strangers used none of its attempts";

  // Here the limiter runs first and counts all ten before the sign-in check refuses them, so the
  // eleventh gets 429 even with a valid session.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(call("/api/limit-first", "", "10.0.0.2"), 401) << i;
  EXPECT_EQ(call("/api/limit-first", "ok", "10.0.0.2"), 429) << "strangers used up its attempts";
}

}  // namespace
}  // namespace hp::server
