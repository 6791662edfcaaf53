// simlink.hpp -- the simulated network between the tracker and the display
// PC: a delay with jitter for each direction.
//
// Every datagram entering a direction leaves it after the direction's delay
// plus a jitter drawn evenly from [-jitter, +jitter] (never below zero), and
// never before the datagram that entered before it: a queue, as a real link
// is, so that packets keep their order.  Draws come from a generator seeded
// with the link seed, so a run can be repeated.
#ifndef KESTRIX_SIM_SIMLINK_HPP
#define KESTRIX_SIM_SIMLINK_HPP

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>

namespace kxsim {

struct LinkDelay {
  double delay_us = 0.0;
  double jitter_us = 0.0;
  bool active() const { return delay_us > 0.0 || jitter_us > 0.0; }
};

class DelayLine {
 public:
  using Clock = std::chrono::steady_clock;
  DelayLine(LinkDelay d, uint64_t seed) : d_(d), rng_(seed) {}
  bool active() const { return d_.active(); }
  // When a datagram that enters at `now` leaves.
  Clock::time_point due(Clock::time_point now) {
    double us = d_.delay_us;
    if (d_.jitter_us > 0.0) us += std::uniform_real_distribution<double>(-d_.jitter_us, d_.jitter_us)(rng_);
    const auto t = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::micro>(std::max(us, 0.0)));
    last_ = std::max(last_, t);
    return last_;
  }

 private:
  LinkDelay d_;
  std::mt19937_64 rng_;
  Clock::time_point last_{};
};

}  // namespace kxsim

#endif  // KESTRIX_SIM_SIMLINK_HPP
