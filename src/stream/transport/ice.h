#pragma once
// The ICE side of one peer as a lite agent (RFC 8445): it never sends checks of its own, it
// answers the browser's, always in the controlled role. A pair becomes usable when a check
// from that address passes USERNAME, MESSAGE-INTEGRITY and FINGERPRINT; the browser's
// USE-CANDIDATE picks the pair media goes to, and a later nomination moves it.
//
// Liveness comes from what the selected address keeps sending: its checks (consent,
// RFC 7675) and, through noteTraffic, any packet that authenticated (DTLS records, SRTCP).
// The browser checks consent only every few seconds, while a receiver sends RTCP at least
// once a second; both together tell a paused browser from a gone one in time.
//
// Time is passed in, so tests move it; the agent has no thread and no lock.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "stream/transport/endpoint.h"

namespace hp::stream::transport {

struct IceCredentials {
  std::string ufrag;
  std::string password;
};

// Fresh local credentials: a 16-character user fragment (unique enough to route on) and a
// 32-character password, both of ice-chars.
Result<IceCredentials> makeIceCredentials();

class IceLiteAgent {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Liveness { New = 1, Connected, Disconnected, Failed };

  struct Timing {
    std::chrono::milliseconds disconnectedAfter{4000};
    std::chrono::milliseconds failedAfter{15000};
  };

  // What one incoming message led to.
  struct Outcome {
    std::vector<std::uint8_t> reply;  // send back to the sender; empty: nothing to send
    bool accepted = false;            // a valid check: the sender may now send DTLS and media
    bool selectedChanged = false;     // the browser nominated a new address
  };

  IceLiteAgent(IceCredentials local, std::string remoteUfrag);
  IceLiteAgent(IceCredentials local, std::string remoteUfrag, Timing timing);

  const IceCredentials& local() const { return local_; }

  // Handles one STUN datagram from `from`.
  Outcome handle(std::span<const std::uint8_t> datagram, const Endpoint& from, Clock::time_point now);

  // An authenticated packet (not STUN) came from `from`: it keeps the selected pair alive.
  void noteTraffic(const Endpoint& from, Clock::time_point now);

  // True for an address that sent a valid check; packets from anywhere else are dropped.
  bool trusted(const Endpoint& from) const;

  // Where media goes; nullopt until the browser nominated a pair (or after failure).
  std::optional<Endpoint> selected() const;

  // The liveness at `now`. Failed is final: consent is gone and nothing more is sent.
  Liveness update(Clock::time_point now);

  // When update() would next give another answer if nothing arrives; nullopt when it never will.
  std::optional<Clock::time_point> nextChange(Clock::time_point now) const;

 private:
  void trust(const Endpoint& from);

  IceCredentials local_;
  std::string remoteUfrag_;
  Timing timing_;
  std::vector<Endpoint> trusted_;  // most recent last
  std::optional<Endpoint> selected_;
  Clock::time_point lastHeard_{};
  bool failed_ = false;
};

std::string_view livenessName(IceLiteAgent::Liveness l);

}  // namespace hp::stream::transport
