// xl_dummy_gaze.hpp -- samples with no tracker: in dummy mode, the data
// calls can deliver samples at a chosen rate whose gaze is a pointer
// position that the display side supplies (the SDL mouse, unix/).  The core
// knows only the small reader below; it includes no display header.
//
// Application thread only (the data calls run there); nothing here is
// touched by the receive thread, which does not run in dummy mode.
#ifndef KESTRIX_XL_DUMMY_GAZE_HPP
#define KESTRIX_XL_DUMMY_GAZE_HPP

#include "eye_data.h"

namespace kx {

// Reads the pointer: its position in display pixels and the state of its
// buttons (bit 0 the first button).  False when there is no position (no
// window, or the pointer is outside it).
using PointerRead = bool (*)(int* x, int* y, UINT16* buttons);

// rate_hz 0 switches the samples off; otherwise they start now.
void dummy_gaze_set(UINT32 rate_hz, PointerRead read);
bool dummy_gaze_on();
// Samples due (their time has come) and not taken; at most a second's.
UINT32 dummy_gaze_due();
// Takes the oldest sample due into the link state's last item, as the
// data calls deliver it; false when none is due.
bool dummy_gaze_take();
// The newest sample due into s (without taking it).  Returns 1 when it is
// newer than the one returned last, 0 when it is the same, -1 when none.
int dummy_gaze_newest(ISAMPLE& s);
// Milliseconds until the next sample is due (0 when one is due now).
UINT32 dummy_gaze_wait_ms();

}  // namespace kx

#endif  // KESTRIX_XL_DUMMY_GAZE_HPP
