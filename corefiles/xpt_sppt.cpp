// xpt_sppt.cpp -- experiment support: formatted commands and messages, the
// tracker's data file and offline mode.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "xl_link.h"

// ---- formatted commands, data file, offline mode ----

namespace {
constexpr std::size_t kMaxDataFileName = 82;
}

extern "C" {

INT16 eyecmd_printf(char* fmt, ...) {
  if (!fmt) return 0;
  char text[230];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  return kestrix_timed_command(1000, text);
}

INT16 eyemsg_printf(char* fmt, ...) {
  if (!fmt) return 0;
  char text[200];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  return kestrix_send_message(text);
}

INT16 open_data_file(char* name) {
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
