// The peer on GStreamer's webrtcbin. The order of calls below is the one that makes
// webrtcbin answer a browser correctly: pipeline playing, ICE configured, send pads linked
// and their transceivers set up, then remote description, answer, local description, and
// the wait for gathering.
//
// webrtcbin reports a vanished browser late and never reports the browser closing the
// connection, so the state handed to the session is derived here: RTCP silence gives
// "disconnected" and "failed", the DTLS/SCTP transports and the SCTP encoder's error give
// "closed".

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "stream/peer/event_loop.h"
#include "stream/peer/peer.h"

namespace hp::stream::peer {
namespace {

using Clock = std::chrono::steady_clock;

// Owning handles for the GLib/GStreamer objects used here.
struct ObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
// Ref takes over the reference it is given and never adds one. It therefore fits the getters here
// that return a new reference, such as gst_element_get_bus, while a borrowed pointer has to go
// through g_object_ref first, as sendStatus() does with the status channel.
template <typename T>
using Ref = std::unique_ptr<T, ObjectUnref>;
struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GString_ = std::unique_ptr<gchar, GFree>;
struct CapsUnref {
  void operator()(GstCaps* c) const {
    if (c) gst_caps_unref(c);
  }
};
using Caps = std::unique_ptr<GstCaps, CapsUnref>;
struct PromiseUnref {
  void operator()(GstPromise* p) const {
    if (p) gst_promise_unref(p);
  }
};
using Promise = std::unique_ptr<GstPromise, PromiseUnref>;
struct DescFree {
  void operator()(GstWebRTCSessionDescription* d) const {
    if (d) gst_webrtc_session_description_free(d);
  }
};
using Desc = std::unique_ptr<GstWebRTCSessionDescription, DescFree>;
struct ErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using GErr = std::unique_ptr<GError, ErrorFree>;

// Depth of this module's callbacks on the current thread: closing from inside one defers.
thread_local int tlsCallbackDepth = 0;

std::once_flag gInitOnce;
Error gInitError;

// Initialises GStreamer and looks up the needed elements once per process. The outcome is
// remembered in gInitError, so a failed first attempt gives every later call the same error
// without a retry. An empty message stands for success, and call_once makes the write visible to
// the threads that read it afterwards.
Result<void> ensureInit() {
  std::call_once(gInitOnce, [] {
    GError* raw = nullptr;
    if (!gst_init_check(nullptr, nullptr, &raw)) {
      GErr err(raw);
      gInitError = Error(fmt::format("webrtc: gstreamer: {}", err ? err->message : "init failed"));
      return;
    }
    // Looking up the factories here turns a missing plugin into an error that names it. Several of
    // these elements are ones this code does not create itself, so their absence would otherwise
    // surface only deep inside webrtcbin.
    for (const char* name : {"webrtcbin", "appsrc", "nicesrc", "nicesink", "dtlssrtpenc", "sctpenc", "rtpbin"}) {
      Ref<GstElementFactory> f(gst_element_factory_find(name));
      if (!f) {
        gInitError = Error(fmt::format("webrtc: the GStreamer element {} is missing", name));
        return;
      }
    }
  });
  if (!gInitError.message().empty()) return fail(gInitError);
  return ok();
}

// Finishes teardowns that were asked for from inside a callback, where waiting would never end.
class Reaper {
 public:
  // Jobs still queued are run before the thread ends: loop() returns only when the queue is empty,
  // and stop_ merely keeps it from sleeping again. A teardown deferred shortly before process exit
  // is therefore completed, not dropped.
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
    // The thread is started by the first job, so a process that never closes a peer from inside a
    // callback never has it.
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
      // The job runs unlocked because a teardown may block for a while, and a callback on another
      // thread must still be able to queue its own job meanwhile.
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

// Draws a non-zero SSRC, because 0 stands for "no such stream" in Negotiated, as when the answer
// has no audio. The generator is shared by all peers of the process, hence the mutex.
std::uint32_t randomSSRC() {
  static std::mutex mu;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard lk(mu);
  std::uint32_t v = 0;
  while (v == 0) v = gen();
  return v;
}

// Blocks until webrtcbin answers the promise and returns the error text, or an empty string on
// success. A reply without an "error" field, or no reply structure at all, counts as success.
// gst_structure_get hands back a copy of the GError, which GErr frees.
std::string promiseError(GstPromise* p) {
  if (gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED) return "no reply";
  const GstStructure* reply = gst_promise_get_reply(p);
  if (!reply) return "";
  if (!gst_structure_has_field(reply, "error")) return "";
  GError* raw = nullptr;
  gst_structure_get(reply, "error", G_TYPE_ERROR, &raw, nullptr);
  GErr err(raw);
  return err ? err->message : "unknown error";
}

// Tells whether the object's class has the property. Setting an unknown property makes GLib print
// a warning, and some of the properties used here exist only in some GStreamer or libnice
// versions. The object must not be null.
bool hasProperty(gpointer obj, const char* name) {
  return g_object_class_find_property(G_OBJECT_GET_CLASS(obj), name) != nullptr;
}

// Caps for one send pad. With `feedback` they are the transceiver's codec preferences;
// without it (plus the SSRC) the caps of the appsrc feeding it.
std::string videoCaps(const OfferChoice& c, bool feedback, std::uint32_t ssrc) {
  std::string s = c.videoCodec == CodecVP8
                      ? fmt::format("application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000,payload={}",
                                    c.videoPT)
                      : fmt::format(
                            "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload={},"
                            "packetization-mode=(string)1,profile-level-id=(string){}",
                            c.videoPT, c.profileLevelID);
  if (feedback)
    s += ",rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,rtcp-fb-ccm-fir=(boolean)true,"
         "rtcp-fb-goog-remb=(boolean)true";
  if (feedback && c.videoTransportCCID) s += ",rtcp-fb-transport-cc=(boolean)true";
  // An extension id of 0 means the choice holds none, so the field is left out. With playoutID 9
  // this adds an extmap-9 field holding the playout delay URI. It goes into both variants, so the
  // caps of the packets and the codec preferences agree on the ids.
  if (c.playoutID) s += fmt::format(",extmap-{}=(string)\"{}\"", c.playoutID, PlayoutDelayURI);
  if (c.videoTransportCCID) s += fmt::format(",extmap-{}=(string)\"{}\"", c.videoTransportCCID, TransportCCURI);
  if (!feedback) s += fmt::format(",ssrc=(uint){}", ssrc);
  return s;
}

std::string audioCaps(const OfferChoice& c, bool feedback, std::uint32_t ssrc) {
  std::string s = fmt::format(
      "application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload={},encoding-params=(string)2",
      c.audioPT);
  // The format parameters as caps fields; webrtcbin writes them back as the fmtp line.
  for (std::string_view rest = OpusParameters; !rest.empty();) {
    // Cuts off one parameter per round: "a=1;b=2" first yields a=(string)1 and leaves "b=2", then
    // yields b=(string)2 and leaves nothing. Without a semicolon find() gives npos, and substr(0,
    // npos) takes the whole rest. A piece without "=" is skipped.
    auto semi = rest.find(';');
    auto kv = rest.substr(0, semi);
    if (auto eq = kv.find('='); eq != std::string_view::npos)
      s += fmt::format(",{}=(string){}", kv.substr(0, eq), kv.substr(eq + 1));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
  }
  if (feedback && c.audioTransportCCID) s += ",rtcp-fb-transport-cc=(boolean)true";
  if (c.audioTransportCCID) s += fmt::format(",extmap-{}=(string)\"{}\"", c.audioTransportCCID, TransportCCURI);
  if (!feedback) s += fmt::format(",ssrc=(uint){}", ssrc);
  return s;
}

}  // namespace

struct ChannelEntry;

// Everything behind a Peer. It is held by shared_ptr because a teardown deferred to the Reaper may
// outlive the Peer. Three kinds of thread meet here: the caller's, GStreamer's and the loop's.
// Signal handlers pass connection changes to the loop, which alone decides the state. Where chMu
// and gateMu are held together, chMu is taken first; keep that order.
struct Peer::Impl {
  // Both defined where ChannelEntry is complete: destroying `channels` needs its size.
  explicit Impl(Options o);
  ~Impl();

  Options opts;
  hp::Logger log;
  std::string answer;
  Negotiated negotiated;
  OfferChoice choice;

  // GStreamer objects (owned references). Kept until destruction so late pushes see a
  // flushing appsrc rather than freed memory.
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;  // the pipeline's child
  GstElement* videoSrc = nullptr;
  GstElement* audioSrc = nullptr;
  GstWebRTCDTLSTransport* dtls = nullptr;
  GstWebRTCSCTPTransport* sctp = nullptr;
  // Each entry owns a reference to its pad, so that teardown() can still remove the probe by its
  // id and then drop the reference.
  std::vector<std::pair<GstPad*, gulong>> probes;

  std::mutex chMu;
  std::vector<std::unique_ptr<ChannelEntry>> channels;
  GstWebRTCDataChannel* statusCh = nullptr;  // one of channels, once open

  // Gathering.
  std::mutex gatherMu;
  std::condition_variable gatherCv;
  bool gathered = false;

  // The callback gate.
  std::mutex gateMu;
  std::condition_variable gateCv;
  // Once true it stays true. invoke(), push() and sendStatus() all refuse work from then on, and
  // inFlight can only fall, which is what lets teardown() wait for zero.
  bool closing = false;
  int inFlight = 0;
  std::once_flag teardownOnce;

  // Connection state; everything below `loop` is touched on the loop thread only.
  EventLoop loop;
  // Written on the loop thread only, but atomic because Peer::state() reads it from other threads.
  std::atomic<State> current{State::New};
  // Steady clock time of the latest incoming RTCP in nanoseconds, 0 while none has arrived. It is
  // written on a streaming thread and read on the loop, hence atomic.
  std::atomic<std::int64_t> lastRtcpNs{0};
  std::atomic<std::int64_t> firstMediaNs{0};  // when the first packet went out
  GstWebRTCPeerConnectionState webrtcState = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  bool transportClosed = false;
  bool connectedOnce = false;
  bool ended = false;
  EventLoop::TaskID graceTimer = 0;

  template <typename F>
  void invoke(F&& f) {
    {
      std::lock_guard lk(gateMu);
      if (closing) return;
      ++inFlight;
    }
    ++tlsCallbackDepth;
    // A destructor does the counting down so that it also happens when f throws; a count that
    // stayed above zero would leave teardown() waiting forever.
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

  // Stops new callbacks; true for the first caller.
  bool beginClose() {
    std::lock_guard lk(gateMu);
    bool first = !closing;
    closing = true;
    return first;
  }

  // Takes the connection apart in dependency order: callbacks drain, the loop stops, the pipeline
  // goes to NULL, and only then are probes, channels and transports let go. It waits for callbacks
  // and joins the loop thread, so it must not run inside a callback or on the loop. Later calls do
  // nothing, and a concurrent one waits until the first has finished.
  void teardown() {
    beginClose();
    std::call_once(teardownOnce, [this] {
      {
        std::unique_lock lk(gateMu);
        gateCv.wait(lk, [&] { return inFlight == 0; });
      }
      // Stopping the loop before the pipeline means no task can touch the pipeline while it shuts
      // down. Signals that fire during the shutdown still call post(), which then drops their
      // tasks.
      loop.stop();
      if (pipeline) {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        Ref<GstBus> bus(gst_element_get_bus(pipeline));
        gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
      }
      for (auto& [pad, id] : probes) {
        gst_pad_remove_probe(pad, id);
        gst_object_unref(pad);
      }
      probes.clear();
      releaseChannels();
      if (dtls) {
        g_signal_handlers_disconnect_by_data(dtls, this);
        g_object_unref(dtls);
        dtls = nullptr;
      }
      if (sctp) {
        g_signal_handlers_disconnect_by_data(sctp, this);
        g_object_unref(sctp);
        sctp = nullptr;
      }
      if (webrtc) g_signal_handlers_disconnect_by_data(webrtc, this);
    });
  }

  void releaseChannels();

  // Final release, after teardown: the appsrcs stay valid for pushes until here.
  void release() {
    // The two appsrc references are our own, in addition to those the pipeline holds. webrtc is
    // only borrowed from the pipeline, so it is cleared and not unreferenced.
    if (videoSrc) gst_object_unref(videoSrc);
    if (audioSrc) gst_object_unref(audioSrc);
    if (pipeline) gst_object_unref(pipeline);
    videoSrc = audioSrc = pipeline = webrtc = nullptr;
  }

  static std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  }

  // Copies one RTP packet into a buffer and queues it on the track's appsrc, which takes ownership
  // of the buffer whatever the result. The caller may reuse its memory at once. src is null when
  // the offer led to no such track, for example no audio.
  Result<void> push(GstElement* src, std::span<const std::uint8_t> rtp) {
    if (!src) return fail(Error("peer: no such track"));
    {
      std::lock_guard lk(gateMu);
      if (closing) return fail(ErrClosed);
    }
    GstBuffer* buf = gst_buffer_new_memdup(rtp.data(), rtp.size());
    GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(src), buf);
    if (r == GST_FLOW_OK) {
      // Only the first successful push sets the time. The relaxed load keeps later packets cheap,
      // and the compare-exchange settles the case of video and audio pushing their first packets
      // at the same moment: one time is stored and the other is discarded.
      if (firstMediaNs.load(std::memory_order_relaxed) == 0) {
        std::int64_t unset = 0;
        firstMediaNs.compare_exchange_strong(unset, nowNs());
      }
      return ok();
    }
    // A close() that slips in after the gate check ends up here: the stopped appsrc reports
    // flushing, and the caller sees the same ErrClosed as if the gate had refused it.
    if (r == GST_FLOW_FLUSHING || r == GST_FLOW_EOS) return fail(ErrClosed);
    return failf("peer: push: {}", gst_flow_get_name(r));
  }

  // --- connection state (loop thread) ---

  void onWebrtcState(GstWebRTCPeerConnectionState s) {
    webrtcState = s;
    // Remembered for good, since it switches derive() from the "still connecting" rules to the
    // silence rules and turns the connect limit into a no-op.
    if (s == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) connectedOnce = true;
    evaluate();
  }

  // Works out the state from all signals, strongest first: a final state stays, then closed, then
  // failed, then "not connected yet", then RTCP silence, and last webrtcbin's own view. It changes
  // nothing itself; evaluate() acts on the result.
  State derive() const {
    State cur = current.load();
    if (cur == State::Failed || cur == State::Closed) return cur;  // final
    if (transportClosed || webrtcState == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) return State::Closed;
    if (webrtcState == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED) return State::Failed;
    if (!connectedOnce)
      return webrtcState == GST_WEBRTC_PEER_CONNECTION_STATE_NEW ? State::New : State::Connecting;
    // Connected at least once: RTCP silence speaks before webrtcbin does. The clock starts
    // with the first report: a receiver that has had no media yet may send none, and the
    // session sends no media while it waits for the game. Once media goes out a live
    // receiver reports within a second, so a browser that vanished before its first report
    // is timed from the first packet sent.
    std::int64_t last = lastRtcpNs.load();
    if (last == 0) last = firstMediaNs.load();
    if (last != 0) {
      auto silent = Clock::now() - Clock::time_point(std::chrono::nanoseconds(last));
      // The longer limit is tested first, since a silence past it is past the shorter one as well.
      // With limits of 2 s and 60 s, 3 s of silence gives Disconnected and 61 s gives Failed; in
      // the other order Failed could never be reached this way.
      if (silent >= opts.silentFailed) return State::Failed;
      if (silent >= opts.silentDisconnected) return State::Disconnected;
    }
    if (webrtcState == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) return State::Connected;
    return State::Disconnected;
  }

  // Compares the derived state with the current one and, on a change, stores it, reports it and
  // starts what follows from it. The state is stored before the callbacks run, so state() called
  // from within one already returns the new value.
  void evaluate() {
    State next = derive();
    if (next == current.load()) return;
    current = next;
    log.debug("webrtc connection state", {{"state", stateName(next)}});
    if (opts.onState) invoke([&] { opts.onState(next); });
    // Any change of state ends the running grace period. A browser that is heard again in time
    // goes back to Connected and is not ended, while a move from Disconnected to Failed ends at
    // once with ReasonFailed. Task ids start at 1, so 0 can mean "no timer".
    if (graceTimer) {
      loop.cancel(graceTimer);
      graceTimer = 0;
    }
    switch (next) {
      case State::Connected:
        // onConnected is called at most once per peer; a return from Disconnected is reported
        // through onState alone.
        if (!std::exchange(calledConnected, true) && opts.onConnected) invoke([&] { opts.onConnected(); });
        break;
      case State::Disconnected:
        graceTimer = loop.postAfter(opts.disconnectedGrace, [this] {
          graceTimer = 0;
          end(ReasonNotResponding);
        });
        break;
      case State::Failed: end(ReasonFailed); break;
      case State::Closed: end(ReasonClosed); break;
      case State::New:
      case State::Connecting: break;
    }
  }
  bool calledConnected = false;

  // Reports the end once, with the first reason; later ones are ignored. It closes nothing itself:
  // that is left to whoever receives onEnd, who may call close() right there.
  void end(std::string_view reason) {
    if (std::exchange(ended, true)) return;
    log.info("webrtc connection ending", {{"reason", reason}});
    if (opts.onEnd) invoke([&] { opts.onEnd(reason); });
  }

  // Silence raises no event, so it has to be polled for. At 200 ms per round, a silentDisconnected
  // of 2 s is noticed roughly 2.0 to 2.2 s after the last report. The chain ends when the loop
  // stops, because posting then does nothing.
  void tick() {
    evaluate();
    loop.postAfter(std::chrono::milliseconds(200), [this] { tick(); });
  }

  // --- GStreamer signal handlers (GStreamer threads) ---

  static void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GstWebRTCPeerConnectionState s{};
    // The value is read here and carried to the loop. Read there instead, a short-lived CONNECTED
    // could already have been replaced by the next state, and connectedOnce would miss it.
    g_object_get(webrtc, "connection-state", &s, nullptr);
    self->loop.post([self, s] { self->onWebrtcState(s); });
  }

  static void onGatheringState(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GstWebRTCICEGatheringState s{};
    g_object_get(webrtc, "ice-gathering-state", &s, nullptr);
    if (s != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    std::lock_guard lk(self->gatherMu);
    self->gathered = true;
    self->gatherCv.notify_all();
  }

  static void onDtlsState(GstWebRTCDTLSTransport* t, GParamSpec*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GstWebRTCDTLSTransportState s{};
    g_object_get(t, "state", &s, nullptr);
    if (s == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED) self->markClosed("dtls");
  }

  static void onSctpState(GstWebRTCSCTPTransport* t, GParamSpec*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GstWebRTCSCTPTransportState s{};
    g_object_get(t, "state", &s, nullptr);
    if (s == GST_WEBRTC_SCTP_TRANSPORT_STATE_CLOSED) self->markClosed("sctp");
  }

  // Called from GStreamer threads, so the flag is set on the loop. `by` is captured as a bare
  // pointer and must outlive the task; the callers pass string literals. Several sources may
  // report the same closing, and only the first is logged.
  void markClosed(const char* by) {
    loop.post([this, by] {
      if (!transportClosed) log.debug("webrtc transport closed", {{"by", by}});
      transportClosed = true;
      evaluate();
    });
  }

  // Runs directly on the thread that posted the message, which may be a streaming thread. Latency
  // recalculation and closing are therefore handed to the loop instead of being done in place.
  static GstBusSyncReply onBusMessage(GstBus*, GstMessage* msg, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    switch (GST_MESSAGE_TYPE(msg)) {
      case GST_MESSAGE_LATENCY:
        self->loop.post([self] {
          if (self->pipeline) gst_bin_recalculate_latency(GST_BIN(self->pipeline));
        });
        break;
      case GST_MESSAGE_ERROR: {
        GError* raw = nullptr;
        gchar* dbg = nullptr;
        gst_message_parse_error(msg, &raw, &dbg);
        GErr err(raw);
        g_free(dbg);
        std::string text = err ? err->message : "";
        std::string source = GST_MESSAGE_SRC(msg) ? GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)) : "";
        // The browser closing its connection surfaces only as this SCTP error.
        bool sctpGone = source.starts_with("sctpenc") || text.find("SCTP association") != std::string::npos;
        // The prefix test matches numbered element names such as sctpenc0. A match becomes Closed,
        // so the session gets ReasonClosed and not a failure; other pipeline errors are only
        // logged and leave the state alone.
        if (sctpGone) {
          self->markClosed("sctpenc");
        } else {
          self->log.warn("webrtc pipeline error", {{"element", source}, {"err", text}});
        }
        break;
      }
      default: break;
    }
    return GST_BUS_DROP;
  }

  // Only the arrival time matters: any RTCP buffer proves that the browser is alive, whatever it
  // reports.
  static GstPadProbeReturn onRtcp(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->lastRtcpNs.store(nowNs());
    return GST_PAD_PROBE_OK;
  }

  static GstPadProbeReturn onUpstreamEvent(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
    // The browser's key frame requests travel from webrtcbin up to the video appsrc as a custom
    // event named GstForceKeyUnit. The probe reports them to the application and lets the event
    // pass on.
    if (ev && GST_EVENT_TYPE(ev) == GST_EVENT_CUSTOM_UPSTREAM) {
      const GstStructure* s = gst_event_get_structure(ev);
      if (s && gst_structure_has_name(s, "GstForceKeyUnit") && self->opts.onKeyframeRequest)
        self->invoke([&] { self->opts.onKeyframeRequest(); });
    }
    return GST_PAD_PROBE_OK;
  }

  static void onDataChannel(GstElement*, GstWebRTCDataChannel* ch, gpointer data);
};

// One data channel opened by the browser. Its address is the user data of the channel's signal
// handlers, so it lives behind a unique_ptr and does not move when the vector grows.
// releaseChannels() disconnects those handlers before freeing it.
struct ChannelEntry {
  Peer::Impl* impl = nullptr;
  GstWebRTCDataChannel* ch = nullptr;  // owned reference
  std::string label;
  std::atomic<bool> opened{false};

  void open() {
    // Both the on-open signal and the ready-state check in onDataChannel() may get here; the
    // exchange lets only one of them through.
    if (opened.exchange(true)) return;
    // The status channel is registered before the application hears of it, so onChannelOpen can
    // already call sendStatus() without getting ErrNoChannel. chMu is released again before the
    // callback runs.
    if (label == StatusLabel) {
      std::lock_guard lk(impl->chMu);
      impl->statusCh = ch;
    }
    impl->log.debug("data channel open", {{"label", label}});
    if (impl->opts.onChannelOpen) impl->invoke([&] { impl->opts.onChannelOpen(label); });
  }

  static void onOpen(GstWebRTCDataChannel*, gpointer data) { static_cast<ChannelEntry*>(data)->open(); }

  static void onData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    auto* e = static_cast<ChannelEntry*>(data);
    if (!e->impl->opts.onMessage) return;
    gsize size = 0;
    const auto* p = bytes ? static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size)) : nullptr;
    // The span points into the GBytes of the signal, so the application has to copy what it wants
    // to keep after onMessage returns. The last argument is false for binary and true for text.
    // Missing bytes arrive as an empty span.
    e->impl->invoke([&] { e->impl->opts.onMessage(e->label, std::span<const std::uint8_t>(p, size), false); });
  }

  static void onString(GstWebRTCDataChannel*, const gchar* str, gpointer data) {
    auto* e = static_cast<ChannelEntry*>(data);
    if (!e->impl->opts.onMessage) return;
    std::string_view s = str ? str : "";
    e->impl->invoke([&] {
      e->impl->opts.onMessage(e->label,
                              std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()),
                              true);
    });
  }
};

Peer::Impl::Impl(Options o) : opts(std::move(o)), log(opts.log) {}

// Also cleans up after a create() that failed halfway: teardown() and release() check the objects
// for null, and a loop that was never started stops without a join.
Peer::Impl::~Impl() {
  teardown();
  release();
}

// Wraps a channel the browser opened. The handlers are connected before the ready state is read,
// so an opening in between is not lost: either the signal or the check at the end reports it.
void Peer::Impl::onDataChannel(GstElement*, GstWebRTCDataChannel* ch, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  auto entry = std::make_unique<ChannelEntry>();
  entry->impl = self;
  entry->ch = GST_WEBRTC_DATA_CHANNEL(g_object_ref(ch));
  GString_ label;
  {
    gchar* raw = nullptr;
    g_object_get(ch, "label", &raw, nullptr);
    label.reset(raw);
  }
  entry->label = label ? label.get() : "";
  ChannelEntry* e = entry.get();
  g_signal_connect(ch, "on-message-data", G_CALLBACK(ChannelEntry::onData), e);
  g_signal_connect(ch, "on-message-string", G_CALLBACK(ChannelEntry::onString), e);
  g_signal_connect(ch, "on-open", G_CALLBACK(ChannelEntry::onOpen), e);
  {
    std::lock_guard lk(self->chMu);
    bool closing = false;
    {
      // The gate is read while chMu is held. teardown() sets closing before releaseChannels()
      // takes chMu, so a new entry is either listed in time to be released there or sees closing
      // here and is undone just below.
      std::lock_guard gk(self->gateMu);
      closing = self->closing;
    }
    if (!closing) self->channels.push_back(std::move(entry));
  }
  if (entry) {  // arrived while closing: nobody will read it
    g_signal_handlers_disconnect_by_data(ch, e);
    g_object_unref(entry->ch);
    return;
  }
  GstWebRTCDataChannelState st{};
  g_object_get(ch, "ready-state", &st, nullptr);
  if (st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) e->open();
}

void Peer::Impl::releaseChannels() {
  std::vector<std::unique_ptr<ChannelEntry>> chans;
  {
    std::lock_guard lk(chMu);
    // The list is moved out under the lock and released after it, so no GObject code runs while
    // chMu is held.
    chans.swap(channels);
    statusCh = nullptr;
  }
  for (auto& e : chans) {
    g_signal_handlers_disconnect_by_data(e->ch, e.get());
    g_object_unref(e->ch);
  }
}

namespace {

struct Track {
  GstElement* src = nullptr;  // a reference the caller owns
  std::string transceiver;    // the name webrtcbin writes as the track id
};

// Links an appsrc carrying `caps` to a new send pad of webrtcbin and sets up its transceiver.
Result<Track> addTrack(Peer::Impl& impl, const std::string& srcCaps, const std::string& prefs, bool nack,
                             std::string_view streamID) {
  GstElement* src = gst_element_factory_make("appsrc", nullptr);
  if (!src) return fail(Error("webrtc: couldn't create appsrc"));
  // The new element has a floating reference. Sinking it first makes this reference ours, and
  // gst_bin_add then takes one of its own. That is why the appsrc can outlive its place in the
  // pipeline, and why srcRef cleans up on every early return.
  gst_object_ref_sink(src);
  Ref<GstElement> srcRef(src);
  Caps caps(gst_caps_from_string(srcCaps.c_str()));
  Caps prefCaps(gst_caps_from_string(prefs.c_str()));
  if (!caps || !prefCaps) return failf("webrtc: bad caps: {}", srcCaps);
  g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "caps", caps.get(), nullptr);
  // When the sending thread falls behind (a starved CPU), appsrc would queue without end and
  // the picture would drift seconds behind the game. A bounded queue that drops its oldest
  // packets costs a damaged picture until the next key frame instead, and caps the memory.
  gst_app_src_set_max_bytes(GST_APP_SRC(src), 4 * 1024 * 1024);
  gst_app_src_set_leaky_type(GST_APP_SRC(src), GST_APP_LEAKY_TYPE_DOWNSTREAM);
  if (!gst_bin_add(GST_BIN(impl.pipeline), src)) return fail(Error("webrtc: couldn't add appsrc"));

  Ref<GstPad> sink(gst_element_request_pad_simple(impl.webrtc, "sink_%u"));
  Ref<GstPad> srcPad(gst_element_get_static_pad(src, "src"));
  if (!sink || !srcPad) return fail(Error("webrtc: couldn't get a send pad"));
  if (hasProperty(sink.get(), "msid")) g_object_set(sink.get(), "msid", std::string(streamID).c_str(), nullptr);
  if (gst_pad_link(srcPad.get(), sink.get()) != GST_PAD_LINK_OK) return fail(Error("webrtc: couldn't link appsrc"));
  if (!gst_element_sync_state_with_parent(src)) return fail(Error("webrtc: appsrc didn't start"));

  GstWebRTCRTPTransceiver* raw = nullptr;
  g_object_get(sink.get(), "transceiver", &raw, nullptr);
  Ref<GstWebRTCRTPTransceiver> trans(raw);
  if (!trans) return fail(Error("webrtc: send pad without transceiver"));
  // Set before the remote description is applied, so that webrtcbin already has the direction and
  // the wanted codec when it matches this transceiver with the offer.
  g_object_set(trans.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
               prefCaps.get(), nullptr);
  if (nack && hasProperty(trans.get(), "do-nack")) g_object_set(trans.get(), "do-nack", TRUE, nullptr);
  GString_ name(gst_object_get_name(GST_OBJECT(trans.get())));
  return Track{srcRef.release(), name ? name.get() : ""};
}

// webrtcbin writes the transceiver's name as the track id ("msid:<stream> <track>") and a
// transceiver it owns cannot be renamed, so the answer's text gets the track ids here.
void renameTrack(std::string& sdp, std::string_view streamID, const std::string& from, std::string_view to) {
  if (from.empty()) return;
  std::string old = fmt::format("msid:{} {}", streamID, from), now = fmt::format("msid:{} {}", streamID, to);
  // The search resumes behind the text just written, so a replacement is never matched again. The
  // check for a line end keeps a transceiver named "t1" from also changing the start of "t10".
  for (auto pos = sdp.find(old); pos != std::string::npos; pos = sdp.find(old, pos + now.size())) {
    auto end = pos + old.size();
    if (end < sdp.size() && sdp[end] != '\r' && sdp[end] != '\n') continue;  // another name that starts alike
    sdp.replace(pos, old.size(), now);
  }
}

}  // namespace

// Builds the whole connection and blocks until the answer is ready, at most gatherLimit for the
// candidates. Once impl exists, a return with an error destroys it, and its destructor undoes
// whatever had been set up by then.
Result<std::unique_ptr<Peer>> Peer::create(const Context& ctx, std::string_view offer, Options opts) {
  HP_CHECK(ensureInit());
  HP_TRY(OfferChoice choice, chooseFromOffer(offer));

  GstSDPMessage* rawSdp = nullptr;
  gst_sdp_message_new(&rawSdp);
  std::string offerText(offer);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(offerText.data()), offerText.size(), rawSdp) !=
      GST_SDP_OK) {
    gst_sdp_message_free(rawSdp);
    return fail(ErrBadOffer.withSuffix("not an SDP description"));
  }
  Desc offerDesc(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, rawSdp));

  auto impl = std::make_shared<Impl>(std::move(opts));
  impl->choice = choice;
  Impl& p = *impl;

  p.pipeline = gst_pipeline_new(nullptr);
  gst_object_ref_sink(p.pipeline);
  p.webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!p.pipeline || !p.webrtc) return fail(Error("webrtc: couldn't create webrtcbin"));
  // With max-bundle all media and the data channels share one transport, so watching a single DTLS
  // transport further down covers the whole connection.
  g_object_set(p.webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  gst_bin_add(GST_BIN(p.pipeline), p.webrtc);

  {
    Ref<GstBus> bus(gst_element_get_bus(p.pipeline));
    gst_bus_set_sync_handler(bus.get(), &Impl::onBusMessage, &p, nullptr);
  }
  g_signal_connect(p.webrtc, "notify::connection-state", G_CALLBACK(&Impl::onConnectionState), &p);
  g_signal_connect(p.webrtc, "notify::ice-gathering-state", G_CALLBACK(&Impl::onGatheringState), &p);
  g_signal_connect(p.webrtc, "on-data-channel", G_CALLBACK(&Impl::onDataChannel), &p);
  // From here on state changes posted by the handlers are processed, so onState may be called
  // before create() has returned.
  p.loop.start();

  if (gst_element_set_state(p.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return fail(Error("webrtc: the pipeline didn't start"));

  // UDP host candidates only, on the given addresses; no UPnP.
  {
    GstWebRTCICE* rawIce = nullptr;
    g_object_get(p.webrtc, "ice-agent", &rawIce, nullptr);
    Ref<GstWebRTCICE> ice(rawIce);
    if (!ice) return fail(Error("webrtc: no ICE agent"));
    if (hasProperty(ice.get(), "ice-tcp")) g_object_set(ice.get(), "ice-tcp", FALSE, nullptr);
    for (const auto& addr : p.opts.localAddresses) {
      gboolean added = FALSE;
      g_signal_emit_by_name(ice.get(), "add-local-ip-address", addr.c_str(), &added);
      if (!added) p.log.warn("webrtc: address not usable for ICE", {{"addr", addr}});
    }
    if (hasProperty(ice.get(), "agent")) {
      GObject* rawAgent = nullptr;
      g_object_get(ice.get(), "agent", &rawAgent, nullptr);
      Ref<GObject> agent(rawAgent);
      if (agent && hasProperty(agent.get(), "upnp")) g_object_set(agent.get(), "upnp", FALSE, nullptr);
      if (agent && hasProperty(agent.get(), "keepalive-conncheck"))
        g_object_set(agent.get(), "keepalive-conncheck", TRUE, nullptr);
    }
  }

  p.negotiated.videoSSRC = randomSSRC();
  // Video is added first and its transceiver gets index 0, which the get-transceiver lookup below
  // relies on. The first caps describe the packets pushed in, with the SSRC; the second are the
  // codec preferences, with the feedback types and no SSRC.
  HP_TRY(Track video, addTrack(p, videoCaps(choice, false, p.negotiated.videoSSRC), videoCaps(choice, true, 0),
                               true, VideoStreamID));
  p.videoSrc = video.src;
  Track audio;
  if (choice.audioPT) {
    p.negotiated.audioSSRC = randomSSRC();
    HP_TRY(audio, addTrack(p, audioCaps(choice, false, p.negotiated.audioSSRC), audioCaps(choice, true, 0), false,
                           AudioStreamID));
    p.audioSrc = audio.src;
  }

  {
    Promise pr(gst_promise_new());
    g_signal_emit_by_name(p.webrtc, "set-remote-description", offerDesc.get(), pr.get());
    if (auto e = promiseError(pr.get()); !e.empty()) return fail(ErrBadOffer.withSuffix(e));
  }
  Desc answerDesc;
  {
    Promise pr(gst_promise_new());
    g_signal_emit_by_name(p.webrtc, "create-answer", nullptr, pr.get());
    if (auto e = promiseError(pr.get()); !e.empty()) return fail(ErrNoVideoFormat.withSuffix(e));
    GstWebRTCSessionDescription* raw = nullptr;
    if (const GstStructure* reply = gst_promise_get_reply(pr.get()))
      gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw, nullptr);
    answerDesc.reset(raw);
    if (!answerDesc) return fail(ErrNoVideoFormat.withSuffix("no answer"));
  }
  {
    std::unique_lock lk(p.gatherMu);
    p.gathered = false;
  }
  {
    Promise pr(gst_promise_new());
    g_signal_emit_by_name(p.webrtc, "set-local-description", answerDesc.get(), pr.get());
    if (auto e = promiseError(pr.get()); !e.empty()) return failf("webrtc: set local description: {}", e);
  }

  // Gathering: complete, or what was found within the limit.
  {
    auto deadline = Clock::now() + p.opts.gatherLimit;
    // The hook takes gatherMu before notifying, so a cancellation cannot fall between the waiter's
    // check of ctx.done() and its going to sleep, where the wake-up would be lost until the
    // deadline.
    CancelHook hook(ctx, [&p] {
      std::lock_guard lk(p.gatherMu);
      p.gatherCv.notify_all();
    });
    std::unique_lock lk(p.gatherMu);
    GstWebRTCICEGatheringState gs{};
    // Asked once directly, in case gathering has already completed by now; otherwise the wait
    // relies on onGatheringState().
    g_object_get(p.webrtc, "ice-gathering-state", &gs, nullptr);
    if (gs == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) p.gathered = true;
    p.gatherCv.wait_until(lk, deadline, [&] { return p.gathered || ctx.done(); });
    if (ctx.done()) return fail(ctx.err());
    if (!p.gathered) p.log.info("webrtc: answering before gathering completed");
  }

  {
    GstWebRTCSessionDescription* raw = nullptr;
    g_object_get(p.webrtc, "local-description", &raw, nullptr);
    Desc local(raw);
    if (!local) return fail(Error("webrtc: no local description"));
    GString_ text(gst_sdp_message_as_text(local->sdp));
    p.answer = text.get();
    renameTrack(p.answer, VideoStreamID, video.transceiver, VideoTrackID);
    renameTrack(p.answer, AudioStreamID, audio.transceiver, AudioTrackID);
  }
  // Without one candidate the browser could only fail; say so now rather than after its wait.
  if (p.answer.find("a=candidate:") == std::string::npos)
    return fail(Error("webrtc: no network address to offer the device (none of this PC's addresses could be used)"));
  // What counts is what the answer really says, not what was chosen from the offer. The SSRCs are
  // carried over from our own values because they were fixed in the appsrc caps; audio that is
  // absent from the answer gets 0.
  Negotiated fromAnswer = readAnswer(p.answer);
  if (!fromAnswer.videoPT || fromAnswer.videoCodec != choice.videoCodec)
    return fail(ErrNoVideoFormat.withSuffix(fmt::format("the answer carries no {}", choice.videoCodec)));
  fromAnswer.videoSSRC = p.negotiated.videoSSRC;
  fromAnswer.audioSSRC = fromAnswer.audioPT ? p.negotiated.audioSSRC : 0;
  p.negotiated = fromAnswer;

  // Liveness and closing signals.
  {
    Ref<GstElement> rtpbin(gst_bin_get_by_name(GST_BIN(p.webrtc), "rtpbin"));
    if (rtpbin) {
      GstIterator* it = gst_element_iterate_sink_pads(rtpbin.get());
      GValue v = G_VALUE_INIT;
      while (gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
        auto* pad = GST_PAD(g_value_get_object(&v));
        GString_ name(gst_pad_get_name(pad));
        if (std::string_view(name.get()).starts_with("recv_rtcp_sink_")) {
          gulong id = gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                                        &Impl::onRtcp, &p, nullptr);
          // The iterator's value drops its reference to the pad on reset, so the list needs one of
          // its own.
          p.probes.emplace_back(GST_PAD(gst_object_ref(pad)), id);
        }
        g_value_reset(&v);
      }
      g_value_unset(&v);
      gst_iterator_free(it);
    }
    if (p.probes.empty()) p.log.warn("webrtc: no RTCP receive pad; disconnection is noticed late");

    Ref<GstPad> vpad(gst_element_get_static_pad(p.videoSrc, "src"));
    gulong id = gst_pad_add_probe(vpad.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, &Impl::onUpstreamEvent, &p, nullptr);
    p.probes.emplace_back(vpad.release(), id);

    GstWebRTCRTPTransceiver* rawTrans = nullptr;
    g_signal_emit_by_name(p.webrtc, "get-transceiver", 0, &rawTrans);
    Ref<GstWebRTCRTPTransceiver> trans(rawTrans);
    if (trans) {
      GstWebRTCRTPSender* rawSender = nullptr;
      g_object_get(trans.get(), "sender", &rawSender, nullptr);
      Ref<GstWebRTCRTPSender> sender(rawSender);
      if (sender) g_object_get(sender.get(), "transport", &p.dtls, nullptr);
    }
    if (p.dtls) g_signal_connect(p.dtls, "notify::state", G_CALLBACK(&Impl::onDtlsState), &p);
    g_object_get(p.webrtc, "sctp-transport", &p.sctp, nullptr);
    if (p.sctp) g_signal_connect(p.sctp, "notify::state", G_CALLBACK(&Impl::onSctpState), &p);
  }

  // The connect limit counts for a connection that never came up; a short drop later is the
  // disconnected grace's business.
  p.loop.postAfter(p.opts.connectLimit, [&p] {
    if (!p.connectedOnce) p.end(ReasonConnectTimeout);
  });
  // Tasks here hold a bare pointer to the Impl. That holds up because teardown() joins the loop
  // before the Impl is destroyed.
  p.loop.post([&p] {
    p.evaluate();
    p.tick();
  });

  return std::unique_ptr<Peer>(new Peer(std::move(impl)));
}

Peer::~Peer() {
  close();
  // A deferred teardown may still hold the Impl; the last holder releases the objects.
}

void Peer::close() {
  if (!impl_) return;
  // New callbacks stop at once, even if the rest is deferred. The depth counter belongs to the
  // thread and not to one peer, so closing a peer from another peer's callback is deferred as
  // well. The job holds its own shared_ptr, which keeps the Impl alive after the Peer is gone.
  impl_->beginClose();
  if (tlsCallbackDepth > 0) {
    reaper().run([impl = impl_] { impl->teardown(); });
    return;
  }
  impl_->teardown();
}

const std::string& Peer::answer() const { return impl_->answer; }
const Negotiated& Peer::negotiated() const { return impl_->negotiated; }
State Peer::state() const { return impl_->current.load(); }

Result<void> Peer::pushVideo(std::span<const std::uint8_t> rtp) { return impl_->push(impl_->videoSrc, rtp); }
Result<void> Peer::pushAudio(std::span<const std::uint8_t> rtp) { return impl_->push(impl_->audioSrc, rtp); }

Result<void> Peer::sendStatus(std::string_view text) {
  Ref<GstWebRTCDataChannel> ch;
  {
    std::lock_guard gk(impl_->gateMu);
    if (impl_->closing) return fail(ErrClosed);
  }
  {
    std::lock_guard lk(impl_->chMu);
    // An extra reference is taken under the lock and the sending happens outside it, so a teardown
    // that releases the channels meanwhile cannot free this one in the middle of the send.
    if (impl_->statusCh) ch.reset(GST_WEBRTC_DATA_CHANNEL(g_object_ref(impl_->statusCh)));
  }
  if (!ch) return fail(ErrNoChannel);
  // The C function needs a terminating zero, which a string_view does not promise. Text with a
  // zero byte inside would be cut off there.
  std::string copy(text);
  GError* raw = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(ch.get(), copy.c_str(), &raw)) {
    GErr err(raw);
    return failf("peer: send status: {}", err ? err->message : "failed");
  }
  return ok();
}

Result<void> warmUp() {
  HP_CHECK(ensureInit());
  // The DTLS elements share one certificate per process, made when the first is created.
  GstElement* dec = gst_element_factory_make("dtlsdec", nullptr);
  if (!dec) return fail(Error("webrtc: the GStreamer element dtlsdec is missing"));
  // Sinking the floating reference and dropping it destroys the element again; only the
  // process-wide state that its creation set up is wanted.
  gst_object_unref(gst_object_ref_sink(dec));
  GstElement* bin = gst_element_factory_make("webrtcbin", nullptr);
  if (bin) gst_object_unref(gst_object_ref_sink(bin));
  return ok();
}

}  // namespace hp::stream::peer
