// simclock.hpp -- the simulated tracker's clock.
//
// A monotonic clock that starts at a chosen reading when the simulator
// starts, runs fast or slow by a chosen rate (drift, parts per million of
// the machine's clock) and can be shifted at run time (for tests of the
// display PC's estimate of the tracker time).  Both the simulator and the
// display program run on one machine, so the clock can also say exactly
// what it read at any wall-clock moment: the true mapping that a display
// PC's clock model is measured against.
#ifndef KESTRIX_SIM_SIMCLOCK_HPP
#define KESTRIX_SIM_SIMCLOCK_HPP

#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>

namespace kxsim {

class SimClock {
 public:
  using steady = std::chrono::steady_clock;

  void reset(uint32_t base_ms, double drift_ppm = 0.0) {
    origin_ = steady::now();
    base_us_ = int64_t{base_ms} * 1000;
    rate_ = 1.0 + drift_ppm * 1e-6;
    offset_us_.store(0);
  }
  void set_offset_ms(int64_t ms) { offset_us_.store(ms * 1000); }
  // Microseconds on the tracker's clock (never below zero).
  uint64_t now_us() const {
    double us = at(steady::now());
    return us < 0 ? 0 : static_cast<uint64_t>(us);
  }
  uint32_t msec() const { return static_cast<uint32_t>(now_us() / 1000); }
  // The header's pair: milliseconds and the microseconds to add to them.
  void split(uint32_t& msec, uint16_t& usec) const {
    uint64_t us = now_us();
    msec = static_cast<uint32_t>(us / 1000);
    usec = static_cast<uint16_t>(us % 1000);
  }

  // The exact reading (us, not cut to whole microseconds) at a moment of
  // the machine's monotonic clock, and the moment of a reading.
  double at(steady::time_point t) const {
    const double elapsed = std::chrono::duration<double, std::micro>(t - origin_).count();
    return elapsed * rate_ + static_cast<double>(base_us_ + offset_us_.load());
  }
  // The reading at a wall-clock time (microseconds since the epoch, the
  // clock gettimeofday reads), and the wall-clock time of a reading.
  double at_wall_usec(double wall_usec) const {
    steady::time_point st;
    const double rt = now_wall(st);
    return at(st) + (wall_usec - rt) * rate_;
  }
  double wall_usec_at(double tracker_usec) const {
    steady::time_point st;
    const double rt = now_wall(st);
    return rt + (tracker_usec - at(st)) / rate_;
  }

 private:
  // The wall clock, with the monotonic clock read around it.
  static double now_wall(steady::time_point& st) {
    const steady::time_point a = steady::now();
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const steady::time_point b = steady::now();
    st = a + (b - a) / 2;
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
  }

  steady::time_point origin_ = steady::now();
  int64_t base_us_ = 0;
  double rate_ = 1.0;
  std::atomic<int64_t> offset_us_{0};
};

}  // namespace kxsim

#endif  // KESTRIX_SIM_SIMCLOCK_HPP
