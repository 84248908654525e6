#pragma once
// What the session gives and gets from either WebRTC peer: the timings, the callbacks, the
// derived connection state and the reasons a peer ends its session. Each peer's header
// says on which threads its callbacks run.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/log.h"

namespace hp::stream::peer {

// Why a peer asks to end its session (onEnd).
inline constexpr std::string_view ReasonConnectTimeout = "the device didn't connect in time";
inline constexpr std::string_view ReasonNotResponding = "the device stopped responding";
inline constexpr std::string_view ReasonFailed = "the connection failed";
inline constexpr std::string_view ReasonClosed = "the connection closed";

// Pushing or sending on a peer that is closing; the pump drops the packet and carries on.
inline const hp::Error ErrClosed = hp::Error::fixed("peer: closed");
inline const hp::Error ErrNoChannel = hp::Error::fixed("peer: the status channel isn't open");

// What the browser's reports say about the path our video takes, as the sending side reads
// them. A figure not reported yet is negative.
struct LinkFigures {
  // From the latest receiver report on the video.
  double lossPercent = -1;       // of the packets expected since the report before
  std::int64_t lostTotal = -1;   // since the stream began
  double jitterMs = -1;          // interarrival jitter
  double roundTripMs = -1;       // from the report's echo of our sender report
  // From transport-wide congestion feedback over the last feedbackWindow.
  double deliveredLossPercent = -1;  // packets reported lost, of those reported
  double deliveredKbps = -1;         // what arrived, over the browser's own arrival times
  bool known() const { return lossPercent >= 0 || deliveredLossPercent >= 0; }
};
inline constexpr std::chrono::milliseconds feedbackWindow{2000};

enum class State { New = 1, Connecting, Connected, Disconnected, Failed, Closed };
std::string_view stateName(State s);

struct Options {
  // Addresses to offer host candidates on. Empty: every interface (webrtcbin); our own peer
  // needs them named.
  std::vector<std::string> localAddresses;
  hp::Logger log;

  std::chrono::milliseconds gatherLimit{5000};
  std::chrono::milliseconds connectLimit{30000};
  // Silence from the browser (webrtcbin: on RTCP, which it notices sooner than its own ~47 s;
  // ours: no consent check or authenticated packet on the selected address).
  std::chrono::milliseconds silentDisconnected{4000};
  std::chrono::milliseconds silentFailed{15000};
  std::chrono::milliseconds disconnectedGrace{8000};

  // Every change of the derived connection state.
  std::function<void(State)> onState;
  // The first time the connection is up; never again for this peer.
  std::function<void()> onConnected;
  // At most once: the connection is beyond use or never came up (one of the Reason texts).
  std::function<void(std::string_view reason)> onEnd;
  // A browser-created data channel is open ("status", or an input channel).
  std::function<void(std::string_view label)> onChannelOpen;
  // A message on a data channel; `text` tells a string message from a binary one.
  std::function<void(std::string_view label, std::span<const std::uint8_t> data, bool text)> onMessage;
  // The browser asked for a key frame (picture loss or full intra request).
  std::function<void()> onKeyframeRequest;
};

}  // namespace hp::stream::peer
