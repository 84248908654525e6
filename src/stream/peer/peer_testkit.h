#pragma once
// For the peer tests, whatever plays the browser: callbacks that record what a peer reported,
// a generous wait for what other threads (or another process) set, and the pump's packets.
// No GStreamer here, so a test whose browser runs in another process needs none.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.h"
#include "stream/sdp/peer_options.h"
#include "stream/sdp/sdp.h"

namespace hp::stream::peer::testkit {

using namespace std::chrono_literals;

// With HP_PEER_TEST_LOG set, the peer's own log (debug level) goes to standard error.
struct StderrSink : LogSink {
  void write(std::string_view line) override { fwrite(line.data(), 1, line.size(), stderr); }
};
inline Logger testLog() {
  if (!std::getenv("HP_PEER_TEST_LOG")) return Logger();
  return Logger(std::make_shared<StderrSink>(), Level::Debug);
}

// Waits (generously) for a condition set by other threads.
class Signal {
 public:
  // The caller holds mu().
  void notifyLocked() { cv_.notify_all(); }
  // Wakes on notifyLocked() and also looks every 20 ms, for counters nobody signals.
  template <typename Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lk(mu_);
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      cv_.wait_for(lk, 20ms);
    }
    return true;
  }
  std::mutex& mu() { return mu_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

inline std::vector<std::uint8_t> rtpPacket(int pt, std::uint32_t ssrc, std::uint16_t seq, std::uint32_t ts, bool marker) {
  std::vector<std::uint8_t> p(12 + 100, 0);
  p[0] = 0x80;
  p[1] = std::uint8_t((marker ? 0x80 : 0) | pt);
  p[2] = std::uint8_t(seq >> 8), p[3] = std::uint8_t(seq);
  for (int i = 0; i < 4; ++i) p[4 + i] = std::uint8_t(ts >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) p[8 + i] = std::uint8_t(ssrc >> (24 - 8 * i));
  p[12] = 0x65;  // an IDR slice NAL header; the rest is filler
  return p;
}

// Video at 50 packets a second (each a whole frame) for as long as it lives, as the stream
// would send it; with `audio`, an Opus packet beside each.
template <typename P>
class Pump {
 public:
  explicit Pump(P& peer, bool audio = false) : thread_([this, &peer, audio] {
    const Negotiated& n = peer.negotiated();
    for (std::uint16_t seq = 0; !stop_; ++seq) {
      (void)peer.pushVideo(rtpPacket(n.videoPT, n.videoSSRC, seq, 1800u * seq, true));
      if (audio) (void)peer.pushAudio(rtpPacket(n.audioPT, n.audioSSRC, seq, 960u * seq, false));
      sent_ = seq;
      std::this_thread::sleep_for(20ms);
    }
  }) {}
  ~Pump() {
    stop_ = true;
    thread_.join();
  }
  // The sequence number of the latest video packet pushed.
  std::uint16_t sent() const { return sent_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint16_t> sent_{0};
  std::thread thread_;
};

// The port of the answer's loopback candidate; 0 without one.
inline std::uint16_t candidatePort(const std::string& answer) {
  const auto at = answer.find(" 127.0.0.1 ");
  return at == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoi(answer.substr(at + 11)));
}

// What the test's callbacks saw.
struct Seen {
  Signal sig;
  std::vector<State> states;
  std::vector<std::string> ends;
  std::set<std::string> opened;
  std::vector<std::pair<std::string, std::string>> messages;  // label, bytes
  int connected = 0;
  int keyframes = 0;
};

inline Options optionsFor(Seen& seen) {
  Options o;
  o.log = testLog();
  o.localAddresses = {"127.0.0.1"};
  o.onState = [&seen](State s) {
    std::lock_guard lk(seen.sig.mu());
    seen.states.push_back(s);
    seen.sig.notifyLocked();
  };
  o.onConnected = [&seen] {
    std::lock_guard lk(seen.sig.mu());
    ++seen.connected;
    seen.sig.notifyLocked();
  };
  o.onEnd = [&seen](std::string_view r) {
    std::lock_guard lk(seen.sig.mu());
    seen.ends.emplace_back(r);
    seen.sig.notifyLocked();
  };
  o.onChannelOpen = [&seen](std::string_view label) {
    std::lock_guard lk(seen.sig.mu());
    seen.opened.emplace(label);
    seen.sig.notifyLocked();
  };
  o.onMessage = [&seen](std::string_view label, std::span<const std::uint8_t> data, bool) {
    std::lock_guard lk(seen.sig.mu());
    seen.messages.emplace_back(label, std::string(data.begin(), data.end()));
    seen.sig.notifyLocked();
  };
  o.onKeyframeRequest = [&seen] {
    std::lock_guard lk(seen.sig.mu());
    ++seen.keyframes;
    seen.sig.notifyLocked();
  };
  return o;
}

}  // namespace hp::stream::peer::testkit
