// display_keys.hpp -- the display PC's keyboard, as the toolkit's loops
// reach it (internal; not installed).  Implemented by unix/linux_keys over
// the window system's event queue; the toolkit (corefiles/xpt_*) reads keys
// through these three calls and nothing else of unix/.
//
// Application thread only, like the event queue behind them.
#ifndef KESTRIX_DISPLAY_KEYS_HPP
#define KESTRIX_DISPLAY_KEYS_HPP

#include "eyetypes.h"

namespace kx::display_keys {

// Pumps the window's events and takes the oldest key pressed: its key code,
// 0 when there is none, 0x7FFF (or now and then 0) while a break is in
// force.  What getkey returns.
UINT16 take() noexcept;

// take(), and a key so taken (not 0, 1 or 0x7FFF) is also sent to the
// tracker as a key press.  What echo_key returns.
UINT16 take_and_forward() noexcept;

// True once the program is ending: its window was closed, or
// terminal_break(1) was called.  What application_terminated says.
bool ending() noexcept;

}  // namespace kx::display_keys

#endif  // KESTRIX_DISPLAY_KEYS_HPP
