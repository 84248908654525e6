// The browser for the transport tests that need it in a process of its own, so a test can
// freeze it (SIGSTOP) or put it behind a lossy path: webrtcbin with the player's
// transceivers and channels, its media depayloaded as a player takes it.
//
//   hp_test_offerer [--latency-ms N] [--report-interval-ms N]
//
// Talks JSON lines. Standard output: first {"offer": SDP}, then {"accepted": bool} and a
// report whenever what it saw changed (looked at every 20 ms): packets, frames, the run of
// video packets without a gap and the highest that arrived, which channels are open and the
// texts that arrived on them.
// Standard input: {"answer": SDP}; {"send": LABEL, "text": T} or {"send": LABEL, "hex": H}
// (binary). It ends at the end of its input, and with the process that started it.
// HP_OFFERER_TRACE (below) writes down the packets and requests of a loss test.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "stream/peer/webrtcbin_offerer.h"

namespace {

using namespace hp::stream::peer::testkit;
using nlohmann::json;

std::mutex outMu;
void emit(const json& j) {
  std::lock_guard lk(outMu);
  std::cout << j.dump() << '\n' << std::flush;
}

// With HP_OFFERER_TRACE=FILE, what a loss test needs to tell a lost request from a lost
// repair: "<µs> wire <seq>" for each video packet as it arrives from the network (its header
// is in the clear), "<µs> nack <pid> <blp>" for each retransmission request as it leaves.
FILE* trace = nullptr;

GstPadProbeReturn traceArrival(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstMapInfo m;
  GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!b || !gst_buffer_map(b, &m, GST_MAP_READ)) return GST_PAD_PROBE_OK;
  if (m.size >= 12 && (m.data[0] & 0xC0) == 0x80 && (m.data[1] & 0x7F) == 102)
    std::fprintf(trace, "%lld wire %d\n", (long long)g_get_monotonic_time(), m.data[2] << 8 | m.data[3]);
  std::fflush(trace);
  gst_buffer_unmap(b, &m);
  return GST_PAD_PROBE_OK;
}

// The RTCP compound on its way to SRTP, still readable: generic NACKs (RTPFB, FMT 1).
GstPadProbeReturn traceRequests(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstMapInfo m;
  GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!b || !gst_buffer_map(b, &m, GST_MAP_READ)) return GST_PAD_PROBE_OK;
  for (std::size_t at = 0; at + 4 <= m.size;) {
    const std::size_t len = (std::size_t(m.data[at + 2]) << 8 | m.data[at + 3]) * 4 + 4;
    if (m.data[at + 1] == 205 && (m.data[at] & 0x1F) == 1)
      for (std::size_t f = at + 12; f + 4 <= at + len && f + 4 <= m.size; f += 4)
        std::fprintf(trace, "%lld nack %d %04x\n", (long long)g_get_monotonic_time(), m.data[f] << 8 | m.data[f + 1],
                     m.data[f + 2] << 8 | m.data[f + 3]);
    at += len;
  }
  std::fflush(trace);
  gst_buffer_unmap(b, &m);
  return GST_PAD_PROBE_OK;
}

void traceWire(Offerer& browser) {
  browser.eachElement("nicesrc", [](GstElement* e) {
    GstPad* pad = gst_element_get_static_pad(e, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &traceArrival, nullptr, nullptr);
    gst_object_unref(pad);
  });
  browser.eachElement("srtpenc", [](GstElement* e) {
    gst_element_foreach_sink_pad(
        e,
        [](GstElement*, GstPad* pad, gpointer) -> gboolean {
          if (g_str_has_prefix(GST_PAD_NAME(pad), "rtcp_sink"))
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &traceRequests, nullptr, nullptr);
          return TRUE;
        },
        nullptr);
  });
}

std::vector<std::uint8_t> fromHex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(std::uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // A test that dies (or is killed while this process is frozen) takes this process along.
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) return 1;

  int latencyMs = 0, reportMs = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--latency-ms") latencyMs = std::atoi(argv[++i]);
    else if (std::string_view(argv[i]) == "--report-interval-ms") reportMs = std::atoi(argv[++i]);
  }

  if (!gst_init_check(nullptr, nullptr, nullptr)) return 1;
  Offerer browser(kVideoCaps, true);
  if (latencyMs > 0) browser.setLatency(std::chrono::milliseconds(latencyMs));
  if (reportMs > 0) browser.setReportInterval(std::chrono::milliseconds(reportMs));
  emit({{"offer", browser.offer()}});
  if (const char* path = std::getenv("HP_OFFERER_TRACE")) trace = std::fopen(path, "w");

  std::atomic<bool> done{false};
  std::thread input([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      json cmd = json::parse(line, nullptr, false);
      if (!cmd.is_object()) continue;
      if (cmd.contains("answer")) {
        emit({{"accepted", browser.accept(cmd["answer"].get<std::string>())}});
        if (trace) traceWire(browser);
      } else if (cmd.contains("send")) {
        GstWebRTCDataChannel* ch = browser.channel(cmd["send"].get<std::string>());
        if (!ch) continue;
        if (cmd.contains("text")) {
          gst_webrtc_data_channel_send_string_full(ch, cmd["text"].get<std::string>().c_str(), nullptr);
        } else {
          auto bytes = fromHex(cmd.value("hex", ""));
          GBytes* b = g_bytes_new(bytes.data(), bytes.size());
          gst_webrtc_data_channel_send_data_full(ch, b, nullptr);
          g_bytes_unref(b);
        }
      }
    }
    done = true;
  });

  json last;
  while (!done) {
    json r = {{"video", browser.videoPackets.load()}, {"audio", browser.audioPackets.load()},
              {"frames", browser.videoFrames.load()}, {"opus", browser.opusPackets.load()},
              {"run", browser.videoRun()}, {"last", browser.lastVideo()}};
    json open = json::array();
    for (const char* label : {"input", "events", "status"})
      if (browser.channelOpen(label)) open.push_back(label);
    r["open"] = open;
    {
      std::lock_guard lk(browser.sig_.mu());
      r["texts"] = browser.statusMessages;
    }
    if (r != last) {
      emit(r);
      last = r;
    }
    std::this_thread::sleep_for(20ms);
  }
  input.join();
  browser.stop();
  return 0;
}
