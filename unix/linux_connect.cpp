// linux_connect.cpp -- the Linux front end: process scheduling, alerts and
// the one-call connection.
#include <errno.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "addr_text.hpp"
#include "alert.hpp"
#include "diagnostics.hpp"
#include "kestrix.h"

// ---- scheduling and alerts ----

extern "C" {
// Holds 1 from the call of begin_realtime_mode until end_realtime_mode or one of the two priority
// stubs clears it. It records the mode asked for, so it stays 1 when the scheduler refuses and
// only the nice value is raised.
int realtime_mode_set = 0;
}

namespace {

// Ends the process through a failed assertion, reported the way assert()
// reports one, also in builds that compile assert() out.
[[noreturn]] void fail_assertion(const char* function, int line) {
  // Flushed first because abort() need not write out buffered stdout. The function never returns,
  // so the EINVAL cases that call it need no break.
  fflush(stdout);
  fprintf(stderr, "%s: %s:%d: %s: Assertion `priority valid for the scheduling policy' failed.\n",
          program_invocation_short_name, __FILE__, line, function);
  abort();
}

}  // namespace

void kx::write_alert(const char* text) noexcept { kx::notice_text(KX_NOTICE_ALERT, text); }

extern "C" void alert_printf(const char* fmt, ...) {
  // Most alerts fit the buffer on the stack; a longer text is formatted
  // again into memory of its size, so that nothing is cut off.
  char small[512];
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  // The first vsnprintf uses up ap, so the second pass needs its own copy, taken beforehand.
  va_copy(again, ap);
  const int n = vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) {
    // On a formatting error the buffer's content is not relied on, and an empty alert goes out.
    small[0] = '\0';
  } else if (static_cast<size_t>(n) >= sizeof small) {
    // vsnprintf returns the full length without the terminator: 511 characters still fit, while
    // 600 take this path and allocate 601 bytes. If malloc fails, the first 511 characters are
    // shown instead.
    if (char* big = static_cast<char*>(malloc(static_cast<size_t>(n) + 1))) {
      vsnprintf(big, static_cast<size_t>(n) + 1, fmt, again);
      va_end(again);
      kx::write_alert(big);
      free(big);
      return;
    }
  }
  va_end(again);
  kx::write_alert(small);
}

// Asks for round-robin scheduling at priority 99, the highest Linux has. Without the privilege it
// falls back to a raised nice value; if that fails too, or on any other error, the process ends,
// so a return means one of the two worked.
extern "C" void begin_realtime_mode(UINT32 /*delay*/) {
  realtime_mode_set = 1;
  sched_param sp{};
  sp.sched_priority = 99;
  if (sched_setscheduler(0, SCHED_RR, &sp) == 0) return;
  switch (errno) {
    case EPERM:
      kx::notice(KX_NOTICE_DIAGNOSTIC, "Cannot run the application as real-time process. running as high priority process \n");
      // nice() may return -1 as a legal new value; only errno tells a failure.
      errno = 0;
      if (nice(-19) == -1 && errno != 0) {
        kx::notice(KX_NOTICE_DIAGNOSTIC, "realtime mode failed ... \n");
        fflush(stdout);
        exit(1);
      }
      return;
    case ESRCH:
      kx::notice(KX_NOTICE_DIAGNOSTIC, "Bad pid \n");
      fflush(stdout);
      exit(-1);
    case EINVAL:
      kx::notice(KX_NOTICE_DIAGNOSTIC, "The given priority does not make sense for the current scheduling policy\n");
      fflush(stdout);
      fail_assertion("begin_realtime_mode", __LINE__);
    default:
      kx::notice(KX_NOTICE_DIAGNOSTIC, "Unknown error in set_application_priority \n");
      fflush(stdout);
      exit(-1);
  }
}

extern "C" void end_realtime_mode(void) {
  realtime_mode_set = 0;
  sched_param sp{};
  // SCHED_OTHER accepts only static priority 0; another value would give EINVAL.
  sp.sched_priority = 0;
  if (sched_setscheduler(0, SCHED_OTHER, &sp) == 0) {
    // nice(0) reads the nice value and changes nothing.
    (void)!nice(0);
    return;
  }
  switch (errno) {
    case EPERM:
      kx::notice(KX_NOTICE_DIAGNOSTIC, "faild to switch to normal mode. \n");
      fflush(stdout);
      exit(1);
    case ESRCH:
      kx::notice(KX_NOTICE_DIAGNOSTIC, "Bad pid \n");
      fflush(stdout);
      exit(-1);
    case EINVAL:
      kx::notice(KX_NOTICE_DIAGNOSTIC, "The given priority does not make sense for the current scheduling policy\n");
      fflush(stdout);
      fail_assertion("end_realtime_mode", __LINE__);
    default:
      kx::notice(KX_NOTICE_DIAGNOSTIC, "Unknown error in set_application_priority \n");
      fflush(stdout);
      exit(-1);
  }
}

extern "C" INT32 in_realtime_mode(void) { return realtime_mode_set; }

extern "C" INT32 set_application_priority(INT32 /*priority*/) {
  kx::notice(KX_NOTICE_NOT_IMPLEMENTED, "set_application_priority not implemented yet \n");
  return 1;
}

extern "C" void set_high_priority(void) {
  realtime_mode_set = 0;
  kx::notice(KX_NOTICE_NOT_IMPLEMENTED, "set_high_priority  not implemented \n");
}

extern "C" void set_normal_priority(void) {
  kx::notice(KX_NOTICE_NOT_IMPLEMENTED, "set_normal_priority  not implemented \n");
  realtime_mode_set = 0;
}

// ---- connection front end ----

#include <string.h>

extern "C" {
int system_initialized = 0;
int is_kestrix2 = 0;
char kestrix_version[40] = "";
char lnxtrackerip[200] = KX_DEFAULT_TRACKER_IP;
char dll_version[30] = "Version 2.39 - linux";
}

// Fills six bytes: the four of the address, then the port with its high byte first, so a port of
// 589 becomes 2 and 77. A nonzero remote picks the display port. When the text does not parse,
// node is left untouched.
extern "C" INT16 text_to_kxaddr(const char* addr, byte* node, int remote) {
  if (!node) return -1;
  const kx::Ip4 ip = kx::parse_ip4(addr);
  if (!ip.ok) return -1;
  for (int i = 0; i < 4; ++i) node[i] = ip.b[i];
  const UINT16 port = remote ? kx::kDisplayPort : kx::kTrackerPort;
  node[4] = static_cast<byte>(port >> 8);
  node[5] = static_cast<byte>(port & 0xFF);
  return 0;
}

extern "C" INT16 set_kestrix_address(const char* addr) {
  KXADDR node = {};
  if (text_to_kxaddr(addr, node, 0) != 0) return -1;
  kestrix_set_tracker_node(node);
  // Reached only after a successful parse, so a rejected address leaves the previous text in
  // place.
  snprintf(lnxtrackerip, sizeof lnxtrackerip, "%s", addr);
  return 0;
}

// A dummy of 0 connects to the tracker, a positive value opens a simulated connection, and a
// negative one opens the link alone, leaving r at 0.
extern "C" INT16 open_kestrix_connection(INT16 dummy) {
  set_application_priority(sched_get_priority_max(SCHED_RR));
  // Here 0 means failure, while the open calls below return 0 for success.
  if (open_kestrix_system(30000, nullptr) == 0) {
    alert_printf(const_cast<char*>("Cannot initialize link: Check network and TCP/IP setup"));
    return -1;
  }
  // Set before connecting, so close_kestrix_connection still closes the link after a failed
  // connection.
  system_initialized = 1;
  INT16 r = 0;
  if (dummy == 0) {
    r = kestrix_open();
  } else {
    if (dummy > 0) r = kestrix_dummy_open();
    is_kestrix2 = 1;
    strcpy(kestrix_version, "KESTRIX II 0.0");
  }
  if (r != 0) {
    const char* text = "Connection failed";
    if (r == KX_ERR_TIMEOUT) text = "Connection timed out";
    else if (r == KX_ERR_VERSION) text = "Version mismatch between KESTRIX.DLL and KESTRIX tracker software";
    else if (r == KX_ERR_NOT_OPEN) text = "Cannot initialize link";
    alert_printf(const_cast<char*>("%s"), text);
    return -1;
  }
  // For a negative dummy this replaces the values set above; a simulated connection keeps them.
  if (dummy <= 0) is_kestrix2 = kestrix_get_tracker_version(kestrix_version) == 2 ? 1 : 0;
  return 0;
}

// Order matters: the tracker goes offline and closes its data file while commands can still reach
// it, then the connection ends, then the link. A second call does nothing.
extern "C" void close_kestrix_connection(void) {
  if (!system_initialized) return;
  if (kestrix_is_connected() == 1) {
    set_offline_mode();
    eyecmd_printf(const_cast<char*>("close_data_file"));
    kestrix_close(1);
  }
  close_kestrix_system();
  system_initialized = 0;
  set_application_priority((sched_get_priority_max(SCHED_RR) - sched_get_priority_min(SCHED_RR)) / 2);
}

extern "C" void kestrix_dll_version(char* c) {
  // The caller's buffer must hold at least 21 bytes for the initial text and its terminator.
  if (c) strcpy(c, dll_version);
}
