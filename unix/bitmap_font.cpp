// bitmap_font.cpp -- the text layer of the default SDL graphics: a font is
// one PNG strip of the printable ASCII characters in equal cells (see
// sdl_draw.hpp), loaded with SDL_image; each character is one clipped blit
// of its cell, blended by the glyph's alpha.
#include <SDL_image.h>

#include <new>

#include "sdl_draw.hpp"

namespace kx::draw {

struct Font {
  SDL_Surface* strip;
  int cell_w;
  int height;
};

namespace {

constexpr int kFirst = 32;   // space
constexpr int kLast = 126;   // tilde
constexpr int kGlyphs = kLast - kFirst + 1;

Font* current = nullptr;

}  // namespace

Font* LoadFont(const char* name) {
  if (!name) return nullptr;
  SDL_Surface* strip = IMG_Load(name);
  if (!strip) return nullptr;
  if (strip->w < kGlyphs || strip->w % kGlyphs != 0 || strip->w > 32767 || strip->h < 1 ||
      strip->h > 32767) {
    SDL_FreeSurface(strip);
    return nullptr;
  }
  Font* f = new (std::nothrow) Font{strip, strip->w / kGlyphs, strip->h};
  if (!f) SDL_FreeSurface(strip);
  return f;
}

void FreeFont(Font* font) {
  if (!font) return;
  if (font == current) current = nullptr;
  SDL_FreeSurface(font->strip);
  delete font;
}

void SetCurrentFont(Font* font) { current = font; }
Font* GetCurrentFont() { return current; }

int FontHeight(const Font* font) { return font ? font->height : 0; }

int TextWidth(const char* text) {
  if (!current || !text) return 0;
  int n = 0;
  for (const char* p = text; *p; ++p) ++n;
  return n * current->cell_w;
}

void PutString(SDL_Surface* s, int x, int y, const char* text) {
  if (!s || !current || !text) return;
  const SDL_Rect& c = s->clip_rect;
  if (y >= c.y + c.h || y + current->height <= c.y) return;
  long cx = x;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p, cx += current->cell_w) {
    if (cx + current->cell_w <= c.x) continue;
    if (cx >= c.x + c.w) break;
    const int ch = (*p >= kFirst && *p <= kLast) ? *p : '?';
    SDL_Rect from{static_cast<Sint16>((ch - kFirst) * current->cell_w), 0,
                  static_cast<Uint16>(current->cell_w), static_cast<Uint16>(current->height)};
    // SDL clips the blit to the surface; positions stay within 16 bits
    // because anything further out was skipped above.
    SDL_Rect to{static_cast<Sint16>(cx), static_cast<Sint16>(y), 0, 0};
    SDL_BlitSurface(current->strip, &from, s, &to);
  }
}

}  // namespace kx::draw
