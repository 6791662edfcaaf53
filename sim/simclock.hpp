// simclock.hpp -- the simulated tracker's clock.
//
// A monotonic clock that starts at a chosen reading when the simulator
// starts and can be shifted at run time (for tests of the display PC's
// estimate of the tracker time).
#ifndef KESTRIX_SIM_SIMCLOCK_HPP
#define KESTRIX_SIM_SIMCLOCK_HPP

#include <atomic>
#include <chrono>
#include <cstdint>

namespace kxsim {

class SimClock {
 public:
  using steady = std::chrono::steady_clock;

  void reset(uint32_t base_ms) {
    origin_ = steady::now();
    base_us_ = int64_t{base_ms} * 1000;
    offset_us_.store(0);
  }
  void set_offset_ms(int64_t ms) { offset_us_.store(ms * 1000); }
  // Microseconds on the tracker's clock (never below zero).
  uint64_t now_us() const {
    int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(steady::now() - origin_).count() +
                 base_us_ + offset_us_.load();
    return us < 0 ? 0 : static_cast<uint64_t>(us);
  }
  uint32_t msec() const { return static_cast<uint32_t>(now_us() / 1000); }
  // The header's pair: milliseconds and the microseconds to add to them.
  void split(uint32_t& msec, uint16_t& usec) const {
    uint64_t us = now_us();
    msec = static_cast<uint32_t>(us / 1000);
    usec = static_cast<uint16_t>(us % 1000);
  }

 private:
  steady::time_point origin_ = steady::now();
  int64_t base_us_ = 0;
  std::atomic<int64_t> offset_us_{0};
};

}  // namespace kxsim

#endif  // KESTRIX_SIM_SIMCLOCK_HPP
