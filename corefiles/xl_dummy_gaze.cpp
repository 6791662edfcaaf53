// xl_dummy_gaze.cpp -- pointer-driven samples in dummy mode.
#include "xl_dummy_gaze.hpp"

#include <cmath>
#include <cstring>

#include "kestrix.h"
#include "xl_atomic.hpp"
#include "xl_link.h"

namespace {

// The sample fields these samples carry: both eyes' gaze, the status and
// the button words.  There is no pupil and no resolution (NaN in the
// floating-point block read), as no eye is measured.
constexpr UINT16 kFlags = SF_LEFT | SF_RIGHT | SF_GAZE_XY | SF_STATUS | SF_BUTTONS | SF_IS_SAMPLE;
constexpr UINT16 kPrescaler = 10;
constexpr UINT16 kStatusNoGaze = 0x0080;  // the eye-lost bit: the pointer is not in the window
constexpr double kMaxBacklogUs = 1e6;

constinit UINT32 rate = 0;
constinit kx::PointerRead reader = nullptr;
constinit double next_due_us = 0;   // link clock time of the next sample not taken
constinit double interval_us = 0;
constinit double newest_given_us = -1;

// Older samples than a second ago are passed over (nobody read them).
void skip_backlog(double now) {
  if (now - next_due_us > kMaxBacklogUs) {
    const double n = std::floor((now - kMaxBacklogUs - next_due_us) / interval_us) + 1;
    next_due_us += n * interval_us;
  }
}

void make_sample(double due_us, ISAMPLE& s) {
  std::memset(&s, 0, sizeof s);
  s.time = static_cast<UINT32>(due_us / 1000.0);
  s.type = DT_SAMPLE;
  s.flags = kFlags;
  int x = 0, y = 0;
  UINT16 buttons = 0;
  const bool have = reader && reader(&x, &y, &buttons) && x >= -3000 && x <= 3000 &&
                    y >= -3000 && y <= 3000;
  for (int e = 0; e < 2; ++e) {
    s.px[e] = s.py[e] = s.hx[e] = s.hy[e] = VALUE_MISSING;
    s.pa[e] = 0x8000;
    s.gx[e] = have ? static_cast<INT16>(x * kPrescaler) : VALUE_MISSING;
    s.gy[e] = have ? static_cast<INT16>(y * kPrescaler) : VALUE_MISSING;
  }
  s.rx = s.ry = VALUE_MISSING;
  s.status = have ? 0 : kStatusNoGaze;
  s.buttons = buttons;
}

}  // namespace

void kx::dummy_gaze_set(UINT32 rate_hz, PointerRead read) {
  rate = rate_hz;
  reader = read;
  if (!rate_hz) return;
  interval_us = 1e6 / rate_hz;
  next_due_us = std::ceil(current_double_usec() / interval_us) * interval_us;
  newest_given_us = -1;
  // The floating-point forms divide positions by the link's prescaler.
  kx::store(current_link_state.prescaler, kPrescaler);
}

bool kx::dummy_gaze_on() { return rate != 0 && kx::load(dummy_connected) != 0; }

UINT32 kx::dummy_gaze_due() {
  if (!dummy_gaze_on()) return 0;
  const double now = current_double_usec();
  skip_backlog(now);
  if (now < next_due_us) return 0;
  return static_cast<UINT32>((now - next_due_us) / interval_us) + 1;
}

bool kx::dummy_gaze_take() {
  if (!dummy_gaze_due()) return false;
  ILINKDATA& ls = current_link_state;
  make_sample(next_due_us, ls.last_data_item.is);
  next_due_us += interval_us;
  ls.last_data_item_time = ls.last_data_item.is.time;
  ls.last_data_item_contents = kFlags;
  ls.last_data_buffer_type = BUF_SAMPLE;
  ls.last_data_buffer_size = sizeof(ISAMPLE);
  ls.last_data_item_type = DT_SAMPLE;
  ls.last_data_gap_types = 0;
  return true;
}

int kx::dummy_gaze_newest(ISAMPLE& s) {
  if (!dummy_gaze_on()) return -1;
  const double now = current_double_usec();
  const double newest = std::floor(now / interval_us) * interval_us;
  make_sample(newest, s);
  const int r = newest > newest_given_us ? 1 : 0;
  newest_given_us = newest;
  return r;
}

UINT32 kx::dummy_gaze_wait_ms() {
  if (!dummy_gaze_on()) return 0xFFFFFFFFu;
  const double left = next_due_us - current_double_usec();
  return left <= 0 ? 0 : static_cast<UINT32>(std::ceil(left / 1000.0));
}
