// pointer_gaze.hpp -- the seam between the core's dummy-mode gaze samples
// and the display side that knows where the pointer is (internal; not
// installed).  The core implements dummy_gaze_set (corefiles/xl_dummy_gaze);
// unix/linux_mouse_gaze hands it a reader of the SDL mouse.
#ifndef KESTRIX_POINTER_GAZE_HPP
#define KESTRIX_POINTER_GAZE_HPP

#include "eyetypes.h"

namespace kx {

// Reads the pointer: its position in display pixels and the state of its
// buttons (bit 0 the first button).  False when there is no position (no
// window, or the pointer is outside it).
using PointerRead = bool (*)(int* x, int* y, UINT16* buttons);

// rate_hz 0 switches the samples off; otherwise they start now.
void dummy_gaze_set(UINT32 rate_hz, PointerRead read);

}  // namespace kx

#endif  // KESTRIX_POINTER_GAZE_HPP
