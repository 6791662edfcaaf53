// xpt_loops_stub.cpp -- minimal camera image and target display loops: they
// follow the tracker's mode, pass the display PC's keys on, and return when
// the tracker leaves the mode (or the link is gone).  They draw nothing.
#include "exptsppt.h"
#include "kestrix.h"

namespace {

constexpr UINT16 kTerminateKey = 0x7FFF;

// Runs until the tracker's mode no longer has `flag`: 0 then, -1 when the
// link is gone, the terminate key when the program is ending.
INT16 follow_mode(INT16 flag) {
  for (;;) {
    const UINT16 key = getkey();
    if (key == kTerminateKey) return static_cast<INT16>(kTerminateKey);
    if (key > 1) kestrix_send_keybutton(key, 0, KB_PRESS);
    const INT16 mode = kestrix_current_mode();
    if (mode & MODE_FLAG_NOT_CONNECTED) return -1;
    if (!(mode & flag)) return 0;
  }
}

}  // namespace

extern "C" {

INT16 target_mode_display(void) {
  const INT16 r = follow_mode(MODE_FLAG_TARGET);
  return r == 0 ? KX_NO_REPLY : r;
}

INT16 image_mode_display(void) {
  const INT16 r = follow_mode(MODE_FLAG_IMAGE);
  return r == static_cast<INT16>(kTerminateKey) ? r : 0;
}

}  // extern "C"
