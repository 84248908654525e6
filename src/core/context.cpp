/*
 * Keeps cancellation as a tree of shared states, where a Context is a handle on one node. derive()
 * links a new node under its parent and, when a deadline applies, registers it with a single timer
 * thread. An explicit cancel(), an expired deadline and a parent that has already ended all go
 * through cancelState(), which marks the node, wakes sleepers, runs callbacks and then descends to
 * the children. Each node has its own mutex, and the timer has another.
 */
#include "core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace hp {
namespace detail {

// `mu` guards the fields. Links to children are weak, so a parent doesn't keep dropped contexts
// alive, and a child holds no link back to its parent.
struct CtxState {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  bool cancellable = true;
  Error err;
  std::optional<Context::Clock::time_point> deadline;
  std::vector<std::weak_ptr<CtxState>> children;
  std::map<Context::CallbackId, std::function<void()>> callbacks;
  Context::CallbackId nextId = 1;
  // This context's entry in the deadline timer (0: none), removed when the context ends
  // or goes away, so contexts with long time-outs that finish early cost nothing.
  std::uint64_t timerId = 0;
  // Needed along with `timerId`, because the timer's map is keyed by the (time, id) pair.
  Context::Clock::time_point timerAt;

  ~CtxState();
};

void cancelState(const std::shared_ptr<CtxState>& s, const Error& reason);

// One thread for every deadline in the process. It is never destroyed, so contexts may
// outlive static destruction without touching a dead object.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static auto* t = new DeadlineTimer();
    return *t;
  }
  // Returns the entry's id for remove().
  std::uint64_t add(Context::Clock::time_point at, std::weak_ptr<CtxState> s) {
    std::uint64_t id = 0;
    {
      std::lock_guard lk(mu_);
      id = nextId_++;
      // The id makes keys unique, so two contexts with the same deadline get separate entries.
      queue_.emplace(Key{at, id}, std::move(s));
      if (!started_) {
        started_ = true;
        std::thread([this] { loop(); }).detach();
      }
    }
    // The new entry may be earlier than the one the thread sleeps for, so it must wake and look at
    // the front of the queue again.
    cv_.notify_one();
    return id;
  }
  void remove(Context::Clock::time_point at, std::uint64_t id) {
    std::lock_guard lk(mu_);
    queue_.erase(Key{at, id});
  }
  std::size_t pending() {
    std::lock_guard lk(mu_);
    return queue_.size();
  }

 private:
  using Key = std::pair<Context::Clock::time_point, std::uint64_t>;

  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      // A copy: wait_until keeps a reference, and remove() may erase the entry meanwhile.
      const auto at = it->first.first;
      if (Context::Clock::now() < at) {
        cv_.wait_until(lk, at);
        continue;
      }
      auto w = std::move(it->second);
      queue_.erase(it);
      // cancelState() calls remove(), which takes `mu_`, and runs callbacks that may create
      // contexts with deadlines; holding the lock here would deadlock.
      lk.unlock();
      if (auto s = w.lock()) cancelState(s, ErrDeadlineExceeded);
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<CtxState>> queue_;
  std::uint64_t nextId_ = 1;
  bool started_ = false;
};

CtxState::~CtxState() {
  if (timerId != 0) DeadlineTimer::get().remove(timerAt, timerId);
}

std::size_t pendingDeadlines() { return DeadlineTimer::get().pending(); }

// The state changes under the lock, but callbacks and children are moved out and handled after it
// is released, so a callback can use this same context. Of several concurrent callers, only the
// first gets past the check.
void cancelState(const std::shared_ptr<CtxState>& s, const Error& reason) {
  std::uint64_t timer = 0;
  Context::Clock::time_point timerAt;
  std::vector<std::weak_ptr<CtxState>> children;
  std::map<Context::CallbackId, std::function<void()>> callbacks;
  {
    std::lock_guard lk(s->mu);
    if (s->cancelled || !s->cancellable) return;
    s->cancelled = true;
    s->err = reason;
    children.swap(s->children);
    callbacks.swap(s->callbacks);
    timer = std::exchange(s->timerId, 0);
    timerAt = s->timerAt;
  }
  if (timer != 0) DeadlineTimer::get().remove(timerAt, timer);
  s->cv.notify_all();
  for (auto& [id, f] : callbacks) f();
  for (auto& w : children)
    if (auto c = w.lock()) cancelState(c, reason);
}

}  // namespace detail

Context Context::background() {
  static auto bg = [] {
    auto s = std::make_shared<detail::CtxState>();
    // Makes cancelState() return early and derive() skip the child link, so this process-wide
    // state never collects children.
    s->cancellable = false;
    return s;
  }();
  return Context(bg);
}

Context Context::derive(std::optional<Clock::time_point> dl) const {
  auto child = std::make_shared<detail::CtxState>();
  bool parentDone = false;
  Error parentErr;
  {
    std::lock_guard lk(s_->mu);
    // The earlier deadline wins: under a parent ending in 20 ms, a child asking for 1 h also gets
    // 20 ms.
    if (s_->deadline && (!dl || *s_->deadline < *dl)) dl = s_->deadline;
    child->deadline = dl;
    if (s_->cancelled) {
      parentDone = true;
      parentErr = s_->err;
    } else if (s_->cancellable) {
      // Drop links to children that are gone before the list grows.
      if (s_->children.size() >= 16 && (s_->children.size() & (s_->children.size() - 1)) == 0) {
        // Runs only when the size is 16, 32, 64 and so on, which keeps the cost of scanning low
        // per added child.
        std::erase_if(s_->children, [](const auto& w) { return w.expired(); });
      }
      // Added under the same lock that checked `cancelled`, so a concurrent cancel either finds
      // this child in the list or is seen by the check above.
      s_->children.push_back(child);
    }
  }
  if (parentDone) {
    detail::cancelState(child, parentErr);
  } else if (dl) {
    if (*dl <= Clock::now())
      detail::cancelState(child, ErrDeadlineExceeded);
    else {
      const auto id = detail::DeadlineTimer::get().add(*dl, child);
      bool endedMeanwhile = false;
      {
        std::lock_guard lk(child->mu);
        endedMeanwhile = child->cancelled;  // by its parent, between the lock above and here
        if (!endedMeanwhile) {
          child->timerId = id;
          child->timerAt = *dl;
        }
      }
      // cancelState() saw a `timerId` of 0 and removed nothing, so the entry is dropped here.
      // Erasing one that has already fired does nothing.
      if (endedMeanwhile) detail::DeadlineTimer::get().remove(*dl, id);
    }
  }
  return Context(child);
}

Context Context::withCancel() const { return derive(std::nullopt); }
Context Context::withDeadline(Clock::time_point d) const { return derive(d); }
Context Context::withTimeout(Clock::duration t) const { return derive(Clock::now() + t); }

void Context::cancel() const { detail::cancelState(s_, ErrCanceled); }
void Context::cancel(const Error& reason) const { detail::cancelState(s_, reason); }

bool Context::done() const {
  std::lock_guard lk(s_->mu);
  return s_->cancelled;
}

Error Context::err() const {
  std::lock_guard lk(s_->mu);
  return s_->cancelled ? s_->err : Error();
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

bool Context::sleep(Clock::duration d) const {
  std::unique_lock lk(s_->mu);
  // wait_for adds `d` to now(); a "forever" duration would overflow into the past.
  if (d >= std::chrono::hours(24 * 365 * 100)) {
    s_->cv.wait(lk, [&] { return s_->cancelled; });
    return false;
  }
  // wait_for returns the predicate's final value, so a full sleep gives true and a cancelled one
  // false.
  return !s_->cv.wait_for(lk, d, [&] { return s_->cancelled; });
}

void Context::wait() const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->cancelled; });
}

Context::CallbackId Context::onCancel(std::function<void()> f) const {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->cancelled) {
      auto id = s_->nextId++;
      s_->callbacks.emplace(id, std::move(f));
      return id;
    }
  }
  // Called without the lock, so `f` may use this context. The 0 returned next is an id
  // removeOnCancel() ignores.
  f();
  return 0;
}

bool Context::removeOnCancel(CallbackId id) const {
  if (id == 0) return false;
  std::lock_guard lk(s_->mu);
  // Once cancelState() has taken the callbacks the map is empty, so this returns false even if the
  // callback hasn't run yet.
  return s_->callbacks.erase(id) > 0;
}

}  // namespace hp
