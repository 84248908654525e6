// The transport layers put together for one browser: one UDP socket on the shared I/O loop.
//
// Everything that arrives is sorted by its first byte: STUN goes to the ICE-lite agent,
// DTLS records (only from an address that passed an ICE check) to the DTLS server, whose
// application data is SCTP; SRTCP is opened and read for NACKs, picture-loss and full-intra
// requests and receiver reports. The browser sends no media to us.
//
// Media takes another way: the pump's thread protects each packet where it lies, in a buffer
// of the send history, and sends it itself, so a packet is neither copied nor handed to another
// thread between the pump and the socket. Only what the pump and the loop share (the SRTP
// sender, where media goes, the history, the counters for sender reports) is under one lock.
//
// The connection state handed to the session is derived here, on the I/O loop:
// new → connecting (a valid ICE check) → connected (DTLS up on a nominated pair) →
// disconnected / failed (no consent check nor any authenticated packet from the selected
// address for the silence limits), closed (the browser's close_notify or SCTP going away),
// failed at once when DTLS fails (a certificate that doesn't match the offer among others).

#include "stream/transport/peer.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fmt/format.h>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/random.h"
#include "stream/transport/answer.h"
#include "stream/transport/demux.h"
#include "stream/transport/dtls.h"
#include "stream/transport/ice.h"
#include "stream/transport/loop.h"
#include "stream/transport/rtcp.h"
#include "stream/transport/sctp.h"
#include "stream/transport/srtp.h"

namespace hp::stream::transport {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;
using peer::State;

// Depth of peers' callbacks on the current thread: closing from inside one defers.
thread_local int tlsCallbackDepth = 0;

// Larger than any UDP payload, so a datagram is not cut off on receipt.
constexpr std::size_t ReceiveBytes = 65536;  // SCTP messages reach DTLS records of 16 KiB
constexpr int SocketBufferBytes = 4 * 1024 * 1024;
constexpr auto Tick = std::chrono::milliseconds(200);
constexpr int TicksPerReport = 5;  // a sender report a second per track

// One DTLS identity serves all peers of the process. It is made on first use with the lock held,
// so a second caller arriving meanwhile waits and gets the same one.
std::mutex gIdentityMu;
std::shared_ptr<DtlsIdentity> gIdentity;

Result<std::shared_ptr<DtlsIdentity>> identity() {
  std::lock_guard lk(gIdentityMu);
  if (!gIdentity) {
    HP_TRY(gIdentity, DtlsIdentity::generate());
  }
  return gIdentity;
}

// Finishes teardowns that were asked for from inside a callback, where waiting would never end.
class Reaper {
 public:
  ~Reaper() {
    {
      // Stopping doesn't drop work: the loop leaves only when the queue is empty, so teardowns
      // already queued are finished before the join returns.
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  void run(std::function<void()> f) {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(f));
    // The thread is started with the first job; a process that never closes a peer from a callback
    // never has it.
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    cv_.notify_all();
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto f = std::move(jobs_.front());
      jobs_.pop_front();
      // The job runs without the lock. A teardown waits for running callbacks, and one of those
      // may itself call run(); holding mu_ here would leave both waiting for each other.
      lk.unlock();
      f();
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

Reaper& reaper() {
  static Reaper r;
  return r;
}

Result<std::uint32_t> randomSSRC() {
  for (;;) {
    HP_TRY(Bytes b, randomBytes(4));
    std::uint32_t v = std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
    // Zero is drawn again because an SSRC of 0 means "no such track" in this file, and
    // sendReports() would skip it.
    if (v) return v;
  }
}

Endpoint toEndpoint(const udp::endpoint& e) {
  Endpoint out;
  out.port = e.port();
  asio::ip::address a = e.address();
  // A dual-stack socket reports IPv4 senders as ::ffff:a.b.c.d. They are turned back into plain
  // IPv4 here, so that the same browser compares equal in the ICE agent and its STUN reply carries
  // the IPv4 address.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    for (int i = 0; i < 4; ++i) out.ip[i] = b[i];
  } else {
    out.v6 = true;
    auto b = a.to_v6().to_bytes();
    for (int i = 0; i < 16; ++i) out.ip[i] = b[i];
  }
  return out;
}

udp::endpoint toUdp(const Endpoint& e, bool dualStack) {
  if (e.v6) {
    asio::ip::address_v6::bytes_type b;
    for (int i = 0; i < 16; ++i) b[i] = e.ip[i];
    return {asio::ip::address_v6(b), e.port};
  }
  asio::ip::address_v4 v4(asio::ip::address_v4::bytes_type{e.ip[0], e.ip[1], e.ip[2], e.ip[3]});
  // The reverse of toEndpoint(): an IPv6 socket can reach an IPv4 address only in its mapped form,
  // while an IPv4 socket needs the plain one.
  if (dualStack) return {asio::ip::make_address_v6(asio::ip::v4_mapped, v4), e.port};
  return {v4, e.port};
}

// These helpers read big-endian fields at fixed places of the RTP header, the sequence number at
// byte 2 and the timestamp at byte 4. They check no length; sendMedia() refuses packets under 12
// bytes first.
std::uint16_t rtpSeq(std::span<const std::uint8_t> p) { return static_cast<std::uint16_t>(p[2] << 8 | p[3]); }
std::uint32_t rtpWord(std::span<const std::uint8_t> p, std::size_t at) {
  return std::uint32_t(p[at]) << 24 | std::uint32_t(p[at + 1]) << 16 | std::uint32_t(p[at + 2]) << 8 | p[at + 3];
}

// A 16-bit one-byte header extension element (the transport sequence number), if present.
std::optional<std::uint16_t> element16(std::span<const std::uint8_t> p, int id) {
  if (id <= 0 || id > 14 || p.size() < 12 || !(p[0] & 0x10)) return std::nullopt;
  std::size_t at = 12 + 4 * std::size_t(p[0] & 0x0F);
  if (at + 4 > p.size() || p[at] != 0xBE || p[at + 1] != 0xDE) return std::nullopt;
  const std::size_t len = 4 * std::size_t(p[at + 2] << 8 | p[at + 3]);
  at += 4;
  if (at + len > p.size()) return std::nullopt;
  for (std::size_t i = 0; i < len;) {
    const std::uint8_t h = p[at + i];
    if (h == 0) {
      ++i;
      continue;
    }
    const int eid = h >> 4;
    const std::size_t n = std::size_t(h & 0x0F) + 1;
    if (eid == 15 || i + 1 + n > len) return std::nullopt;
    if (eid == id && n == 2) return static_cast<std::uint16_t>(p[at + i + 1] << 8 | p[at + i + 2]);
    i += 1 + n;
  }
  return std::nullopt;
}

}  // namespace

struct Peer::Impl : std::enable_shared_from_this<Peer::Impl> {
  Impl(peer::Options o, std::shared_ptr<Loop> l) : opts(std::move(o)), log(opts.log), loop(std::move(l)) {}
  // Only a peer that never started ends here with work left; a started one was torn down by
  // close() before its last reference went (which may be on the loop).
  ~Impl() { teardown(); }

  peer::Options opts;
  Logger log;
  std::string answer;
  peer::Negotiated negotiated;
  OfferTransport offer;

  std::shared_ptr<Loop> loop;
  udp::socket sock{loop->io()};
  bool dualStack = false;
  asio::steady_timer dtlsTimer{loop->io()}, tickTimer{loop->io()}, connectTimer{loop->io()}, graceTimer{loop->io()};
  bool started = false;   // handlers on the loop hold this peer
  bool finished = false;  // loop only: finish() ran, the socket is closed
  std::vector<std::uint8_t> rx = std::vector<std::uint8_t>(ReceiveBytes);
  udp::endpoint rxFrom;

  // Loop only, below to the gate.
  std::unique_ptr<IceLiteAgent> ice;
  std::unique_ptr<DtlsTransport> dtls;
  std::unique_ptr<SrtpSession> srtpIn;
  bool srtpUp = false;
  std::optional<Endpoint> dtlsFrom;  // where DTLS answers go before the browser nominated
  std::optional<Endpoint> mediaTo;   // the selection as last handed to the sending side
  // The meter's figures as the session may read them, from any thread.
  mutable std::mutex figuresMu;
  peer::LinkFigures figures;
  struct Track {
    std::uint32_t ssrc = 0;
    std::uint32_t clock = 90000;
    std::uint32_t packets = 0, octets = 0;
    std::uint32_t lastTimestamp = 0;
    Clock::time_point lastSent{};
  };
  std::map<std::uint16_t, std::string> labels;  // SCTP stream → channel label
  State current = State::New;
  bool iceChecked = false;
  bool connectedOnce = false, calledConnected = false, ended = false;
  // Set when DTLS or SCTP has closed or a layer above DTLS couldn't start; derive() turns it into
  // the final Closed state.
  bool transportClosed = false;
  int ticks = 0;
  std::uint64_t retransmitted = 0, nacked = 0;

  // The sending side, shared by the pump's threads (media) and the loop (sender reports,
  // repairs, feedback). The socket is closed under this lock, so a send under it never meets
  // a closed one; sends don't block, so the lock is held for a syscall at most.
  std::mutex sendMu;
  struct Sending {
    bool open = true;
    std::unique_ptr<SrtpSession> srtp;
    std::optional<udp::endpoint> to;
    rtcp::SendHistory history;
    std::span<std::uint8_t> lent;  // the history buffer the video pump receives into
    rtcp::LinkMeter meter;
    Track video, audio;
  } tx;

  // SCTP: created and destroyed on the loop under sctpMu; send() from any thread under it.
  std::mutex sctpMu;
  std::unique_ptr<SctpAssociation> sctp;
  std::optional<std::uint16_t> statusStream;
  // What usrsctp's threads hand over for DTLS; the loop sends it.
  std::mutex outMu;
  std::deque<std::vector<std::uint8_t>> sctpOut;

  // A copy of current for Peer::state(), which may be called from any thread, while current itself
  // stays on the I/O thread.
  std::atomic<State> published{State::New};

  // The callback gate.
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool closing = false;
  int inFlight = 0;
  std::once_flag teardownOnce;

  // Runs one user callback unless closing has begun. The test of closing and the count of inFlight
  // happen under one lock, so after beginClose() returns no new callback starts, and teardown()
  // has only the already counted ones to wait for. The lock is not held during f(), so the
  // callback may call back into the peer.
  template <typename F>
  void invoke(F&& f) {
    {
      std::lock_guard lk(gateMu);
      if (closing) return;
      ++inFlight;
    }
    ++tlsCallbackDepth;
    // A destructor does the leaving, so the counts are put right even when the callback throws.
    struct Leave {
      Impl* self;
      ~Leave() {
        --tlsCallbackDepth;
        std::lock_guard lk(self->gateMu);
        if (--self->inFlight == 0) self->gateCv.notify_all();
      }
    } leave{this};
    f();
  }

  bool isClosing() {
    std::lock_guard lk(gateMu);
    return closing;
  }

  void beginClose() {
    std::lock_guard lk(gateMu);
    closing = true;
  }

  // Not on the loop.
  void teardown() {
    beginClose();
    std::call_once(teardownOnce, [this] {
      {
        std::unique_lock lk(gateMu);
        gateCv.wait(lk, [&] { return inFlight == 0; });
      }
      if (!started) {
        finish();
        return;
      }
      // The loop runs the last work; handlers still queued then find the peer finished.
      std::promise<void> done;
      auto teardownDone = done.get_future();
      asio::post(loop->io(), [this, done = std::move(done)]() mutable {
        finish();
        done.set_value();
      });
      teardownDone.wait();
    });
  }

  // The last work on the loop: the browser is told, the socket closed.
  void finish() {
    {
      std::lock_guard lk(sctpMu);
      sctp.reset();  // queues an ABORT
      statusStream.reset();
    }
    flushSctp();
    if (dtls) dtls->close();  // close_notify
    for (auto* t : {&dtlsTimer, &tickTimer, &connectTimer, &graceTimer}) t->cancel();
    finished = true;
    std::lock_guard lk(sendMu);
    tx.open = false;
    boost::system::error_code ec;
    sock.close(ec);
  }

  // --- sending ---

  // Loop only, or under sendMu.
  void sendTo(std::span<const std::uint8_t> d, const udp::endpoint& to) {
    boost::system::error_code ec;
    sock.send_to(asio::buffer(d.data(), d.size()), to, 0, ec);
    // A full send buffer or an unreachable browser drops the datagram, as the network would.
  }
  void sendTo(std::span<const std::uint8_t> d, const Endpoint& to) { sendTo(d, toUdp(to, dualStack)); }

  std::optional<Endpoint> target() const {
    // The nominated address goes first. dtlsFrom fills in for a handshake that starts on a checked
    // address before the browser has nominated one.
    if (auto s = ice ? ice->selected() : std::nullopt) return s;
    return dtlsFrom;
  }

  void sendDtls(std::span<const std::uint8_t> d) {
    if (auto t = target()) sendTo(d, *t);
  }

  void flushSctp() {
    std::deque<std::vector<std::uint8_t>> batch;
    {
      std::lock_guard lk(outMu);
      // Swapping the queue out keeps the lock short, so threads that queue SCTP packets don't wait
      // for encryption and sending. If DTLS isn't connected, the batch taken here is dropped.
      batch.swap(sctpOut);
    }
    if (!dtls || dtls->state() != DtlsTransport::State::Connected) return;
    for (const auto& p : batch) (void)dtls->send(p);
  }

  // Hands the sending side the address the browser nominated (loop).
  void syncTarget() {
    auto s = ice ? ice->selected() : std::nullopt;
    if (s == mediaTo) return;
    mediaTo = s;
    std::lock_guard lk(sendMu);
    tx.to = s ? std::optional<udp::endpoint>(toUdp(*s, dualStack)) : std::nullopt;
  }

  // The buffer the video pump receives its next packet into (any thread).
  std::span<std::uint8_t> videoBuffer() {
    std::lock_guard lk(sendMu);
    if (!tx.open) return {};
    if (tx.lent.empty()) tx.lent = tx.history.lend();
    return tx.lent;
  }

  // Sends the packet in buf[0, size) (room for the SRTP trailer after it), protected in place.
  // Under sendMu. True when the history kept `buf`, which must then be a buffer it lent.
  bool sendMediaLocked(std::span<std::uint8_t> buf, std::size_t size, bool isVideo, bool lentBuf) {
    if (!tx.open || !tx.srtp || !tx.to) return false;  // not up yet: dropped
    const std::span<const std::uint8_t> pkt(buf.data(), size);
    const auto now = Clock::now();
    Track& t = isVideo ? tx.video : tx.audio;
    const std::uint16_t seq = rtpSeq(pkt);
    if (auto tseq = element16(pkt, isVideo ? negotiated.videoTransportCCID : negotiated.audioTransportCCID))
      tx.meter.sent(*tseq, size);
    ++t.packets;
    t.octets += static_cast<std::uint32_t>(size - 12);
    t.lastTimestamp = rtpWord(pkt, 4);
    t.lastSent = now;
    auto n = tx.srtp->protectRtp(buf, size);
    if (!n) return false;
    sendTo(buf.first(*n), *tx.to);
    if (!isVideo || !negotiated.nack) return false;
    if (lentBuf) {
      tx.history.keep(buf, *n, seq, now);
      return true;
    }
    tx.history.remember(seq, buf.first(*n), now);  // a packet the caller brought in its own buffer
    return false;
  }

  Result<void> checkPush(bool isVideo) {
    if (isClosing()) return fail(peer::ErrClosed);
    if (!isVideo && !negotiated.audioPT) return fail(Error("peer: no such track"));
    return ok();
  }

  // A packet in the caller's own memory: copied once, into a buffer of the history.
  Result<void> pushCopy(std::span<const std::uint8_t> rtp, bool isVideo) {
    HP_CHECK(checkPush(isVideo));
    std::lock_guard lk(sendMu);
    pushCopyLocked(rtp, isVideo);
    return ok();
  }
  void pushCopyLocked(std::span<const std::uint8_t> rtp, bool isVideo) {
    if (rtp.size() < 12) return;
    auto b = tx.history.lend();
    if (b.size() < rtp.size() + SrtpSession::MaxOverhead) {
      tx.history.giveBack(b);
      return;  // larger than any packet the pump forwards
    }
    std::memcpy(b.data(), rtp.data(), rtp.size());
    if (!sendMediaLocked(b, rtp.size(), isVideo, true)) tx.history.giveBack(b);
  }

  // A packet at the start of `buf`, protected and sent where it lies.
  Result<void> pushInPlace(std::span<std::uint8_t> buf, std::size_t size, bool isVideo) {
    HP_CHECK(checkPush(isVideo));
    std::lock_guard lk(sendMu);
    if (size < 12 || size > buf.size() || buf.size() - size < SrtpSession::MaxOverhead) {
      pushCopyLocked(buf.first(std::min(size, buf.size())), isVideo);
      return ok();
    }
    const bool lentBuf = isVideo && !tx.lent.empty() && buf.data() == tx.lent.data();
    if (sendMediaLocked(buf, size, isVideo, lentBuf)) tx.lent = {};
    return ok();
  }

  void sendReports() {
    const auto now = Clock::now();
    const auto ntp = rtcp::ntpTime(std::chrono::system_clock::now());
    std::lock_guard lk(sendMu);
    if (!tx.open || !tx.srtp || !tx.to) return;
    for (Track* t : {&tx.video, &tx.audio}) {
      if (!t->ssrc || !t->packets) continue;
      // The RTP time of this instant, carried on from the last packet sent.
      const auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - t->lastSent).count();
      const auto ts = t->lastTimestamp + static_cast<std::uint32_t>(since * t->clock / 1000000);
      auto sr = rtcp::senderReport(t->ssrc, ntp, ts, t->packets, t->octets);
      const std::size_t len = sr.size();
      sr.resize(len + SrtpSession::MaxOverhead);
      if (auto n = tx.srtp->protectRtcp(sr, len)) sendTo(std::span<const std::uint8_t>(sr.data(), *n), *tx.to);
    }
  }

  // --- receiving ---

  void startReceive() {
    sock.async_receive_from(asio::buffer(rx), rxFrom,
                            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                              if (ec == asio::error::operation_aborted || self->finished) return;
                              if (!ec) self->handleDatagram(std::span<std::uint8_t>(self->rx.data(), n),
                                                            toEndpoint(self->rxFrom));
                              self->startReceive();
                            });
  }

  void handleDatagram(std::span<std::uint8_t> d, const Endpoint& from) {
    const auto now = Clock::now();
    switch (classify(d)) {
      case PacketKind::Stun: {
        auto out = ice->handle(d, from, now);
        if (!out.reply.empty()) sendTo(out.reply, from);
        if (out.accepted) iceChecked = true;
        if (out.selectedChanged) log.debug("ice: the browser nominated an address", {{"addr", from.toString()}});
        syncTarget();
        evaluate();
        break;
      }
      case PacketKind::Dtls: {
        if (!ice->trusted(from) || !dtls) return;
        ice->noteTraffic(from, now);
        dtlsFrom = from;
        const auto before = dtls->state();
        dtls->receive(d, [this](std::span<const std::uint8_t> data) {
          if (sctp) sctp->input(data);
        });
        if (before != DtlsTransport::State::Connected && dtls->state() == DtlsTransport::State::Connected) dtlsUp();
        if (before != DtlsTransport::State::Failed && dtls->state() == DtlsTransport::State::Failed)
          log.warn("webrtc: the secure connection failed", {{"err", dtls->failure()}});
        if (dtls->state() == DtlsTransport::State::Closed) transportClosed = true;
        if (sctp) sctp->process();
        flushSctp();
        armDtlsTimer();
        evaluate();
        break;
      }
      case PacketKind::Rtcp: {
        if (!ice->trusted(from) || !srtpIn) return;
        auto n = srtpIn->unprotectRtcp(d, d.size());
        if (!n) return;
        ice->noteTraffic(from, now);
        auto fb = rtcp::parse(d.first(*n));
        if (fb) onFeedback(*fb);
        break;
      }
      case PacketKind::Rtp:    // we receive no media
      case PacketKind::Other: break;
    }
  }

  void publishFigures(Clock::time_point now) {
    peer::LinkFigures f;
    {
      std::lock_guard lk(sendMu);
      f = tx.meter.figures(now);
    }
    std::lock_guard lk(figuresMu);
    figures = f;
  }

  void onFeedback(const rtcp::Feedback& fb) {
    const auto now = Clock::now();
    const std::uint32_t videoSsrc = negotiated.videoSSRC;
    {
      std::lock_guard lk(sendMu);
      if (!fb.reports.empty()) {
        const auto arrival = static_cast<std::uint32_t>(rtcp::ntpTime(std::chrono::system_clock::now()) >> 16);
        for (const auto& b : fb.reports)
          if (b.ssrc == videoSsrc) tx.meter.report(b, tx.video.clock, rtcp::roundTrip(b, arrival));
      }
      for (const auto& tf : fb.transport) tx.meter.feedback(tf, now);
    }
    if (!fb.reports.empty() || !fb.transport.empty()) publishFigures(now);
    for (const auto& nack : fb.nacks) {
      log.debug("rtcp: packets asked for again", {{"count", nack.seqs.size()}, {"ours", nack.mediaSsrc == videoSsrc}});
      if (nack.mediaSsrc != videoSsrc) continue;
      std::lock_guard lk(sendMu);
      for (std::uint16_t seq : nack.seqs) {
        ++nacked;
        // The bytes that first went out: protected again, they would come out the same.
        auto held = tx.history.find(seq, now);
        if (!held || !tx.open || !tx.to) continue;
        sendTo(*held, *tx.to);
        ++retransmitted;
      }
    }
    bool keyframe = false;
    for (auto ssrc : fb.pictureLoss) keyframe = keyframe || ssrc == videoSsrc;
    for (auto ssrc : fb.fullIntra) keyframe = keyframe || ssrc == videoSsrc;
    if (keyframe && opts.onKeyframeRequest) invoke([&] { opts.onKeyframeRequest(); });
  }

  void dtlsUp() {
    const SrtpKeys& keys = *dtls->srtpKeys();
    auto out = SrtpSession::sender(keys);
    auto in = SrtpSession::receiver(keys);
    if (!out || !in) {
      log.warn("webrtc: SRTP couldn't start", {{"err", !out ? out.error() : in.error()}});
      transportClosed = true;
      return;
    }
    srtpIn = std::move(*in);
    srtpUp = true;
    {
      std::lock_guard lk(sendMu);
      tx.srtp = std::move(*out);
    }
    log.debug("webrtc: secure connection up",
              {{"profile", keys.profile == SrtpProfile::AeadAes128Gcm ? "aes-128-gcm" : "aes-128-cm-sha1-80"}});

    SctpAssociation::Options so;
    so.remotePort = offer.sctpPort;
    so.dtlsClient = false;
    // usrsctp calls these until the association is gone, which finish() waits for; what they
    // post holds the peer, since it may run after that.
    so.sendPacket = [this](std::span<const std::uint8_t> p) {
      {
        std::lock_guard lk(outMu);
        sctpOut.emplace_back(p.begin(), p.end());
      }
      onLoop([](Impl& self) { self.flushSctp(); });
    };
    so.wake = [this] {
      onLoop([](Impl& self) {
        if (self.sctp) self.sctp->process();
        self.flushSctp();
      });
    };
    so.onState = [this](SctpAssociation::State s) {
      if (s == SctpAssociation::State::Closed) onLoop([](Impl& self) {
          self.transportClosed = true;
          self.evaluate();
        });
    };
    so.onChannelOpen = [this](std::uint16_t stream, const dcep::Open& open) {
      labels[stream] = open.label;
      if (open.label == peer::StatusLabel) {
        std::lock_guard lk(sctpMu);
        statusStream = stream;
      }
      log.debug("data channel open", {{"label", open.label}});
      if (opts.onChannelOpen) invoke([&] { opts.onChannelOpen(open.label); });
    };
    so.onMessage = [this](std::uint16_t stream, std::span<const std::uint8_t> data, bool text) {
      auto it = labels.find(stream);
      if (it == labels.end() || !opts.onMessage) return;
      invoke([&] { opts.onMessage(it->second, data, text); });
    };
    so.onChannelClosed = [this](std::uint16_t stream) {
      std::lock_guard lk(sctpMu);
      if (statusStream == stream) statusStream.reset();
    };
    auto a = SctpAssociation::create(std::move(so));
    if (!a) {
      log.warn("webrtc: data channels couldn't start", {{"err", a.error()}});
      transportClosed = true;
      return;
    }
    std::lock_guard lk(sctpMu);
    sctp = std::move(*a);
  }

  // Runs f on the loop unless the peer has finished by then; from any thread.
  template <typename F>
  void onLoop(F f) {
    auto self = weak_from_this().lock();
    if (!self) return;
    asio::post(loop->io(), [self = std::move(self), f = std::move(f)] {
      if (!self->finished) f(*self);
    });
  }

  // Calls f on the loop when `timer` expires, unless it was cancelled or the peer finished.
  template <typename F>
  void after(asio::steady_timer& timer, Clock::duration d, F f) {
    timer.expires_after(d);
    timer.async_wait([self = shared_from_this(), f = std::move(f)](const boost::system::error_code& ec) {
      if (!ec && !self->finished) f(*self);
    });
  }

  void armDtlsTimer() {
    auto t = dtls ? dtls->timeout() : std::nullopt;
    if (!t) return;
    after(dtlsTimer, *t, [](Impl& self) {
      if (!self.dtls) return;
      self.dtls->handleTimeout();
      self.armDtlsTimer();
      self.evaluate();
    });
  }

  // --- connection state (loop) ---

  State derive() {
    if (current == State::Failed || current == State::Closed) return current;  // final
    if (transportClosed) return State::Closed;
    if (dtls && dtls->state() == DtlsTransport::State::Failed) return State::Failed;
    const auto live = ice->update(Clock::now());
    if (live == IceLiteAgent::Liveness::Failed) return State::Failed;
    const bool dtlsUpNow = dtls && dtls->state() == DtlsTransport::State::Connected && srtpUp;
    if (!connectedOnce) {
      if (dtlsUpNow && live == IceLiteAgent::Liveness::Connected) {
        connectedOnce = true;
        return State::Connected;
      }
      return iceChecked ? State::Connecting : State::New;
    }
    return live == IceLiteAgent::Liveness::Disconnected ? State::Disconnected : State::Connected;
  }

  void evaluate() {
    State next = derive();
    syncTarget();  // a failed pair takes the media's address away
    if (next == current) return;
    current = next;
    published = next;
    log.debug("webrtc connection state", {{"state", peer::stateName(next)}});
    if (opts.onState) invoke([&] { opts.onState(next); });
    graceTimer.cancel();
    switch (next) {
      case State::Connected:
        if (!std::exchange(calledConnected, true) && opts.onConnected) invoke([&] { opts.onConnected(); });
        break;
      case State::Disconnected:
        after(graceTimer, opts.disconnectedGrace, [](Impl& self) { self.end(peer::ReasonNotResponding); });
        break;
      case State::Failed: end(peer::ReasonFailed); break;
      case State::Closed: end(peer::ReasonClosed); break;
      case State::New:
      case State::Connecting: break;
    }
  }

  void end(std::string_view reason) {
    if (std::exchange(ended, true)) return;
    peer::LinkFigures f;
    {
      std::lock_guard lk(sendMu);
      f = tx.meter.figures(Clock::now());
    }
    log.info("webrtc connection ending", {{"reason", reason},
                                          {"nacked", nacked},
                                          {"retransmitted", retransmitted},
                                          {"lost", f.lostTotal},
                                          {"rtt_ms", f.roundTripMs}});
    if (opts.onEnd) invoke([&] { opts.onEnd(reason); });
  }

  void tick() {
    evaluate();
    publishFigures(Clock::now());  // feedback ages out of the window without new reports
    if (++ticks % TicksPerReport == 0) sendReports();
    after(tickTimer, Tick, [](Impl& self) { self.tick(); });
  }

  Result<void> openSocket() {
    std::vector<Endpoint> addrs;
    for (const auto& a : opts.localAddresses) {
      auto e = Endpoint::parse(a, 0);
      if (!e) {
        log.warn("webrtc: address not usable for ICE", {{"addr", a}});
        continue;
      }
      addrs.push_back(*e);
    }
    if (addrs.empty())
      return fail(Error("webrtc: no network address to offer the device (none of this PC's addresses could be used)"));
    bool anyV6 = false;
    for (const auto& a : addrs) anyV6 = anyV6 || a.v6;
    boost::system::error_code ec;
    // One address: bound to it. Several: one port on all of them, the candidates naming each.
    if (addrs.size() == 1) {
      sock.open(addrs[0].v6 ? udp::v6() : udp::v4(), ec);
      if (!ec) sock.bind(toUdp(addrs[0], false), ec);
    } else if (anyV6) {
      dualStack = true;
      sock.open(udp::v6(), ec);
      if (!ec) sock.set_option(asio::ip::v6_only(false), ec);
      if (!ec) sock.bind(udp::endpoint(asio::ip::address_v6::any(), 0), ec);
    } else {
      sock.open(udp::v4(), ec);
      if (!ec) sock.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    }
    // Never wait for room to send: the pump's threads and the loop share the socket.
    if (!ec) sock.non_blocking(true, ec);
    if (ec) return failf("webrtc: open a UDP port: {}", ec.message());
    // Bursts on the input channel and key frames going out both need room.
    boost::system::error_code ignored;
    sock.set_option(asio::socket_base::receive_buffer_size(SocketBufferBytes), ignored);
    sock.set_option(asio::socket_base::send_buffer_size(SocketBufferBytes), ignored);
    const std::uint16_t port = sock.local_endpoint(ec).port();
    if (ec) return failf("webrtc: open a UDP port: {}", ec.message());
    for (auto& a : addrs) a.port = port;
    localCandidates = std::move(addrs);
    return ok();
  }
  std::vector<Endpoint> localCandidates;
};

Result<std::unique_ptr<Peer>> Peer::create(const Context& ctx, std::string_view offer, peer::Options opts) {
  return create(ctx, offer, std::move(opts), Loop::shared());
}

Result<std::unique_ptr<Peer>> Peer::create(const Context& ctx, std::string_view offerText, peer::Options opts,
                                           std::shared_ptr<Loop> loop) {
  HP_TRY(peer::OfferChoice choice, peer::chooseFromOffer(offerText));
  HP_TRY(OfferTransport ot, readOfferTransport(offerText));
  HP_TRY(auto id, identity());
  if (ctx.done()) return fail(ctx.err());
  if (!loop) loop = Loop::shared();

  auto impl = std::make_shared<Impl>(std::move(opts), std::move(loop));
  Impl& p = *impl;
  p.offer = std::move(ot);
  HP_CHECK(p.openSocket());

  HP_TRY(IceCredentials creds, makeIceCredentials());
  p.ice = std::make_unique<IceLiteAgent>(
      creds, p.offer.iceUfrag, IceLiteAgent::Timing{p.opts.silentDisconnected, p.opts.silentFailed});
  HP_TRY(p.dtls, DtlsTransport::server(id, p.offer.fingerprint,
                                       [&p](std::span<const std::uint8_t> d) { p.sendDtls(d); }));

  AnswerMedia m;
  m.videoCodec = choice.videoCodec;
  m.videoPT = choice.videoPT;
  if (choice.videoCodec == peer::CodecH264)
    m.videoFmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=" + choice.profileLevelID;
  HP_TRY(m.videoSSRC, randomSSRC());
  m.audioPT = choice.audioPT;
  m.audioFmtp = std::string(peer::OpusParameters);
  if (m.audioPT) {
    HP_TRY(m.audioSSRC, randomSSRC());
  }
  m.playoutID = choice.playoutID;
  m.videoTransportCCID = choice.videoTransportCCID;
  m.audioTransportCCID = choice.audioTransportCCID;
  m.videoStreamID = std::string(peer::VideoStreamID);
  m.videoTrackID = std::string(peer::VideoTrackID);
  m.audioStreamID = std::string(peer::AudioStreamID);
  m.audioTrackID = std::string(peer::AudioTrackID);

  LocalTransport lt;
  lt.ice = creds;
  lt.fingerprint = id->fingerprint();
  lt.candidates = p.localCandidates;
  HP_TRY(Bytes sid, randomBytes(7));
  lt.sessionID = 0;
  for (auto b : sid) lt.sessionID = lt.sessionID << 8 | b;
  p.answer = writeAnswer(p.offer, m, lt);

  peer::Negotiated n = peer::readAnswer(p.answer);
  if (!n.videoPT || n.videoCodec != choice.videoCodec)
    return fail(peer::ErrNoVideoFormat.withSuffix(fmt::format("the answer carries no {}", choice.videoCodec)));
  n.videoSSRC = m.videoSSRC;
  n.audioSSRC = n.audioPT ? m.audioSSRC : 0;
  p.negotiated = n;
  p.tx.video.ssrc = n.videoSSRC;
  p.tx.video.clock = 90000;
  p.tx.audio.ssrc = n.audioSSRC;
  p.tx.audio.clock = 48000;

  // From here on the loop's handlers hold the peer. Starting on the loop keeps its objects
  // there from the first moment.
  p.started = true;
  asio::post(p.loop->io(), [self = impl] {
    if (self->finished) return;
    // The connect limit counts for a connection that never came up; a short drop later is
    // the disconnected grace's business.
    self->after(self->connectTimer, self->opts.connectLimit, [](Impl& s) {
      if (!s.connectedOnce) s.end(peer::ReasonConnectTimeout);
    });
    self->startReceive();
    self->tick();
  });
  p.log.debug("webrtc: answering on our own transport",
              {{"port", p.localCandidates.front().port}, {"candidates", p.localCandidates.size()}});
  return std::unique_ptr<Peer>(new Peer(std::move(impl)));
}

Peer::~Peer() { close(); }

void Peer::close() {
  if (!impl_) return;
  impl_->beginClose();
  // On the loop (inside a callback of this peer or another) waiting would never end.
  if (tlsCallbackDepth > 0 || impl_->loop->inLoop()) {
    reaper().run([impl = impl_] { impl->teardown(); });
    return;
  }
  impl_->teardown();
}

const std::string& Peer::answer() const { return impl_->answer; }
const peer::Negotiated& Peer::negotiated() const { return impl_->negotiated; }
peer::State Peer::state() const { return impl_->published.load(); }

peer::LinkFigures Peer::figures() const {
  std::lock_guard lk(impl_->figuresMu);
  return impl_->figures;
}

Result<void> Peer::pushVideo(std::span<const std::uint8_t> rtp) { return impl_->pushCopy(rtp, true); }
Result<void> Peer::pushAudio(std::span<const std::uint8_t> rtp) { return impl_->pushCopy(rtp, false); }
std::span<std::uint8_t> Peer::videoBuffer() { return impl_->videoBuffer(); }
Result<void> Peer::pushVideo(std::span<std::uint8_t> buffer, std::size_t size) {
  return impl_->pushInPlace(buffer, size, true);
}
Result<void> Peer::pushAudio(std::span<std::uint8_t> buffer, std::size_t size) {
  return impl_->pushInPlace(buffer, size, false);
}

Result<void> Peer::sendStatus(std::string_view text) {
  if (impl_->isClosing()) return fail(peer::ErrClosed);
  // Holding sctpMu through the send keeps the association from being destroyed meanwhile, as
  // finish() resets it under the same lock. Until the browser has opened the status channel the
  // result is ErrNoChannel.
  std::lock_guard lk(impl_->sctpMu);
  if (!impl_->sctp || !impl_->statusStream) return fail(peer::ErrNoChannel);
  return impl_->sctp->send(*impl_->statusStream,
                           std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                           true);
}

Result<void> warmUp() {
  // Makes the shared identity ahead of time, so the first create() doesn't have to wait for it to
  // be generated.
  HP_TRY(auto id, identity());
  (void)id;
  return ok();
}

}  // namespace hp::stream::transport
