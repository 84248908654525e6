#pragma once
// RTCP as the sending side needs it (RFC 3550, 4585, 5104, 5506): reading the browser's
// compound or reduced-size packets into receiver reports, NACKs, picture-loss and full-intra
// requests and transport-wide congestion feedback; writing sender reports; and keeping the
// recent packets a NACK may ask for again.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "stream/sdp/peer_options.h"

namespace hp::stream::transport::rtcp {

inline const Error ErrBadRtcp = Error::fixed("rtcp: malformed packet");

struct ReportBlock {
  std::uint32_t ssrc = 0;  // the stream reported on (ours)
  std::uint8_t fractionLost = 0;  // of 256, since the last report
  std::int32_t cumulativeLost = 0;
  std::uint32_t highestSeq = 0;  // extended
  std::uint32_t jitter = 0;      // in RTP clock units
  std::uint32_t lastSR = 0;      // middle 32 bits of the NTP time of our last sender report
  std::uint32_t delaySinceLastSR = 0;  // 1/65536 s
};

struct Nack {
  std::uint32_t mediaSsrc = 0;
  std::vector<std::uint16_t> seqs;
};

// One transport-wide feedback message: per transport sequence number, whether the packet
// arrived and when, relative to the reference time.
struct TransportFeedback {
  std::uint32_t mediaSsrc = 0;
  std::uint16_t baseSeq = 0;
  std::uint8_t feedbackCount = 0;
  std::int64_t referenceTimeUs = 0;
  struct Packet {
    std::uint16_t seq = 0;
    bool received = false;
    std::int64_t arrivalUs = 0;  // reference time plus the deltas so far; 0 when lost
  };
  std::vector<Packet> packets;
};

struct Feedback {
  std::vector<ReportBlock> reports;
  std::vector<Nack> nacks;
  std::vector<std::uint32_t> pictureLoss;  // media SSRCs of PLIs
  std::vector<std::uint32_t> fullIntra;    // SSRCs asked for a key frame by FIR
  std::vector<TransportFeedback> transport;
  int packets = 0;
};

// Reads every packet of a compound (or a single reduced-size) RTCP datagram. A packet
// whose lengths don't hold makes the whole datagram refused; unknown types are skipped.
Result<Feedback> parse(std::span<const std::uint8_t> datagram);

// A sender report without report blocks.
std::vector<std::uint8_t> senderReport(std::uint32_t ssrc, std::uint64_t ntp, std::uint32_t rtpTimestamp,
                                       std::uint32_t packetCount, std::uint32_t octetCount);

// The NTP timestamp (seconds since 1900 in 32.32 fixed point) of a system time.
std::uint64_t ntpTime(std::chrono::system_clock::time_point t);

// Round trip from a report block, given the middle 32 bits of the NTP time it arrived at;
// nullopt when the browser had no sender report of ours yet.
std::optional<std::chrono::microseconds> roundTrip(const ReportBlock& b, std::uint32_t arrivalNtpMiddle);

// The packets sent in about the last second, by sequence number, as they went on the wire
// (protected), so a NACK is answered by sending the same bytes again: SRTP gives a packet
// with the same sequence number the same bytes anyway. The packets live in the history's own
// buffers, and a sender may receive a packet straight into one (lend), protect it in place,
// send it and keep it there, so nothing is copied on its way to the socket. Not thread-safe.
class SendHistory {
 public:
  using Clock = std::chrono::steady_clock;
  // Room of each buffer: the largest packet forwarded, its header growth and protection.
  static constexpr std::size_t BufferBytes = 2048;

  explicit SendHistory(std::chrono::milliseconds keep = std::chrono::milliseconds(1000), std::size_t slots = 2048);

  // A buffer of BufferBytes that belongs to the caller until keep() or giveBack(). At most
  // Spare may be out at once; an empty span after that.
  static constexpr std::size_t Spare = 4;
  std::span<std::uint8_t> lend();
  void giveBack(std::span<std::uint8_t> lent);
  // The packet in buffer[0, size) (a lent one) went out with `seq`: it is held in place, and
  // the oldest packet held makes room for it.
  void keep(std::span<std::uint8_t> lent, std::size_t size, std::uint16_t seq, Clock::time_point now);
  // The same for a packet of the caller's own, copied in.
  void remember(std::uint16_t seq, std::span<const std::uint8_t> packet, Clock::time_point now);
  // The packet, if it is still held and not older than `keep`.
  std::optional<std::span<const std::uint8_t>> find(std::uint16_t seq, Clock::time_point now) const;

 private:
  struct Slot {
    std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
    bool used = false;
    std::uint16_t seq = 0;
    Clock::time_point at{};
  };
  std::chrono::milliseconds keep_;
  std::unique_ptr<std::uint8_t[]> storage_;  // not zeroed: pages are taken as the stream fills them
  std::vector<Slot> slots_;                  // in the order sent; next_ is the oldest
  std::size_t next_ = 0;
  std::vector<std::uint8_t*> free_;
  std::vector<std::uint32_t> bySeq_ = std::vector<std::uint32_t>(65536, 0);  // slot index + 1
};

// The path's figures from the browser's reports: receiver reports on our video, and
// transport-wide feedback on every packet that carried a transport sequence number. Not
// thread-safe: its owner keeps it under a lock.
class LinkMeter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LinkMeter(std::chrono::milliseconds window = peer::feedbackWindow) : window_(window) {}

  // A packet with this transport sequence number and size went out.
  void sent(std::uint16_t transportSeq, std::size_t bytes);
  // A report block on the video (clockRate gives its jitter units), with the round trip it
  // gave, if any.
  void report(const ReportBlock& b, std::uint32_t clockRate, std::optional<std::chrono::microseconds> rtt);
  void feedback(const TransportFeedback& f, Clock::time_point now);
  // The transport figures count feedback that arrived within the window before `now`.
  peer::LinkFigures figures(Clock::time_point now) const;

 private:
  struct Sent {
    bool used = false;
    std::uint16_t seq = 0;
    std::uint32_t bytes = 0;
  };
  struct Batch {
    Clock::time_point at{};
    int received = 0, lost = 0;
    std::uint64_t bytes = 0;  // of the received packets we still knew
    std::int64_t firstUs = 0, lastUs = 0;  // the browser's arrival times of those
  };
  std::chrono::milliseconds window_;
  std::vector<Sent> sent_ = std::vector<Sent>(4096);
  std::deque<Batch> batches_;
  peer::LinkFigures report_;
};

}  // namespace hp::stream::transport::rtcp
