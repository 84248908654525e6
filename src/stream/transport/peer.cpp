// The transport layers put together for one browser: one UDP socket, one I/O thread.
//
// Everything that arrives is sorted by its first byte: STUN goes to the ICE-lite agent,
// DTLS records (only from an address that passed an ICE check) to the DTLS server, whose
// application data is SCTP; SRTCP is opened and read for NACKs, picture-loss and full-intra
// requests and receiver reports. The browser sends no media to us.
//
// The connection state handed to the session is derived here, on the I/O thread:
// new → connecting (a valid ICE check) → connected (DTLS up on a nominated pair) →
// disconnected / failed (no consent check nor any authenticated packet from the selected
// address for the silence limits), closed (the browser's close_notify or SCTP going away),
// failed at once when DTLS fails (a certificate that doesn't match the offer among others).

#include "stream/transport/peer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/random.h"
#include "stream/transport/answer.h"
#include "stream/transport/demux.h"
#include "stream/transport/dtls.h"
#include "stream/transport/ice.h"
#include "stream/transport/rtcp.h"
#include "stream/transport/sctp.h"
#include "stream/transport/srtp.h"

namespace hp::stream::transport {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;
using peer::State;

// Depth of this peer's callbacks on the current thread: closing from inside one defers.
thread_local int tlsCallbackDepth = 0;

constexpr std::size_t ReceiveBytes = 65536;  // SCTP messages reach DTLS records of 16 KiB
constexpr int SocketBufferBytes = 4 * 1024 * 1024;
constexpr auto Tick = std::chrono::milliseconds(200);
constexpr int TicksPerReport = 5;  // a sender report a second per track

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
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  void run(std::function<void()> f) {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(f));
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
    if (v) return v;
  }
}

Endpoint toEndpoint(const udp::endpoint& e) {
  Endpoint out;
  out.port = e.port();
  asio::ip::address a = e.address();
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
  if (dualStack) return {asio::ip::make_address_v6(asio::ip::v4_mapped, v4), e.port};
  return {v4, e.port};
}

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

struct Peer::Impl {
  explicit Impl(peer::Options o) : opts(std::move(o)), log(opts.log) {}
  ~Impl() { teardown(); }

  peer::Options opts;
  Logger log;
  std::string answer;
  peer::Negotiated negotiated;
  OfferTransport offer;

  asio::io_context io;
  udp::socket sock{io};
  bool dualStack = false;
  asio::steady_timer dtlsTimer{io}, tickTimer{io}, connectTimer{io}, graceTimer{io};
  std::thread thread;
  std::vector<std::uint8_t> rx = std::vector<std::uint8_t>(ReceiveBytes);
  udp::endpoint rxFrom;

  // I/O thread only, below to the gate.
  std::unique_ptr<IceLiteAgent> ice;
  std::unique_ptr<DtlsTransport> dtls;
  std::unique_ptr<SrtpSession> srtpOut, srtpIn;
  std::optional<Endpoint> dtlsFrom;  // where DTLS answers go before the browser nominated
  rtcp::SendHistory history;
  rtcp::LinkMeter meter;
  // The meter's figures as the session may read them, from any thread.
  mutable std::mutex figuresMu;
  peer::LinkFigures figures;
  struct Track {
    std::uint32_t ssrc = 0;
    std::uint32_t clock = 90000;
    std::uint32_t packets = 0, octets = 0;
    std::uint32_t lastTimestamp = 0;
    Clock::time_point lastSent{};
  } video, audio;
  std::map<std::uint16_t, std::string> labels;  // SCTP stream → channel label
  State current = State::New;
  bool iceChecked = false;
  bool connectedOnce = false, calledConnected = false, ended = false;
  bool transportClosed = false;
  int ticks = 0;
  std::uint64_t retransmitted = 0, nacked = 0;

  // SCTP: created and destroyed on the I/O thread under sctpMu; send() from any thread under it.
  std::mutex sctpMu;
  std::unique_ptr<SctpAssociation> sctp;
  std::optional<std::uint16_t> statusStream;
  // What usrsctp's threads hand over for DTLS; the I/O thread sends it.
  std::mutex outMu;
  std::deque<std::vector<std::uint8_t>> sctpOut;

  std::atomic<State> published{State::New};

  // The callback gate.
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool closing = false;
  int inFlight = 0;
  std::once_flag teardownOnce;

  template <typename F>
  void invoke(F&& f) {
    {
      std::lock_guard lk(gateMu);
      if (closing) return;
      ++inFlight;
    }
    ++tlsCallbackDepth;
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

  // Not on the I/O thread.
  void teardown() {
    beginClose();
    std::call_once(teardownOnce, [this] {
      {
        std::unique_lock lk(gateMu);
        gateCv.wait(lk, [&] { return inFlight == 0; });
      }
      if (!thread.joinable()) {
        finish();
        return;
      }
      asio::post(io, [this] {
        finish();
        io.stop();
      });
      thread.join();
    });
  }

  // The last work on the I/O thread: the browser is told, the socket closed.
  void finish() {
    {
      std::lock_guard lk(sctpMu);
      sctp.reset();  // queues an ABORT
      statusStream.reset();
    }
    flushSctp();
    if (dtls) dtls->close();  // close_notify
    boost::system::error_code ec;
    for (auto* t : {&dtlsTimer, &tickTimer, &connectTimer, &graceTimer}) t->cancel();
    sock.close(ec);
  }

  // --- sending ---

  void sendTo(std::span<const std::uint8_t> d, const Endpoint& to) {
    boost::system::error_code ec;
    sock.send_to(asio::buffer(d.data(), d.size()), toUdp(to, dualStack), 0, ec);
    // A full send buffer or an unreachable browser drops the datagram, as the network would.
  }

  std::optional<Endpoint> target() const {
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
      batch.swap(sctpOut);
    }
    if (!dtls || dtls->state() != DtlsTransport::State::Connected) return;
    for (const auto& p : batch) (void)dtls->send(p);
  }

  void sendMedia(std::vector<std::uint8_t>& pkt, bool isVideo) {
    auto to = ice ? ice->selected() : std::nullopt;
    if (!srtpOut || !to || pkt.size() < 12) return;
    const auto now = Clock::now();
    Track& t = isVideo ? video : audio;
    if (isVideo && negotiated.nack) history.remember(rtpSeq(pkt), pkt, now);
    if (auto seq = element16(pkt, isVideo ? negotiated.videoTransportCCID : negotiated.audioTransportCCID))
      meter.sent(*seq, pkt.size());
    ++t.packets;
    t.octets += static_cast<std::uint32_t>(pkt.size() - 12);
    t.lastTimestamp = rtpWord(pkt, 4);
    t.lastSent = now;
    const std::size_t len = pkt.size();
    pkt.resize(len + SrtpSession::MaxOverhead);
    auto n = srtpOut->protectRtp(pkt, len);
    if (!n) return;
    sendTo(std::span<const std::uint8_t>(pkt.data(), *n), *to);
  }

  void sendReports() {
    auto to = ice ? ice->selected() : std::nullopt;
    if (!srtpOut || !to) return;
    const auto now = Clock::now();
    const auto ntp = rtcp::ntpTime(std::chrono::system_clock::now());
    for (Track* t : {&video, &audio}) {
      if (!t->ssrc || !t->packets) continue;
      // The RTP time of this instant, carried on from the last packet sent.
      const auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - t->lastSent).count();
      const auto ts = t->lastTimestamp + static_cast<std::uint32_t>(since * t->clock / 1000000);
      auto sr = rtcp::senderReport(t->ssrc, ntp, ts, t->packets, t->octets);
      const std::size_t len = sr.size();
      sr.resize(len + SrtpSession::MaxOverhead);
      if (auto n = srtpOut->protectRtcp(sr, len)) sendTo(std::span<const std::uint8_t>(sr.data(), *n), *to);
    }
  }

  // --- receiving ---

  void startReceive() {
    sock.async_receive_from(asio::buffer(rx), rxFrom, [this](const boost::system::error_code& ec, std::size_t n) {
      if (ec == asio::error::operation_aborted || !sock.is_open()) return;
      if (!ec) handleDatagram(std::span<std::uint8_t>(rx.data(), n), toEndpoint(rxFrom));
      startReceive();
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
    auto f = meter.figures(now);
    std::lock_guard lk(figuresMu);
    figures = f;
  }

  void onFeedback(const rtcp::Feedback& fb) {
    const auto now = Clock::now();
    if (!fb.reports.empty()) {
      const auto arrival = static_cast<std::uint32_t>(rtcp::ntpTime(std::chrono::system_clock::now()) >> 16);
      for (const auto& b : fb.reports)
        if (b.ssrc == video.ssrc) meter.report(b, video.clock, rtcp::roundTrip(b, arrival));
    }
    for (const auto& tf : fb.transport) meter.feedback(tf, now);
    if (!fb.reports.empty() || !fb.transport.empty()) publishFigures(now);
    for (const auto& nack : fb.nacks) {
      log.debug("rtcp: packets asked for again", {{"count", nack.seqs.size()}, {"ours", nack.mediaSsrc == video.ssrc}});
      if (nack.mediaSsrc != video.ssrc) continue;
      for (std::uint16_t seq : nack.seqs) {
        ++nacked;
        auto held = history.find(seq, Clock::now());
        if (!held) continue;
        // As it first went out: the same sequence number, protected again.
        std::vector<std::uint8_t> again(held->begin(), held->end());
        const std::size_t len = again.size();
        again.resize(len + SrtpSession::MaxOverhead);
        auto to = ice->selected();
        if (auto m = srtpOut->protectRtp(again, len); m && to) {
          sendTo(std::span<const std::uint8_t>(again.data(), *m), *to);
          ++retransmitted;
        }
      }
    }
    bool keyframe = false;
    for (auto ssrc : fb.pictureLoss) keyframe = keyframe || ssrc == video.ssrc;
    for (auto ssrc : fb.fullIntra) keyframe = keyframe || ssrc == video.ssrc;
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
    srtpOut = std::move(*out);
    srtpIn = std::move(*in);
    log.debug("webrtc: secure connection up",
              {{"profile", keys.profile == SrtpProfile::AeadAes128Gcm ? "aes-128-gcm" : "aes-128-cm-sha1-80"}});

    SctpAssociation::Options so;
    so.remotePort = offer.sctpPort;
    so.dtlsClient = false;
    so.sendPacket = [this](std::span<const std::uint8_t> p) {
      {
        std::lock_guard lk(outMu);
        sctpOut.emplace_back(p.begin(), p.end());
      }
      asio::post(io, [this] { flushSctp(); });
    };
    so.wake = [this] {
      asio::post(io, [this] {
        if (sctp) sctp->process();
        flushSctp();
      });
    };
    so.onState = [this](SctpAssociation::State s) {
      if (s == SctpAssociation::State::Closed) {
        transportClosed = true;
        asio::post(io, [this] { evaluate(); });
      }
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

  void armDtlsTimer() {
    auto t = dtls ? dtls->timeout() : std::nullopt;
    if (!t) return;
    dtlsTimer.expires_after(*t);
    dtlsTimer.async_wait([this](const boost::system::error_code& ec) {
      if (ec || !dtls) return;
      dtls->handleTimeout();
      armDtlsTimer();
      evaluate();
    });
  }

  // --- connection state (I/O thread) ---

  State derive() {
    if (current == State::Failed || current == State::Closed) return current;  // final
    if (transportClosed) return State::Closed;
    if (dtls && dtls->state() == DtlsTransport::State::Failed) return State::Failed;
    const auto live = ice->update(Clock::now());
    if (live == IceLiteAgent::Liveness::Failed) return State::Failed;
    const bool dtlsUpNow = dtls && dtls->state() == DtlsTransport::State::Connected && srtpOut;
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
        graceTimer.expires_after(opts.disconnectedGrace);
        graceTimer.async_wait([this](const boost::system::error_code& ec) {
          if (!ec) end(peer::ReasonNotResponding);
        });
        break;
      case State::Failed: end(peer::ReasonFailed); break;
      case State::Closed: end(peer::ReasonClosed); break;
      case State::New:
      case State::Connecting: break;
    }
  }

  void end(std::string_view reason) {
    if (std::exchange(ended, true)) return;
    const auto f = meter.figures(Clock::now());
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
    tickTimer.expires_after(Tick);
    tickTimer.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) tick();
    });
  }

  Result<void> push(std::span<const std::uint8_t> rtp, bool isVideo) {
    if (isClosing()) return fail(peer::ErrClosed);
    if (!isVideo && !negotiated.audioPT) return fail(Error("peer: no such track"));
    asio::post(io, [this, pkt = std::vector<std::uint8_t>(rtp.begin(), rtp.end()), isVideo]() mutable {
      sendMedia(pkt, isVideo);
    });
    return ok();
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

Result<std::unique_ptr<Peer>> Peer::create(const Context& ctx, std::string_view offerText, peer::Options opts) {
  HP_TRY(peer::OfferChoice choice, peer::chooseFromOffer(offerText));
  HP_TRY(OfferTransport ot, readOfferTransport(offerText));
  HP_TRY(auto id, identity());
  if (ctx.done()) return fail(ctx.err());

  auto impl = std::make_shared<Impl>(std::move(opts));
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
  p.video.ssrc = n.videoSSRC;
  p.video.clock = 90000;
  p.audio.ssrc = n.audioSSRC;
  p.audio.clock = 48000;

  // The connect limit counts for a connection that never came up; a short drop later is the
  // disconnected grace's business.
  p.connectTimer.expires_after(p.opts.connectLimit);
  p.connectTimer.async_wait([&p](const boost::system::error_code& ec) {
    if (!ec && !p.connectedOnce) p.end(peer::ReasonConnectTimeout);
  });
  p.startReceive();
  asio::post(p.io, [&p] { p.tick(); });
  p.thread = std::thread([&p] { p.io.run(); });
  p.log.debug("webrtc: answering on our own transport",
              {{"port", p.localCandidates.front().port}, {"candidates", p.localCandidates.size()}});
  return std::unique_ptr<Peer>(new Peer(std::move(impl)));
}

Peer::~Peer() { close(); }

void Peer::close() {
  if (!impl_) return;
  impl_->beginClose();
  if (tlsCallbackDepth > 0 || std::this_thread::get_id() == impl_->thread.get_id()) {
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

Result<void> Peer::pushVideo(std::span<const std::uint8_t> rtp) { return impl_->push(rtp, true); }
Result<void> Peer::pushAudio(std::span<const std::uint8_t> rtp) { return impl_->push(rtp, false); }

Result<void> Peer::sendStatus(std::string_view text) {
  if (impl_->isClosing()) return fail(peer::ErrClosed);
  std::lock_guard lk(impl_->sctpMu);
  if (!impl_->sctp || !impl_->statusStream) return fail(peer::ErrNoChannel);
  return impl_->sctp->send(*impl_->statusStream,
                           std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                           true);
}

Result<void> warmUp() {
  HP_TRY(auto id, identity());
  (void)id;
  return ok();
}

}  // namespace hp::stream::transport
