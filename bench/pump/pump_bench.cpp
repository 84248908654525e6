// Forwarding delay and CPU per Mbit/s of the media pump for a 720p60 stream at 12 Mbit/s: a
// burst of 1200-byte RTP packets every frame, as FFmpeg sends it. Three paths, each timed from
// the moment the datagram is sent to the pump's socket (a stamp in the payload's last bytes):
//
// - "udp relay": a plain loop that hands each datagram on with one sendto to a loopback socket;
// - "pump": the pump (parsing and header rewriting) handing each packet on the same way, so the
//   difference to the relay is the pump's own work;
// - "webrtcbin wire" and "own wire": the pump feeding a real WebRTC peer (stream/peer with
//   webrtcbin answering, then our own transport), which protects each packet with SRTP and
//   sends it over ICE on loopback to a webrtcbin playing the browser in a child process (one
//   child per peer, both forked before any thread starts). The packet is timed as it comes out of
//   the receiver's ICE source (nicesrc), i.e. as read from the receiving UDP socket and before
//   it is decrypted or queued in a jitter buffer. The payload is encrypted by then, so the
//   sender side notes each packet's send stamp under its RTP sequence number (SRTP leaves the
//   header in the clear) in memory shared with the child; both processes read the same
//   monotonic clock. Its CPU is everything the sending process spends while streaming (pump
//   thread and every thread of the peer: GStreamer's, or the shared I/O loop) minus the thread
//   that plays FFmpeg; the receiver's CPU is the browser's and is not counted.
//
// The first two count only the forwarding thread's own CPU time.
//
//   hp_bench_pump [seconds=10]

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/udp.h"
#include "stream/pump.h"

#ifdef HP_BENCH_PEER
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <set>

#include "stream/peer/peer.h"
#include "stream/transport/peer.h"
#endif

using namespace hp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFPS = 60;
constexpr int kBitrateKbps = 12000;
constexpr std::size_t kPacket = 1200;
constexpr std::size_t kPerFrame = (kBitrateKbps * 1000 / 8 / kFPS + kPacket - 1) / kPacket;

std::int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

double threadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Delays in microseconds, filled by one thread.
struct Delays {
  std::vector<double> us;
  void add(const std::uint8_t* packet, std::size_t size, std::size_t headerLen) {
    if (size < headerLen + 8) return;
    std::int64_t sent;
    std::memcpy(&sent, packet + size - 8, 8);  // the payload's last bytes survive any header change
    us.push_back(double(nowNs() - sent) / 1000.0);
  }
};

struct Figures {
  double medianUs = 0, p99Us = 0, cpuSeconds = 0;
  std::size_t packets = 0;
};

Figures summarise(Delays& d, double cpu) {
  Figures f;
  f.packets = d.us.size();
  f.cpuSeconds = cpu;
  if (d.us.empty()) return f;
  std::sort(d.us.begin(), d.us.end());
  f.medianUs = d.us[d.us.size() / 2];
  f.p99Us = d.us[std::min(d.us.size() - 1, d.us.size() * 99 / 100)];
  return f;
}

// Sends the stream to `port` for `seconds`, stamping each packet's last 8 bytes.
void sendStream(platform::LoopbackUDP& tx, int port, int seconds) {
  std::vector<std::uint8_t> p(kPacket, 0x5A);
  p[0] = 0x80;
  p[1] = 96;
  std::uint16_t seq = 0;
  std::uint32_t ts = 0;
  auto next = Clock::now();
  for (int frame = 0; frame < seconds * kFPS; ++frame) {
    for (std::size_t i = 0; i < kPerFrame; ++i) {
      p[1] = static_cast<std::uint8_t>(96 | (i + 1 == kPerFrame ? 0x80 : 0));
      p[2] = static_cast<std::uint8_t>(seq >> 8);
      p[3] = static_cast<std::uint8_t>(seq);
      ++seq;
      std::memcpy(&p[4], &ts, 4);
      auto stamp = nowNs();
      std::memcpy(&p[kPacket - 8], &stamp, 8);
      (void)tx.sendTo(port, p);
    }
    ts += 90000 / kFPS;
    next += std::chrono::microseconds(1000000 / kFPS);
    std::this_thread::sleep_until(next);
  }
}

// The pump's track: one sendto per packet, as a network hand-off.
class RelayTrack : public stream::RtpTrack {
 public:
  RelayTrack(platform::LoopbackUDP& out, int port) : out_(out), port_(port) {}
  Result<void> writeRtp(std::span<const std::uint8_t> p) override {
    auto r = out_.sendTo(port_, p);
    delays.add(p.data(), p.size(), 12);
    return r;
  }
  Delays delays;

 private:
  platform::LoopbackUDP& out_;
  int port_;
};

std::unique_ptr<platform::LoopbackUDP> socketOrDie() {
  auto s = platform::LoopbackUDP::open(4 << 20);
  if (!s) {
    std::fprintf(stderr, "socket: %s\n", s.error().what());
    std::exit(1);
  }
  return std::move(*s);
}

// A drain for what both hand on, so the sends never fill a buffer.
std::thread drain(platform::LoopbackUDP& s) {
  return std::thread([&s] {
    std::uint8_t buf[1600];
    while (s.receive(buf)) {
    }
  });
}

Figures runPump(int seconds) {
  auto in = socketOrDie(), out = socketOrDie(), sink = socketOrDie(), tx = socketOrDie();
  auto d = drain(*sink);
  RelayTrack track(*out, sink->port());
  stream::RtpRewriter rw({.payloadType = 102, .ssrc = 0x1234, .playoutDelayId = 1, .transportSeqId = 3},
                         std::make_shared<stream::TransportSeq>(), 1, 1);
  double cpu = 0;
  std::thread pump([&] {
    stream::pumpPackets(*in, track, rw);
    cpu = threadCPUSeconds();
  });
  sendStream(*tx, in->port(), seconds);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  in->shutdown();
  pump.join();
  sink->shutdown();
  d.join();
  return summarise(track.delays, cpu);
}

Figures runRelay(int seconds) {
  auto in = socketOrDie(), sink = socketOrDie(), tx = socketOrDie();
  auto d = drain(*sink);
  Delays delays;
  double cpu = 0;
  std::thread relay([&] {
    std::uint8_t buf[1600];
    for (;;) {
      auto n = in->receive(buf);
      if (!n) break;
      (void)in->sendTo(sink->port(), std::span<const std::uint8_t>(buf, *n));
      delays.add(buf, *n, 12);
    }
    cpu = threadCPUSeconds();
  });
  sendStream(*tx, in->port(), seconds);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  in->shutdown();
  relay.join();
  sink->shutdown();
  d.join();
  return summarise(delays, cpu);
}

#ifdef HP_BENCH_PEER
// ---- the real WebRTC peer, received by a second webrtcbin in a child process ----

// Memory shared with the child, mapped before it is forked.
struct Shared {
  std::atomic<std::int64_t> sentNs[65536];  // by RTP sequence number; 0: nothing outstanding
  std::atomic<int> videoPT{0};
  std::atomic<std::uint32_t> videoSSRC{0};
  std::atomic<std::size_t> timed{0};      // delays written below
  std::atomic<std::size_t> unmatched{0};  // video packets that arrived with no stamp waiting
  std::size_t capacity = 0;
  float* delaysUs = nullptr;  // `capacity` entries right after this record
};

Shared* mapShared(std::size_t capacity) {
  std::size_t bytes = sizeof(Shared) + capacity * sizeof(float);
  void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  auto* sh = new (m) Shared;
  sh->capacity = capacity;
  sh->delaysUs = reinterpret_cast<float*>(static_cast<std::uint8_t*>(m) + sizeof(Shared));
  return sh;
}

// Length-prefixed messages on the pipes between the two processes.
bool writeMsg(int fd, std::string_view s) {
  std::uint32_t n = static_cast<std::uint32_t>(s.size());
  std::string frame(reinterpret_cast<const char*>(&n), 4);
  frame += s;
  for (std::size_t off = 0; off < frame.size();) {
    ssize_t w = ::write(fd, frame.data() + off, frame.size() - off);
    if (w <= 0) return false;
    off += std::size_t(w);
  }
  return true;
}

std::optional<std::string> readMsg(int fd) {
  auto readAll = [fd](void* p, std::size_t n) {
    for (std::size_t off = 0; off < n;) {
      ssize_t r = ::read(fd, static_cast<char*>(p) + off, n - off);
      if (r <= 0) return false;
      off += std::size_t(r);
    }
    return true;
  };
  std::uint32_t n = 0;
  if (!readAll(&n, 4)) return std::nullopt;
  std::string s(n, '\0');
  if (!readAll(s.data(), n)) return std::nullopt;
  return s;
}

// Plays the browser: recvonly H.264 and Opus, the three data channels, all candidates in the
// offer, receiver reports as often as a browser sends them.
class Offerer {
 public:
  explicit Offerer(Shared* sh) : sh_(sh) {
    pipeline_ = gst_pipeline_new(nullptr);
    gst_object_ref_sink(pipeline_);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(&Offerer::onPad), this);
    g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(&Offerer::onGathering), this);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);

    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    gboolean added = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
    gst_object_unref(ice);

    for (const char* caps :
         {"application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
          "packetization-mode=(string)1,profile-level-id=(string)42e01f,rtcp-fb-nack=(boolean)true,"
          "rtcp-fb-nack-pli=(boolean)true,rtcp-fb-transport-cc=(boolean)true,"
          "extmap-3=(string)\"http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\","
          "extmap-9=(string)\"http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\"",
          "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000,encoding-params=(string)2"}) {
      GstCaps* c = gst_caps_from_string(caps);
      GstWebRTCRTPTransceiver* t = nullptr;
      g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, c, &t);
      gst_caps_unref(c);
      if (t) gst_object_unref(t);
    }
    for (const char* label : {"input", "events", "status"}) {
      GstWebRTCDataChannel* ch = nullptr;
      g_signal_emit_by_name(webrtc_, "create-data-channel", label, nullptr, &ch);
      if (ch) channels_.push_back(ch);
    }
  }

  ~Offerer() {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    for (auto* ch : channels_) gst_object_unref(ch);
    g_signal_handlers_disconnect_by_data(webrtc_, this);
    gst_object_unref(pipeline_);
  }

  std::string offer() {
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-offer", nullptr, p);
    gst_promise_wait(p);
    GstWebRTCSessionDescription* desc = nullptr;
    gst_structure_get(gst_promise_get_reply(p), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
    gst_promise_unref(p);
    if (!desc) return "";
    p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-local-description", desc, p);
    gst_promise_wait(p);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(desc);
    {
      std::unique_lock lk(mu_);
      if (!cv_.wait_for(lk, std::chrono::seconds(10), [&] { return gathered_; })) return "";
    }
    g_object_get(webrtc_, "local-description", &desc, nullptr);
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    std::string out = text;
    g_free(text);
    gst_webrtc_session_description_free(desc);
    return out;
  }

  bool accept(const std::string& answer) {
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(answer.c_str(), &sdp) != GST_SDP_OK) return false;
    auto* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-remote-description", desc, p);
    gst_promise_wait(p);
    const GstStructure* reply = gst_promise_get_reply(p);
    bool good = !(reply && gst_structure_has_field(reply, "error"));
    gst_promise_unref(p);
    gst_webrtc_session_description_free(desc);
    GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
    GObject* session = nullptr;
    if (rtpbin) g_signal_emit_by_name(rtpbin, "get-session", 0u, &session);
    if (session) {
      g_object_set(session, "rtcp-min-interval", guint64(200 * GST_MSECOND), nullptr);
      g_object_unref(session);
    }
    if (rtpbin) gst_object_unref(rtpbin);
    return good;
  }

  // Puts the timing probe on every ICE source not yet watched; returns how many are watched.
  std::size_t watchWire() {
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline_));
    GValue v = G_VALUE_INIT;
    while (gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
      auto* e = GST_ELEMENT(g_value_get_object(&v));
      GstElementFactory* made = gst_element_get_factory(e);
      if (made && std::string_view(GST_OBJECT_NAME(made)) == "nicesrc" && watched_.insert(e).second) {
        GstPad* pad = gst_element_get_static_pad(e, "src");
        gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          &Offerer::onWire, sh_, nullptr);
        gst_object_unref(pad);
      }
      g_value_reset(&v);
    }
    g_value_unset(&v);
    gst_iterator_free(it);
    return watched_.size();
  }

 private:
  static void onGathering(GstElement* w, GParamSpec*, gpointer data) {
    auto* self = static_cast<Offerer*>(data);
    GstWebRTCICEGatheringState s{};
    g_object_get(w, "ice-gathering-state", &s, nullptr);
    std::lock_guard lk(self->mu_);
    if (s == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) self->gathered_ = true;
    self->cv_.notify_all();
  }

  // What arrives is consumed, as a browser would: an unlinked pad would stop the receiver.
  static void onPad(GstElement*, GstPad* pad, gpointer data) {
    auto* self = static_cast<Offerer*>(data);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(sink, "async", FALSE, "sync", FALSE, nullptr);
    gst_bin_add(GST_BIN(self->pipeline_), sink);
    gst_element_sync_state_with_parent(sink);
    GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);
  }

  static void timeOne(Shared* sh, GstBuffer* b, std::int64_t now) {
    GstMapInfo m;
    if (!gst_buffer_map(b, &m, GST_MAP_READ)) return;
    const std::uint8_t* d = m.data;
    if (m.size >= 12 && (d[0] & 0xC0) == 0x80 && (d[1] & 0x7F) == sh->videoPT.load() &&
        ((std::uint32_t(d[8]) << 24) | (std::uint32_t(d[9]) << 16) | (std::uint32_t(d[10]) << 8) | d[11]) ==
            sh->videoSSRC.load()) {
      std::int64_t sent = sh->sentNs[(std::uint16_t(d[2]) << 8) | d[3]].exchange(0);
      if (sent == 0) {
        ++sh->unmatched;
      } else {
        std::size_t i = sh->timed.fetch_add(1);
        if (i < sh->capacity) sh->delaysUs[i] = float(double(now - sent) / 1000.0);
      }
    }
    gst_buffer_unmap(b, &m);
  }

  static GstPadProbeReturn onWire(GstPad*, GstPadProbeInfo* info, gpointer data) {
    std::int64_t now = nowNs();
    auto* sh = static_cast<Shared*>(data);
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
      timeOne(sh, GST_PAD_PROBE_INFO_BUFFER(info), now);
    } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
      GstBufferList* l = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
      for (guint i = 0; i < gst_buffer_list_length(l); ++i) timeOne(sh, gst_buffer_list_get(l, i), now);
    }
    return GST_PAD_PROBE_OK;
  }

  Shared* sh_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  std::vector<GstWebRTCDataChannel*> channels_;
  std::set<GstElement*> watched_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool gathered_ = false;
};

// The child's whole life: wait for the go, offer, take the answer, receive until told to stop.
int runOfferer(int in, int out, Shared* sh) {
  if (!readMsg(in)) return 0;  // the parent never got to this path
  gst_init(nullptr, nullptr);
  int status = 0;
  {
    Offerer browser(sh);
    std::string offer = browser.offer();
    browser.watchWire();
    writeMsg(out, offer);
    auto answer = offer.empty() ? std::nullopt : readMsg(in);
    if (answer) {
      bool accepted = browser.accept(*answer);
      std::size_t watched = browser.watchWire();
      writeMsg(out, !accepted ? "the offerer refused the answer"
                    : watched == 0 ? "the offerer has no ICE source to time packets at"
                                   : "ok");
      (void)readMsg(in);  // "stop", or the parent went away
    } else {
      status = 1;
    }
  }
  return status;
}

struct Child {
  pid_t pid = -1;
  int toChild = -1, fromChild = -1;
  Shared* sh = nullptr;
};

// Forks the offerer before this process starts any thread.
Child forkOfferer(int seconds) {
  Child c;
  c.sh = mapShared(std::size_t(seconds) * kFPS * kPerFrame + 4096);
  int down[2], up[2];
  if (!c.sh || pipe(down) != 0 || pipe(up) != 0) return c;
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(down[1]);
    ::close(up[0]);
    _exit(runOfferer(down[0], up[1], c.sh));
  }
  ::close(down[0]);
  ::close(up[1]);
  // A child that gave up early must turn into an error message here, not a silent SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  c.pid = pid;
  c.toChild = down[1];
  c.fromChild = up[0];
  return c;
}

void endOfferer(Child& c) {
  if (c.pid <= 0) return;
  (void)writeMsg(c.toChild, "stop");
  ::close(c.toChild);
  ::close(c.fromChild);
  int st = 0;
  waitpid(c.pid, &st, 0);
  c.pid = -1;
}

double processCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Hands each packet to the peer's video track, as the session does (in place where the peer
// takes it so), noting its send stamp under the sequence number it goes out with.
template <typename Peer>
class WireTrack : public stream::RtpTrack {
 public:
  WireTrack(Peer& p, Shared* sh) : peer_(p), sh_(sh) {}
  Result<void> writeRtp(std::span<const std::uint8_t> p) override {
    note(p);
    return closedPipe(peer_.pushVideo(p));
  }
  std::span<std::uint8_t> buffer() override {
    if constexpr (kInPlace) return peer_.videoBuffer();
    return {};
  }
  Result<void> sendRtp(std::span<std::uint8_t> buf, std::size_t size) override {
    if constexpr (kInPlace) {
      note(buf.first(size));
      return closedPipe(peer_.pushVideo(buf, size));
    } else {
      return writeRtp(buf.first(size));
    }
  }
  std::size_t handed = 0;

 private:
  static constexpr bool kInPlace = requires(Peer& p, std::span<std::uint8_t> b) { p.pushVideo(b, std::size_t{0}); };
  void note(std::span<const std::uint8_t> p) {
    if (p.size() < 12 + 8) return;
    std::int64_t sent;
    std::memcpy(&sent, p.data() + p.size() - 8, 8);
    sh_->sentNs[(std::uint16_t(p[2]) << 8) | p[3]].store(sent);
    ++handed;
  }
  static Result<void> closedPipe(Result<void> r) {
    if (!r && is(r.error(), stream::peer::ErrClosed)) return fail(stream::ErrClosedPipe);
    return r;
  }

  Peer& peer_;
  Shared* sh_;
};

struct WireFigures {
  Figures f;
  std::size_t handed = 0, unmatched = 0;
  std::string err;
};

WireFigures wireError(std::string err) {
  WireFigures w;
  w.err = std::move(err);
  return w;
}

// One peer kind from connection to the last packet. `warmUp` makes its certificate first, so
// the connection is not timed with it.
template <typename Peer>
WireFigures runWire(int seconds, Child& child, Result<void> (*warmUp)()) {
  using namespace std::chrono_literals;
  WireFigures out;
  if (child.pid <= 0) return wireError("couldn't start the offerer process");
  if (auto w = warmUp(); !w) return wireError(std::string(w.error().what()));
  if (!writeMsg(child.toChild, "go")) return wireError("the offerer process is gone");
  auto offer = readMsg(child.fromChild);
  if (!offer || offer->empty()) return wireError("the offerer made no offer");

  std::mutex mu;
  std::condition_variable cv;
  bool connected = false;
  std::string ended;
  stream::peer::Options o;
  o.localAddresses = {"127.0.0.1"};
  o.onConnected = [&] {
    std::lock_guard lk(mu);
    connected = true;
    cv.notify_all();
  };
  o.onEnd = [&](std::string_view reason) {
    std::lock_guard lk(mu);
    ended = reason;
    cv.notify_all();
  };
  auto p = Peer::create(Context::background(), *offer, o);
  if (!p) return wireError(std::string(p.error().what()));
  auto& peer = **p;
  const auto& n = peer.negotiated();
  child.sh->videoPT = n.videoPT;
  child.sh->videoSSRC = n.videoSSRC;
  writeMsg(child.toChild, peer.answer());
  auto accepted = readMsg(child.fromChild);
  if (!accepted || *accepted != "ok") return wireError(accepted ? *accepted : "the offerer process is gone");
  {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, 15s, [&] { return connected || !ended.empty(); }) || !connected)
      return wireError("the peers never connected" + (ended.empty() ? std::string() : ": " + ended));
  }
  std::this_thread::sleep_for(300ms);  // past the first receiver reports and channel set-up

  auto in = socketOrDie(), tx = socketOrDie();
  WireTrack<Peer> track(peer, child.sh);
  auto u8 = [](int id) { return id > 0 && id < 256 ? static_cast<std::uint8_t>(id) : std::uint8_t(0); };
  stream::RtpRewriter rw({.payloadType = u8(n.videoPT), .ssrc = n.videoSSRC, .playoutDelayId = u8(n.playoutID),
                          .transportSeqId = u8(n.videoTransportCCID)},
                         std::make_shared<stream::TransportSeq>(), 1, 1);
  double cpu0 = processCPUSeconds(), gen0 = threadCPUSeconds();
  std::thread pump([&] { stream::pumpPackets(*in, track, rw); });
  sendStream(*tx, in->port(), seconds);
  double gen = threadCPUSeconds() - gen0;
  std::this_thread::sleep_for(200ms);
  in->shutdown();
  pump.join();
  // What the peer still holds in its queues is sent late, not lost: wait until the receiver
  // has seen every packet or nothing more arrives for a second, so the tail is in the figures.
  for (std::size_t last = 0, still = 0; still < 10 && child.sh->timed.load() < track.handed; ++still) {
    std::this_thread::sleep_for(100ms);
    if (std::size_t now = child.sh->timed.load(); now != last) last = now, still = 0;
  }
  double cpu = processCPUSeconds() - cpu0 - gen;
  peer.close();
  {
    std::lock_guard lk(mu);
    if (!ended.empty()) out.err = "the connection ended while streaming: " + ended;
  }
  endOfferer(child);

  Delays d;
  std::size_t timed = std::min(child.sh->timed.load(), child.sh->capacity);
  d.us.assign(child.sh->delaysUs, child.sh->delaysUs + timed);
  out.f = summarise(d, cpu);
  out.handed = track.handed;
  out.unmatched = child.sh->unmatched.load();
  return out;
}
#endif

void print(const char* name, const Figures& f, int seconds) {
  double mbps = double(f.packets) * kPacket * 8 / seconds / 1e6;
  double cpuPct = f.cpuSeconds / seconds * 100;
  std::printf("%-15s %9zu %8.1f %8.1f %10.2f %8.2f %14.3f\n", name, f.packets, f.medianUs, f.p99Us, mbps, cpuPct,
              mbps > 0 ? cpuPct / mbps : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
#ifdef HP_BENCH_PEER
  Child webrtcbinChild = forkOfferer(seconds);
  Child ownChild = forkOfferer(seconds);
#endif
  std::printf("720p%d at %d kbit/s, %zu-byte packets, %d s each\n", kFPS, kBitrateKbps, kPacket, seconds);
  std::printf("%-15s %9s %8s %8s %10s %8s %14s\n", "path", "packets", "med µs", "p99 µs", "Mbit/s", "CPU %",
              "CPU % / Mbit/s");
  auto relay = runRelay(seconds);
  auto pump = runPump(seconds);
  print("udp relay", relay, seconds);
  print("pump", pump, seconds);
#ifdef HP_BENCH_PEER
  struct Run {
    const char* name;
    WireFigures w;
  } runs[] = {
      {"webrtcbin wire", runWire<stream::peer::Peer>(seconds, webrtcbinChild, &stream::peer::warmUp)},
      {"own wire", runWire<stream::transport::Peer>(seconds, ownChild, &stream::transport::warmUp)},
  };
  endOfferer(webrtcbinChild);
  endOfferer(ownChild);
  auto perMbit = [seconds](const Figures& f) {
    const double mbps = double(f.packets) * kPacket * 8 / seconds / 1e6;
    return mbps > 0 ? f.cpuSeconds / seconds * 100 / mbps : 0.0;
  };
  int status = 0;
  for (const auto& r : runs)
    if (r.w.f.packets > 0) print(r.name, r.w.f, seconds);
  for (const auto& r : runs) {
    if (!r.w.err.empty()) {
      std::printf("%s: %s\n", r.name, r.w.err.c_str());
      status = 1;
      continue;
    }
    std::printf("%s: %zu of %zu packets timed at the receiver; %zu arrived with no stamp waiting\n", r.name,
                r.w.f.packets, r.w.handed, r.w.unmatched);
    // The goal: the wire costs at most twice the plain relay per Mbit/s.
    if (const double relayCost = perMbit(relay); relayCost > 0)
      std::printf("%s: %.1f× the udp relay's CPU per Mbit/s\n", r.name, perMbit(r.w.f) / relayCost);
  }
  return status;
#else
  std::printf("webrtc wire: this build has no WebRTC peer\n");
#endif
  return 0;
}
