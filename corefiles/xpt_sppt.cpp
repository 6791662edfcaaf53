// xpt_sppt.cpp -- experiment support: formatted commands and messages, the
// tracker's data file and offline mode.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "xl_link.h"
#include "stop_signal.hpp"

// ---- formatted commands, data file, offline mode ----

namespace {
constexpr std::size_t kMaxDataFileName = 82;
}

extern "C" {

INT16 eyecmd_printf(const char* fmt, ...) {
  if (!fmt) return 0;
  char text[230];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  return kestrix_timed_command(1000, text);
}

INT16 eyemsg_printf(const char* fmt, ...) {
  if (!fmt) return 0;
  char text[200];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  return kestrix_send_message(text);
}

INT16 open_data_file(const char* name) {
  if (!name) return -1;
  // A longer name does not fit the command; it is refused, never cut.
  if (strnlen(name, kMaxDataFileName + 1) > kMaxDataFileName) return KX_ERR_TOO_LONG;
  char text[100];
  std::snprintf(text, sizeof text, "open_data_file '%s'", name);
  return kestrix_timed_command(10000, text);
}

INT16 close_data_file(void) {
  return kestrix_timed_command(10000, const_cast<char*>("close_data_file"));
}

void set_offline_mode(void) {
  end_realtime_mode();
  kestrix_abort();
  kestrix_wait_for_mode_ready(500);
}

}  // extern "C"

// ---- recording control ----
//
// One trial: start_recording, check_recording in the trial loop,
// stop_recording, check_record_exit.  Results: 0 recording runs (or dummy
// mode, or nothing to handle); -1 the recording failed to start or stopped
// without the operator's menu; 1 and 2 the operator chose item 2 or 3 of
// the tracker's record-abort menu; 3 item 4, the link is lost or the
// program is ending.

#include "display_keys.hpp"
#include "exptsppt.h"
#include "xl_atomic.hpp"
#include "xl_event.hpp"
#include "xl_watch.hpp"

namespace {

constexpr UINT16 kTerminateKey = 0x7FFF;
constexpr UINT32 kModeSwitchWait = 500;
constexpr UINT32 kFirstDataWait = 300;
// When the tracker leaves its menu for idle, the status with the operator's
// choice may still be on its way: the menu is brought back only when no
// choice has come for this long.  It also keeps the request from being
// repeated faster than the tracker can show the menu.
constexpr UINT32 kMenuChoiceWait = 200;

// What kestrix_is_connected reports: -1 dummy mode, 0 not connected (or
// the library closed), 1 connected, 2 listening.
INT16 connection_state() {
  if (kx::load(dummy_connected)) return -1;
  if (!kx::load(kestrix_initialized)) return 0;
  return kx::load(is_connected);
}

// The first tracker model leaves its link filter off after a recording.
void restore_filter() {
  if (kestrix_get_tracker_version(nullptr) <= 1) eyecmd_printf(const_cast<char*>("heuristic_filter = ON"));
}

// The trial result of a menu selection, 0 for none (or an item that does
// not end the menu).
INT16 menu_choice(INT16 selection) {
  switch (selection) {
    case 2: return 1;
    case 3: return 2;
    case 4:
      kestrix_abort();
      return 3;
    default: return 0;
  }
}

}  // namespace

extern "C" {

INT16 record_abort_handler(void) {
  call_record_abort_hide();
  bool idle_seen = false;  // the tracker is out of its menu, waiting for a choice
  UINT32 idle_since = 0;
  std::uint32_t seen = kx::link_event_count();
  for (bool first = true;; first = false) {
    // Between two passes: asleep until the tracker sends something, at
    // most a millisecond, so that keys are still read at once.
    if (!first) kx::wait_link_event(seen, 1);
    const UINT16 key = kx::display_keys::take();
    if (key == kTerminateKey) {
      kestrix_abort();
      return 3;
    }
    if (key > 1) kestrix_send_keybutton(key, 0, KB_PRESS);
    const INT16 mode = kestrix_current_mode();
    if (mode & MODE_FLAG_NOT_CONNECTED) {
      end_realtime_mode();
      return 3;
    }
    if (mode & MODE_FLAG_TARGET) {
      end_realtime_mode();
      target_mode_display();  // calibration or drift correction from the menu
      idle_seen = false;
      continue;
    }
    if (mode & MODE_FLAG_IMAGE) {
      end_realtime_mode();
      image_mode_display();
      idle_seen = false;
      continue;
    }
    if (mode & MODE_FLAG_USER_MENU) {
      end_realtime_mode();
      idle_seen = false;
      const INT16 r = menu_choice(kestrix_user_menu_selection());
      if (r) return r;
      continue;
    }
    if (mode & MODE_FLAG_SETUP) continue;  // the operator is in the setup menu
    // Idle, or another mode: a choice that came with or after the tracker
    // left the menu still counts.
    end_realtime_mode();
    const INT16 r = menu_choice(kestrix_user_menu_selection());
    if (r) return r;
    const UINT32 now = current_time();
    if (!idle_seen) {
      idle_seen = true;
      idle_since = now;
      continue;
    }
    if (now - idle_since < kMenuChoiceWait) continue;
    kestrix_timed_command(kModeSwitchWait, const_cast<char*>("display_user_menu 1"));
    idle_seen = false;
  }
}

INT16 check_recording(void) {
  // Trial loops call this once per frame or sample: the connection state
  // is read directly, and the watch on a silent tracker runs once, in
  // kestrix_current_mode.
  const INT16 connected = connection_state();
  if (connected == 0) {
    kx::link_watch();  // a loss the receive thread saw is reported
    end_realtime_mode();
    return 3;
  }
  if (kx::stop_signalled()) {  // as after the terminate key: end the experiment
    end_realtime_mode();
    return KX_TRIAL_ABORT;
  }
  if (connected == -1) return 0;
  const INT16 mode = kestrix_current_mode();
  if (mode & MODE_FLAG_RECORD) return 0;
  if (mode & MODE_FLAG_USER_MENU) {  // the operator broke off the trial
    end_realtime_mode();
    restore_filter();
    eyemsg_printf(const_cast<char*>("TRIAL ABORTED"));
    return record_abort_handler();
  }
  // The recording has ended by itself (or the link went in between).
  end_realtime_mode();
  if (mode & MODE_FLAG_NOT_CONNECTED) return 3;
  restore_filter();
  kestrix_abort();
  kestrix_wait_for_mode_ready(kModeSwitchWait);
  return -1;
}

INT16 start_recording(INT16 file_samples, INT16 file_events, INT16 link_samples, INT16 link_events) {
  const INT16 connected = kestrix_is_connected();
  if (connected == 0) return 3;
  if (connected == -1) return 0;
  UINT16 flags = 0;
  if (file_samples) flags |= 0x01;
  if (file_events) flags |= 0x02;
  if (link_samples) flags |= 0x04;
  if (link_events) flags |= 0x08;
  INT16 r = kestrix_data_start(flags, 1);
  // A failed send reports the system's error number, which must not read
  // as one of the operator's menu choices.
  if (r > 0) return -1;
  if (r != 0) return r;
  if (kestrix_wait_for_mode_ready(kModeSwitchWait) == 0) return -1;
  r = check_recording();
  if (r != 0) return r;
  std::uint32_t seen = kx::link_event_count();
  const UINT32 start = current_time();
  for (;;) {
    r = check_recording();
    if (r != 0) return r;
    if ((!link_samples || kestrix_data_count(1, 0) != 0) && (!link_events || kestrix_data_count(0, 1) != 0))
      return 0;
    const UINT32 spent = current_time() - start;
    if (spent > kFirstDataWait) break;
    const UINT32 left = kFirstDataWait + 1 - spent;
    kx::wait_link_event(seen, left < 10 ? left : 10);
  }
  stop_recording();
  end_realtime_mode();
  return -1;
}

void stop_recording(void) {
  end_realtime_mode();
  restore_filter();
  kestrix_abort();
  kestrix_wait_for_mode_ready(kModeSwitchWait);
}

INT16 check_record_exit(void) {
  end_realtime_mode();
  if (kestrix_current_mode() & MODE_FLAG_USER_MENU) return record_abort_handler();
  return 0;
}

}  // extern "C"
