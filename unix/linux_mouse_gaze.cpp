// linux_mouse_gaze.cpp -- the SDL mouse as the gaze of dummy mode's
// samples (kestrix_dummy_mouse_gaze): this side reads the mouse, the core
// (xl_dummy_gaze) makes and delivers the samples.
#include <SDL.h>

#include "kestrix.h"
#include "pointer_gaze.hpp"

namespace {

// The mouse in the window SDL shows (the library's window); no position
// when there is no window or the mouse is outside it.
bool read_mouse(int* x, int* y, UINT16* buttons) {
  if (!SDL_WasInit(SDL_INIT_VIDEO)) return false;
  const SDL_Surface* s = SDL_GetVideoSurface();
  if (!s) return false;
  int mx = 0, my = 0;
  const Uint8 b = SDL_GetMouseState(&mx, &my);
  *buttons = static_cast<UINT16>(((b & SDL_BUTTON(1)) ? 1 : 0) | ((b & SDL_BUTTON(3)) ? 2 : 0) |
                                 ((b & SDL_BUTTON(2)) ? 4 : 0));
  if (mx < 0 || my < 0 || mx >= s->w || my >= s->h) return false;
  *x = mx;
  *y = my;
  return true;
}

}  // namespace

extern "C" INT16 kestrix_dummy_mouse_gaze(UINT32 rate_hz) {
  if (rate_hz > 2000) return -1;
  kx::dummy_gaze_set(rate_hz, rate_hz ? read_mouse : nullptr);
  return 0;
}
