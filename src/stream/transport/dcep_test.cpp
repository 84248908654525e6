/*
 * Checks DATA_CHANNEL_OPEN parsing and encoding with hand-written byte messages. Accepted messages
 * are compared with an expected Open, then encoded and parsed again; empty, foreign and damaged
 * messages must be refused with ErrBadOpen.
 */
#include <gtest/gtest.h>

#include "stream/transport/dcep.h"

namespace hp::stream::transport::dcep {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The three channels the player opens, as a browser writes their open messages.
TEST(Dcep, ReadsThePlayersChannels) {
  struct Case {
    Bytes wire;
    Open want;
  } cases[] = {
      // "input": unordered, no retransmissions.
      {{0x03, 0x81, 0x01, 0x00, 0, 0, 0, 0, 0, 5, 0, 0, 'i', 'n', 'p', 'u', 't'},
       {false, Reliability::MaxRetransmits, 0, 256, "input", ""}},
      // "events": ordered and reliable; a stray parameter is ignored.
      {{0x03, 0x00, 0x01, 0x00, 0, 0, 0, 9, 0, 6, 0, 0, 'e', 'v', 'e', 'n', 't', 's'},
       {true, Reliability::Reliable, 0, 256, "events", ""}},
      // "status" with a sub-protocol.
      {{0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 6, 0, 4, 's', 't', 'a', 't', 'u', 's', 'j', 's', 'o', 'n'},
       {true, Reliability::Reliable, 0, 0, "status", "json"}},
      // Timed, unordered, 1500 ms.
      {{0x03, 0x82, 0, 0, 0, 0, 0x05, 0xDC, 0, 1, 0, 0, 'x'}, {false, Reliability::MaxLifetime, 1500, 0, "x", ""}},
      // An empty label is allowed.
      {{0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {true, Reliability::Reliable, 0, 0, "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.label);
    auto o = parseOpen(c.wire);
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(*o, c.want);
    // The temporary buffer lives until the call returns, and Open owns its strings, so back holds
    // no view into it.
    auto back = parseOpen(encodeOpen(*o));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *o);
  }
  // Bytes are compared for the first case alone; the "events" message would differ, as its stray
  // parameter 9 is written back as 0.
  EXPECT_EQ(encodeOpen(cases[0].want), cases[0].wire);
}

TEST(Dcep, RefusesBrokenOpens) {
  // Label length 2 and protocol length 1 give 12 + 2 + 1 = 15 bytes, so changing b[9] to 3 asks
  // for 16 and must fail.
  const Bytes good{0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 'a', 'b', 'p'};
  auto with = [&](auto edit) {
    Bytes b = good;
    edit(b);
    return b;
  };
  struct Case {
    const char* what;
    Bytes wire;
  } cases[] = {
      {"empty", {}},
      {"an ack", {0x02}},
      {"header cut short", Bytes(good.begin(), good.begin() + 11)},
      {"label longer than the message", with([](Bytes& b) { b[9] = 3; })},
      {"bytes after the protocol", with([](Bytes& b) { b.push_back('!'); })},
      {"unknown channel type", with([](Bytes& b) { b[1] = 0x03; })},
      {"unknown unordered type", with([](Bytes& b) { b[1] = 0x83; })},
      {"wrong message type", with([](Bytes& b) { b[0] = 0x04; })},
  };
  for (const auto& c : cases) {
    auto o = parseOpen(c.wire);
    EXPECT_FALSE(o) << c.what;
    if (!o) EXPECT_TRUE(is(o.error(), ErrBadOpen)) << c.what;
  }
  // The unedited message parses, so the refusals of its edited copies come from the edits.
  EXPECT_TRUE(parseOpen(good));
}

}  // namespace
}  // namespace hp::stream::transport::dcep
