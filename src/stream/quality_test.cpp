/*
 * Runs the adaptor through a table of timed requests, then QualityControl with callbacks that
 * record what they are given. Time is set by hand, so the guard is tested to the millisecond
 * without waiting.
 */
#include "stream/quality.h"

#include <gtest/gtest.h>

namespace hp::stream {
namespace {

using namespace std::chrono_literals;

TEST(Adaptor, StepsWithinRangeAtMostEverySixSeconds) {
  adaptor a;
  auto t0 = adaptor::Clock::time_point{} + 1h;
  struct Case {
    const char* dir;
    std::chrono::milliseconds at;
    int level;
    bool changed;
  } cases[] = {
      {"up", 0ms, 0, false},         // already the best
      {"down", 0ms, 1, true},        // the first change needs no wait
      {"down", 5999ms, 1, false},    // within the guard
      {"down", 6000ms, 2, true},
      {"sideways", 20000ms, 2, false},
      {"down", 20000ms, 3, true},
      {"down", 22000ms, 3, false},   // the last level
      {"up", 25999ms, 3, false},
      {"up", 26000ms, 2, true},      // the refusal at 22 s did not restart the guard
  };
  // One adaptor takes all the rows, so their order matters: the change at 20000 ms is what refuses
  // 25999 ms (5999 ms later) and allows 26000 ms, since a gap of exactly 6 s passes.
  for (const auto& c : cases) {
    auto s = a.step(c.dir, t0 + c.at);
    EXPECT_EQ(s.level, c.level) << c.dir << " at " << c.at.count();
    EXPECT_EQ(s.changed, c.changed) << c.dir << " at " << c.at.count();
    EXPECT_EQ(a.current(), c.level);
  }
}

TEST(QualityControl, TellsTheBrowserAndRestartsOncePerChange) {
  auto sink = std::make_shared<MemorySink>();
  auto now = adaptor::Clock::time_point{} + 1h;
  std::vector<std::string> sent;
  int restarts = 0;
  QualityControl q({.log = Logger(sink),
                    .now = [&] { return now; },
                    .send = [&](const std::string& m) { sent.push_back(m); },
                    .restartVideo = [&] { ++restarts; },
                    .link = [] {
                      // Jitter and delivered rate keep their defaults, which the log must show as
                      // unknown.
                      peer::LinkFigures f;
                      f.lossPercent = 3.5;
                      f.roundTripMs = 12;
                      return f;
                    }});
  // Steps of 7 s clear the guard, so the first three requests reach levels 1, 2 and 3 and the
  // fourth is refused by the range alone.
  for (int i = 0; i < 4; ++i, now += 7s) q.handleQuality("down");
  q.handleQuality("down");  // within 6 s of nothing new: still refused at the last level
  EXPECT_EQ(sent, (std::vector<std::string>{R"({"quality":{"level":1,"percent":70}})",
                                            R"({"quality":{"level":2,"percent":50}})",
                                            R"({"quality":{"level":3,"percent":35}})"}));
  EXPECT_EQ(restarts, 3);
  EXPECT_EQ(q.level(), 3);
  // The PC's own figures of the path stand beside the browser's decision.
  EXPECT_NE(sink->text().find("msg=\"automatic quality changed\" level=3 percent=35 loss=3.5 rtt_ms=12.0 "
                              "jitter_ms=unknown delivered_kbps=unknown"),
            std::string::npos)
      << sink->text();

  int fixedRestarts = 0;
  QualityControl fixed({.fixedBitrate = true,
                        .log = Logger(),
                        .send = [&](const std::string& m) { sent.push_back(m); },
                        .restartVideo = [&] { ++fixedRestarts; }});
  // The list of messages is shared with the first controller, so a count still at 3 shows that
  // this one sent nothing.
  fixed.handleQuality("down");
  EXPECT_EQ(fixed.level(), 0);
  EXPECT_EQ(fixedRestarts, 0);
  EXPECT_EQ(sent.size(), 3u);
}

}  // namespace
}  // namespace hp::stream
