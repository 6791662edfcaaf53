// Helpers for the tests of the default SDL display: reading pixels back,
// capturing what a call prints, and running in the directory that holds
// the built font and sounds.
#ifndef KESTRIX_TEST_DISPLAY_HELPERS_HPP
#define KESTRIX_TEST_DISPLAY_HELPERS_HPP

#include <SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "exptsppt.h"

namespace kxdisplay {

// The colour at (x, y) as 0xRRGGBB.
inline Uint32 rgb_at(SDL_Surface* s, int x, int y) {
  if (SDL_MUSTLOCK(s)) SDL_LockSurface(s);
  const Uint8* p = static_cast<const Uint8*>(s->pixels) + y * s->pitch + x * s->format->BytesPerPixel;
  Uint32 v = 0;
  switch (s->format->BytesPerPixel) {
    case 4: v = *reinterpret_cast<const Uint32*>(p); break;
    case 2: v = *reinterpret_cast<const Uint16*>(p); break;
    default: v = p[0] | (p[1] << 8) | (p[2] << 16); break;
  }
  if (SDL_MUSTLOCK(s)) SDL_UnlockSurface(s);
  Uint8 r, g, b;
  SDL_GetRGB(v, s->format, &r, &g, &b);
  return (Uint32{r} << 16) | (Uint32{g} << 8) | b;
}

inline Uint32 rgb(const SDL_Color& c) { return (Uint32{c.r} << 16) | (Uint32{c.g} << 8) | c.b; }

inline void put_rgb(SDL_Surface* s, int x, int y, Uint32 colour) {
  SDL_Rect r{static_cast<Sint16>(x), static_cast<Sint16>(y), 1, 1};
  SDL_FillRect(s, &r, SDL_MapRGB(s->format, colour >> 16, (colour >> 8) & 0xFF, colour & 0xFF));
}

// True when every pixel of the rectangle (clipped to the surface) has the
// colour.
inline bool all_of(SDL_Surface* s, int x0, int y0, int w, int h, Uint32 colour) {
  for (int y = std::max(y0, 0); y < std::min(y0 + h, s->h); ++y)
    for (int x = std::max(x0, 0); x < std::min(x0 + w, s->w); ++x)
      if (rgb_at(s, x, y) != colour) return false;
  return true;
}

// What fn writes to stdout and stderr.
struct Printed {
  std::string out, err;
};
inline Printed capture(const std::function<void()>& fn) {
  std::fflush(stdout);
  std::fflush(stderr);
  char pout[] = "/tmp/kxdispoutXXXXXX";
  char perr[] = "/tmp/kxdisperrXXXXXX";
  int fo = mkstemp(pout), fe = mkstemp(perr);
  int so = dup(1), se = dup(2);
  dup2(fo, 1);
  dup2(fe, 2);
  fn();
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(so, 1);
  dup2(se, 2);
  close(so);
  close(se);
  auto slurp = [](int fd) {
    std::string s;
    lseek(fd, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
  };
  Printed p{slurp(fo), slurp(fe)};
  unlink(pout);
  unlink(perr);
  return p;
}

// Runs in the directory of the built font and sounds, as a program would
// after copying them next to itself.
inline void enter_asset_dir() { ASSERT_EQ(chdir(KX_ASSET_DIR), 0) << KX_ASSET_DIR; }

// An empty directory of its own, removed by the caller with rmdir.
inline std::string empty_dir() {
  char d[] = "/tmp/kxdispdirXXXXXX";
  return mkdtemp(d) ? std::string(d) : std::string();
}

}  // namespace kxdisplay

#endif  // KESTRIX_TEST_DISPLAY_HELPERS_HPP
