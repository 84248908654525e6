#pragma once
// Automatic quality: the browser asks for a level up or down over the status channel; the
// PC keeps the level per session, changes it at most every 6 seconds, tells the browser and
// restarts the video encoder at the new level's bit rate and size.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.h"
#include "stream/encoder.h"
#include "stream/sdp/peer_options.h"

namespace hp::stream {

class adaptor {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kGuard = std::chrono::seconds(6);

  struct Step {
    int level = 0;
    bool changed = false;
  };
  // "up" (better) or "down"; anything else changes nothing.
  Step step(std::string_view direction, Clock::time_point now);
  int current() const;

 private:
  mutable std::mutex mu_;
  int level_ = 0;
  std::optional<Clock::time_point> lastAt_;
};

// {"quality":{"level":L,"percent":P}}
std::string qualityMessage(int level);

// The session's side of a quality request.
class QualityControl {
 public:
  struct Config {
    bool fixedBitrate = false;  // the player chose a bit rate: requests are ignored
    Logger log;
    std::function<adaptor::Clock::time_point()> now = [] { return adaptor::Clock::now(); };
    std::function<void(const std::string&)> send;  // to the status channel, if open
    std::function<void()> restartVideo;
    // What the PC's side of the connection knows of the path; the browser decides on its
    // own figures, these go into the log beside each change so both can be compared.
    std::function<peer::LinkFigures()> link;
  };
  explicit QualityControl(Config cfg) : cfg_(std::move(cfg)) {}

  void handleQuality(std::string_view direction);
  int level() const { return adapt_.current(); }

 private:
  Config cfg_;
  adaptor adapt_;
};

}  // namespace hp::stream
