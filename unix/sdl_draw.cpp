// sdl_draw.cpp -- filled discs and the exact integer zoom for the default
// SDL graphics.
//
// Discs are drawn by SDL_gfx's filled ellipse, which does its arithmetic
// in 16 bits: a disc whose extent does not fit in 16-bit coordinates (a
// centre near the INT16 limits with a large radius) is drawn here instead,
// one clipped span per row.  Both clip to the surface's clip rectangle and
// lock the surface when SDL requires.
//
// SDL_gfx's zoom does not replicate pixels evenly at every whole factor
// (at 3 the first source column comes out 4 wide and the last 2 wide), so
// whole factors are replicated here into exact blocks.
#include "sdl_draw.hpp"

#include <SDL_gfxPrimitives.h>
#include <SDL_rotozoom.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace kx::draw {

void Draw_Init() {}

namespace {

bool fits16(long v) { return v >= INT16_MIN && v <= INT16_MAX; }

// One row span per scan line, from the same half-width rule as an
// ellipse: the pixels whose centres lie within the ellipse.
void fill_spans(SDL_Surface* s, long x, long y, long rx, long ry, Uint32 pixel) {
  const SDL_Rect& c = s->clip_rect;
  const long top = std::max<long>(y - ry, c.y);
  const long bottom = std::min<long>(y + ry, long{c.y} + c.h - 1);
  for (long row = top; row <= bottom; ++row) {
    const double dy = static_cast<double>(row - y);
    const double t = ry == 0 ? 0.0 : 1.0 - (dy * dy) / (static_cast<double>(ry) * ry);
    if (t < 0) continue;
    const long half = static_cast<long>(std::floor(static_cast<double>(rx) * std::sqrt(t)));
    const long x0 = std::max<long>(x - half, c.x);
    const long x1 = std::min<long>(x + half, long{c.x} + c.w - 1);
    if (x0 > x1) continue;
    SDL_Rect span{static_cast<Sint16>(x0), static_cast<Sint16>(row), static_cast<Uint16>(x1 - x0 + 1), 1};
    SDL_FillRect(s, &span, pixel);  // locks the surface itself
  }
}

}  // namespace

void Draw_FillEllipse(SDL_Surface* s, int x, int y, int rx, int ry, Uint32 pixel) {
  if (!s || rx < 0 || ry < 0) return;
  const SDL_Rect& c = s->clip_rect;
  if (c.w == 0 || c.h == 0) return;
  const long lx = x, ly = y, lrx = rx, lry = ry;
  // Nothing to draw when the disc's box misses the clip rectangle.
  if (lx + lrx < c.x || lx - lrx > long{c.x} + c.w - 1) return;
  if (ly + lry < c.y || ly - lry > long{c.y} + c.h - 1) return;
  if (fits16(lx - lrx) && fits16(lx + lrx) && fits16(ly - lry) && fits16(ly + lry)) {
    Uint8 r, g, b;
    SDL_GetRGB(pixel, s->format, &r, &g, &b);
    filledEllipseRGBA(s, static_cast<Sint16>(x), static_cast<Sint16>(y), static_cast<Sint16>(rx),
                      static_cast<Sint16>(ry), r, g, b, 255);
    return;
  }
  fill_spans(s, lx, ly, lrx, lry, pixel);
}

SDL_Surface* zoomSurface(SDL_Surface* src, double zoomx, double zoomy, int smooth) {
  if (!src) return nullptr;
  const double fx = std::floor(zoomx), fy = std::floor(zoomy);
  const bool whole = fx == zoomx && fy == zoomy && fx >= 1 && fy >= 1 && fx <= 64 && fy <= 64;
  if (!whole || src->format->BytesPerPixel != 4) return ::zoomSurface(src, zoomx, zoomy, smooth);
  const int mx = static_cast<int>(fx), my = static_cast<int>(fy);
  const long w = long{src->w} * mx, h = long{src->h} * my;
  if (w > 65535 || h > 65535) return nullptr;
  const SDL_PixelFormat* f = src->format;
  SDL_Surface* dst = SDL_CreateRGBSurface(SDL_SWSURFACE, static_cast<int>(w), static_cast<int>(h), 32,
                                          f->Rmask, f->Gmask, f->Bmask, f->Amask);
  if (!dst) return nullptr;
  if (SDL_MUSTLOCK(src) && SDL_LockSurface(src) != 0) {
    SDL_FreeSurface(dst);
    return nullptr;
  }
  for (int sy = 0; sy < src->h; ++sy) {
    const auto* in = reinterpret_cast<const Uint32*>(static_cast<const Uint8*>(src->pixels) + sy * src->pitch);
    auto* first = reinterpret_cast<Uint32*>(static_cast<Uint8*>(dst->pixels) + sy * my * dst->pitch);
    Uint32* out = first;
    for (int sx = 0; sx < src->w; ++sx) {
      const Uint32 v = in[sx];
      for (int k = 0; k < mx; ++k) *out++ = v;
    }
    for (int k = 1; k < my; ++k) {
      std::memcpy(static_cast<Uint8*>(dst->pixels) + (sy * my + k) * dst->pitch, first,
                  static_cast<size_t>(w) * 4);
    }
  }
  if (SDL_MUSTLOCK(src)) SDL_UnlockSurface(src);
  return dst;
}

}  // namespace kx::draw
