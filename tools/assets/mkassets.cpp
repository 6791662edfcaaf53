// mkassets -- makes the files the default SDL graphics read at run time:
// the title font "font02.png" and the five calibration sounds.
//
//   kestrix-mkassets OUTDIR TTF-FILE [POINT-SIZE]
//
// The font is a strip of the 95 printable ASCII characters, space to tilde,
// in equal cells side by side, black glyphs on a transparent ground,
// rendered from a monospaced TrueType font.  The sounds are short beeps
// and chirps, all in one format (22050 Hz, 16-bit signed, mono): the audio
// device opens with the format of the first sound played.
#include <SDL.h>
#include <SDL_ttf.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int kFirst = 32, kLast = 126, kGlyphs = kLast - kFirst + 1;

bool write_png(const std::string& path, int w, int h, const std::vector<std::uint8_t>& rgba) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8, PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < h; ++y) png_write_row(png, rgba.data() + static_cast<size_t>(y) * w * 4);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return std::fclose(f) == 0;
}

bool make_font(const std::string& out, const char* ttf, int points) {
  if (TTF_Init() != 0) return false;
  TTF_Font* font = TTF_OpenFont(ttf, points);
  if (!font) {
    std::fprintf(stderr, "mkassets: cannot open %s: %s\n", ttf, TTF_GetError());
    return false;
  }
  const int h = TTF_FontHeight(font);
  int cell = 0;
  for (int c = kFirst; c <= kLast; ++c) {
    int minx, maxx, miny, maxy, advance;
    if (TTF_GlyphMetrics(font, static_cast<Uint16>(c), &minx, &maxx, &miny, &maxy, &advance) == 0)
      cell = std::max(cell, std::max(advance, maxx));
  }
  if (cell <= 0 || h <= 0) return false;
  const int w = cell * kGlyphs;
  std::vector<std::uint8_t> rgba(static_cast<size_t>(w) * h * 4, 0);
  const SDL_Color black{0, 0, 0, 0};
  for (int c = kFirst + 1; c <= kLast; ++c) {
    const char text[2] = {static_cast<char>(c), 0};
    SDL_Surface* g = TTF_RenderText_Blended(font, text, black);
    if (!g) continue;
    SDL_LockSurface(g);
    const SDL_PixelFormat* f = g->format;
    for (int y = 0; y < std::min(g->h, h); ++y) {
      const auto* row = reinterpret_cast<const Uint32*>(static_cast<const Uint8*>(g->pixels) + y * g->pitch);
      for (int x = 0; x < std::min(g->w, cell); ++x) {
        Uint8 r, gg, b, a;
        SDL_GetRGBA(row[x], f, &r, &gg, &b, &a);
        std::uint8_t* p = &rgba[(static_cast<size_t>(y) * w + (c - kFirst) * cell + x) * 4];
        p[0] = r;
        p[1] = gg;
        p[2] = b;
        p[3] = a;
      }
    }
    SDL_UnlockSurface(g);
    SDL_FreeSurface(g);
  }
  TTF_CloseFont(font);
  TTF_Quit();
  return write_png(out + "/font02.png", w, h, rgba);
}

void put16(std::FILE* f, unsigned v) {
  std::fputc(static_cast<int>(v & 0xFF), f);
  std::fputc(static_cast<int>((v >> 8) & 0xFF), f);
}
void put32(std::FILE* f, unsigned v) {
  put16(f, v & 0xFFFF);
  put16(f, v >> 16);
}

// A tone gliding from f0 to f1 Hz over ms milliseconds, faded in and out.
bool write_wav(const std::string& path, double f0, double f1, int ms) {
  constexpr int rate = 22050;
  const int n = rate * ms / 1000;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::fputs("RIFF", f);
  put32(f, 36 + n * 2);
  std::fputs("WAVEfmt ", f);
  put32(f, 16);
  put16(f, 1);         // PCM
  put16(f, 1);         // mono
  put32(f, rate);
  put32(f, rate * 2);  // bytes per second
  put16(f, 2);         // block size
  put16(f, 16);        // bits per sample
  std::fputs("data", f);
  put32(f, n * 2);
  double phase = 0;
  const int fade = rate / 200;  // 5 ms
  for (int i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / n;
    phase += 2 * M_PI * (f0 + (f1 - f0) * t) / rate;
    double env = 1.0;
    if (i < fade) env = static_cast<double>(i) / fade;
    if (n - i < fade) env = static_cast<double>(n - i) / fade;
    const auto v = static_cast<int>(std::lround(0.5 * 32767 * env * std::sin(phase)));
    put16(f, static_cast<unsigned>(static_cast<std::uint16_t>(static_cast<std::int16_t>(v))));
  }
  return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUTDIR TTF-FILE [POINT-SIZE]\n", argv[0]);
    return 2;
  }
  const std::string out = argv[1];
  const int points = argc > 3 ? std::atoi(argv[3]) : 20;
  if (!make_font(out, argv[2], points)) {
    std::fprintf(stderr, "mkassets: font not made\n");
    return 1;
  }
  struct Sound {
    const char* name;
    double f0, f1;
    int ms;
  } sounds[] = {
      {"calsound.wav", 660, 660, 150},       {"caltargetbeep.wav", 880, 880, 120},
      {"caldonebeep.wav", 600, 1200, 300},   {"dctargetbeep.wav", 1000, 1000, 100},
      {"dcdonebeep.wav", 1200, 600, 300},
  };
  for (const Sound& s : sounds) {
    if (!write_wav(out + "/" + s.name, s.f0, s.f1, s.ms)) {
      std::fprintf(stderr, "mkassets: cannot write %s\n", s.name);
      return 1;
    }
  }
  return 0;
}
