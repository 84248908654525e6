#pragma once
// For the peer tests: a second webrtcbin playing the browser over loopback (recvonly H.264 and
// Opus, the player's three data channels, an offer with all its candidates). Real ICE, DTLS,
// SRTP and SCTP, no mocks. In a test's own process, or in a process of its own
// (offerer_child.cpp) where a test freezes or isolates it.

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "stream/peer/peer_testkit.h"

namespace hp::stream::peer::testkit {

using namespace std::chrono_literals;

// Returns an empty string for success and the bare word "error" if the reply has an error field; a
// missing reply counts as success. The reply belongs to the promise, so the caller unrefs the
// promise only afterwards.
inline std::string promiseWait(GstPromise* p) {
  gst_promise_wait(p);
  const GstStructure* r = gst_promise_get_reply(p);
  if (r && gst_structure_has_field(r, "error")) return "error";
  return "";
}

// Plays the browser: recvonly H.264 and Opus, channels "input" (unordered, no retransmits),
// "events" and "status", offer with all candidates.
class Offerer {
 public:
  // With `depayload`, what arrives goes through the H.264 and Opus depayloaders as a player's
  // decoders would take it, and whole frames and Opus packets are counted too.
  explicit Offerer(const std::string& videoCaps, bool depayload = false) : depayload_(depayload) {
    pipeline_ = gst_pipeline_new(nullptr);
    gst_object_ref_sink(pipeline_);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(&Offerer::onPad), this);
    g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(&Offerer::onGathering), this);
    // webrtcbin turns retransmission requests on only for transceivers it matches by SSRC,
    // which an answer naming its SSRCs after the offer never gets; a browser asks for them.
    if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin")) {
      g_signal_connect_after(rtpbin, "new-jitterbuffer",
                             G_CALLBACK(+[](GstElement*, GstElement* jb, guint, guint, gpointer) {
                               g_object_set(jb, "do-retransmission", TRUE, nullptr);
                             }),
                             nullptr);
      gst_object_unref(rtpbin);
    }
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);

    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    gboolean added = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
    // No UPnP: its discovery thread sends SSDP and keeps allocations past the process's end.
    GObject* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
      g_object_set(agent, "upnp", FALSE, nullptr);
      g_object_unref(agent);
    }
    gst_object_unref(ice);

    for (auto [caps, name] : {std::pair{videoCaps, "video"},
                              std::pair{std::string("application/x-rtp,media=audio,encoding-name=OPUS,payload=111,"
                                                    "clock-rate=48000,encoding-params=(string)2"),
                                        "audio"}}) {
      GstCaps* c = gst_caps_from_string(caps.c_str());
      GstWebRTCRTPTransceiver* t = nullptr;
      g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, c, &t);
      gst_caps_unref(c);
      // The receiving jitter buffer asks for lost video packets again, as a browser does.
      if (t && std::string_view(name) == "video") g_object_set(t, "do-nack", TRUE, nullptr);
      if (t) gst_object_unref(t);
    }
    for (const char* label : {"input", "events", "status"}) {
      GstStructure* opts = std::string_view(label) == "input"
                               ? gst_structure_new("opts", "ordered", G_TYPE_BOOLEAN, FALSE, "max-retransmits",
                                                   G_TYPE_INT, 0, nullptr)
                               : nullptr;
      GstWebRTCDataChannel* ch = nullptr;
      g_signal_emit_by_name(webrtc_, "create-data-channel", label, opts, &ch);
      if (opts) gst_structure_free(opts);
      if (ch) {
        g_signal_connect(ch, "on-message-string", G_CALLBACK(&Offerer::onString), this);
        channels_.emplace_back(label, ch);
      }
    }
  }

  ~Offerer() {
    // Comes first because it stops the streaming threads, whose probes and handlers use this
    // object's members.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    for (auto& [label, ch] : channels_) {
      g_signal_handlers_disconnect_by_data(ch, this);
      gst_object_unref(ch);
    }
    // Must precede the unref below, which may free webrtc_ together with the pipeline.
    g_signal_handlers_disconnect_by_data(webrtc_, this);
    gst_object_unref(pipeline_);
  }

  // Creates the offer, sets it as the local description to start gathering, waits for gathering to
  // complete and then reads the description back. The second read is needed because the offer as
  // first created holds no candidates yet.
  std::string offer() {
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-offer", nullptr, p);
    gst_promise_wait(p);
    GstWebRTCSessionDescription* desc = nullptr;
    // The getter hands out a copy of the description, which is why the promise can be released
    // before it is used.
    gst_structure_get(gst_promise_get_reply(p), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
    gst_promise_unref(p);
    p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-local-description", desc, p);
    promiseWait(p);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(desc);
    // If gathering takes longer than the default 10 s, the offer goes out with the candidates
    // found by then.
    sig_.waitFor([&] { return gathered_; });
    g_object_get(webrtc_, "local-description", &desc, nullptr);
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    std::string out = text;
    g_free(text);
    gst_webrtc_session_description_free(desc);
    return out;
  }

  bool accept(const std::string& answer) {
    // What comes in from the network, counted from before the answer lets anything come.
    eachElement("nicesrc", [this](GstElement* e) {
      GstPad* pad = gst_element_get_static_pad(e, "src");
      gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &Offerer::onWire, this, nullptr);
      gst_object_unref(pad);
      ++wireWatched_;
    });
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new_from_text(answer.c_str(), &sdp);
    auto* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-remote-description", desc, p);
    bool good = promiseWait(p).empty();
    gst_promise_unref(p);
    gst_webrtc_session_description_free(desc);
    // Receiver reports as often as a browser sends them (GStreamer's default is every ~5 s).
    GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
    GObject* session = nullptr;
    if (rtpbin) g_signal_emit_by_name(rtpbin, "get-session", 0u, &session);
    if (session) {
      g_object_set(session, "rtcp-min-interval", guint64(reportInterval_.count()) * GST_MSECOND, nullptr);
      // A session's RTCP is held to 5 % of its media rate, which for a test's small stream
      // spaces the reports (and the retransmission requests they carry) far wider than asked.
      if (reportInterval_ < 200ms) g_object_set(session, "rtcp-fraction", 100000.0, nullptr);
      g_object_unref(session);
    }
    if (rtpbin) gst_object_unref(rtpbin);
    return good && session;
  }

  // The pointer is borrowed from channels_ and must not be unreferenced by the caller; an unknown
  // label gives nullptr.
  GstWebRTCDataChannel* channel(std::string_view label) {
    for (auto& [l, ch] : channels_)
      if (l == label) return ch;
    return nullptr;
  }
  bool channelOpen(std::string_view label) {
    GstWebRTCDataChannelState st{};
    // The lookup result is used unchecked, so the label must be one of the three made in the
    // constructor.
    g_object_get(channel(label), "ready-state", &st, nullptr);
    return st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
  }

  // Asks the sender for a key frame the way a decoder does: upstream from the received stream.
  bool requestKeyframe() {
    std::lock_guard lk(sig_.mu());
    // No video pad has appeared yet, so there is nothing to send the request from; callers have to
    // try again later.
    if (!videoSink_) return false;
    GstStructure* s = gst_structure_new("GstForceKeyUnit", "all-headers", G_TYPE_BOOLEAN, TRUE, nullptr);
    GstPad* pad = gst_element_get_static_pad(videoSink_, "sink");
    // Pushed from a sink pad, the event travels upstream into webrtcbin, whose RTP session turns
    // it into an RTCP request to the sender. The call takes over the event, and the event the
    // structure.
    bool sent = gst_pad_push_event(pad, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s));
    gst_object_unref(pad);
    return sent;
  }

  // Elements inside the offerer's webrtcbin made by `factory`.
  template <typename F>
  void eachElement(std::string_view factory, F&& f) {
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline_));
    GValue v = G_VALUE_INIT;
    while (gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
      auto* e = GST_ELEMENT(g_value_get_object(&v));
      GstElementFactory* made = gst_element_get_factory(e);
      // Compares the factory name, such as "nicesink", since instance names carry a number that
      // varies.
      if (made && std::string_view(GST_OBJECT_NAME(made)) == factory) f(e);
      // Drops the reference that kept the element alive, so f must not keep the pointer beyond its
      // call.
      g_value_reset(&v);
    }
    g_value_unset(&v);
    gst_iterator_free(it);
  }

  // The browser vanishing without a word: nothing more leaves this side.
  void goSilent() {
    // RTP reports and data channel traffic all leave through this element. Buffers and buffer
    // lists are separate probe types, so both are named. The probes are never removed, and
    // receiving goes on, so videoPackets may still rise.
    eachElement("nicesink", [](GstElement* e) {
      GstPad* pad = gst_element_get_static_pad(e, "sink");
      gst_pad_add_probe(
          pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
          [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr, nullptr);
      gst_object_unref(pad);
    });
  }

  void stop() { gst_element_set_state(pipeline_, GST_STATE_NULL); }

  // The network losing the first video packet with this sequence number on its way in (the
  // RTP header is readable before SRTP is opened).
  void loseVideoPacket(std::uint16_t seq) {
    loseSeq_ = seq;
    eachElement("nicesrc", [this](GstElement* e) {
      GstPad* pad = gst_element_get_static_pad(e, "src");
      gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &Offerer::onIncoming, this, nullptr);
      gst_object_unref(pad);
    });
  }
  // How often the receiver sends its reports, and with them its requests for lost packets
  // (before accept()). A browser asks again every round trip; GStreamer only with a report.
  void setReportInterval(std::chrono::milliseconds ms) { reportInterval_ = ms; }
  // How long the receiver holds packets for reordering and repair (before accept()).
  void setLatency(std::chrono::milliseconds ms) { g_object_set(webrtc_, "latency", guint(ms.count()), nullptr); }
  bool receivedVideo(std::uint16_t seq) {
    std::lock_guard lk(sig_.mu());
    return videoSeqs_.count(seq) > 0;
  }
  bool lost() const { return lost_; }
  // Datagrams that arrived with media or channel data in them (RTP, RTCP or DTLS application
  // data, by their first byte), and whether anything was watched at all.
  int wireMedia() const { return wireMedia_; }
  bool wireWatched() const { return wireWatched_ > 0; }
  // How many video packets in a row arrived, counted from the first that did: a packet lost
  // for good ends the run.
  int videoRun() {
    std::lock_guard lk(sig_.mu());
    if (videoSeqs_.empty()) return 0;
    int n = 0;
    for (auto seq = *videoSeqs_.begin(); videoSeqs_.count(std::uint16_t(seq + n));) ++n;
    return n;
  }
  // The highest video sequence number that arrived; -1 before any.
  int lastVideo() {
    std::lock_guard lk(sig_.mu());
    return videoSeqs_.empty() ? -1 : *videoSeqs_.rbegin();
  }

  Signal sig_;
  std::atomic<int> videoPackets{0}, audioPackets{0};
  std::atomic<int> videoFrames{0}, opusPackets{0};  // depayloaded
  std::vector<std::string> statusMessages;  // under sig_.mu()

 private:
  static void onGathering(GstElement* w, GParamSpec*, gpointer data) {
    auto* self = static_cast<Offerer*>(data);
    GstWebRTCICEGatheringState s{};
    g_object_get(w, "ice-gathering-state", &s, nullptr);
    std::lock_guard lk(self->sig_.mu());
    if (s == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) self->gathered_ = true;
    self->sig_.notifyLocked();
  }

  static void onPad(GstElement*, GstPad* pad, gpointer data) {
    auto* self = static_cast<Offerer*>(data);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    std::string media = caps ? gst_structure_get_string(gst_caps_get_structure(caps, 0), "media") : "";
    if (caps) gst_caps_unref(caps);
    auto add = [self](const char* factory) {
      GstElement* e = gst_element_factory_make(factory, nullptr);
      gst_bin_add(GST_BIN(self->pipeline_), e);
      return e;
    };
    auto count = [](GstElement* e, std::atomic<int>* counter) {
      GstPad* p = gst_element_get_static_pad(e, "sink");
      gst_pad_add_probe(
          p, GST_PAD_PROBE_TYPE_BUFFER,
          [](GstPad*, GstPadProbeInfo*, gpointer c) {
            ++*static_cast<std::atomic<int>*>(c);
            return GST_PAD_PROBE_OK;
          },
          counter, nullptr);
      return p;
    };
    const bool video = media == "video";
    GstElement* sink = add("fakesink");
    g_object_set(sink, "async", FALSE, "sync", FALSE, nullptr);
    // The first element after webrtcbin sees the RTP packets in order, after the jitter buffer.
    GstElement* first = sink;
    if (self->depayload_) {
      first = add(video ? "rtph264depay" : "rtpopusdepay");
      GstElement* last = first;
      if (video) {
        last = add("capsfilter");
        GstCaps* au = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
        g_object_set(last, "caps", au, nullptr);
        gst_caps_unref(au);
        gst_element_link(first, last);
      }
      gst_element_link(last, sink);
      gst_object_unref(count(sink, video ? &self->videoFrames : &self->opusPackets));
      gst_element_sync_state_with_parent(sink);
      if (last != first) gst_element_sync_state_with_parent(last);
    }
    gst_element_sync_state_with_parent(first);
    GstPad* sinkPad = count(first, video ? &self->videoPackets : &self->audioPackets);
    if (video) gst_pad_add_probe(sinkPad, GST_PAD_PROBE_TYPE_BUFFER, &Offerer::onVideo, self, nullptr);
    gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);
    std::lock_guard lk(self->sig_.mu());
    if (media == "video") self->videoSink_ = sink;
  }

  static std::optional<std::uint16_t> videoSeq(GstBuffer* buf, bool checkType) {
    GstMapInfo map;
    if (!buf || !gst_buffer_map(buf, &map, GST_MAP_READ)) return std::nullopt;
    std::optional<std::uint16_t> seq;
    if (map.size >= 12 && (map.data[0] & 0xC0) == 0x80 && (!checkType || (map.data[1] & 0x7F) == 102))
      seq = static_cast<std::uint16_t>(map.data[2] << 8 | map.data[3]);
    gst_buffer_unmap(buf, &map);
    return seq;
  }
  static GstPadProbeReturn onIncoming(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<Offerer*>(data);
    auto seq = videoSeq(GST_PAD_PROBE_INFO_BUFFER(info), true);
    if (seq && *seq == self->loseSeq_ && !self->lost_.exchange(true)) return GST_PAD_PROBE_DROP;
    return GST_PAD_PROBE_OK;
  }
  static GstPadProbeReturn onWire(GstPad*, GstPadProbeInfo* info, gpointer data) {
    GstMapInfo map;
    GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buf && gst_buffer_map(buf, &map, GST_MAP_READ)) {
      if (map.size > 0 && (map.data[0] == 23 || (map.data[0] >= 128 && map.data[0] <= 191)))
        ++static_cast<Offerer*>(data)->wireMedia_;
      gst_buffer_unmap(buf, &map);
    }
    return GST_PAD_PROBE_OK;
  }
  static GstPadProbeReturn onVideo(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<Offerer*>(data);
    if (auto seq = videoSeq(GST_PAD_PROBE_INFO_BUFFER(info), false)) {
      std::lock_guard lk(self->sig_.mu());
      self->videoSeqs_.insert(*seq);
      self->sig_.notifyLocked();
    }
    return GST_PAD_PROBE_OK;
  }

  static void onString(GstWebRTCDataChannel*, const gchar* str, gpointer data) {
    auto* self = static_cast<Offerer*>(data);
    std::lock_guard lk(self->sig_.mu());
    self->statusMessages.emplace_back(str ? str : "");
    self->sig_.notifyLocked();
  }

  const bool depayload_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  GstElement* videoSink_ = nullptr;
  bool gathered_ = false;
  std::chrono::milliseconds reportInterval_{200};
  std::atomic<std::uint16_t> loseSeq_{0};
  std::atomic<bool> lost_{false};
  std::atomic<int> wireMedia_{0};
  int wireWatched_ = 0;
  std::set<std::uint16_t> videoSeqs_;  // under sig_.mu()
  // Filled only in the constructor, so it is read without a lock; each entry owns one reference to
  // its channel.
  std::vector<std::pair<std::string, GstWebRTCDataChannel*>> channels_;
};

inline const std::string kVideoCaps =
    "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
    "packetization-mode=(string)1,profile-level-id=(string)42e01f,rtcp-fb-nack=(boolean)true,"
    "rtcp-fb-nack-pli=(boolean)true,rtcp-fb-transport-cc=(boolean)true,"
    "extmap-3=(string)\"http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\","
    "extmap-9=(string)\"http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\"";

}  // namespace hp::stream::peer::testkit
