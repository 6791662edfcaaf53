// w32_time_internal.hpp -- the clock arithmetic, shared by the link clock and
// the public clocks of the protocol core (not installed).
//
// Every reading is one wall-clock read and a little integer arithmetic, done
// in unsigned 32-bit terms so that the results wrap modulo 2^32 and a clock
// that has been set back gives a wrapped value instead of undefined
// behaviour.  The readings are inline so that the public clocks cost one
// wall-clock read and nothing more.
#ifndef KESTRIX_W32_TIME_INTERNAL_HPP
#define KESTRIX_W32_TIME_INTERNAL_HPP

#include <sys/time.h>

#include <cstdint>

#include "kestrix.h"

extern "C" {

// Where the clocks read the wall-clock time.  Null (the default) means
// gettimeofday; a test may install a fake clock to drive the clocks through
// set-backs and wrap-arounds.  Change it only while no other thread reads
// the clocks.
typedef void (*kx_time_source_fn)(struct timeval* tv);
void kx_set_time_source(kx_time_source_fn fn);
}

namespace kx::clock {

extern kx_time_source_fn time_source __attribute__((visibility("hidden")));

inline void read_wall_clock(struct timeval* tv) {
  kx_time_source_fn src = time_source;
  if (__builtin_expect(src != nullptr, 0)) {
    src(tv);
  } else {
    gettimeofday(tv, nullptr);
  }
}

// Whole seconds since the zero point, modulo 2^32.
inline std::uint32_t seconds_since_zero(const struct timeval& now) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.tv_sec) -
                                    static_cast<std::uint64_t>(clock_zero_time.tv_sec));
}

// Microsecond part of the difference, -999999 .. 999999.
inline long usec_part(const struct timeval& now) {
  return static_cast<long>(now.tv_usec) - static_cast<long>(clock_zero_time.tv_usec);
}

// Milliseconds since the zero point; the sub-second part truncates toward
// zero (-999999 us counts as -999 ms).
inline std::uint32_t msec_now() {
  struct timeval now;
  read_wall_clock(&now);
  return seconds_since_zero(now) * 1000u + static_cast<std::uint32_t>(usec_part(now) / 1000);
}

// Microseconds since the zero point.
inline std::uint32_t usec_now() {
  struct timeval now;
  read_wall_clock(&now);
  return seconds_since_zero(now) * 1000000u + static_cast<std::uint32_t>(usec_part(now));
}

// Microseconds since the zero point to the microsecond, as a double that
// does not wrap: the timebase of current_double_usec(), at the resolution of
// the wall clock.  Used where a millisecond is too coarse (the clock model).
inline double usec_fine() {
  struct timeval now;
  read_wall_clock(&now);
  return (static_cast<double>(now.tv_sec) - static_cast<double>(clock_zero_time.tv_sec)) * 1e6 +
         static_cast<double>(usec_part(now));
}

}  // namespace kx::clock

#endif  // KESTRIX_W32_TIME_INTERNAL_HPP
