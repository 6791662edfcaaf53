// w32_time.cpp -- the link clock: wall-clock time counted from a zero point.
// The arithmetic lives in w32_time_internal.hpp.
#include "w32_time_internal.hpp"

#include <sys/time.h>

extern "C" {
// Until xlink_init_clock sets it, readings count from the time source's own epoch.
struct timeval clock_zero_time = {0, 0};
}

namespace kx::clock {
kx_time_source_fn time_source = nullptr;
}

extern "C" void kx_set_time_source(kx_time_source_fn fn) { kx::clock::time_source = fn; }

// Gives the raw wall-clock reading, with no zero point subtracted.
extern "C" int clockgettime(int /*__clock_id*/, struct timeval* tm) {
  kx::clock::read_wall_clock(tm);
  return 1;
}

extern "C" INT16 xlink_init_clock(void) {
  kx::clock::read_wall_clock(&clock_zero_time);
  return 0;
}

extern "C" void xlink_reset_clock(void) {}

extern "C" UINT32 xlink_msec_time(void) { return kx::clock::msec_now(); }

// Wraps after 2^32 us, about 71.6 minutes, so take intervals as unsigned differences.
extern "C" UINT32 xlink_usec_time(void) { return kx::clock::usec_now(); }

extern "C" UINT32 xlink_fine_time(UINT16* usec) {
  if (usec) *usec = 0;
  return kx::clock::msec_now();
}

// Scaled from the 32-bit millisecond count, so it moves in steps of 1000 and wraps with it: 1234
// ms gives 1234000.0.
extern "C" double xlink_double_usec(void) { return kx::clock::msec_now() * 1000.0; }
