// xpt_setm.cpp -- the setup, calibration and drift-correction loops of the
// toolkit, and the break flag with which a running loop is told to end.
//
// The loops follow the tracker: they show targets where its status packets
// place them, show the camera image while it is in camera-image mode, give
// sound feedback and forward the keys pressed on the display PC.  All
// drawing and sound goes through the hook table.
//
// Between passes a loop sleeps until the receive thread has dispatched
// something new, but never longer than a millisecond, so keys are still read
// about a thousand times a second while nothing comes from the tracker.
#include <cstdint>

#include "display_keys.hpp"
#include "exptsppt.h"
#include "linklayout.hpp"
#include "xl_atomic.hpp"
#include "xl_event.hpp"
#include "xl_link.h"

// ---- break flag ----

extern "C" {

int break_calibration = 0;

void exit_calibration(void) { kx::store(break_calibration, 1); }

INT16 allow_local_control = 1;
INT16 allow_local_trigger = 1;

}  // extern "C"

namespace {
namespace loops {

constexpr UINT16 kEscape = 27;
constexpr UINT16 kSpace = 32;
constexpr UINT16 kTerminate = 0x7FFF;
constexpr INT16 kAborted = 27;
constexpr INT16 kNoResult = KX_NO_REPLY;
constexpr UINT32 kGraceMs = 100;
constexpr UINT32 kPassWaitMs = 1;

bool broken() { return kx::load(break_calibration) != 0; }
bool ending() { return kx::display_keys::ending(); }

void forward_key(UINT16 key) {
  if (allow_local_control) kestrix_send_keybutton(key, 0, 10);
}

void drain_keys() {
  while (kx::display_keys::take() != 0) {
  }
}

// The end of one pass: sleeps until the tracker sends something, at most a
// millisecond.
void pass_wait(std::uint32_t& seen) { kx::wait_link_event(seen, kPassWaitMs); }

void restore_filter() {
  if (kestrix_get_tracker_version(nullptr) <= 1)
    eyecmd_printf(const_cast<char*>("heuristic_filter = ON"));
}

// Polls the result for the 100 ms grace; 1000 when none came.
INT16 grace_result(std::uint32_t& seen) {
  const UINT32 t0 = current_time();
  for (;;) {
    const INT16 r = kestrix_cal_result();
    if (r != kNoResult) return r;
    if (current_time() - t0 > kGraceMs - 1) return kNoResult;
    pass_wait(seen);
  }
}

}  // namespace loops
}  // namespace

extern "C" {

INT16 target_mode_display(void) {
  using namespace loops;
  bool drawn = false;
  INT16 tx = -32768, ty = -32768;
  INT16 result = kNoResult;
  INT16 have_result = kAborted;
  const bool drift = (kestrix_current_mode() & MODE_FLAG_DRIFTCORR) != 0;
  std::uint32_t seen = kx::link_event_count();

  kx::store(break_calibration, 0);
  call_setup_cal_display();
  drain_keys();

  for (;;) {
    const INT16 conn = kestrix_is_connected();
    if (conn == 0) return -1;

    if (!(kestrix_current_mode() & MODE_FLAG_TARGET)) {
      const UINT32 t0 = current_time();
      for (UINT32 e; (e = current_time() - t0) < kGraceMs;) kx::wait_link_event(seen, kGraceMs - e);
      if (!(kestrix_current_mode() & MODE_FLAG_TARGET)) {
        // A result that came with the end of target mode is taken as if a
        // pass had polled it, so that it is neither lost nor left for the
        // next loop.
        const INT16 late = kestrix_cal_result();
        if (late != kNoResult) {
          result = late;
          have_result = late;
          call_cal_done_beep(late > 0 ? -1 : 0);
        }
        if (!drift) call_cal_done_beep(have_result > 0 ? -1 : 0);
        else if (have_result == kAborted) call_cal_done_beep(-1);
        break;
      }
    }

    if (broken() || ending()) {
      if (kestrix_is_connected() > 0) set_offline_mode();
      result = -1;
      break;
    }

    const UINT16 key = kx::display_keys::take();
    if (key == kEscape) {
      if (kestrix_is_connected() == -1) break;
      forward_key(key);
    } else if (key == kSpace) {
      if (allow_local_trigger) kestrix_accept_trigger();
    } else if (key == kTerminate) {
      call_clear_cal_display();
      return static_cast<INT16>(kTerminate);
    } else if (key > 1) {
      forward_key(key);
    }

    result = kestrix_cal_result();
    if (result != kNoResult) {
      have_result = result;
      call_cal_done_beep(result > 0 ? -1 : 0);
    }

    INT16 x = 0, y = 0;
    const INT16 visible = kestrix_target_check(&x, &y);
    if ((drawn && !visible) || x != tx || y != ty) {
      call_erase_cal_target();
      drawn = false;
    }
    if (!drawn && visible) {
      call_draw_cal_target(x, y);
      tx = x;
      ty = y;
      drawn = true;
      call_cal_target_beep();
    }
    pass_wait(seen);
  }

  if (drawn) call_erase_cal_target();
  call_clear_cal_display();
  return result;
}

INT16 do_tracker_setup(void) {
  using namespace loops;
  kx::store(break_calibration, 0);
  if (kestrix_is_connected() == 0) return -1;
  restore_filter();

  kestrix_start_setup();
  // A tracker that did not confirm the switch but reports a setup mode
  // anyway has entered it.
  if (kestrix_wait_for_mode_ready(500) != 1 && !(kestrix_current_mode() & MODE_FLAG_SETUP))
    return -1;
  call_setup_cal_display();
  drain_keys();

  std::uint32_t seen = kx::link_event_count();
  for (;;) {
    const INT16 mode = kestrix_current_mode();
    if (!(mode & MODE_FLAG_SETUP)) break;
    if (broken() || ending() || kestrix_is_connected() == 0) {
      set_offline_mode();
      call_exit_cal_display();
      return kAborted;
    }
    if (mode & MODE_FLAG_TARGET) {
      target_mode_display();
    } else if (mode & MODE_FLAG_IMAGE) {
      if (image_mode_display() == static_cast<INT16>(kTerminate)) return static_cast<INT16>(kTerminate);
      call_setup_cal_display();
    }

    const UINT16 key = kx::display_keys::take();
    if (key == kTerminate) return static_cast<INT16>(kTerminate);
    if (key == kEscape && kestrix_is_connected() == -1) break;
    if (key > 1) forward_key(key);
    pass_wait(seen);
  }

  call_exit_cal_display();
  // A setup that was broken off, or whose tracker went away, has not
  // succeeded even though the tracker is no longer in setup.
  if (broken() || ending() || kestrix_is_connected() == 0) return kAborted;
  return 0;
}

INT16 do_drift_correct(INT16 x, INT16 y, INT16 draw, INT16 allow_setup) {
  using namespace loops;
  kx::store(break_calibration, 0);
  const INT16 conn = kestrix_is_connected();
  if (conn == 0) return -1;
  if (ending()) return static_cast<INT16>(kTerminate);
  const bool dummy = conn == -1;
  restore_filter();

  if (draw) {
    call_setup_cal_display();
    call_draw_cal_target(x, y);
  }
  drain_keys();
  call_dc_target_beep();
  kestrix_driftcorr_start(x, y);
  std::uint32_t seen = kx::link_event_count();

  // The tracker has to take up the drift correction within 100 ms.  A dummy
  // connection has no tracker whose mode could show it.
  if (!dummy) {
    const UINT32 t0 = current_time();
    while (kestrix_tracker_mode() != kx::mode::kDriftTarget && current_time() - t0 <= kGraceMs - 1)
      pass_wait(seen);
    if (kestrix_tracker_mode() != kx::mode::kDriftTarget) return -1;
  }

  INT16 result = kNoResult;
  bool have = false;
  while (!have) {
    if (kestrix_is_connected() == 0) return -1;
    if (!dummy && kestrix_tracker_mode() != kx::mode::kDriftTarget) {
      const INT16 r = grace_result(seen);
      result = r != kNoResult ? r : kAborted;
      break;
    }
    if (broken() || ending()) {
      set_offline_mode();
      result = -1;
      break;
    }
    const INT16 r = kestrix_cal_result();
    if (r != kNoResult) {
      result = r;
      break;
    }

    UINT16 key = kx::display_keys::take();
    if (key == kEscape) {
      // Escape aborts unless space follows within 100 ms.
      key = 0;
      const UINT32 t0 = current_time();
      for (;;) {
        const INT16 late = kestrix_cal_result();
        if (late != kNoResult) {
          result = late;
          have = true;
          break;
        }
        if (kx::display_keys::take() == kSpace) {
          key = kSpace;
          break;
        }
        if (current_time() - t0 > kGraceMs - 1) {
          result = kAborted;
          have = true;
          break;
        }
        pass_wait(seen);
      }
      if (have) break;
    }
    if (key == kSpace) {
      if (allow_local_trigger) kestrix_accept_trigger();
      if (dummy) {
        result = 0;
        break;
      }
    } else if (key == kTerminate) {
      return static_cast<INT16>(kTerminate);
    } else if (key > 1) {
      forward_key(key);
    }
    pass_wait(seen);
  }

  if (draw && !ending()) {
    call_erase_cal_target();
    call_exit_cal_display();
  }
  if (result == kAborted || result == -1) {
    // A program that is ending is told so, as at the start.
    if (ending()) return static_cast<INT16>(kTerminate);
    if (broken()) return -1;
    kestrix_cal_result();  // a late result is not taken for the next one
    call_dc_done_beep(-1);
    if (allow_setup) do_tracker_setup();
    else set_offline_mode();
    return kAborted;
  }
  if (result > 0) {
    // The tracker could not correct: nothing is applied.
    call_dc_done_beep(-1);
    return result;
  }
  call_dc_done_beep(0);
  kestrix_apply_driftcorr();
  return result;
}

}  // extern "C"
