/* png_out.h -- an SDL surface saved as a PNG file (8-bit RGB). */
#ifndef KX_EXPERIMENT_PNG_OUT_H
#define KX_EXPERIMENT_PNG_OUT_H

#include <SDL.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when written; -1 with a reason on standard error otherwise. */
int png_save_surface(SDL_Surface* s, const char* path);

#ifdef __cplusplus
}
#endif

#endif
