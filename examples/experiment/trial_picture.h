/* trial_picture.h -- a picture of one trial: the display area the
 * participant looked at, with the path the stimulus took, the gaze path of
 * one eye, each fixation as a circle whose size grows with its duration,
 * each saccade as a line from its start to its landing point, and each
 * blink as a small cross where the gaze was before it.  A title names the
 * trial, what it held and how close the gaze stayed to the dot; a legend
 * at the bottom names the marks.
 */
#ifndef KX_EXPERIMENT_TRIAL_PICTURE_H
#define KX_EXPERIMENT_TRIAL_PICTURE_H

#include <SDL.h>

#include "trial_data.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Colours (0xRRGGBB). */
#define PICTURE_BACKGROUND 0xF7F7F4u
#define PICTURE_STIMULUS 0xB4C3DCu
#define PICTURE_GAZE 0x285AAAu
#define PICTURE_FIXATION 0xEB781Eu
#define PICTURE_SACCADE 0x1E9650u
#define PICTURE_BLINK 0xC81E1Eu

/* The radius in picture pixels of the circle of a fixation of dur_ms, on
 * a picture `scale` times the display's size. */
double fixation_radius(double dur_ms, double scale);

/* Draws the trial on a new 32-bit surface of width x height pixels that
 * stands for a display of display_w x display_h pixels.  Null when the
 * surface cannot be made.  The caller frees it (SDL_FreeSurface).  SDL's
 * video need not be started. */
SDL_Surface* trial_picture(const trial_data* t, int display_w, int display_h, int width,
                           int height);

#ifdef __cplusplus
}
#endif

#endif
