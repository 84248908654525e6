// Forwarding delay (datagram sent → packet handed on) and CPU per Mbit/s of the media pump,
// side by side with a plain UDP relay, for a 720p60 stream at 12 Mbit/s: a burst of 1200-byte
// RTP packets every frame, as FFmpeg sends it. Both hand each packet on with one sendto to a
// loopback socket, so the difference is the pump's own work (parsing and header rewriting).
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

using namespace hp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFPS = 60;
constexpr int kBitrateKbps = 12000;
constexpr std::size_t kPacket = 1200;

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
  const std::size_t perFrame = (kBitrateKbps * 1000 / 8 / kFPS + kPacket - 1) / kPacket;
  std::vector<std::uint8_t> p(kPacket, 0x5A);
  p[0] = 0x80;
  p[1] = 96;
  std::uint16_t seq = 0;
  std::uint32_t ts = 0;
  auto next = Clock::now();
  for (int frame = 0; frame < seconds * kFPS; ++frame) {
    for (std::size_t i = 0; i < perFrame; ++i) {
      p[1] = static_cast<std::uint8_t>(96 | (i + 1 == perFrame ? 0x80 : 0));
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

void print(const char* name, const Figures& f, int seconds) {
  double mbps = double(f.packets) * kPacket * 8 / seconds / 1e6;
  double cpuPct = f.cpuSeconds / seconds * 100;
  std::printf("%-12s %9zu %8.1f %8.1f %10.2f %8.2f %14.3f\n", name, f.packets, f.medianUs, f.p99Us, mbps, cpuPct,
              mbps > 0 ? cpuPct / mbps : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  std::printf("720p%d at %d kbit/s, %zu-byte packets, %d s each\n", kFPS, kBitrateKbps, kPacket, seconds);
  std::printf("%-12s %9s %8s %8s %10s %8s %14s\n", "path", "packets", "med µs", "p99 µs", "Mbit/s", "CPU %",
              "CPU % / Mbit/s");
  auto relay = runRelay(seconds);
  auto pump = runPump(seconds);
  print("udp relay", relay, seconds);
  print("pump", pump, seconds);
  return 0;
}
