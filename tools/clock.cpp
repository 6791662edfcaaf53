// clock.cpp -- kestrix clock: the clock model as it settles.
//
// Connects, asks for the clock model (which starts its probes) and shows it
// twice a second: the offset of this PC's clock from the tracker's, the
// drift of the tracker's clock, the bound within which a mapped time is
// right, and the round trips behind it.  A lab runs it before an experiment
// to see what its network allows.
#include <chrono>
#include <cstdio>
#include <thread>

#include "tool.hpp"

namespace kxtool {

int run_clock(const LinkOptions& lo, const Target& t, double seconds) {
  int rc = connect(lo, t);
  if (rc != kOk) return rc;
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::duration<double>(seconds);
  auto next_line = t0 + std::chrono::milliseconds(500);
  KX_CLOCK_MODEL m{};
  std::printf("%6s  %18s  %10s  %10s  %6s\n", "time", "offset (PC-tracker)", "drift", "bound", "trips");
  while (Clock::now() < end && !interrupted()) {
    kestrix_clock_model(&m);  // also keeps the probes going
    if (Clock::now() >= next_line) {
      next_line += std::chrono::milliseconds(500);
      const double at = std::chrono::duration<double>(Clock::now() - t0).count();
      if (m.valid)
        std::printf("%5.1fs  %+15.3f ms  %+7.2f ppm  %7.1f us  %6d\n", at, m.offset_usec / 1000.0, m.drift_ppm,
                    m.bound_usec, int{m.round_trips});
      else
        std::printf("%5.1fs  (no round trip yet)\n", at);
      std::fflush(stdout);
    }
    if (!kestrix_is_connected()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (kestrix_clock_model(&m) != 0) {
    error("the tracker answered no time request: no clock model");
    disconnect();
    return kNoAnswer;
  }
  const double header = -kestrix_time_offset();
  std::printf("model: a tracker time maps to this PC's clock within %.1f us "
              "(%d round trips, the newest %.0f ms ago)\n",
              m.bound_usec, int{m.round_trips}, m.age_msec);
  std::printf("the packet-header estimate for comparison: offset %+.3f ms, %+.3f ms from the model\n",
              header / 1000.0, (header - m.offset_usec) / 1000.0);
  disconnect();
  return kOk;
}

}  // namespace kxtool
