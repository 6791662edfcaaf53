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
#include "pointer_gaze.hpp"  // PointerRead, dummy_gaze_set

namespace kx {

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
