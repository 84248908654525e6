#pragma once
// Every change the program makes to an RTP header, in one place. FFmpeg's packets arrive
// with its own payload type, a random SSRC and numbering that starts afresh with every run;
// the browser must see one continuous stream per track with the negotiated values.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/error.h"
#include "stream/encoder.h"

namespace hp::stream {

inline const Error ErrNotRTP = Error::fixed("not an RTP packet");

// The transport-wide sequence number: one counter for every track of a connection.
class TransportSeq {
 public:
  std::uint16_t next() { return n_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint16_t> n_{1};
};

// What the answer negotiated for one outgoing track. Extension ids are the one-byte header
// form's (1..14); 0 means "not negotiated", and so does an id outside that range.
struct RtpTrackParams {
  std::uint8_t payloadType = 0;
  std::uint32_t ssrc = 0;
  std::uint32_t clockRate = 90000;
  std::uint8_t playoutDelayId = 0;   // video only: ask for at most 100 ms of playout delay
  std::uint8_t transportSeqId = 0;
  // The playout delay's upper bound in 10 ms steps (0..4095). Only benchmarks change it, to
  // see what the bound costs.
  std::uint16_t playoutDelayMax = 10;
};

// The playout-delay element's bytes: minimum 0, maximum 10 × 10 ms.
inline constexpr std::uint8_t kPlayoutDelay[3] = {0x00, 0x00, 0x0A};

// Rewrites the packets of one track. Not thread-safe: one pump at a time feeds it (the runs
// of a track follow each other), while `TransportSeq` is shared between tracks.
class RtpRewriter {
 public:
  using Clock = std::chrono::steady_clock;

  RtpRewriter(RtpTrackParams params, std::shared_ptr<TransportSeq> transportSeq, std::uint16_t firstSeq,
              std::uint32_t firstTimestamp);

  // A new FFmpeg run starts: its first packet continues our numbering, with the timestamp
  // advanced by the time that passed since our last packet.
  void newRun() { rebase_ = true; }

  // Rewrites the packet in packet[0, size) in place; `packet.size()` is the room available
  // for growing it. Returns the new size. ErrNotRTP for anything that is not an RTP packet.
  Result<std::size_t> rewrite(std::span<std::uint8_t> packet, std::size_t size, Clock::time_point arrival);

 private:
  Result<std::size_t> writeExtensions(std::span<std::uint8_t> packet, std::size_t size, std::size_t headerLen);

  RtpTrackParams p_;
  std::shared_ptr<TransportSeq> transportSeq_;
  bool started_ = false;
  bool rebase_ = true;
  std::uint16_t seqOffset_ = 0;
  std::uint32_t tsOffset_ = 0;
  std::uint16_t lastSeq_ = 0;
  std::uint32_t lastTs_ = 0;
  Clock::time_point lastAt_{};
};

// Whether an RTP packet starts a key frame: H.264 parameter sets or the first part of an IDR
// slice (on its own, in a STAP-A or an FU-A), or the first packet of a VP8 key frame.
// Anything that can't be read is not one.
bool startsKeyframe(std::span<const std::uint8_t> packet, VideoCodec codec);

}  // namespace hp::stream
