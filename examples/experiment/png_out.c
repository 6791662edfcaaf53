/* png_out.c -- writing PNG files with libpng. */
#include "png_out.h"

#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Unpacks a surface of 1 to 4 bytes per pixel into a tightly packed RGB buffer and passes that to
   libpng's simplified write API. The surface is locked only while its pixels are read and stays
   the caller's. The buffer is freed whether or not the write succeeds. */
int png_save_surface(SDL_Surface* s, const char* path) {
  if (!s || s->w <= 0 || s->h <= 0) {
    fprintf(stderr, "%s: nothing to save\n", path);
    return -1;
  }
  const size_t stride = (size_t)s->w * 3;
  unsigned char* rgb = malloc(stride * (size_t)s->h);
  if (!rgb) {
    fprintf(stderr, "%s: out of memory\n", path);
    return -1;
  }
  if (SDL_MUSTLOCK(s)) SDL_LockSurface(s);
  const int bpp = s->format->BytesPerPixel;
  for (int y = 0; y < s->h; ++y) {
    /* Rows are stepped by pitch, since SDL may pad them; output rows have no padding, so 5 pixels
       take 15 bytes there. */
    const Uint8* row = (const Uint8*)s->pixels + (size_t)y * s->pitch;
    unsigned char* out = rgb + (size_t)y * stride;
    for (int x = 0; x < s->w; ++x) {
      Uint32 px = 0;
      const Uint8* p = row + (size_t)x * bpp;
      switch (bpp) {
        case 1: px = *p; break;
        case 2: px = *(const Uint16*)p; break;
        /* No integer type is three bytes wide, so the value is put together in the byte order
           SDL_GetRGB expects. */
        case 3: px = SDL_BYTEORDER == SDL_BIG_ENDIAN ? (Uint32)(p[0] << 16 | p[1] << 8 | p[2])
                                                      : (Uint32)(p[0] | p[1] << 8 | p[2] << 16);
                break;
        default: px = *(const Uint32*)p; break;
      }
      SDL_GetRGB(px, s->format, &out[3 * x], &out[3 * x + 1], &out[3 * x + 2]);
    }
  }
  if (SDL_MUSTLOCK(s)) SDL_UnlockSurface(s);

  png_image image;
  /* libpng wants the struct zeroed before version is set, its opaque pointer above all. */
  memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = (png_uint_32)s->w;
  image.height = (png_uint_32)s->h;
  image.format = PNG_FORMAT_RGB;
  const int ok = png_image_write_to_file(&image, path, 0, rgb, (png_int_32)stride, NULL);
  if (!ok) fprintf(stderr, "%s: cannot write the picture: %s\n", path, image.message);
  png_image_free(&image);
  free(rgb);
  return ok ? 0 : -1;
}
