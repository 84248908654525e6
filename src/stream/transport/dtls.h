#pragma once
// DTLS 1.2 for WebRTC (RFC 5763, 5764) as the passive side of the answer (a=setup:passive):
// the browser starts the handshake, we answer. The browser's certificate is self-signed;
// what makes it trusted is that its digest matches the a=fingerprint of the offer, which
// came over the signed-in HTTPS request. A mismatch ends the handshake before anything of
// ours goes out on the association.
//
// The transport has no socket and no thread: datagrams come in through receive(), go out
// through the send function given at creation, and the caller drives the retransmission
// timer. It is not safe for concurrent use.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace hp::stream::transport {

inline const Error ErrFingerprintMismatch = Error::fixed("dtls: the browser's certificate doesn't match its offer");

// A certificate digest as SDP writes it: "sha-256 AB:CD:...".
struct Fingerprint {
  std::string algorithm;  // lower case: "sha-1", "sha-224", "sha-256", "sha-384", "sha-512"
  std::vector<std::uint8_t> digest;

  static Result<Fingerprint> parse(std::string_view text);
  std::string toString() const;
  bool operator==(const Fingerprint&) const = default;
};

// The certificate and key this process answers with: ECDSA P-256, self-signed, made once at
// start (making one costs more than a handshake) and shared by every peer.
class DtlsIdentity {
 public:
  static Result<std::shared_ptr<DtlsIdentity>> generate();
  ~DtlsIdentity();
  DtlsIdentity(const DtlsIdentity&) = delete;
  DtlsIdentity& operator=(const DtlsIdentity&) = delete;

  // The SHA-256 fingerprint for the answer's a=fingerprint line.
  const Fingerprint& fingerprint() const { return fingerprint_; }

  struct State;
  const State& state() const { return *state_; }

 private:
  explicit DtlsIdentity(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
  Fingerprint fingerprint_;
};

// The protection profiles of RFC 5764 and RFC 7714 we offer, by their registered numbers.
enum class SrtpProfile : std::uint16_t { Aes128CmSha1_80 = 0x0001, AeadAes128Gcm = 0x0007 };

// Keying material exported after the handshake, split per direction.
struct SrtpKeys {
  SrtpProfile profile = SrtpProfile::AeadAes128Gcm;
  std::vector<std::uint8_t> localKeySalt;   // what we send with: key then salt
  std::vector<std::uint8_t> remoteKeySalt;  // what the browser sends with
};

class DtlsTransport {
 public:
  enum class State { Handshaking = 1, Connected, Failed, Closed };
  using SendFn = std::function<void(std::span<const std::uint8_t>)>;

  // Largest datagram written; handshake flights are split to fit.
  static constexpr int Mtu = 1200;

  // The server side of one association, checking the client's certificate against `remote`.
  static Result<std::unique_ptr<DtlsTransport>> server(std::shared_ptr<const DtlsIdentity> identity,
                                                       Fingerprint remote, SendFn send);
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // Handles one incoming datagram of DTLS records. Application data (SCTP packets) it
  // carried is passed to `onData`, one record at a time.
  void receive(std::span<const std::uint8_t> datagram,
               const std::function<void(std::span<const std::uint8_t>)>& onData);

  // Sends application data as one record; only while connected.
  Result<void> send(std::span<const std::uint8_t> data);

  // How long until handleTimeout() is due, while a flight waits for an answer.
  std::optional<std::chrono::milliseconds> timeout() const;
  void handleTimeout();

  // Sends close_notify once; the transport is closed afterwards.
  void close();

  State state() const { return state_; }
  // Why the association failed (state Failed); ErrFingerprintMismatch when the certificate didn't match.
  const Error& failure() const { return failure_; }
  // Set once connected.
  const std::optional<SrtpKeys>& srtpKeys() const { return keys_; }

  struct Impl;

 private:
  explicit DtlsTransport(std::unique_ptr<Impl> impl);
  void drive();
  void failWith(Error e);

  std::unique_ptr<Impl> impl_;
  State state_ = State::Handshaking;
  Error failure_;
  std::optional<SrtpKeys> keys_;
};

std::string_view dtlsStateName(DtlsTransport::State s);

}  // namespace hp::stream::transport
