#pragma once
// One thread that runs posted tasks in order of their due time. The peer keeps its
// connection state on it, so the state needs no lock and its timers cannot race each other.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace hp::stream::peer {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using TaskID = std::uint64_t;

  EventLoop() = default;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop() { stop(); }

  void start() {
    std::lock_guard lk(mu_);
    if (thread_.joinable() || stopped_) return;
    thread_ = std::thread([this] { run(); });
  }

  // Pending tasks are dropped; a running one finishes first. Not from the loop's own thread.
  void stop() {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      tasks_.clear();
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // After stop() these do nothing and return 0.
  TaskID post(std::function<void()> f) { return postAt(Clock::now(), std::move(f)); }
  TaskID postAfter(Clock::duration d, std::function<void()> f) { return postAt(Clock::now() + d, std::move(f)); }
  TaskID postAt(Clock::time_point t, std::function<void()> f) {
    std::lock_guard lk(mu_);
    if (stopped_) return 0;
    TaskID id = ++next_;
    tasks_.emplace(std::pair{t, id}, std::move(f));
    cv_.notify_all();
    return id;
  }

  void cancel(TaskID id) {
    std::lock_guard lk(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
      if (it->first.second == id) {
        tasks_.erase(it);
        return;
      }
    }
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    while (!stopped_) {
      if (tasks_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto due = tasks_.begin()->first.first;
      if (Clock::now() < due) {
        cv_.wait_until(lk, due);
        continue;
      }
      auto f = std::move(tasks_.begin()->second);
      tasks_.erase(tasks_.begin());
      lk.unlock();
      f();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // Ordered by due time, then by posting order.
  std::map<std::pair<Clock::time_point, TaskID>, std::function<void()>> tasks_;
  TaskID next_ = 0;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace hp::stream::peer
