/*
 * Decides whether a request moves the quality level and, when it does, carries the change out.
 * QualityControl passes the request to the adaptor, and a refused step ends there without a log
 * line or a message. The adaptor's mutex is released before the callbacks run, so they may call
 * level().
 */
#include "stream/quality.h"

#include <nlohmann/json.hpp>

namespace hp::stream {

adaptor::Step adaptor::step(std::string_view direction, Clock::time_point now) {
  std::lock_guard lk(mu_);
  int candidate = level_;
  // Level 0 is the best, so "up" counts down.
  if (direction == "up") candidate = level_ - 1;
  if (direction == "down") candidate = level_ + 1;
  if (candidate < 0 || candidate > kLastLevel || candidate == level_) return {level_, false};
  if (lastAt_ && now - *lastAt_ < kGuard) return {level_, false};
  level_ = candidate;
  // Refused requests have returned by now, so they don't extend the guard.
  lastAt_ = now;
  return {level_, true};
}

int adaptor::current() const {
  std::lock_guard lk(mu_);
  return level_;
}

std::string qualityMessage(int level) {
  nlohmann::json j = {{"quality", {{"level", level}, {"percent", kLevelPercent.at(level)}}}};
  return j.dump();
}

void QualityControl::handleQuality(std::string_view direction) {
  if (cfg_.fixedBitrate) return;
  auto s = adapt_.step(direction, cfg_.now());
  if (!s.changed) return;
  const peer::LinkFigures f = cfg_.link ? cfg_.link() : peer::LinkFigures{};
  // A negative figure stands for one that isn't known.
  auto figure = [](double v) { return v < 0 ? std::string("unknown") : fmt::format("{:.1f}", v); };
  cfg_.log.info("automatic quality changed", {{"level", s.level},
                                              {"percent", kLevelPercent[s.level]},
                                              {"loss", figure(f.lossPercent)},
                                              {"rtt_ms", figure(f.roundTripMs)},
                                              {"jitter_ms", figure(f.jitterMs)},
                                              {"delivered_kbps", figure(f.deliveredKbps)}});
  if (cfg_.send) cfg_.send(qualityMessage(s.level));
  if (cfg_.restartVideo) cfg_.restartVideo();
}

}  // namespace hp::stream
