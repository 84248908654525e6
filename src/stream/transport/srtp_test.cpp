#include <gtest/gtest.h>

#include <srtp2/srtp.h>

#include <cstring>

#include "stream/transport/srtp.h"

namespace hp::stream::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;

SrtpKeys keysFor(SrtpProfile profile) {
  // The length is key plus salt: 16 + 12 = 28 bytes for AES-128-GCM, 16 + 14 = 30 for AES-128
  // counter mode.
  const std::size_t n = profile == SrtpProfile::AeadAes128Gcm ? 28 : 30;
  SrtpKeys k;
  k.profile = profile;
  for (std::size_t i = 0; i < n; ++i) {
    // The two halves start at 0x10 and 0x80 and run for at most 30 bytes, so they share no value
    // and a session that took the wrong half would fail to authenticate.
    k.localKeySalt.push_back(static_cast<std::uint8_t>(0x10 + i));
    k.remoteKeySalt.push_back(static_cast<std::uint8_t>(0x80 + i));
  }
  return k;
}

// The browser's end, on libsrtp directly: it opens with the key we send with.
struct Browser {
  srtp_t in = nullptr, out = nullptr;
  explicit Browser(const SrtpKeys& k) {
    auto make = [&](const Bytes& key, srtp_ssrc_type_t type) {
      srtp_policy_t p{};
      if (k.profile == SrtpProfile::AeadAes128Gcm) {
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&p.rtp);
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&p.rtcp);
      } else {
        srtp_crypto_policy_set_rtp_default(&p.rtp);
        srtp_crypto_policy_set_rtcp_default(&p.rtcp);
      }
      p.ssrc.type = type;
      // The policy field is a non-const pointer, hence the cast; key belongs to the SrtpKeys the
      // caller passed.
      p.key = const_cast<unsigned char*>(key.data());
      p.window_size = 128;
      srtp_t s = nullptr;
      EXPECT_EQ(srtp_create(&s, &p), srtp_err_status_ok);
      return s;
    };
    in = make(k.localKeySalt, ssrc_any_inbound);
    // The directions are crossed on purpose: our local half opens what we send, and the remote
    // half seals what our receiver must open.
    out = make(k.remoteKeySalt, ssrc_any_outbound);
  }
  ~Browser() {
    srtp_dealloc(in);
    srtp_dealloc(out);
  }
};

Bytes rtp(std::uint16_t seq, std::size_t payload) {
  // A 12-byte RTP header without extensions: version 2, payload type 102, big-endian sequence
  // number, timestamp 0x1000 and a fixed SSRC.
  Bytes b{0x80, 102, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0, 0, 0x10, 0,
          0x11, 0x22, 0x33, 0x44};
  for (std::size_t i = 0; i < payload; ++i) b.push_back(static_cast<std::uint8_t>(i * 7));
  return b;
}

// A receiver report with one block.
Bytes rtcp() {
  // The length field counts 32-bit words minus one, so 7 means (7 + 1) * 4 = 32 bytes, the size
  // the next line fills up to.
  Bytes b{0x81, 201, 0, 7, 0xAA, 0xBB, 0xCC, 0xDD, 0x11, 0x22, 0x33, 0x44};
  b.resize(32, 0x05);
  return b;
}

TEST(Srtp, WhatWeSendTheBrowserOpens) {
  for (auto profile : {SrtpProfile::AeadAes128Gcm, SrtpProfile::Aes128CmSha1_80}) {
    SCOPED_TRACE(static_cast<int>(profile));
    const SrtpKeys keys = keysFor(profile);
    auto tx = SrtpSession::sender(keys);
    ASSERT_TRUE(tx) << tx.error().message();
    Browser browser(keys);

    for (std::uint16_t seq : {100, 101, 100}) {  // the last one answers a NACK
      const Bytes plain = rtp(seq, 1000);
      Bytes buf = plain;
      // The session gets the whole buffer as its span but the plain size as the length; the
      // difference is the room for the tag.
      buf.resize(plain.size() + SrtpSession::MaxOverhead);
      auto n = (*tx)->protectRtp(buf, plain.size());
      ASSERT_TRUE(n) << n.error().message();
      // The growth is the authentication tag alone: 1012 bytes become 1028 with GCM and 1022 with
      // the 80-bit SHA-1 tag.
      EXPECT_EQ(*n, plain.size() + (profile == SrtpProfile::AeadAes128Gcm ? 16 : 10));
      EXPECT_EQ(std::memcmp(buf.data(), plain.data(), 12), 0);  // the header stays readable
      EXPECT_NE(std::memcmp(buf.data() + 12, plain.data() + 12, 100), 0);
      int len = static_cast<int>(*n);
      srtp_err_status_t st = srtp_unprotect(browser.in, buf.data(), &len);
      // The browser's replay window refuses the repeat; what matters is that we could send it.
      if (st == srtp_err_status_replay_fail) continue;
      ASSERT_EQ(st, srtp_err_status_ok);
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), plain);
    }

    const Bytes report = rtcp();
    Bytes buf = report;
    buf.resize(report.size() + SrtpSession::MaxOverhead);
    // The same session also seals RTCP, whose trailer carries an index besides the tag.
    auto n = (*tx)->protectRtcp(buf, report.size());
    ASSERT_TRUE(n);
    int len = static_cast<int>(*n);
    ASSERT_EQ(srtp_unprotect_rtcp(browser.in, buf.data(), &len), srtp_err_status_ok);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), report);
  }
}

// A NACK may ask for anything the send history still holds: up to 2048 packets back, a second
// of a 20 Mbit/s stream. A protection with a replay window (libsrtp's) refuses a packet again
// once it is older than that window, so the repair would silently not go out.
TEST(Srtp, ProtectsAgainAnyPacketTheSendHistoryHolds) {
  auto tx = SrtpSession::sender(keysFor(SrtpProfile::AeadAes128Gcm));
  ASSERT_TRUE(tx) << tx.error().message();
  auto send = [&](std::uint16_t seq) {
    const Bytes plain = rtp(seq, 100);
    Bytes buf = plain;
    buf.resize(plain.size() + SrtpSession::MaxOverhead);
    return (*tx)->protectRtp(buf, plain.size()).has_value();
  };
  for (std::uint16_t seq = 0; seq < 2048; ++seq) ASSERT_TRUE(send(seq)) << seq;
  EXPECT_TRUE(send(0)) << "2047 packets back";
  EXPECT_TRUE(send(1000));
}

// Our RTP protection is our own (on OpenSSL); libsrtp's, with the same keys, is the reference:
// every packet must come out byte for byte the same, through header extensions and CSRCs,
// two SSRCs, a sequence number wrapping (the rollover counter) and a repeated packet.
TEST(Srtp, ProtectsRtpAsLibsrtpDoes) {
  for (auto profile : {SrtpProfile::AeadAes128Gcm, SrtpProfile::Aes128CmSha1_80}) {
    SCOPED_TRACE(static_cast<int>(profile));
    const SrtpKeys keys = keysFor(profile);
    auto tx = SrtpSession::sender(keys);
    ASSERT_TRUE(tx) << tx.error().message();
    srtp_policy_t pol{};
    if (profile == SrtpProfile::AeadAes128Gcm) {
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&pol.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&pol.rtcp);
    } else {
      srtp_crypto_policy_set_rtp_default(&pol.rtp);
      srtp_crypto_policy_set_rtcp_default(&pol.rtcp);
    }
    pol.ssrc.type = ssrc_any_outbound;
    pol.key = const_cast<unsigned char*>(keys.localKeySalt.data());
    pol.window_size = 1024;
    pol.allow_repeat_tx = 1;
    srtp_t ref = nullptr;
    ASSERT_EQ(srtp_create(&ref, &pol), srtp_err_status_ok);

    struct Case {
      std::uint32_t ssrc;
      std::uint16_t seq;
      bool extension;
      int csrcs;
    } cases[] = {
        {0x11223344, 65530, false, 0}, {0x11223344, 65534, true, 0}, {0x11223344, 65535, true, 0},
        {0x55667788, 40000, true, 0},  {0x11223344, 0, true, 0},     {0x11223344, 3, false, 2},
        {0x11223344, 65535, true, 0},  // late, from before the wrap
        {0x55667788, 40001, true, 0},  {0x11223344, 3, false, 2},   // a repair
        {0x11223344, 200, true, 1},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.seq);
      Bytes plain = rtp(c.seq, 1100);
      for (int i = 0; i < 4; ++i) plain[8 + i] = static_cast<std::uint8_t>(c.ssrc >> (24 - 8 * i));
      plain[0] = static_cast<std::uint8_t>(0x80 | c.csrcs);
      for (int i = 0; i < c.csrcs; ++i) plain.insert(plain.begin() + 12, {0xC0, 0xC1, 0xC2, std::uint8_t(i)});
      if (c.extension) {
        plain[0] |= 0x10;
        const std::uint8_t ext[] = {0xBE, 0xDE, 0, 2, 0x31, 0x12, 0x34, 0x92, 0, 0, 0xA0, 0};
        plain.insert(plain.begin() + 12 + 4 * c.csrcs, std::begin(ext), std::end(ext));
      }
      Bytes ours = plain, theirs = plain;
      ours.resize(plain.size() + SrtpSession::MaxOverhead);
      theirs.resize(plain.size() + SRTP_MAX_TRAILER_LEN);
      auto n = (*tx)->protectRtp(ours, plain.size());
      ASSERT_TRUE(n) << n.error().message();
      int len = static_cast<int>(plain.size());
      ASSERT_EQ(srtp_protect(ref, theirs.data(), &len), srtp_err_status_ok);
      ours.resize(*n);
      theirs.resize(static_cast<std::size_t>(len));
      EXPECT_EQ(ours, theirs);
    }
    srtp_dealloc(ref);
  }
}

TEST(Srtp, WhatTheBrowserSendsIsOpenedOnceAndOnlyIntact) {
  for (auto profile : {SrtpProfile::AeadAes128Gcm, SrtpProfile::Aes128CmSha1_80}) {
    SCOPED_TRACE(static_cast<int>(profile));
    const SrtpKeys keys = keysFor(profile);
    auto rx = SrtpSession::receiver(keys);
    ASSERT_TRUE(rx);
    Browser browser(keys);

    const Bytes report = rtcp();
    Bytes sealed = report;
    // The extra 4 bytes hold the SRTCP index, which libsrtp appends in addition to the tag.
    sealed.resize(report.size() + SRTP_MAX_TRAILER_LEN + 4);
    int len = static_cast<int>(report.size());
    ASSERT_EQ(srtp_protect_rtcp(browser.out, sealed.data(), &len), srtp_err_status_ok);
    // Trimmed to the sealed length so that the loop below changes bytes of the packet and not
    // spare room behind it.
    sealed.resize(len);

    // Any changed byte is refused.
    for (std::size_t i = 0; i < sealed.size(); i += 5) {
      // Each round needs a fresh copy because opening works in place. The refused packets carry
      // the same index as the intact one, so opening that one afterwards also shows that a failed
      // check does not mark the index as seen.
      Bytes bad = sealed;
      bad[i] ^= 0x01;
      auto r = (*rx)->unprotectRtcp(bad, bad.size());
      EXPECT_FALSE(r) << "byte " << i;
      if (!r) EXPECT_TRUE(is(r.error(), ErrSrtpRefused));
    }
    Bytes good = sealed;
    auto n = (*rx)->unprotectRtcp(good, good.size());
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(Bytes(good.begin(), good.begin() + *n), report);
    // The same packet again is a replay.
    Bytes again = sealed;
    EXPECT_FALSE((*rx)->unprotectRtcp(again, again.size()));

    // RTP from the browser too (it sends none today, but the path is the same).
    const Bytes plain = rtp(7, 40);
    Bytes p = plain;
    p.resize(plain.size() + SRTP_MAX_TRAILER_LEN);
    len = static_cast<int>(plain.size());
    ASSERT_EQ(srtp_protect(browser.out, p.data(), &len), srtp_err_status_ok);
    // srtp_protect has updated len to the sealed size, so the spare bytes at the end of p are not
    // taken as part of the packet.
    auto m = (*rx)->unprotectRtp(p, static_cast<std::size_t>(len));
    ASSERT_TRUE(m);
    EXPECT_EQ(Bytes(p.begin(), p.begin() + *m), plain);
  }
}

TEST(Srtp, RefusesWhatItCannotDo) {
  SrtpKeys shortKeys = keysFor(SrtpProfile::AeadAes128Gcm);
  // 27 bytes instead of the 28 that GCM needs must fail when the session is created, not at the
  // first packet.
  shortKeys.localKeySalt.pop_back();
  EXPECT_FALSE(SrtpSession::sender(shortKeys));
  auto tx = SrtpSession::sender(keysFor(SrtpProfile::AeadAes128Gcm));
  ASSERT_TRUE(tx);
  // The packet fills its buffer: protecting needs 22 + 32 = 54 bytes and there are 22.
  Bytes tight = rtp(1, 10);  // no room for the tag
  EXPECT_FALSE((*tx)->protectRtp(tight, tight.size()));
  Bytes junk(40, 0xEE);
  auto rx = SrtpSession::receiver(keysFor(SrtpProfile::AeadAes128Gcm));
  ASSERT_TRUE(rx);
  EXPECT_FALSE((*rx)->unprotectRtp(junk, junk.size()));
}

}  // namespace
}  // namespace hp::stream::transport
