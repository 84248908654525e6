// The address-service client against the local address service on loopback, and the reply
// rules on replies made up in the test.

#include <gtest/gtest.h>

#include "secure/home_address.h"
#include "secure/service_client.h"
#include "secure/test_util.h"

namespace hp::secure::testing {
namespace {

// Five calls go to the running service, and the log it keeps is compared with a table in the same
// order. Registration comes first because its ID and Token make up the paths and the bearer header
// of the other four.
TEST(ServiceClient, SpeaksTheWireProtocol) {
  AddressService svc;
  // A trailing slash on the base address is not doubled.
  serviceClient c(svc.base() + "//", HTTPClient{}, "hearthplay/test");
  auto reg = c.register_(Context::background());
  ASSERT_TRUE(reg) << reg.error().message();
  EXPECT_FALSE(reg->ID.empty());
  EXPECT_FALSE(reg->Token.empty());
  EXPECT_TRUE(reg->Name.ends_with(".home.test")) << reg->Name;

  const Context ctx = Context::background();
  ASSERT_TRUE(c.setAddress(ctx, *reg, "192.168.1.20"));
  ASSERT_TRUE(c.setTXT(ctx, *reg, "txt-value"));
  ASSERT_TRUE(c.clearTXT(ctx, *reg));
  ASSERT_TRUE(c.release(ctx, *reg));

  const Json seen = svc.requests();
  // ASSERT, since the loop below indexes the log. Fetching the log is a GET to the service too,
  // yet is not counted: one registration and four calls make 5.
  ASSERT_EQ(seen.size(), 5u) << seen.dump();
  const std::string h = "/v1/households/" + reg->ID;
  const std::string bearer = "Bearer " + reg->Token;
  struct Want {
    std::string method, path, auth;
    Json body;
  } want[] = {
      {"POST", "/v1/households", "", nullptr},
      {"PUT", h + "/address", bearer, {{"ip", "192.168.1.20"}}},
      {"PUT", h + "/acme", bearer, {{"value", "txt-value"}}},
      {"DELETE", h + "/acme", bearer, nullptr},
      {"DELETE", h, bearer, nullptr},
  };
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i]["method"], want[i].method);
    EXPECT_EQ(seen[i]["path"], want[i].path);
    EXPECT_EQ(seen[i]["auth"], want[i].auth);
    EXPECT_EQ(seen[i]["contentType"], "application/json");
    EXPECT_EQ(seen[i]["userAgent"], "hearthplay/test");
    // A body that is wanted is compared as parsed JSON, so spacing and member order don't matter;
    // one that isn't must be exactly empty.
    const std::string body = seen[i]["body"];
    if (want[i].body.is_null())
      EXPECT_EQ(body, "");
    else
      EXPECT_EQ(*parseJSON(body), want[i].body);
  }
}

// Each failNext call sets up one reply for the next request to its path, so it must stand before
// the call that is to receive it.
TEST(ServiceClient, RepliesTheServiceSends) {
  AddressService svc;
  serviceClient c(svc.base(), HTTPClient{}, "hearthplay/test");
  const Context ctx = Context::background();

  // Incomplete registration: stored nowhere, and the caller learns why.
  svc.failNext("/v1/households", 201, {{"rawBody", R"({"id":"a","token":"b","name":""})"}});
  auto reg = c.register_(ctx);
  // 201 is a success status, so this refusal comes from the empty name and not from the status.
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().message(), "address service: incomplete reply");

  // Members in another letter case still count.
  svc.failNext("/v1/households", 200, {{"rawBody", R"({"ID":"a","Token":"b","NAME":"pc.home.test"})"}});
  reg = c.register_(ctx);
  ASSERT_TRUE(reg) << reg.error().message();
  EXPECT_EQ(reg->Name, "pc.home.test");

  // A body past 64 KiB is cut there: its error member is lost, the status text stands in.
  const std::string huge = R"({"error":"too big","pad":")" + std::string(70 * 1024, 'x') + R"("})";
  svc.failNext("/v1/households", 500, {{"rawBody", huge}});
  // The reply is over 70 KiB, so the cut at 65,536 bytes falls within the run of x's. What is left
  // has no closing quote or brace, doesn't parse, and yields no error text.
  reg = c.register_(ctx);
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().message(), "address service: 500 Internal Server Error");

  // A 429 gives the wait it asked for.
  svc.failNext("/v1/households", 429, {{"error", "slow down"}, {"retryAfter", "90000"}});
  reg = c.register_(ctx);
  ASSERT_FALSE(reg);
  EXPECT_TRUE(reg.error().is(ErrRateLimited));
  EXPECT_EQ(reg.error().message(), "address service: slow down");
  // 90,000 seconds is 25 hours, cut to the 24-hour cap. Taking the wait also clears it, hence
  // nothing on the second call.
  EXPECT_EQ(c.takeRetryAfter(), std::chrono::hours(24));
  EXPECT_EQ(c.takeRetryAfter(), std::nullopt);

  // 401 on a call with the token.
  Registration gone{"nobody", "t", "x.home.test"};
  // No reply is set up here: the service itself answers 401 for a household it never registered.
  auto set = c.setAddress(ctx, gone, "10.0.0.2");
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().is(ErrUnrecognised));
  EXPECT_EQ(set.error().message(), "the address service no longer recognises this PC");
}

TEST(ServiceClient, UnreachableService) {
  // A port nobody listens on: the service of a test that has just ended.
  std::string base;
  {
    AddressService svc;
    base = svc.base();
  }
  serviceClient c(base, HTTPClient{.timeout = std::chrono::seconds(10), .extraRootsFile = {}}, "ua");
  // The port may still answer for a moment after the service object is gone, so the call is
  // repeated until it fails with the transport message. Success or another error counts as "not
  // yet".
  bool gone = eventually([&] {
    auto r = c.register_(Context::background());
    return !r && r.error().message().starts_with("can't reach the address service: ");
  });
  EXPECT_TRUE(gone);
}

TEST(ServiceReply, Rules) {
  using std::chrono::seconds;
  // Rows go straight to readServiceReply, without a network. `after` is looked at on 429 rows
  // only; there a negative, non-numeric or overflowing wait is expected as 0, and 90000 as the cap
  // of 86400.
  struct Case {
    long status;
    std::string statusText, retryAfter, body;
    std::string want;  // "" for success
    seconds after{0};
  } cases[] = {
      {204, "204 No Content", "", "", ""},
      {401, "401 Unauthorized", "", R"({"error":"who?"})", "the address service no longer recognises this PC"},
      {400, "400 Bad Request", "", R"({"Error":"bad ip"})", "address service: bad ip"},
      // The last member that matches wins, as a lenient decoder fills one field twice.
      {400, "400 Bad Request", "", R"({"error":"first","ERROR":"second"})", "address service: second"},
      {503, "503 Service Unavailable", "", "", "address service: 503 Service Unavailable"},
      {503, "503", "", R"({"error":""})", "address service: 503"},
      {502, "502 Bad Gateway", "", R"({"error":42})", "address service: 502 Bad Gateway"},
      {404, "404 Not Found", "", "<html>", "address service: 404 Not Found"},
      {429, "429 Too Many Requests", "120", R"({"error":"slow down"})", "address service: slow down", seconds(120)},
      {429, "429 Too Many Requests", "90000", "", "address service: 429 Too Many Requests", seconds(86400)},
      {429, "429 Too Many Requests", "-5", "", "address service: 429 Too Many Requests", seconds(0)},
      {429, "429 Too Many Requests", "Wed, 21 Oct 2026 07:28:00 GMT", "", "address service: 429 Too Many Requests", seconds(0)},
      {429, "429 Too Many Requests", "99999999999999999999999", "", "address service: 429 Too Many Requests", seconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // Starts at -1, which no row expects, so a 429 that leaves the wait unset fails even where 0
    // is wanted.
    seconds after{-1};
    // With a null `out` a success body is not parsed, which is why the empty 204 passes.
    auto r = readServiceReply(ServiceReply{c.status, c.statusText, c.retryAfter, c.body}, nullptr, &after);
    if (c.want.empty()) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(r.error().is(ErrRateLimited), c.status == 429);
    if (c.status == 429) {
      EXPECT_EQ(after, c.after);
    }
  }
  // A success whose reply is wanted but is not JSON.
  Json out;
  // The object is cut off after its first key. That matters only because `out` is given; with null
  // the same 200 would succeed.
  EXPECT_FALSE(readServiceReply(ServiceReply{200, "200 OK", "", "{\"id\":", }, &out, nullptr));
}

TEST(HomeNetworkAddress, OnlyPrivateIPv4) {
  struct Case {
    std::string ip, want;
  } cases[] = {
      {"192.168.1.20", "192.168.1.20"},
      {"10.1.2.3", "10.1.2.3"},
      {"172.16.0.1", "172.16.0.1"},
      {"172.31.255.255", "172.31.255.255"},
      {"::ffff:192.168.0.7", "192.168.0.7"},
      {"172.32.0.1", "172.32.0.1 isn't a home network address"},
      {"100.64.0.1", "100.64.0.1 isn't a home network address"},
      {"8.8.8.8", "8.8.8.8 isn't a home network address"},
      {"::ffff:8.8.4.4", "8.8.4.4 isn't a home network address"},
      {"fd00::1", "fd00::1 isn't a home network address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto a = platform::ParseIPAddress(c.ip);
    ASSERT_TRUE(a);
    auto r = homeNetworkAddress(*a);
    // `want` holds either the address or the error text, so one comparison covers both outcomes.
    EXPECT_EQ(r ? *r : r.error().message(), c.want);
  }
}

}  // namespace
}  // namespace hp::secure::testing
