// linux_graphics.hpp -- what the display start-up, the calibration
// graphics and the camera image graphics share (internal; not installed).
#ifndef KESTRIX_LINUX_GRAPHICS_HPP
#define KESTRIX_LINUX_GRAPHICS_HPP

#include <SDL.h>

#include "exptsppt.h"

namespace kx::graphics {

// Starts SDL's video and audio once per process (a video failure ends the
// process, as it must: nothing can be shown).
void start_sdl();

// Shows what was drawn on the window: a flip when it is SDL's display
// surface; a program's off-screen surface is the program's to show.
void show(SDL_Surface* s);

// Records the window as one the library opened (1) or the program's (0).
void set_window_owned(bool owned);

// The calibration window and colour helpers of the calibration graphics.
Uint32 background_pixel(SDL_Surface* s);

// The default table: every drawing and sound entry set to the default
// function of its name; the input and alert entries empty.
HOOKFCNS default_hooks();

}  // namespace kx::graphics

#endif  // KESTRIX_LINUX_GRAPHICS_HPP
