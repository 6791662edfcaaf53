// sdl_draw.hpp -- the drawing calls the default SDL graphics rely on:
// filled discs, an exact integer zoom, and a small bitmap-font text layer
// (internal; not installed, not exported).
//
// Everything here clips to the surface it is given and locks it when SDL
// requires, so positions that come from the network can never reach
// memory outside the surface.  Application thread only.
#ifndef KESTRIX_SDL_DRAW_HPP
#define KESTRIX_SDL_DRAW_HPP

#include <SDL.h>

namespace kx::draw {

// Prepares the drawing calls; called once the video mode is set.
void Draw_Init();

// A filled ellipse centred on (x, y) with radii rx and ry, in a pixel
// value already mapped to the surface's format.  Any centre and radius:
// whatever falls outside the surface is not drawn.  Not flipped.
void Draw_FillEllipse(SDL_Surface* s, int x, int y, int rx, int ry, Uint32 pixel);

// A new surface scaled by the two factors (the caller frees it), null on
// failure.  Whole-number factors replicate every source pixel into an
// exact block; other factors go to SDL_gfx.  `smooth` applies to those.
SDL_Surface* zoomSurface(SDL_Surface* src, double zoomx, double zoomy, int smooth);

// ---- bitmap font ----

// A font image is a PNG strip of the 95 printable ASCII characters, space
// to tilde, in cells of equal width side by side; the cell width is the
// image width / 95 and the line height the image height.  Glyphs carry
// their own colour and alpha.
struct Font;

// Null when the file cannot be read or is not such a strip.
Font* LoadFont(const char* name);
void FreeFont(Font* font);
void SetCurrentFont(Font* font);
Font* GetCurrentFont();
// Line height in pixels; 0 for a null font.
int FontHeight(const Font* font);
// Width of the text in the current font; 0 with no font.
int TextWidth(const char* text);
// Draws the text with its top-left corner at (x, y) in the current font;
// nothing with no font.  Not flipped.
void PutString(SDL_Surface* s, int x, int y, const char* text);

}  // namespace kx::draw

#endif  // KESTRIX_SDL_DRAW_HPP
