#pragma once
// WebRTC data channels (RFC 8831, 8832): one SCTP association carried in DTLS records, on
// usrsctp with its own transport (AF_CONN), so no socket of the system is involved.
//
// Threads: usrsctp retransmits from a timer thread of its own, so `sendPacket` and `wake`
// may be called on any thread, also while the owner is inside input() or send(); they must
// only queue their work (never call back into this object or block on a lock the owner
// holds while calling it). Everything else - channel opening, messages, closing - is read
// by process(), which the owner calls on its own thread after input() and when woken; the
// callbacks for those run there. send() may be called from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "stream/transport/dcep.h"

namespace hp::stream::transport {

inline const Error ErrNoSuchChannel = Error::fixed("sctp: no such data channel");
inline const Error ErrMessageTooLarge = Error::fixed("sctp: message too large");

class SctpAssociation {
 public:
  enum class State { Connecting = 1, Connected, Closed };

  struct Options {
    std::uint16_t localPort = 5000;
    std::uint16_t remotePort = 5000;  // the offer's a=sctp-port
    // The DTLS client opens channels on even streams, the server on odd ones.
    bool dtlsClient = false;
    // The largest message sent or taken in (a=max-message-size); larger incoming ones are dropped.
    std::size_t maxMessageBytes = 262144;

    std::function<void(std::span<const std::uint8_t>)> sendPacket;  // any thread
    std::function<void()> wake;                                     // any thread
    std::function<void(State)> onState;
    std::function<void(std::uint16_t stream, const dcep::Open& open)> onChannelOpen;
    std::function<void(std::uint16_t stream, std::span<const std::uint8_t> data, bool text)> onMessage;
    std::function<void(std::uint16_t stream)> onChannelClosed;
  };

  static Result<std::unique_ptr<SctpAssociation>> create(Options opts);
  // Aborts the association; no callback runs once this returns.
  ~SctpAssociation();
  SctpAssociation(const SctpAssociation&) = delete;
  SctpAssociation& operator=(const SctpAssociation&) = delete;

  // One SCTP packet that came out of DTLS (owner thread).
  void input(std::span<const std::uint8_t> packet);
  // Reads everything that arrived and runs the callbacks for it (owner thread).
  void process();

  // Opens a channel of ours; the stream it got. Messages may follow at once.
  Result<std::uint16_t> open(const dcep::Open& channel);
  // A message on an open channel, as a string or as binary data.
  Result<void> send(std::uint16_t stream, std::span<const std::uint8_t> data, bool text);
  // Closes a channel in order: our outgoing stream is reset, then the browser's.
  void closeChannel(std::uint16_t stream);

  State state() const;

  struct Impl;

 private:
  explicit SctpAssociation(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hp::stream::transport
