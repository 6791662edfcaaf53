// linux_cam_graphics.cpp -- the default camera image view on SDL 1.2: the
// image is built line by line in an off-screen 32-bit surface through a
// colour table, then shown centred in the calibration window, magnified
// by 1, 2 or 3 for the display height, with its title underneath.
//
// Application thread only.  Sizes and line numbers come from the tracker:
// every write is bounded by the off-screen surface, every blit and fill
// by the window.
#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diagnostics.hpp"
#include "exptsppt.h"
#include "graphic_hooks.hpp"
#include "kestrix.h"
#include "linux_graphics.hpp"
#include "sdl_draw.hpp"

INT16 camera_image_window_l = 0;
INT16 camera_image_window_t = 0;
INT16 camera_image_window_r = 0;
INT16 camera_image_window_b = 0;

namespace {

constexpr int kMaxSide = 2048;  // a camera line arrives in one packet

int in_img_mode = 0;
INT16 image_width = 0;
INT16 image_height = 0;
int image_mag = 1;
SDL_Rect image_rect{};
SDL_Surface* image_bitmap = nullptr;
Uint8* image_bits = nullptr;
int image_lbytes = 0;
// One entry per byte value, so every pixel byte has a colour (black until
// a palette sets it).
Uint32 image_palmap32[256] = {};
INT16 last_camera_threshold = 0;
char last_camera_name[40] = "";

int window_w() { return kestrix_window ? kestrix_window->w : dispinfo.width; }
int window_h() { return kestrix_window ? kestrix_window->h : dispinfo.height; }

void centre_rect(int w, int h) {
  image_rect.w = static_cast<Uint16>(w);
  image_rect.h = static_cast<Uint16>(h);
  image_rect.x = static_cast<Sint16>((window_w() - w) / 2);
  image_rect.y = static_cast<Sint16>((window_h() - h) / 2);
}

void free_bitmap() {
  if (image_bitmap) SDL_FreeSurface(image_bitmap);
  image_bitmap = nullptr;
  image_bits = nullptr;
  image_lbytes = 0;
}

// SDL writes the clipped rectangle back into the one it is given: blit
// through a copy so image_rect keeps the image's place.
void blit_at_rect(SDL_Surface* src) {
  SDL_Rect to = image_rect;
  SDL_BlitSurface(src, nullptr, kestrix_window, &to);
}

void show_image() {
  if (!kestrix_window || !image_bitmap) return;
  if (image_mag > 1) {
    SDL_Surface* zoomed = kx::draw::zoomSurface(image_bitmap, image_mag, image_mag, 0);
    if (zoomed) {
      blit_at_rect(zoomed);
      kx::graphics::show(kestrix_window);
      SDL_FreeSurface(zoomed);
      return;
    }
    kx::notice(KX_NOTICE_DIAGNOSTIC, "oops zoom Surface failed \n");
  }
  centre_rect(image_width, image_height);
  blit_at_rect(image_bitmap);
  kx::graphics::show(kestrix_window);
}

}  // namespace

extern "C" {

INT16 setup_image_display(INT16 width, INT16 height) {
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) return -1;
  image_width = width;
  image_height = height;
  image_mag = dispinfo.height < 380 ? 1 : dispinfo.height < 500 ? 2 : 3;
  centre_rect(width * image_mag, height * image_mag);
  if (image_bitmap) {
    if (image_bitmap->w == width && image_bitmap->h == height) {
      in_img_mode = 1;
      return 0;
    }
    free_bitmap();  // a new image size needs a new surface
  }
  // Always 32 bits: the colour table holds 32-bit pixels, and the blit
  // converts to whatever the window is.
  image_bitmap = SDL_CreateRGBSurface(SDL_SWSURFACE, width, height, 32, 0x00FF0000, 0x0000FF00, 0x000000FF, 0);
  if (!image_bitmap) {
    kx::notice(KX_NOTICE_ERROR, "Couldn't allocate bitmap: %s\n", SDL_GetError());
    std::exit(1);
  }
  if (!image_bitmap->pixels) {
    kx::notice(KX_NOTICE_DIAGNOSTIC, "out of memory \n");
    std::exit(1);
  }
  image_bits = static_cast<Uint8*>(image_bitmap->pixels);
  image_lbytes = image_bitmap->pitch;
  std::memset(image_bits, 0, static_cast<size_t>(image_lbytes) * static_cast<size_t>(height));
  in_img_mode = 1;
  if (kestrix_window) SDL_FillRect(kestrix_window, nullptr, kx::graphics::background_pixel(kestrix_window));
  return 0;
}

void set_image_palette(INT16 ncolors, byte* r, byte* g, byte* b) {
  if (kx::override_hooks.set_image_palette && kx::override_hooks.set_image_palette(ncolors, r, g, b)) return;
  if (!r || !g || !b) return;
  const int n = std::clamp<int>(ncolors, 0, 256);
  for (int i = 0; i < n; ++i) {
    image_palmap32[i] = (Uint32{r[i]} << 16) | (Uint32{g[i]} << 8) | Uint32{b[i]};
  }
}

void draw_image_line(INT16 width, INT16 line, INT16 totlines, byte* pixels) {
  if (kx::override_hooks.draw_image_line && kx::override_hooks.draw_image_line(width, line, totlines, pixels))
    return;
  if (!image_bitmap) return;
  if (pixels && line >= 1 && line <= image_bitmap->h) {
    const int n = std::min<int>(width, image_bitmap->w);
    auto* row = reinterpret_cast<Uint32*>(image_bits + static_cast<size_t>(line - 1) * image_lbytes);
    for (int i = 0; i < n; ++i) row[i] = image_palmap32[pixels[i]];
  }
  if (line == totlines) show_image();
}

void image_title(INT16 threshold, char* cam_name) {
  if (!in_img_mode || !kestrix_window) return;
  last_camera_threshold = threshold;
  std::snprintf(last_camera_name, sizeof last_camera_name, "%s", cam_name ? cam_name : "");
  set_last_corneal_threshold(get_corneal_threshold());
  if (kx::override_hooks.image_title && kx::override_hooks.image_title(threshold, cam_name)) return;

  char title[150];
  const int cr = get_corneal_threshold();
  if (cr == -1) {
    std::snprintf(title, sizeof title, "Camera: %s   Threshold:% 4d", last_camera_name, threshold);
  } else {
    std::snprintf(title, sizeof title, "Camera: %s    Threshold:  P=%d   CR=%d", last_camera_name, threshold, cr);
  }
  const int x = (kestrix_window->w - image_rect.w) / 2;
  const int y = image_rect.y + image_rect.h + 10;
  SDL_Rect area{static_cast<Sint16>(x), static_cast<Sint16>(y),
                static_cast<Uint16>(std::min(kx::draw::TextWidth(title) + 220, 65535)),
                static_cast<Uint16>(kx::draw::FontHeight(kx::draw::GetCurrentFont()) + 2)};
  SDL_FillRect(kestrix_window, &area, kx::graphics::background_pixel(kestrix_window));
  kx::draw::PutString(kestrix_window, x, y, title);
}

void exit_image_display(void) {
  if (!in_img_mode) return;
  if (kx::override_hooks.exit_image_display && kx::override_hooks.exit_image_display()) {
    in_img_mode = 0;
    return;
  }
  free_bitmap();
  clear_cal_display();
  in_img_mode = 0;
  --in_calibration;
}

void refresh_camera_image(void) {
  if (!in_img_mode) return;
  if (kestrix_window) {
    if (kestrix_current_mode() & MODE_FLAG_IMAGE) {
      const INT16 w = image_width, h = image_height;
      char name[sizeof last_camera_name];
      std::memcpy(name, last_camera_name, sizeof name);
      exit_image_display();
      setup_image_display(w, h);
      image_title(last_camera_threshold, name);
    } else {
      exit_image_display();
    }
    return;
  }
  free_bitmap();
  in_img_mode = 0;
  exit_calibration();
  in_calibration = 0;
}

INT16 set_camera_image_position(int l, int t, int r, int b) {
  camera_image_window_l = static_cast<INT16>(l);
  camera_image_window_t = static_cast<INT16>(t);
  camera_image_window_r = static_cast<INT16>(r);
  camera_image_window_b = static_cast<INT16>(b);
  return 0;
}

}  // extern "C"

