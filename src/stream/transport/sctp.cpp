/*
 * Runs WebRTC data channels over a userspace SCTP association whose packets are handed to
 * callbacks instead of a socket. Outgoing packets leave through connOutput; incoming ones go into
 * input() and surface when process() drains the usrsctp socket, joins fragments and passes each
 * message to Impl's handlers. Those handlers keep the channel map that open(), send() and
 * closeChannel() also use, guarded by chMu. The address of Impl identifies the association to
 * usrsctp, and gLive tells whether that address may still be used.
 */
#include "stream/transport/sctp.h"

#include <usrsctp.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace hp::stream::transport {
namespace {

// Builds the big-endian bytes by shifting, so the result doesn't depend on the host's byte order:
// port 5000 is 0x1388 and is stored as 0x13, 0x88.
std::uint16_t toNet16(std::uint16_t v) {
  const std::uint8_t b[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  std::uint16_t out;
  std::memcpy(&out, b, 2);
  return out;
}
std::uint32_t toNet32(std::uint32_t v) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  std::uint32_t out;
  std::memcpy(&out, b, 4);
  return out;
}
// Inverse of toNet32. usrsctp passes the payload identifier through without swapping it, so
// sendRaw converts on the way out and process() on the way in.
std::uint32_t fromNet32(std::uint32_t v) {
  std::uint8_t b[4];
  std::memcpy(b, &v, 4);
  return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
}

// Associations alive now: usrsctp's timer thread may still name one that is being destroyed.
std::mutex gLiveMu;
// Holds the Impl pointers that were also registered with usrsctp as addresses. create() inserts
// before connecting, and the destructor erases after closing the socket.
std::set<void*> gLive;

int connOutput(void* addr, void* buffer, size_t length, uint8_t, uint8_t);

// usrsctp is one stack per process, so all associations share this single initialisation and the
// one output function. Port 0 turns off UDP encapsulation; packets go to connOutput instead.
void ensureInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    usrsctp_init(0, connOutput, nullptr);
    // Browsers don't negotiate ECN over DTLS.
    usrsctp_sysctl_set_sctp_ecn_enable(0);
  });
}

// State of one stream in use as a channel. The entry stays in the map until both reset flags are
// set, so a half-closed channel can still be found.
struct Channel {
  dcep::Open settings;
  bool ours = false;
  bool resetOut = false;  // our outgoing stream was reset
  bool resetIn = false;   // theirs was
};

}  // namespace

// Must keep its address for as long as usrsctp knows it, since that address serves as both ends'
// sconn_addr and as the key in gLive. Moving the unique_ptr that owns it is fine; moving the
// object is not.
struct SctpAssociation::Impl {
  Options opts;
  struct socket* sock = nullptr;
  std::atomic<State> state{State::Connecting};

  std::mutex chMu;  // channels, nextStream; never held while a callback runs
  std::map<std::uint16_t, Channel> channels;
  std::uint16_t nextStream = 0;

  // Owner thread only.
  std::map<std::uint16_t, std::vector<std::uint8_t>> partial;
  std::set<std::uint16_t> oversized;  // streams whose current message is being dropped

  // The exchange makes a repeated report of the same state silent, so onState runs once per
  // change. It is reached from process(), which keeps the callback on the owner's thread.
  void setState(State s) {
    if (state.exchange(s) != s && opts.onState) opts.onState(s);
  }

  // Sends one whole message with the channel's ordering and reliability. The socket is
  // non-blocking, so a full send buffer comes back as an error instead of a wait. Callers release
  // chMu first, because usrsctp may call connOutput from inside the send.
  Result<void> sendRaw(std::uint16_t stream, std::span<const std::uint8_t> data, std::uint32_t ppid,
                       const dcep::Open& how) {
    sctp_sendv_spa spa{};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = stream;
    spa.sendv_sndinfo.snd_ppid = toNet32(ppid);
    if (!how.ordered) spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
    if (how.reliability != dcep::Reliability::Reliable) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      spa.sendv_prinfo.pr_policy =
          how.reliability == dcep::Reliability::MaxRetransmits ? SCTP_PR_SCTP_RTX : SCTP_PR_SCTP_TTL;
      // The meaning follows the policy above: a count of retransmissions for RTX, a lifetime in
      // milliseconds for TTL. With RTX and 0, a lost message is not sent again.
      spa.sendv_prinfo.pr_value = how.reliabilityParameter;
    }
    // An empty message travels as one zero byte under its own identifier.
    static const std::uint8_t zero = 0;
    const void* p = data.empty() ? &zero : data.data();
    const std::size_t n = data.empty() ? 1 : data.size();
    ssize_t r = usrsctp_sendv(sock, p, n, nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
    if (r < 0) return fail(errnoError("sctp: send", errno));
    return ok();
  }

  void resetStream(std::uint16_t stream) {
    // sctp_reset_streams ends in a list of stream numbers that its sizeof doesn't count, so the
    // buffer adds room for one. The alignment allows the cast on the next line.
    alignas(sctp_reset_streams) std::uint8_t buf[sizeof(sctp_reset_streams) + sizeof(std::uint16_t)] = {};
    auto* srs = reinterpret_cast<sctp_reset_streams*>(buf);
    srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    srs->srs_number_streams = 1;
    std::memcpy(buf + sizeof(sctp_reset_streams), &stream, sizeof stream);
    usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, srs, sizeof buf);
  }

  // Handles the channel-opening protocol. An OPEN registers the channel, is acknowledged and is
  // then reported, in that order; other control messages are ignored.
  void handleControl(std::uint16_t stream, std::span<const std::uint8_t> msg) {
    if (msg.empty()) return;
    if (msg[0] == dcep::MessageOpen) {
      auto open = dcep::parseOpen(msg);
      if (!open) return;  // a broken open gets no channel; the browser's times out
      {
        // Stored before the callback so that onChannelOpen can send on the stream at once. The
        // lock ends with this block because send() takes it too.
        std::lock_guard lk(chMu);
        channels[stream] = Channel{*open, false, false, false};
      }
      // The acknowledgement goes ordered and reliable, ahead of any message of ours.
      auto ack = dcep::encodeAck();
      (void)sendRaw(stream, ack, dcep::PpidControl, dcep::Open{});
      if (opts.onChannelOpen) opts.onChannelOpen(stream, *open);
    }
    // An ACK needs nothing: our channel is usable from the moment we opened it.
  }

  // Sorts a complete message by payload identifier, and drops unknown identifiers as well as
  // streams that have no channel or were already reset by the peer. A channel that only we have
  // closed still delivers, since the peer may have data under way.
  void handleData(std::uint16_t stream, std::uint32_t ppid, std::vector<std::uint8_t> msg) {
    switch (ppid) {
      case dcep::PpidControl: handleControl(stream, msg); return;
      case dcep::PpidString:
      case dcep::PpidBinary:
      case dcep::PpidStringEmpty:
      case dcep::PpidBinaryEmpty: break;
      default: return;
    }
    {
      std::lock_guard lk(chMu);
      auto it = channels.find(stream);
      if (it == channels.end() || it->second.resetIn) return;
    }
    const bool text = ppid == dcep::PpidString || ppid == dcep::PpidStringEmpty;
    const bool empty = ppid == dcep::PpidStringEmpty || ppid == dcep::PpidBinaryEmpty;
    // An empty message arrived with one filler byte, so the callback gets an empty span in place
    // of that byte.
    if (opts.onMessage) opts.onMessage(stream, empty ? std::span<const std::uint8_t>() : msg, text);
  }

  // Interprets usrsctp events. Structures are copied out of the byte buffer after a length check,
  // so no event is read beyond the bytes received.
  void handleNotification(const std::uint8_t* data, std::size_t n) {
    using Header = decltype(sctp_notification::sn_header);
    if (n < sizeof(Header)) return;
    Header head;
    std::memcpy(&head, data, sizeof head);
    if (head.sn_type == SCTP_ASSOC_CHANGE && n >= sizeof(sctp_assoc_change)) {
      sctp_assoc_change ac;
      std::memcpy(&ac, data, sizeof ac);
      if (ac.sac_state == SCTP_COMM_UP || ac.sac_state == SCTP_RESTART) setState(State::Connected);
      if (ac.sac_state == SCTP_COMM_LOST || ac.sac_state == SCTP_SHUTDOWN_COMP || ac.sac_state == SCTP_CANT_STR_ASSOC)
        setState(State::Closed);
    } else if (head.sn_type == SCTP_STREAM_RESET_EVENT && n >= sizeof(sctp_stream_reset_event)) {
      sctp_stream_reset_event ev;
      std::memcpy(&ev, data, sizeof ev);
      if (ev.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) return;
      // The stream numbers follow the fixed part, two bytes each. With a 12-byte fixed part and a
      // length of 16, count is (16 - 12) / 2 = 2.
      const std::size_t count = (std::min<std::size_t>(ev.strreset_length, n) - sizeof ev) / sizeof(std::uint16_t);
      for (std::size_t i = 0; i < count; ++i) {
        std::uint16_t stream;
        std::memcpy(&stream, data + sizeof ev + i * sizeof stream, sizeof stream);
        streamReset(stream, (ev.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) != 0,
                    (ev.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) != 0);
      }
    }
  }

  // Merges the two directions of a close. If the peer resets first, resetIn makes us answer, both
  // flags are set and the entry goes at once; the later event for our own reset finds no channel
  // and returns. If closeChannel() came first, resetOut is already set, so the peer's reset
  // completes the close without a second answer.
  void streamReset(std::uint16_t stream, bool incoming, bool outgoing) {
    bool answer = false, closed = false;
    {
      std::lock_guard lk(chMu);
      auto it = channels.find(stream);
      if (it == channels.end()) return;
      Channel& c = it->second;
      if (incoming) c.resetIn = true;
      if (outgoing) c.resetOut = true;
      // The browser closed its side: close ours too (RFC 8831 6.7).
      if (c.resetIn && !c.resetOut) {
        c.resetOut = true;
        answer = true;
      }
      closed = c.resetIn && c.resetOut;
      if (closed) channels.erase(it);
    }
    if (answer) resetStream(stream);
    // A reset stream won't finish the message it was in, so its fragments and its drop mark go too
    // and can't leak into a later use of the number.
    partial.erase(stream);
    oversized.erase(stream);
    if (closed && opts.onChannelClosed) opts.onChannelClosed(stream);
  }
};

namespace {

// Holds gLiveMu for the whole call, so the destructor's erase waits for a packet being sent and
// later calls find the address gone. The mutex isn't recursive: a callback that triggers more
// output or destroys an association would lock it again. Packets for a dead address are reported
// as sent.
int connOutput(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
  std::lock_guard lk(gLiveMu);
  if (!gLive.count(addr)) return 0;
  auto* impl = static_cast<SctpAssociation::Impl*>(addr);
  if (impl->opts.sendPacket) impl->opts.sendPacket({static_cast<const std::uint8_t*>(buffer), length});
  // Data may have become readable or the state changed; the owner reads in process().
  if (impl->opts.wake) impl->opts.wake();
  return 0;
}

// The option length is sizeof(T), so the argument must have exactly the type that usrsctp expects
// for that option.
template <typename T>
bool setOpt(struct socket* s, int level, int name, const T& v) {
  return usrsctp_setsockopt(s, level, name, &v, sizeof v) == 0;
}

}  // namespace

SctpAssociation::SctpAssociation(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The order matters. Closing comes first, while gLive still has the address, or connOutput would
// discard the ABORT. Erasing then shuts out the timer thread before impl_ is freed.
SctpAssociation::~SctpAssociation() {
  if (impl_->sock) usrsctp_close(impl_->sock);  // with SO_LINGER 0: an ABORT goes out
  {
    std::lock_guard lk(gLiveMu);
    gLive.erase(impl_.get());
  }
  usrsctp_deregister_address(impl_.get());
}

// Builds the association and starts the handshake without waiting for it; the state stays
// Connecting until process() reads the event that it is up.
Result<std::unique_ptr<SctpAssociation>> SctpAssociation::create(Options opts) {
  ensureInit();
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(opts);
  impl->nextStream = impl->opts.dtlsClient ? 0 : 1;
  Impl* p = impl.get();
  // Registration and the gLive entry come before connect, whose first packet already passes
  // through connOutput and would be dropped otherwise.
  usrsctp_register_address(p);
  {
    std::lock_guard lk(gLiveMu);
    gLive.insert(p);
  }
  // Ownership moves here, ahead of the first step that can fail, so each early return below runs
  // the destructor and undoes the registration and the socket. p stays valid because the object
  // itself doesn't move.
  auto self = std::unique_ptr<SctpAssociation>(new SctpAssociation(std::move(impl)));

  // No receive callback is given, so data waits in the socket until process() reads it.
  p->sock = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!p->sock) return fail(errnoError("sctp: socket", errno));
  struct socket* s = p->sock;
  if (usrsctp_set_non_blocking(s, 1) != 0) return fail(errnoError("sctp: non-blocking", errno));
  linger lg{1, 0};
  sctp_assoc_value reset{SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
  sctp_initmsg init{};
  // These counts match the limit in open(), which hands out stream numbers below 1024.
  init.sinit_num_ostreams = 1024;
  init.sinit_max_instreams = 1024;
  const int on = 1;
  const int bufBytes = 1024 * 1024;
  // The chain stops at the first failure, which keeps its errno for the report below. Stream reset
  // must be enabled for channels to close, and process() skips data that arrives without the
  // receive info requested here.
  bool ok = setOpt(s, SOL_SOCKET, SO_LINGER, lg) && setOpt(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset) &&
            setOpt(s, IPPROTO_SCTP, SCTP_INITMSG, init) && setOpt(s, IPPROTO_SCTP, SCTP_RECVRCVINFO, on) &&
            setOpt(s, IPPROTO_SCTP, SCTP_NODELAY, on) && setOpt(s, SOL_SOCKET, SO_RCVBUF, bufBytes) &&
            setOpt(s, SOL_SOCKET, SO_SNDBUF, bufBytes);
  for (std::uint16_t ev : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT}) {
    sctp_event e{};
    e.se_assoc_id = SCTP_ALL_ASSOC;
    e.se_type = ev;
    e.se_on = 1;
    ok = ok && setOpt(s, IPPROTO_SCTP, SCTP_EVENT, e);
  }
  if (!ok) return fail(errnoError("sctp: socket options", errno));

  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = toNet16(p->opts.localPort);
  local.sconn_addr = p;
  if (usrsctp_bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return fail(errnoError("sctp: bind", errno));
  // Both ends carry the same sconn_addr, since it names this association and not a host; only the
  // port differs.
  sockaddr_conn remote = local;
  remote.sconn_port = toNet16(p->opts.remotePort);
  // Both ends connect; SCTP settles the crossing INITs.
  if (usrsctp_connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS)
    return fail(errnoError("sctp: connect", errno));
  return self;
}

// Only feeds the packet to the stack, which may answer through connOutput before this returns.
// Messages and state changes wait for process().
void SctpAssociation::input(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return;
  usrsctp_conninput(impl_.get(), packet.data(), packet.size(), 0);
}

// Reads until the socket has nothing left. One read returns at most 64 KiB, so a 200000-byte
// message takes at least four, gathered per stream in `partial` until MSG_EOR marks its end.
void SctpAssociation::process() {
  Impl& p = *impl_;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    sctp_rcvinfo info{};
    socklen_t infoLen = sizeof info;
    unsigned int infoType = 0;
    int flags = 0;
    sockaddr_conn from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = usrsctp_recvv(p.sock, buf.data(), buf.size(), reinterpret_cast<sockaddr*>(&from), &fromLen, &info,
                              &infoLen, &infoType, &flags);
    if (n < 0) {
      // An empty queue is the normal way out of the loop. Other errors close the association only
      // once it has been connected.
      if (errno != EWOULDBLOCK && errno != EAGAIN && p.state.load() == State::Connected) p.setState(State::Closed);
      return;
    }
    if (n == 0) {
      // Zero means the end of the association, unless the handshake is still running.
      if (p.state.load() != State::Connecting) p.setState(State::Closed);
      return;
    }
    if (flags & MSG_NOTIFICATION) {
      // Notifications are small and never split at this buffer size.
      p.handleNotification(buf.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (infoType != SCTP_RECVV_RCVINFO) continue;
    const std::uint16_t stream = info.rcv_sid;
    auto& acc = p.partial[stream];
    if (!p.oversized.count(stream)) {
      if (acc.size() + static_cast<std::size_t>(n) > p.opts.maxMessageBytes + 1) {
        // Frees what was gathered and marks the stream, so the remaining fragments are read and
        // discarded without using memory.
        p.oversized.insert(stream);
        acc.clear();
        acc.shrink_to_fit();
      } else {
        acc.insert(acc.end(), buf.begin(), buf.begin() + n);
      }
    }
    if (!(flags & MSG_EOR)) continue;
    std::vector<std::uint8_t> msg = std::move(acc);
    p.partial.erase(stream);
    // The erase both tests and clears the mark: the oversized message ends here and the next one
    // on the stream is taken normally.
    if (p.oversized.erase(stream)) continue;
    p.handleData(stream, fromNet32(info.rcv_ppid), std::move(msg));
  }
}

// Takes the next stream of our parity, skipping numbers in use: a DTLS client gets 0, 2, 4 and a
// server 1, 3, 5. nextStream only grows, so closed channels don't give their number back, and one
// side can open at most 512 channels in the association's life.
Result<std::uint16_t> SctpAssociation::open(const dcep::Open& channel) {
  std::uint16_t stream = 0;
  {
    std::lock_guard lk(impl_->chMu);
    while (impl_->channels.count(impl_->nextStream) && impl_->nextStream < 1022) impl_->nextStream += 2;
    if (impl_->nextStream >= 1024) return fail(Error("sctp: no stream left for a channel"));
    stream = impl_->nextStream;
    impl_->nextStream += 2;
    // Entered before the OPEN is sent, so a quick reply finds the channel.
    impl_->channels[stream] = Channel{channel, true, false, false};
  }
  HP_CHECK(impl_->sendRaw(stream, dcep::encodeOpen(channel), dcep::PpidControl, dcep::Open{}));
  return stream;
}

// A message of exactly maxMessageBytes passes. The settings are copied under the lock, so that
// sending runs without it.
Result<void> SctpAssociation::send(std::uint16_t stream, std::span<const std::uint8_t> data, bool text) {
  if (data.size() > impl_->opts.maxMessageBytes) return fail(ErrMessageTooLarge);
  dcep::Open how;
  {
    std::lock_guard lk(impl_->chMu);
    auto it = impl_->channels.find(stream);
    if (it == impl_->channels.end() || it->second.resetOut) return fail(ErrNoSuchChannel);
    how = it->second.settings;
  }
  const std::uint32_t ppid = text ? (data.empty() ? dcep::PpidStringEmpty : dcep::PpidString)
                                  : (data.empty() ? dcep::PpidBinaryEmpty : dcep::PpidBinary);
  return impl_->sendRaw(stream, data, ppid, how);
}

// Starts the close and returns; a second call or an unknown stream does nothing. The entry stays
// until the peer's own reset arrives through process(), which then reports onChannelClosed.
void SctpAssociation::closeChannel(std::uint16_t stream) {
  {
    std::lock_guard lk(impl_->chMu);
    auto it = impl_->channels.find(stream);
    if (it == impl_->channels.end() || it->second.resetOut) return;
    it->second.resetOut = true;
  }
  impl_->resetStream(stream);
}

SctpAssociation::State SctpAssociation::state() const { return impl_->state.load(); }

}  // namespace hp::stream::transport
