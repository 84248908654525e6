// Receives FFmpeg's H.264 RTP on a loopback UDP port, as the media pump does, and keeps two
// things for later: the H.264 stream itself (Annex B, so FFmpeg can decode it afterwards) and
// for every picture the kernel's receive time of its first and last packet (SO_TIMESTAMPNS,
// CLOCK_REALTIME). Pictures are told apart by the H.264 stream itself (a slice starting at
// macroblock 0, or parameter sets and SEI after a slice), not by the RTP timestamp: FFmpeg can
// give two pictures the same timestamp, and such pairs are counted. There are no B-frames, so
// the n-th picture here is the n-th picture the decoder gives back.
//
// Usage: hp_bench_rtpsink OUT_PREFIX
// Prints "port N" once listening; on SIGINT/SIGTERM writes OUT_PREFIX.h264 and
// OUT_PREFIX.frames (one line per picture: rtp_timestamp first_ns last_ns packets bytes
// lost_packets_before_it same_timestamp_as_previous) and exits.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

volatile std::sig_atomic_t stopping = 0;
void onSignal(int) { stopping = 1; }

struct Frame {
  std::uint32_t rtpTs = 0;
  std::int64_t firstNs = 0, lastNs = 0;
  int packets = 0;
  long bytes = 0;
  int lostBefore = 0;
  bool sharedTs = false;
};

// Whether a NAL unit (its first two bytes) opens a new picture, given whether the unit before
// it was a slice: the first of parameter sets, SEI, a delimiter or a slice starting at
// macroblock 0 that follows a slice.
bool opensPicture(const std::uint8_t* nal, std::size_t n, bool afterSlice) {
  if (n < 1 || !afterSlice) return false;
  int type = nal[0] & 0x1f;
  if (type == 1 || type == 5) return n >= 2 && (nal[1] & 0x80);  // first_mb_in_slice is 0
  return type == 6 || type == 7 || type == 8 || type == 9;
}

std::int64_t realtimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void startCode(std::vector<std::uint8_t>& out) { out.insert(out.end(), {0, 0, 0, 1}); }

// Appends the NAL units of one RTP payload (single unit, STAP-A or FU-A) in Annex B form.
// Returns whether one of them opens a new picture; `afterSlice` follows the last unit seen.
bool depacketize(const std::uint8_t* p, std::size_t n, std::vector<std::uint8_t>& out, bool& afterSlice) {
  if (n < 1) return false;
  bool opens = false;
  auto unit = [&](const std::uint8_t* nal, std::size_t len) {
    opens = opensPicture(nal, len, afterSlice) || opens;
    int t = nal[0] & 0x1f;
    afterSlice = t == 1 || t == 5;
  };
  int type = p[0] & 0x1f;
  if (type >= 1 && type <= 23) {
    unit(p, n);
    startCode(out);
    out.insert(out.end(), p, p + n);
  } else if (type == 24) {
    for (std::size_t i = 1; i + 2 <= n;) {
      std::size_t len = std::size_t(p[i]) << 8 | p[i + 1];
      i += 2;
      if (len == 0 || i + len > n) break;
      unit(p + i, len);
      startCode(out);
      out.insert(out.end(), p + i, p + i + len);
      i += len;
    }
  } else if (type == 28 && n >= 3) {
    if (p[1] & 0x80) {
      std::uint8_t head[2] = {static_cast<std::uint8_t>((p[0] & 0xe0) | (p[1] & 0x1f)), p[2]};
      unit(head, 2);
      startCode(out);
      out.push_back(head[0]);
    }
    out.insert(out.end(), p + 2, p + n);
  }
  return opens;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_PREFIX\n", argv[0]);
    return 2;
  }
  const std::string prefix = argv[1];
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rcvbuf = 4 << 20, on = 1;
  // The same receive buffer the pump gives each run.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) std::perror("rtpsink: SO_TIMESTAMPNS");
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("rtpsink: bind");
    return 1;
  }
  socklen_t al = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al);
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::printf("port %d\n", ntohs(a.sin_port));
  std::fflush(stdout);

  std::vector<std::uint8_t> h264;
  h264.reserve(64 << 20);
  std::vector<Frame> frames;
  std::uint8_t buf[1600];
  alignas(cmsghdr) char ctl[256];
  bool haveSeq = false;
  std::uint16_t lastSeq = 0;
  int lost = 0;
  long stampless = 0;
  bool afterSlice = false;
  while (!stopping) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) continue;
    iovec iov{buf, sizeof buf};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    ssize_t n = recvmsg(fd, &m, 0);
    if (n < 0) continue;
    std::int64_t at = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts;
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        at = std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
      }
    }
    if (!at) {
      at = realtimeNs();
      ++stampless;
    }
    // RTP: version 2, CSRCs, optional extension and padding.
    if (n < 12 || (buf[0] >> 6) != 2) continue;
    std::size_t off = 12 + 4 * (buf[0] & 0x0f);
    if (buf[0] & 0x10) {
      if (off + 4 > std::size_t(n)) continue;
      off += 4 + 4 * (std::size_t(buf[off + 2]) << 8 | buf[off + 3]);
    }
    std::size_t end = n;
    if (buf[0] & 0x20) end -= buf[n - 1];
    if (off > end) continue;
    std::uint16_t seq = std::uint16_t(buf[2] << 8 | buf[3]);
    std::uint32_t ts = std::uint32_t(buf[4]) << 24 | buf[5] << 16 | buf[6] << 8 | buf[7];
    if (haveSeq && seq != std::uint16_t(lastSeq + 1)) lost += std::uint16_t(seq - lastSeq - 1);
    haveSeq = true;
    lastSeq = seq;
    if (depacketize(buf + off, end - off, h264, afterSlice) || frames.empty()) {
      bool shared = !frames.empty() && frames.back().rtpTs == ts;
      frames.push_back({ts, at, at, 0, 0, lost, shared});
      lost = 0;
    }
    auto& f = frames.back();
    f.lastNs = at;
    ++f.packets;
    f.bytes += long(end - off);
  }
  close(fd);

  bool ok = true;
  if (FILE* o = std::fopen((prefix + ".h264").c_str(), "wb")) {
    ok = std::fwrite(h264.data(), 1, h264.size(), o) == h264.size();
    ok = std::fclose(o) == 0 && ok;
  } else {
    ok = false;
  }
  if (FILE* o = std::fopen((prefix + ".frames").c_str(), "w")) {
    for (const auto& f : frames)
      std::fprintf(o, "%u %lld %lld %d %ld %d %d\n", f.rtpTs, static_cast<long long>(f.firstNs),
                   static_cast<long long>(f.lastNs), f.packets, f.bytes, f.lostBefore, f.sharedTs ? 1 : 0);
    ok = std::fclose(o) == 0 && ok;
  } else {
    ok = false;
  }
  if (!ok) {
    std::perror("rtpsink: writing the capture");
    return 1;
  }
  if (stampless) std::fprintf(stderr, "rtpsink: %ld packets had no kernel time stamp (user-space time used)\n", stampless);
  return 0;
}
