// xl_data_ext.cpp -- the data queue for programs: a wait that sleeps until
// data is queued, and the queue read many items at a time.
#include <time.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "xl_atomic.hpp"
#include "xl_event.hpp"
#include "xl_link.h"
#include "xl_watch.hpp"

namespace {

// The link events this thread has seen while waiting for data; kept apart
// from those of kestrix_wait_for_link_event, so that neither wait takes
// the other's events.
thread_local std::uint32_t data_seen = 0;

long long monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The sample flags a value of FSAMPLE needs, px[0] to ry in order.
constexpr UINT16 kSampleNeeds[16] = {
    SF_PUPIL_XY | SF_LEFT,   SF_PUPIL_XY | SF_RIGHT,   SF_PUPIL_XY | SF_LEFT,   SF_PUPIL_XY | SF_RIGHT,
    SF_HEADREF_XY | SF_LEFT, SF_HEADREF_XY | SF_RIGHT, SF_HEADREF_XY | SF_LEFT, SF_HEADREF_XY | SF_RIGHT,
    SF_PUPIL_SIZE | SF_LEFT, SF_PUPIL_SIZE | SF_RIGHT, SF_GAZE_XY | SF_LEFT,    SF_GAZE_XY | SF_RIGHT,
    SF_GAZE_XY | SF_LEFT,    SF_GAZE_XY | SF_RIGHT,    SF_RESOLUTION,           SF_RESOLUTION};

void missing_as_nan(FSAMPLE& s) {
  float* v[16] = {&s.px[0], &s.px[1], &s.py[0], &s.py[1], &s.hx[0], &s.hx[1], &s.hy[0], &s.hy[1],
                  &s.pa[0], &s.pa[1], &s.gx[0], &s.gx[1], &s.gy[0], &s.gy[1], &s.rx,    &s.ry};
  for (int i = 0; i < 16; ++i) {
    const bool pupil_size = i == 8 || i == 9;  // its marker is the unsigned 0x8000
    if ((s.flags & kSampleNeeds[i]) != kSampleNeeds[i] || *v[i] == -32768.0f ||
        (pupil_size && *v[i] == 32768.0f))
      *v[i] = kNaN;
  }
}

static_assert(offsetof(FEVENT, eupd_y) - offsetof(FEVENT, hstx) == 22 * sizeof(float),
              "the values of an FEVENT are 23 floats in a row");

void missing_as_nan(FEVENT& e) {
  float* first = &e.hstx;
  float* last = &e.eupd_y;
  for (float* v = first; v <= last; ++v) {
    const bool pupil_size = v == &e.sta || v == &e.ena || v == &e.ava;
    if (*v == -32768.0f || (pupil_size && *v == 32768.0f)) *v = kNaN;
  }
}

}  // namespace

extern "C" INT32 kestrix_wait_for_queued_data(UINT32 msec) {
  if (!kx::load(kestrix_initialized)) return KX_ERR_NOT_CONNECTED;
  if (kx::load(dummy_connected)) {
    // Nothing ever arrives in dummy mode: the wait runs out.
    if (msec) {
      timespec ts{static_cast<time_t>(msec / 1000), static_cast<long>(msec % 1000) * 1000000L};
      while (nanosleep(&ts, &ts) != 0) {
      }
    }
    return 0;
  }
  const long long deadline = monotonic_ms() + msec;
  for (;;) {
    // The count is taken before the queue is looked at: data queued after
    // the look changes the count, and the wait below returns at once.
    data_seen = kx::link_event_count();
    if (kestrix_data_count(1, 1) > 0) return 1;
    kx::link_watch();
    if (!kx::load(is_connected)) return KX_ERR_NOT_CONNECTED;
    const long long left = deadline - monotonic_ms();
    if (left <= 0) return 0;
    // Asleep until data comes, waking only as often as the link watch
    // needs to look at a silent tracker.
    const long long most = kx::watch_pass_ms();
    kx::wait_link_event(data_seen, static_cast<UINT32>(left < most ? left : most));
  }
}

extern "C" INT32 kestrix_get_float_data_block(ALLF_DATA* items, INT32 max, UINT16 options) {
  const bool nan = (options & KX_BLOCK_MISSING_NAN) != 0;
  if (!items || max <= 0) return 0;
  // Items are taken a few at a time under one hold of the lock, each with
  // its conversion, so that the receive thread cannot change the
  // prescalers in between; between the groups it goes on delivering, and
  // it never waits longer than one group takes.
  constexpr INT32 kGroup = 32;
  INT32 n = 0;
  while (n < max) {
    kx::RxHold lock;
    for (INT32 g = 0; g < kGroup && n < max; ++g) {
      const INT16 type = kestrix_get_next_dataex(nullptr);
      if (type == 0) return n;
      ALLF_DATA& out = items[n++];
      const ILINKDATA& ls = current_link_state;
      if (type == DT_LOST_DATA && ls.last_data_buffer_type != BUF_IO_EVENT) {
        // Items discarded for lack of room: the report carries no record.
        std::memset(&out.io, 0, sizeof out.io);
        out.io.type = DT_LOST_DATA;
        out.io.data = KX_LOST_OVERFLOW;
        continue;
      }
      if (kestrix_int_to_float(const_cast<ALL_DATA*>(&ls.last_data_item), &out)) {
        if (nan && type == DT_SAMPLE)
          missing_as_nan(out.fs);
        else if (nan)
          missing_as_nan(out.fe);
      } else {
        std::size_t size = ls.last_data_buffer_size;
        if (size > sizeof out) size = sizeof out;
        std::memcpy(&out, &ls.last_data_item, size);
        if (type == DT_LOST_DATA) out.io.data = KX_LOST_GAP;
      }
    }
  }
  return n;
}
