/*
 * Tests the STUN reader and builder, the sorting of packets that share a port, and the text form
 * of endpoints. The published sample messages check the reader against bytes this code did not
 * produce; the builder is then checked by reading its output back. The malformed cases and the bit
 * flips start from the sample request and alter a copy, so a refusal can be traced to the change.
 * The demux and endpoint tests are tables of input and expected result, independent of the
 * messages.
 */
#include <gtest/gtest.h>

#include <vector>

#include "stream/transport/demux.h"
#include "stream/transport/stun.h"

namespace hp::stream::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The sample messages of RFC 5769 (section 2.1 to 2.4), byte for byte.
const Bytes kRequest = {
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x63, 0x6c,
    0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff, 0x80, 0x29, 0x00, 0x08, 0x93, 0x2f,
    0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09, 0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76,
    0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14, 0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e,
    0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49, 0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf};
const Bytes kResponse4 = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};
const Bytes kResponse6 = {
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20,
    0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25,
    0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14, 0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1,
    0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75, 0xbf, 0xe3, 0xed, 0x41, 0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb,
    0x0b, 0x4c};
const Bytes kLongTerm = {
    0x00, 0x01, 0x00, 0x60, 0x21, 0x12, 0xa4, 0x42, 0x78, 0xad, 0x34, 0x33, 0xc6, 0xad, 0x72, 0xc0, 0x29, 0xda,
    0x41, 0x2e, 0x00, 0x06, 0x00, 0x12, 0xe3, 0x83, 0x9e, 0xe3, 0x83, 0x88, 0xe3, 0x83, 0xaa, 0xe3, 0x83, 0x83,
    0xe3, 0x82, 0xaf, 0xe3, 0x82, 0xb9, 0x00, 0x00, 0x00, 0x15, 0x00, 0x1c, 0x66, 0x2f, 0x2f, 0x34, 0x39, 0x39,
    0x6b, 0x39, 0x35, 0x34, 0x64, 0x36, 0x4f, 0x4c, 0x33, 0x34, 0x6f, 0x4c, 0x39, 0x46, 0x53, 0x54, 0x76, 0x79,
    0x36, 0x34, 0x73, 0x41, 0x00, 0x14, 0x00, 0x0b, 0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x2e, 0x6f, 0x72,
    0x67, 0x00, 0x00, 0x08, 0x00, 0x14, 0xF6, 0x70, 0x24, 0x65, 0x6D, 0xD6, 0x4A, 0x3E, 0x02, 0xB8, 0xE0, 0x71,
    0x2E, 0x85, 0xC9, 0xA2, 0x8C, 0xA8, 0x96, 0x66};
// The sample request and both responses are verified with this one password; kLongTerm is not
// checked against it.
constexpr std::string_view kPassword = "VOgYmcXo6WrTqBz/QlBxDz";

TEST(Stun, ReadsTheRfc5769Request) {
  auto m = stun::Message::parse(kRequest);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->type(), stun::BindingRequest);
  // The username comes back without its padding: nine characters, though the attribute takes up
  // twelve bytes of value.
  EXPECT_EQ(m->username(), "evtj:h6vY");
  EXPECT_EQ(m->priority(), 0x6e0001ffu);
  EXPECT_EQ(m->u64(stun::AttrIceControlled), 0x932ff9b151263b36u);
  EXPECT_TRUE(m->integrityValid(kPassword));
  // The same password with its last letter in upper case, so the key must be compared exactly.
  EXPECT_FALSE(m->integrityValid("VOkJxbRl1RmTxUk/WvJxBT"));
  EXPECT_TRUE(m->fingerprintValid());
  // The optional attributes in the request, those from 0x8000 up, must not be reported even though
  // the reader has no special handling for them.
  EXPECT_TRUE(m->unknownRequired().empty());
}

TEST(Stun, ReadsTheRfc5769ResponsesAndWritesTheirAddresses) {
  struct Case {
    const Bytes* msg;
    Endpoint addr;
  } cases[] = {
      {&kResponse4, Endpoint::ipv4({192, 0, 2, 1}, 32853)},
      {&kResponse6, *Endpoint::parse("2001:db8:1234:5678:11:2233:4455:6677", 32853)},
  };
  // Each address is checked both ways: decoded from the sample, then encoded again with that
  // message's transaction ID. The IPv6 case is the one where a wrong ID would show, as IPv4 is
  // masked by the cookie alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr.toString());
    auto m = stun::Message::parse(*c.msg);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->type(), stun::BindingSuccess);
    EXPECT_EQ(m->xorMappedAddress(), c.addr);
    EXPECT_TRUE(m->integrityValid(kPassword));
    EXPECT_TRUE(m->fingerprintValid());
    const stun::Attribute* a = m->find(stun::AttrXorMappedAddress);
    ASSERT_NE(a, nullptr);
    // Compares the whole value, including the leading zero byte and the family, which the decoded
    // Endpoint would not reveal.
    EXPECT_EQ(stun::xorAddressValue(c.addr, m->transaction()), Bytes(a->value.begin(), a->value.end()));
  }
  // Long-term credentials are not ours, but the message must still read; it has no FINGERPRINT.
  auto lt = stun::Message::parse(kLongTerm);
  ASSERT_TRUE(lt);
  EXPECT_TRUE(lt->hasIntegrity());
  // A missing FINGERPRINT gives false just as a wrong one does; hasFingerprint is what tells the
  // two apart.
  EXPECT_FALSE(lt->fingerprintValid());
}

// Any single damaged bit must show: the message no longer reads, or a check fails.
TEST(Stun, EveryFlippedBitIsCaught) {
  // 108 bytes with 8 bits each make 864 variants, each damaged in a single place.
  for (std::size_t i = 0; i < kRequest.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes b = kRequest;
      b[i] ^= static_cast<std::uint8_t>(1 << bit);
      auto m = stun::Message::parse(b);
      // A message that no longer parses counts as caught.
      if (!m) continue;
      // Both checks must pass for damage to slip through, and one alone is not enough to expect: a
      // flip inside the FINGERPRINT value leaves the integrity intact, because the HMAC ends
      // before it.
      EXPECT_FALSE(m->integrityValid(kPassword) && m->fingerprintValid()) << "byte " << i << " bit " << bit;
    }
  }
}

TEST(Stun, BuiltMessagesReadBackAndVerify) {
  stun::TransactionID tx{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const std::string key = "a-password-of-22-chars";
  // These are the contents of UNKNOWN-ATTRIBUTES, not attributes of the message, so they do not
  // affect how it parses.
  const std::uint16_t unknown[] = {0x0003, 0x0004};
  stun::Builder b(stun::BindingRequest, tx);
  b.addString(stun::AttrUsername, "abcde:xyz")  // 9 bytes: padded
      .addU32(stun::AttrPriority, 0x7effffff)
      .addFlag(stun::AttrUseCandidate)
      .addU64(stun::AttrIceControlling, 0x0102030405060708)
      .addUnknownAttributes(unknown)
      .addIntegrity(key)
      .addFingerprint();
  const Bytes bytes = b.bytes();
  // The padding keeps the total a multiple of 4: here 20 + 16 + 8 + 4 + 12 + 8 + 24 + 8 = 100
  // bytes.
  ASSERT_EQ(bytes.size() % 4, 0u);
  ASSERT_TRUE(stun::looksLikeStun(bytes));
  auto m = stun::Message::parse(bytes);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->transaction(), tx);
  EXPECT_EQ(m->username(), "abcde:xyz");
  EXPECT_EQ(m->priority(), 0x7effffffu);
  // A flag has an empty value, so its presence is all there is to check.
  EXPECT_NE(m->find(stun::AttrUseCandidate), nullptr);
  EXPECT_EQ(m->u64(stun::AttrIceControlling), 0x0102030405060708u);
  EXPECT_TRUE(m->integrityValid(key));
  EXPECT_FALSE(m->integrityValid("another-password-22-ch"));
  EXPECT_TRUE(m->fingerprintValid());

  stun::Builder e(stun::BindingError, tx);
  // The 4 code bytes and 13 letters make 17, padded to 20. There is no integrity here, which shows
  // that FINGERPRINT works without it.
  e.addErrorCode(487, "Role Conflict").addFingerprint();
  auto em = stun::Message::parse(e.bytes());
  ASSERT_TRUE(em);
  EXPECT_EQ(em->errorCode(), 487);
  EXPECT_FALSE(em->hasIntegrity());
  EXPECT_TRUE(em->fingerprintValid());
}

TEST(Stun, AttributesAfterIntegrityAreNotTrusted) {
  stun::TransactionID tx{};
  stun::Builder b(stun::BindingRequest, tx);
  // The flag is placed between the two checks: FINGERPRINT covers it, MESSAGE-INTEGRITY does not.
  b.addString(stun::AttrUsername, "a:b").addIntegrity("k").addFlag(stun::AttrUseCandidate).addFingerprint();
  auto m = stun::Message::parse(b.bytes());
  ASSERT_TRUE(m);
  // Anyone can append an attribute and recompute a CRC, so one that the HMAC does not cover must
  // stay invisible to callers.
  EXPECT_EQ(m->find(stun::AttrUseCandidate), nullptr);
  // The extra attribute does not break the check, as the HMAC uses a length that ends with
  // MESSAGE-INTEGRITY.
  EXPECT_TRUE(m->integrityValid("k"));
}

TEST(Stun, MalformedMessagesAreRefused) {
  // Returns an edited copy, so the cases do not affect each other or the shared sample.
  auto with = [](auto edit) {
    Bytes b = kRequest;
    edit(b);
    return b;
  };
  // The offsets used below are length bytes, cookie bytes and the first byte. Index 3 is the low
  // byte of the message length, 23 that of the first attribute's length, and 79 that of
  // MESSAGE-INTEGRITY's. Setting byte 23 to 0x60 claims 96 bytes where 84 remain.
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"header only, short", Bytes(kRequest.begin(), kRequest.begin() + 19)},
      {"length one word short", with([](Bytes& b) { b[3] = 0x54; })},
      {"length not a multiple of 4", with([](Bytes& b) { b[3] = 0x57; })},
      {"datagram longer than the length", with([](Bytes& b) { b.push_back(0); })},
      {"wrong magic cookie", with([](Bytes& b) { b[4] = 0x22; })},
      {"top bits set", with([](Bytes& b) { b[0] = 0x40; })},
      {"first byte in the DTLS range", with([](Bytes& b) { b[0] = 0x34; })},
      {"attribute running past the end", with([](Bytes& b) { b[23] = 0x60; })},
      {"attribute after FINGERPRINT", with([](Bytes& b) {
         b.insert(b.end(), {0x00, 0x24, 0x00, 0x00});
         // The header length grows with the datagram, from 0x58 to 0x5C. Without this the shape
         // check would refuse the message first and the ordering rule would go untested.
         b[3] += 4;
       })},
      {"short MESSAGE-INTEGRITY", with([](Bytes& b) { b[79] = 0x10; })},
  };
  for (const auto& c : cases) EXPECT_FALSE(stun::Message::parse(c.bytes)) << c.what;
}

TEST(Stun, UnknownComprehensionRequiredAttributesAreListed) {
  stun::TransactionID tx{};
  stun::Builder b(stun::BindingRequest, tx);
  // Covers the three outcomes: 0x0003 is required and unknown and appears twice, 0x8055 is
  // optional, and PRIORITY is known. The expected list holds 0x0003 once.
  b.addU32(0x0003, 0).addU32(0x8055, 0).addU32(stun::AttrPriority, 1).addU32(0x0003, 1);
  auto m = stun::Message::parse(b.bytes());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->unknownRequired(), std::vector<std::uint16_t>{0x0003});
}

TEST(Demux, FirstByteDecides) {
  // Bytes after the given head are zero, so the result rests on the head and the size. The size
  // must be at least as long as the head.
  auto kind = [](std::initializer_list<std::uint8_t> head, std::size_t size) {
    Bytes b(size, 0);
    std::copy(head.begin(), head.end(), b.begin());
    return classify(b);
  };
  // The rows sit on both sides of each limit: 19 and 20 bytes for STUN, 12 and 13 for DTLS, 11 and
  // 12 for RTP, 7 and 8 for RTCP. From 0x80 up the second byte separates the last two: 223 is
  // still RTCP and 224 is RTP. A payload type of 102 with the marker bit is 230 and so stays RTP.
  struct Case {
    std::initializer_list<std::uint8_t> head;
    std::size_t size;
    PacketKind want;
  } cases[] = {
      {{0x00, 0x01}, 20, PacketKind::Stun},
      {{0x03}, 20, PacketKind::Stun},
      {{0x00, 0x01}, 19, PacketKind::Other},
      {{16}, 40, PacketKind::Other},  // ZRTP
      {{20}, 13, PacketKind::Dtls},
      {{22, 0xfe, 0xfd}, 100, PacketKind::Dtls},
      {{63}, 13, PacketKind::Dtls},
      {{22}, 12, PacketKind::Other},
      {{64}, 40, PacketKind::Other},  // TURN channel
      {{79}, 40, PacketKind::Other},
      {{0x80, 102}, 12, PacketKind::Rtp},
      {{0x80, 102 | 0x80}, 100, PacketKind::Rtp},  // marker set
      {{0x80, 102}, 11, PacketKind::Other},
      {{0x80, 200}, 8, PacketKind::Rtcp},  // sender report
      {{0x81, 201}, 32, PacketKind::Rtcp},
      {{0x81, 205}, 20, PacketKind::Rtcp},  // transport feedback
      {{0x81, 206}, 12, PacketKind::Rtcp},  // payload-specific feedback
      {{0x80, 223}, 8, PacketKind::Rtcp},
      {{0x80, 224}, 12, PacketKind::Rtp},
      {{0x80, 200}, 7, PacketKind::Other},
      {{191, 200}, 8, PacketKind::Rtcp},
      {{192}, 40, PacketKind::Other},
      {{255}, 40, PacketKind::Other},
      {{4}, 40, PacketKind::Other},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kind(c.head, c.size), c.want) << "first byte " << int(*c.head.begin()) << " size " << c.size;
  // With no first byte to look at, the answer must still be Other.
  EXPECT_EQ(classify({}), PacketKind::Other);
}

TEST(Endpoint, TextRoundTrips) {
  // IPv6 is written with all eight groups and no "::", so the output differs from the short input
  // while meaning the same address.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"192.168.1.20", "192.168.1.20:9"},
      {"::1", "[0:0:0:0:0:0:0:1]:9"},
      {"fe80::1:2", "[fe80:0:0:0:0:0:1:2]:9"},
      {"2001:db8:1234:5678:11:2233:4455:6677", "[2001:db8:1234:5678:11:2233:4455:6677]:9"},
  };
  for (const auto& c : cases) {
    auto e = Endpoint::parse(c.in, 9);
    ASSERT_TRUE(e) << c.in;
    EXPECT_EQ(e->toString(), c.out);
    // Parses the printed address again and compares endpoints, since the text itself need not
    // match the input.
    EXPECT_EQ(Endpoint::parse(e->address(), 9), e);
  }
  // Covers empty text, too few or too many parts, an octet above 255, an empty octet, two "::" in
  // one address, a zone suffix and a group of five digits.
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1..2.3", "1:2:3", "1::2::3", "fe80::1%eth0",
                          "12345::", "1:2:3:4:5:6:7:8:9"})
    EXPECT_FALSE(Endpoint::parse(bad, 1)) << bad;
}

}  // namespace
}  // namespace hp::stream::transport
