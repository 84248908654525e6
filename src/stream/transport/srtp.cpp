#include "stream/transport/srtp.h"

#include <srtp2/srtp.h>

#include <mutex>

namespace hp::stream::transport {
namespace {

// No MKI is used, so a trailer is at most the 16-byte tag plus the 4-byte SRTCP index.
static_assert(SRTP_MAX_TAG_LEN + 4 <= SrtpSession::MaxOverhead);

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

}  // namespace

struct SrtpSession::Impl {
  srtp_t session = nullptr;
  ~Impl() {
    if (session) srtp_dealloc(session);
  }
};

SrtpSession::SrtpSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SrtpSession::~SrtpSession() = default;

Result<std::unique_ptr<SrtpSession>> SrtpSession::sender(const SrtpKeys& keys) {
  HP_TRY(srtp_t s, create(keys, true));
  auto impl = std::make_unique<Impl>();
  impl->session = s;
  return std::unique_ptr<SrtpSession>(new SrtpSession(std::move(impl)));
}

Result<std::unique_ptr<SrtpSession>> SrtpSession::receiver(const SrtpKeys& keys) {
  HP_TRY(srtp_t s, create(keys, false));
  auto impl = std::make_unique<Impl>();
  impl->session = s;
  return std::unique_ptr<SrtpSession>(new SrtpSession(std::move(impl)));
}

namespace {

template <typename F>
Result<std::size_t> protect(F f, srtp_t s, std::span<std::uint8_t> buf, std::size_t len, const char* what) {
  if (len > buf.size() || buf.size() - len < SrtpSession::MaxOverhead || len > 0x7FFF0000)
    return failf("srtp: no room to protect {}", what);
  int n = static_cast<int>(len);
  if (auto st = f(s, buf.data(), &n); st != srtp_err_status_ok)
    return failf("srtp: protect {} ({})", what, static_cast<int>(st));
  return static_cast<std::size_t>(n);
}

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
