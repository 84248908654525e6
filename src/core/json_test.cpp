/*
 * Exercises the JSON helpers from the caller's side: parsing, strict reading of object members
 * into variables, and the text form of instants. readRequest chains parsing and ObjectReader, so
 * two of the reader tests share one path from body text to a filled struct or an error. The
 * reader's error texts are compared in full, so rewording a message breaks these tests. The time
 * test changes the process-wide TZ variable through LocalZone, which restores it after each case.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace hp {
namespace {

TEST(Json, ParseOneValueOnly) {
  EXPECT_EQ(parseJSON(" {\"a\": [1, true, null]}\n").value()["a"][0], 1);
  // Besides cut or doubled input, the list holds laxer dialects (trailing comma, single quotes,
  // bare keys) and a string with the byte 0xFF, which is not UTF-8.
  for (std::string bad : {"", "   ", "{", "{\"a\":1}{}", "{\"a\":1} x", "[1,]", "'a'", "{a:1}", "\"\xff\""}) {
    auto r = parseJSON(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("json: ")) << r.error().message();
    // The library's own exception prefix must not reach callers.
    EXPECT_EQ(r.error().message().find("[json.exception"), std::string::npos) << r.error().message();
  }
}

TEST(Json, DeepNestingIsRefusedNotFollowed) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parseJSON(nested(512)));
  EXPECT_FALSE(parseJSON(nested(513)));
  // Deep enough that copying the value would overflow the stack.
  auto r = parseJSON(nested(1'000'000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "json: nesting deeper than 512 levels");
}

// Defaults such as "unchanged", 720 and true differ from the empty value of their type, so a
// member that was left alone can be told from one that was overwritten.
struct Request {
  std::string name = "unchanged";
  bool hidden = false;
  std::optional<bool> pinned = true;
  int height = 720;
  std::uint8_t quality = 5;
  double scale = 1;
  std::vector<std::string> tags = {"old"};
  std::optional<std::int64_t> limit;
  Json extra;
};

Result<Request> readRequest(std::string_view body) {
  HP_TRY(auto j, parseJSON(body));
  Request r;
  // The reader holds a pointer into a Json, not a copy, so j has to outlive it. Errors from the
  // chained calls surface only in finish().
  ObjectReader in(j);
  in.field("name", r.name)
      .field("hidden", r.hidden)
      .field("pinned", r.pinned)
      .field("height", r.height)
      .field("quality", r.quality)
      .field("scale", r.scale)
      .field("tags", r.tags)
      .field("limit", r.limit)
      .field("extra", r.extra);
  HP_CHECK(in.finish());
  return r;
}

TEST(Json, ObjectReaderReadsKnownMembers) {
  auto r = readRequest(
      R"({"name":"Hades","hidden":true,"pinned":null,"height":1080,"quality":255,"scale":1.5,)"
      R"("tags":["a","b"],"limit":-3,"extra":{"any":[1]}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->name, "Hades");
  EXPECT_TRUE(r->hidden);
  EXPECT_EQ(r->pinned, std::nullopt);
  EXPECT_EQ(r->height, 1080);
  EXPECT_EQ(r->quality, 255);
  EXPECT_EQ(r->scale, 1.5);
  EXPECT_EQ(r->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->limit, -3);
  EXPECT_EQ(r->extra["any"][0], 1);

  // Missing members and nulls for plain values leave the defaults.
  r = readRequest(R"({"hidden":null,"scale":2})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "unchanged");
  EXPECT_FALSE(r->hidden);
  // An absent member keeps the optional's true, whereas the explicit null in the first body
  // emptied it.
  EXPECT_EQ(r->pinned, true);
  EXPECT_EQ(r->scale, 2.0);
}

TEST(Json, ObjectReaderRejectsWhatDoesNotFit) {
  struct Case {
    std::string body, error;
  };
  // 3000000000 is above the int maximum of 2147483647 and 256 above that of a uint8_t, so both
  // fail instead of wrapping. -1 is parsed as a signed number and fails the check for values below
  // zero.
  const Case cases[] = {
      {R"({"name":"x","colour":"red"})", "json: unknown field \"colour\""},
      {R"({"Name":"x"})", "json: unknown field \"Name\""},  // keys are exact
      {R"([])", "json: expected an object, got a list"},
      {R"("x")", "json: expected an object, got a string"},
      {R"({"hidden":"true"})", "json: field \"hidden\": expected a boolean, got a string"},
      {R"({"height":1.5})", "json: field \"height\": expected an integer, got a fractional number"},
      {R"({"height":"720"})", "json: field \"height\": expected an integer, got a string"},
      {R"({"height":3000000000})", "json: field \"height\": number out of range"},
      {R"({"quality":256})", "json: field \"quality\": number out of range"},
      {R"({"quality":-1})", "json: field \"quality\": number out of range"},
      {R"({"scale":"1"})", "json: field \"scale\": expected a number, got a string"},
      {R"({"tags":["a",2]})", "json: field \"tags\": element 1: expected a string, got an integer"},
      {R"({"pinned":0})", "json: field \"pinned\": expected a boolean, got an integer"},
  };
  for (const auto& c : cases) {
    auto r = readRequest(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message(), c.error) << c.body;
  }
}

TEST(Json, ObjectReaderNestedStrictObject) {
  auto j = parseJSON(R"({"size":{"w":3,"h":4,"d":5}})").value();
  int w = 0, h = 0;
  ObjectReader in(j);
  // The inner reader's error is returned through the callback and wrapped by the outer one, which
  // is why "json:" appears twice in the message. w and h are already 3 and 4 by then: members are
  // stored as they are read, before finish() reports "d".
  in.with("size", [&](const Json& v) {
    ObjectReader inner(v);
    inner.field("w", w).field("h", h);
    return inner.finish();
  });
  auto r = in.finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "json: field \"size\": json: unknown field \"d\"");
}

// Sets the local time zone for one test (POSIX rules, no time zone files needed).
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // The text is copied because setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which the destructor restores by unsetting it rather than by
  // setting an empty string.
  std::optional<std::string> old_;
};

TEST(Json, TimesUseTheLocalOffset) {
  using namespace std::chrono;
  const TimePoint t = fromUnixSeconds(1797417501);  // 2026-12-16T10:38:21Z
  struct Case {
    const char* tz;
    TimePoint t;
    std::string text;
  };
  // POSIX zone strings count west as positive, so CET-1 is one hour ahead of UTC and <-0330>3:30
  // is behind it: 10:38:21 less 3:30 gives 07:08:21. Before the epoch the fraction still counts
  // forward: -1 s + 250 ms is 23:59:59.25. The unset instant ignores the zone.
  const Case cases[] = {
      {"UTC0", t, "2026-12-16T10:38:21Z"},
      {"CET-1", t, "2026-12-16T11:38:21+01:00"},
      {"<-0330>3:30", t, "2026-12-16T07:08:21-03:30"},
      {"CET-1", t + 500ms, "2026-12-16T11:38:21.5+01:00"},
      {"CET-1", t + 1ns, "2026-12-16T11:38:21.000000001+01:00"},
      {"UTC0", fromUnixSeconds(-1) + 250ms, "1969-12-31T23:59:59.25Z"},
      {"CET-1", TimePoint{}, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    LocalZone zone(c.tz);
    EXPECT_EQ(formatJSONTime(c.t), c.text) << c.tz;
    auto back = parseJSONTime(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.t) << c.text;
  }
}

TEST(Json, ParseTimeRejectsNonRfc3339) {
  // Nearly every entry breaks a single rule, such as a missing offset, 30 February, hour 24, a
  // point without digits or an offset without its colon. The last is one second past the zero
  // text: only that exact text is exempt from the refusal of such early dates.
  for (std::string bad : {"", "2026-12-16", "2026-12-16 10:58:21Z", "2026-12-16T10:58:21", "2026-13-01T00:00:00Z",
                          "2026-02-30T00:00:00Z", "2026-12-16T24:00:00Z", "2026-12-16T10:58:21.Z",
                          "2026-12-16T10:58:21+0100", "2026-12-16T10:58:21Zjunk", "0001-01-01T00:00:01Z"}) {
    EXPECT_FALSE(parseJSONTime(bad)) << bad;
  }
}

}  // namespace
}  // namespace hp
