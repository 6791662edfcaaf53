// gl_display_sync.cpp -- display start-up for the default SDL graphics:
// starts SDL, describes the display, opens the full-screen surface that
// becomes the calibration window, loads the text font and clears the
// screen; and the display-timing calls, which only print a notice here.
//
// Application thread only.
#include <SDL.h>

#include <cstdio>
#include <cstdlib>

#include "diagnostics.hpp"
#include "exptsppt.h"
#include "linux_graphics.hpp"
#include "sdl_draw.hpp"

DISPLAYINFO dispinfo = {0, 0, 639, 479, 640, 480, 8, 256, 20, 1, 60.0f, 0};
int video_retrace_works = 1;
int sdlaudio = 1;

namespace {

int sdl_initialized = 0;  // the shutdown is registered
constexpr const char* kFontName = "font02.png";
// SDL_FULLSCREEN | SDL_DOUBLEBUF | SDL_HWSURFACE and the bits of
// SDL_PREALLOC, SDL_RLEACCEL and SDL_HWACCEL.
constexpr Uint32 kVideoFlags = 0xC1004101u;

}  // namespace

namespace kx::graphics {

void start_sdl() {
  // Once per process; again only if the program has shut SDL's video down.
  if (sdl_initialized && SDL_WasInit(SDL_INIT_VIDEO)) return;
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) < 0) {
    kx::notice(KX_NOTICE_ERROR, "Couldn't initialize SDL: %s\n", SDL_GetError());
    std::exit(1);
  }
  if (!SDL_WasInit(SDL_INIT_AUDIO) && SDL_InitSubSystem(SDL_INIT_AUDIO) < 0) {
    sdlaudio = 0;
    kx::notice(KX_NOTICE_ERROR, "Audio error %s \n", SDL_GetError());
  }
  if (!sdl_initialized) std::atexit(SDL_Quit);
  sdl_initialized = 1;
}

void show(SDL_Surface* s) {
  if (s && SDL_WasInit(SDL_INIT_VIDEO) && s == SDL_GetVideoSurface()) SDL_Flip(s);
}

HOOKFCNS default_hooks() {
  HOOKFCNS h{};
  h.setup_cal_display_hook = setup_cal_display;
  h.exit_cal_display_hook = exit_cal_display;
  h.record_abort_hide_hook = record_abort_hide;
  h.setup_image_display_hook = setup_image_display;
  h.image_title_hook = image_title;
  h.draw_image_line_hook = draw_image_line;
  h.set_image_palette_hook = set_image_palette;
  h.exit_image_display_hook = exit_image_display;
  h.clear_cal_display_hook = clear_cal_display;
  h.erase_cal_target_hook = erase_cal_target;
  h.draw_cal_target_hook = draw_cal_target;
  h.cal_target_beep_hook = cal_target_beep;
  h.cal_done_beep_hook = cal_done_beep;
  h.dc_done_beep_hook = dc_done_beep;
  h.dc_target_beep_hook = dc_target_beep;
  return h;
}

}  // namespace kx::graphics

extern "C" {

void get_display_information(DISPLAYINFO* di) {
  kx::graphics::start_sdl();
  const SDL_VideoInfo* vi = SDL_GetVideoInfo();
  dispinfo.winnt = -1;
  dispinfo.top = 0;
  dispinfo.left = 0;
  dispinfo.bits = 32;
  SDL_Rect** modes = SDL_ListModes(vi ? vi->vfmt : nullptr, SDL_FULLSCREEN | SDL_HWSURFACE);
  int w = 640, h = 480;
  if (modes == reinterpret_cast<SDL_Rect**>(-1)) {
    // Every size is possible: keep the current one when SDL knows it.
    if (vi && vi->current_w > 0 && vi->current_h > 0) {
      w = vi->current_w;
      h = vi->current_h;
    }
  } else if (modes && modes[0]) {
    w = modes[0]->w;  // SDL lists the largest mode first
    h = modes[0]->h;
  }
  dispinfo.width = w;
  dispinfo.height = h;
  dispinfo.right = w - 1;
  dispinfo.bottom = h - 1;
  dispinfo.palsize = 0;
  dispinfo.palrsvd = 0;
  dispinfo.pages = 1;
  video_retrace_works = 1;
  if (di) {
    *di = dispinfo;
    di->bits = (vi && vi->vfmt) ? vi->vfmt->BitsPerPixel : dispinfo.bits;
  }
}

INT16 init_expt_graphics(HWND s, DISPLAYINFO* info) {
  if (kestrix_window) return 0;
  kx::graphics::start_sdl();
  get_display_information(info);
  SDL_Surface* surface = s;
  if (!surface) surface = SDL_SetVideoMode(dispinfo.width, dispinfo.height, dispinfo.bits, kVideoFlags);
  if (!surface) {
    kx::notice(KX_NOTICE_ERROR, "Couldn't set 640x480x%d video mode: %s\n", static_cast<int>(dispinfo.bits),
                 SDL_GetError());
    return -1;
  }
  kx::notice(KX_NOTICE_DIAGNOSTIC, "Set video mode \n");
  std::fflush(stdout);
  set_kestrix_window(surface);
  kx::graphics::set_window_owned(s == nullptr);
  message_pump(nullptr);

  kx::draw::Draw_Init();
  kx::draw::Font* old = kx::draw::GetCurrentFont();
  kx::draw::Font* font = kx::draw::LoadFont(kFontName);
  if (!font) {
    kx::notice(KX_NOTICE_ERROR, "Could not load font %s \n", kFontName);
    // No window without a font: the next call tries the whole start again.
    release_kestrix_window();
    return -1;
  }
  kx::draw::FreeFont(old);
  kx::draw::SetCurrentFont(font);

  SDL_FillRect(surface, nullptr, kx::graphics::background_pixel(surface));
  kx::graphics::show(surface);
  // A program that registered no table of its own gets the default look.
  if (!get_all_hook_functions()) {
    HOOKFCNS h = kx::graphics::default_hooks();
    setup_graphic_hook_functions(&h);
  }
  return 0;
}

void close_expt_graphics(void) { release_kestrix_window(); }

void wait_for_video_refresh(void) { kx::notice(KX_NOTICE_NOT_IMPLEMENTED, "wait_for_video_refresh not implemented yet \n"); }

INT16 in_vertical_retrace(void) {
  if (video_retrace_works) kx::notice(KX_NOTICE_NOT_IMPLEMENTED, "in_vertical_retrace not implemented yet \n");
  return 0;
}

void wait_for_drawing(HWND) { kx::notice(KX_NOTICE_NOT_IMPLEMENTED, "wait_for_drawing not implemented \n"); }

void clear_window(HWND, COLORREF) { kx::notice(KX_NOTICE_NOT_IMPLEMENTED, "clear_window not implemented yet \n"); }

}  // extern "C"
