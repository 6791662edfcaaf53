// timer_queue.hpp -- actions posted to run after a delay, in the order they
// fall due (actions due at the same time run in the order posted).  The
// tracker, the setup operator and the record menu each keep one.
//
// Not locked by itself: each owner guards its queue with its own mutex and
// hands the lock to run_due / serve, which release it while an action runs
// (an action may post again, or take the owner's lock).
#ifndef KESTRIX_SIM_TIMER_QUEUE_HPP
#define KESTRIX_SIM_TIMER_QUEUE_HPP

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace kxsim {

class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using Action = std::function<void()>;

  // Runs `fn` `delay_ms` from now (a negative delay counts as none).
  void post(int delay_ms, Action fn) {
    q_.emplace(Clock::now() + std::chrono::milliseconds(std::max(delay_ms, 0)), std::move(fn));
  }

  // When the first action falls due; none when the queue is empty.
  std::optional<Clock::time_point> next_due() const {
    if (q_.empty()) return std::nullopt;
    return q_.begin()->first;
  }

  bool empty() const { return q_.empty(); }
  void clear() { q_.clear(); }

  // Runs every action due by now, earliest first, with `lk` released while
  // each runs; stops before the next one once `stop()` holds.  `lk` is held
  // on entry and on return.
  template <class Stop>
  void run_due(std::unique_lock<std::mutex>& lk, Stop stop) {
    while (!stop() && !q_.empty() && q_.begin()->first <= Clock::now()) {
      Action fn = std::move(q_.begin()->second);
      q_.erase(q_.begin());
      lk.unlock();
      fn();
      lk.lock();
    }
  }

  // A worker's loop: sleeps on `cv` until the first action falls due (or
  // anything is posted or stopped: notify `cv` then), runs what is due, and
  // returns once `stop()` holds.
  template <class Stop>
  void serve(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Stop stop) {
    while (!stop()) {
      run_due(lk, stop);
      if (stop()) return;
      if (const auto due = next_due()) cv.wait_until(lk, *due);
      else cv.wait(lk);
    }
  }

 private:
  std::multimap<Clock::time_point, Action> q_;
};

}  // namespace kxsim

#endif  // KESTRIX_SIM_TIMER_QUEUE_HPP
