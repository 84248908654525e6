#include "stream/transport/srtp.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <srtp2/srtp.h>

#include <array>
#include <cstring>
#include <map>
#include <mutex>

namespace hp::stream::transport {
namespace {

// No MKI is used, so a trailer is at most the 16-byte tag plus the 4-byte SRTCP index.
static_assert(SRTP_MAX_TAG_LEN + 4 <= SrtpSession::MaxOverhead);

// The outcome is kept in a static, so a failed initialisation is reported to each later caller and
// not retried.
Result<void> ensureInit() {
  static std::once_flag once;
  static srtp_err_status_t status = srtp_err_status_ok;
  std::call_once(once, [] {
    status = srtp_init();
    // libsrtp keeps one crypto kernel per process; when another user in the process (GStreamer's
    // SRTP elements) initialised it first, a second srtp_init finds its debug module already
    // loaded and says bad_param, while the kernel is ready for use.
    if (status == srtp_err_status_bad_param) status = srtp_err_status_ok;
  });
  if (status != srtp_err_status_ok) return failf("srtp: init failed ({})", static_cast<int>(status));
  return ok();
}

Result<srtp_t> create(const SrtpKeys& keys, bool outbound) {
  HP_CHECK(ensureInit());
  const auto& material = outbound ? keys.localKeySalt : keys.remoteKeySalt;
  srtp_policy_t policy{};
  std::size_t want = 0;
  switch (keys.profile) {
    case SrtpProfile::AeadAes128Gcm:
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
      want = SRTP_AES_GCM_128_KEY_LEN_WSALT;
      break;
    case SrtpProfile::Aes128CmSha1_80:
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
      want = SRTP_AES_ICM_128_KEY_LEN_WSALT;
      break;
  }
  if (material.size() != want) return failf("srtp: {} bytes of key material, {} needed", material.size(), want);
  policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
  // libsrtp reads the key; it does not keep the pointer.
  policy.key = const_cast<unsigned char*>(material.data());
  // A repair (a packet protected again for a NACK) is refused once the packet is older than
  // the window: ours spans the send history (2048 packets, a second at 20 Mbit/s).
  policy.window_size = outbound ? 4096 : 1024;
  policy.allow_repeat_tx = outbound ? 1 : 0;
  srtp_t session = nullptr;
  if (auto st = srtp_create(&session, &policy); st != srtp_err_status_ok)
    return failf("srtp: create session ({})", static_cast<int>(st));
  return session;
}

std::uint32_t word(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
void putWord(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

struct CipherCtx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(c); }
};

// The session keys of RFC 3711 section 4.3 (with a key derivation rate of 0): AES-CM keyed
// with the master key, over the master salt with the label in byte 7. A 12-byte salt (AEAD,
// RFC 7714) is padded with zeros on the right to the 14 bytes the PRF takes, as libsrtp does.
Result<std::vector<std::uint8_t>> deriveKey(std::span<const std::uint8_t> masterKey,
                                            std::span<const std::uint8_t> masterSalt, std::uint8_t label,
                                            std::size_t n) {
  std::array<std::uint8_t, 16> iv{};
  std::copy(masterSalt.begin(), masterSalt.end(), iv.begin());
  iv[7] ^= label;
  CipherCtx ctx;
  std::vector<std::uint8_t> out(n, 0);
  int len = 0;
  if (!ctx.c || EVP_EncryptInit_ex(ctx.c, EVP_aes_128_ctr(), nullptr, masterKey.data(), iv.data()) != 1 ||
      EVP_EncryptUpdate(ctx.c, out.data(), &len, out.data(), static_cast<int>(n)) != 1)
    return fail("srtp: derive the session keys");
  return out;
}

// Protects our outgoing RTP on OpenSSL: libsrtp, as Debian builds it, goes through NSS and
// makes a cipher context for every packet, which cost more than sending it. The keys and
// contexts are made once here; per packet there is one AEAD pass (or counter mode and
// HMAC-SHA1), in place. The rollover counter is kept per SSRC as RFC 3711 appendix A
// estimates it, so a repeated sequence number (a repair) gets its first index again.
class RtpSealer {
 public:
  static Result<std::unique_ptr<RtpSealer>> make(const SrtpKeys& keys) {
    auto s = std::unique_ptr<RtpSealer>(new RtpSealer);
    s->gcm_ = keys.profile == SrtpProfile::AeadAes128Gcm;
    const std::size_t saltLen = s->gcm_ ? 12 : 14;
    if (keys.localKeySalt.size() != 16 + saltLen)
      return failf("srtp: {} bytes of key material, {} needed", keys.localKeySalt.size(), 16 + saltLen);
    std::span<const std::uint8_t> master(keys.localKeySalt);
    const auto key = master.first(16), salt = master.subspan(16);
    HP_TRY(auto k, deriveKey(key, salt, 0x00, 16));
    HP_TRY(auto sessionSalt, deriveKey(key, salt, 0x02, saltLen));
    std::copy(sessionSalt.begin(), sessionSalt.end(), s->salt_.begin());
    if (!s->cipher_.c ||
        EVP_EncryptInit_ex(s->cipher_.c, s->gcm_ ? EVP_aes_128_gcm() : EVP_aes_128_ctr(), nullptr, nullptr,
                           nullptr) != 1 ||
        (s->gcm_ && EVP_CIPHER_CTX_ctrl(s->cipher_.c, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1) ||
        EVP_EncryptInit_ex(s->cipher_.c, nullptr, nullptr, k.data(), nullptr) != 1)
      return fail("srtp: set up the cipher");
    if (!s->gcm_) {
      HP_TRY(auto a, deriveKey(key, salt, 0x01, 20));
      s->mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
      s->macCtx_ = s->mac_ ? EVP_MAC_CTX_new(s->mac_) : nullptr;
      char digest[] = "SHA1";
      OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
      if (!s->macCtx_ || EVP_MAC_init(s->macCtx_, a.data(), a.size(), params) != 1)
        return fail("srtp: set up the authentication");
    }
    return s;
  }
  ~RtpSealer() {
    EVP_MAC_CTX_free(macCtx_);
    EVP_MAC_free(mac_);
  }

  Result<std::size_t> seal(std::span<std::uint8_t> buf, std::size_t len) {
    std::uint8_t* p = buf.data();
    if (len < 12 || (p[0] >> 6) != 2) return fail("srtp: not an RTP packet");
    std::size_t header = 12 + 4 * std::size_t(p[0] & 0x0F);
    if ((p[0] & 0x10) && header + 4 <= len) header += 4 + 4 * (std::size_t(p[header + 2]) << 8 | p[header + 3]);
    if (header > len) return fail("srtp: RTP header longer than the packet");
    const std::uint16_t seq = static_cast<std::uint16_t>(p[2] << 8 | p[3]);
    const std::uint32_t ssrc = word(p + 8);
    const std::uint32_t roc = rolloverFor(ssrc, seq);
    const int payload = static_cast<int>(len - header);
    int n = 0;
    if (gcm_) {
      std::array<std::uint8_t, 12> iv{};
      putWord(iv.data() + 2, ssrc);
      putWord(iv.data() + 6, roc);
      iv[10] = p[2];
      iv[11] = p[3];
      for (std::size_t i = 0; i < 12; ++i) iv[i] ^= salt_[i];
      if (EVP_EncryptInit_ex(cipher_.c, nullptr, nullptr, nullptr, iv.data()) != 1 ||
          EVP_EncryptUpdate(cipher_.c, nullptr, &n, p, static_cast<int>(header)) != 1 ||
          EVP_EncryptUpdate(cipher_.c, p + header, &n, p + header, payload) != 1 ||
          EVP_EncryptFinal_ex(cipher_.c, p + header + n, &n) != 1 ||
          EVP_CIPHER_CTX_ctrl(cipher_.c, EVP_CTRL_GCM_GET_TAG, 16, p + len) != 1)
        return fail("srtp: protect rtp");
      return len + 16;
    }
    std::array<std::uint8_t, 16> iv{};
    std::copy(salt_.begin(), salt_.begin() + 14, iv.begin());
    std::uint8_t idx[8];
    putWord(idx, ssrc);
    putWord(idx + 4, roc);
    for (int i = 0; i < 4; ++i) iv[4 + i] ^= idx[i];
    for (int i = 0; i < 4; ++i) iv[8 + i] ^= idx[4 + i];
    iv[12] ^= p[2];
    iv[13] ^= p[3];
    std::uint8_t rocBytes[4];
    putWord(rocBytes, roc);
    std::uint8_t tag[EVP_MAX_MD_SIZE];
    std::size_t tagLen = 0;
    if (EVP_EncryptInit_ex(cipher_.c, nullptr, nullptr, nullptr, iv.data()) != 1 ||
        EVP_EncryptUpdate(cipher_.c, p + header, &n, p + header, payload) != 1 ||
        EVP_MAC_init(macCtx_, nullptr, 0, nullptr) != 1 || EVP_MAC_update(macCtx_, p, len) != 1 ||
        EVP_MAC_update(macCtx_, rocBytes, 4) != 1 || EVP_MAC_final(macCtx_, tag, &tagLen, sizeof tag) != 1 ||
        tagLen < 10)
      return fail("srtp: protect rtp");
    std::memcpy(p + len, tag, 10);
    return len + 10;
  }

 private:
  RtpSealer() = default;

  // The index's upper half for this sequence number, guessed from the highest one sent.
  std::uint32_t rolloverFor(std::uint32_t ssrc, std::uint16_t seq) {
    auto [it, fresh] = streams_.try_emplace(ssrc);
    Stream& st = it->second;
    if (fresh) {
      st.last = seq;
      return 0;
    }
    std::uint32_t v = st.roc;
    if (st.last < 32768) {
      if (seq > st.last && seq - st.last > 32768 && v > 0) v = st.roc - 1;
    } else if (seq < st.last - 32768) {
      v = st.roc + 1;
    }
    if (v > st.roc || (v == st.roc && seq > st.last)) {
      st.roc = v;
      st.last = seq;
    }
    return v;
  }

  struct Stream {
    std::uint32_t roc = 0;
    std::uint16_t last = 0;
  };
  bool gcm_ = true;
  std::array<std::uint8_t, 14> salt_{};
  CipherCtx cipher_;
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* macCtx_ = nullptr;
  std::map<std::uint32_t, Stream> streams_;
};

}  // namespace

struct SrtpSession::Impl {
  srtp_t session = nullptr;
  std::unique_ptr<RtpSealer> rtp;  // the sender's RTP; libsrtp does the rest
  ~Impl() {
    if (session) srtp_dealloc(session);
  }
};

SrtpSession::SrtpSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as the unique_ptr needs for deleting it.
SrtpSession::~SrtpSession() = default;

Result<std::unique_ptr<SrtpSession>> SrtpSession::sender(const SrtpKeys& keys) {
  HP_TRY(srtp_t s, create(keys, true));
  auto impl = std::make_unique<Impl>();
  impl->session = s;
  HP_TRY(impl->rtp, RtpSealer::make(keys));
  return std::unique_ptr<SrtpSession>(new SrtpSession(std::move(impl)));
}

Result<std::unique_ptr<SrtpSession>> SrtpSession::receiver(const SrtpKeys& keys) {
  HP_TRY(srtp_t s, create(keys, false));
  auto impl = std::make_unique<Impl>();
  impl->session = s;
  return std::unique_ptr<SrtpSession>(new SrtpSession(std::move(impl)));
}

namespace {

// Requires MaxOverhead free bytes after the packet, because libsrtp writes its trailer there
// without knowing the buffer's size. Testing len against the size first keeps the subtraction from
// wrapping, and the upper bound keeps the length within int. The result is the new length: a
// 100-byte RTP packet becomes 110 with the 80-bit tag, or 116 with GCM.
template <typename F>
Result<std::size_t> protect(F f, srtp_t s, std::span<std::uint8_t> buf, std::size_t len, const char* what) {
  if (len > buf.size() || buf.size() - len < SrtpSession::MaxOverhead || len > 0x7FFF0000)
    return failf("srtp: no room to protect {}", what);
  int n = static_cast<int>(len);
  if (auto st = f(s, buf.data(), &n); st != srtp_err_status_ok)
    return failf("srtp: protect {} ({})", what, static_cast<int>(st));
  return static_cast<std::size_t>(n);
}

// Needs no spare room, since removing the trailer shortens the packet. Every failure is an
// ErrSrtpRefused with the packet kind added, so callers can recognise it whether the tag was wrong
// or the packet a replay.
template <typename F>
Result<std::size_t> unprotect(F f, srtp_t s, std::span<std::uint8_t> buf, std::size_t len, const char* what) {
  if (len > buf.size() || len > 0x7FFF0000) return fail(ErrSrtpRefused.withSuffix(what));
  int n = static_cast<int>(len);
  if (auto st = f(s, buf.data(), &n); st != srtp_err_status_ok)
    return fail(ErrSrtpRefused.withSuffix(fmt::format("{} ({})", what, static_cast<int>(st))));
  return static_cast<std::size_t>(n);
}

}  // namespace

Result<std::size_t> SrtpSession::protectRtp(std::span<std::uint8_t> buf, std::size_t len) {
  if (len > buf.size() || buf.size() - len < SrtpSession::MaxOverhead) return fail("srtp: no room to protect rtp");
  if (impl_->rtp) return impl_->rtp->seal(buf, len);
  return protect(srtp_protect, impl_->session, buf, len, "rtp");
}
Result<std::size_t> SrtpSession::protectRtcp(std::span<std::uint8_t> buf, std::size_t len) {
  return protect(srtp_protect_rtcp, impl_->session, buf, len, "rtcp");
}
Result<std::size_t> SrtpSession::unprotectRtp(std::span<std::uint8_t> buf, std::size_t len) {
  return unprotect(srtp_unprotect, impl_->session, buf, len, "rtp");
}
Result<std::size_t> SrtpSession::unprotectRtcp(std::span<std::uint8_t> buf, std::size_t len) {
  return unprotect(srtp_unprotect_rtcp, impl_->session, buf, len, "rtcp");
}

}  // namespace hp::stream::transport
