/* trial_picture.c -- drawing a trial with SDL_gfx. */
#include "trial_picture.h"

#include <SDL_gfxPrimitives.h>
#include <math.h>
#include <stdio.h>

#include "stimulus.h"
#include "summary.h"

/* Draws one collected trial on a new SDL surface, scaling display pixels to picture pixels. The
   layers are painted back to front: background and frame, stimulus path, fixations, gaze path,
   saccades, blinks, then title and legend, so moving a block changes what covers what. Positions
   are multiplied by the axis scales and pass through px just before drawing. The title takes its
   numbers from trial_count and summary_pursuit_error_deg, the same functions the printed report
   uses. */
#define R(c) ((Uint8)((c) >> 16))
#define G(c) ((Uint8)((c) >> 8))
#define B(c) ((Uint8)(c))

/* At scale 1, 160 ms gives 4 + 10 = 14 pixels, and the cap of 80 is reached at 1216 ms. The cap is
   applied last, so on a very small picture it wins over the minimum of 3. */
double fixation_radius(double dur_ms, double scale) {
  double r = (4.0 + dur_ms / 16.0) * scale;
  if (r < 3.0) r = 3.0;
  if (r > 80.0 * scale) r = 80.0 * scale;
  return r;
}

/* Clamped to what SDL_gfx takes. */
static Sint16 px(double v) {
  /* Clamping comes before the conversion because a larger value would not fit the 16-bit result. */
  if (v < -30000.0) return -30000;
  if (v > 30000.0) return 30000;
  return (Sint16)lround(v);
}

/* The last usable gaze position of the followed eye at or before `time`. */
static int gaze_before(const trial_data* t, UINT32 time, double* x, double* y) {
  /* Binary search, which relies on samples being in time order. It ends with lo as the number of
     samples at or before time: with times 100, 102, 104 and time 103, lo is 2. */
  size_t lo = 0, hi = t->nsamples;
  while (lo < hi) { /* first sample after time */
    size_t mid = lo + (hi - lo) / 2;
    if (t->samples[mid].time <= time) lo = mid + 1;
    else hi = mid;
  }
  /* Walks back from there over samples without usable gaze; when none is left, x and y stay
     untouched and the result is 0. */
  while (lo > 0) {
    const FSAMPLE* s = &t->samples[--lo];
    if (gaze_valid(s->gx[t->eye], s->gy[t->eye])) {
      *x = s->gx[t->eye];
      *y = s->gy[t->eye];
      return 1;
    }
  }
  return 0;
}

SDL_Surface* trial_picture(const trial_data* t, int display_w, int display_h, int width,
                           int height) {
  /* The display sizes are divisors below, so zero must be turned away here. */
  if (width <= 0 || height <= 0 || display_w <= 0 || display_h <= 0) return NULL;
  SDL_Surface* s = SDL_CreateRGBSurface(SDL_SWSURFACE, width, height, 32, 0x00FF0000u,
                                        0x0000FF00u, 0x000000FFu, 0);
  if (!s) return NULL;
  /* Each axis scales on its own, so a picture of another shape is stretched. Circles use the
     smaller factor to stay round: 1024 x 768 drawn at 512 x 768 gives 0.5 and 1, hence 0.5. */
  const double sx = (double)width / display_w, sy = (double)height / display_h;
  const double scale = sx < sy ? sx : sy;
  /* Any value other than EYE_RIGHT becomes the left eye, so e can index the per-eye arrays. */
  const int e = t->eye == EYE_RIGHT ? EYE_RIGHT : EYE_LEFT;

  SDL_FillRect(s, NULL, SDL_MapRGB(s->format, R(PICTURE_BACKGROUND), G(PICTURE_BACKGROUND),
                                   B(PICTURE_BACKGROUND)));
  rectangleRGBA(s, 0, 0, px(width - 1), px(height - 1), 200, 200, 200, 255);

  /* The stimulus path, 20 ms steps, with a dot where it started. */
  if (t->stim_duration > 0) {
    double x0, y0, x1, y1;
    stimulus_position(0, display_w, display_h, &x0, &y0);
    filledCircleRGBA(s, px(x0 * sx), px(y0 * sy), 4, R(PICTURE_STIMULUS), G(PICTURE_STIMULUS),
                     B(PICTURE_STIMULUS), 255);
    /* The extra 19 ms allow one last, shorter step when the duration is no multiple of 20: for 50
       ms the steps are 20, 40 and 60, the last cut to 50. For 40 ms the loop stops at 40. */
    for (double ms = 20; ms <= t->stim_duration + 19.0; ms += 20) {
      const double m = ms > t->stim_duration ? t->stim_duration : ms;
      stimulus_position(m, display_w, display_h, &x1, &y1);
      thickLineRGBA(s, px(x0 * sx), px(y0 * sy), px(x1 * sx), px(y1 * sy), 3, R(PICTURE_STIMULUS),
                    G(PICTURE_STIMULUS), B(PICTURE_STIMULUS), 255);
      x0 = x1;
      y0 = y1;
    }
  }

  /* Fixations under the gaze path, so the path stays visible. */
  for (size_t i = 0; i < t->nitems; ++i) {
    const trial_item* it = &t->items[i];
    if (it->type != DT_END_FIX || it->ev.eye != e || !gaze_valid(it->ev.gavx, it->ev.gavy)) continue;
    const double r = fixation_radius((double)(it->ev.entime - it->ev.sttime), scale);
    const Sint16 cx = px(it->ev.gavx * sx), cy = px(it->ev.gavy * sy);
    /* Partly transparent, so overlapping fixations remain visible; the opaque outline that follows
       marks each edge. */
    filledCircleRGBA(s, cx, cy, px(r), R(PICTURE_FIXATION), G(PICTURE_FIXATION),
                     B(PICTURE_FIXATION), 110);
    aacircleRGBA(s, cx, cy, px(r), 190, 85, 10, 255);
  }

  /* The gaze path, broken where the eye was lost. */
  int have = 0;
  /* The previous point, already in picture pixels; it means something only while have is set. */
  double lx = 0, ly = 0;
  for (size_t i = 0; i < t->nsamples; ++i) {
    const FSAMPLE* smp = &t->samples[i];
    if (!(smp->flags & (e == EYE_RIGHT ? SF_RIGHT : SF_LEFT)) ||
        !gaze_valid(smp->gx[e], smp->gy[e])) {
      /* The next usable sample then starts with a single pixel instead of a line across the gap. */
      have = 0;
      continue;
    }
    const double x = smp->gx[e] * sx, y = smp->gy[e] * sy;
    if (have)
      lineRGBA(s, px(lx), px(ly), px(x), px(y), R(PICTURE_GAZE), G(PICTURE_GAZE), B(PICTURE_GAZE),
               255);
    else
      pixelRGBA(s, px(x), px(y), R(PICTURE_GAZE), G(PICTURE_GAZE), B(PICTURE_GAZE), 255);
    lx = x;
    ly = y;
    have = 1;
  }

  /* Saccades: a line from where each started to where it landed, with a
   * dot at the landing point, over the gaze path. */
  for (size_t i = 0; i < t->nitems; ++i) {
    const trial_item* it = &t->items[i];
    /* The end event carries both the start and the landing position, so no pairing with a start
       event is needed. */
    if (it->type != DT_END_SACC || it->ev.eye != e) continue;
    if (!gaze_valid(it->ev.gstx, it->ev.gsty) || !gaze_valid(it->ev.genx, it->ev.geny)) continue;
    const Sint16 x0 = px(it->ev.gstx * sx), y0 = px(it->ev.gsty * sy);
    const Sint16 x1 = px(it->ev.genx * sx), y1 = px(it->ev.geny * sy);
    thickLineRGBA(s, x0, y0, x1, y1, 2, R(PICTURE_SACCADE), G(PICTURE_SACCADE), B(PICTURE_SACCADE),
                  255);
    filledCircleRGBA(s, x1, y1, 2, R(PICTURE_SACCADE), G(PICTURE_SACCADE), B(PICTURE_SACCADE), 255);
  }

  /* Blinks: a red cross where the gaze was before each. */
  for (size_t i = 0; i < t->nitems; ++i) {
    const trial_item* it = &t->items[i];
    double bx, by;
    /* Start events are used here, so a blink still open when the trial ended gets its cross too,
       although the title counts only ended blinks. */
    if (it->type != DT_START_BLINK || it->ev.eye != e) continue;
    /* A blink with no usable gaze before it has no place to be drawn and is left out. */
    if (!gaze_before(t, it->ev.sttime, &bx, &by)) continue;
    const Sint16 cx = px(bx * sx), cy = px(by * sy), d = 4;
    thickLineRGBA(s, cx - d, cy - d, cx + d, cy + d, 2, R(PICTURE_BLINK), G(PICTURE_BLINK),
                  B(PICTURE_BLINK), 255);
    thickLineRGBA(s, cx - d, cy + d, cx + d, cy - d, 2, R(PICTURE_BLINK), G(PICTURE_BLINK),
                  B(PICTURE_BLINK), 255);
  }

  /* Title and legend in SDL_gfx's 8x8 font. */
  const trial_counts c = trial_count(t);
  /* Four buffers, because all the counts are formatted before the one snprintf that joins them. */
  char line[160], a[40], b[40], d[40], e2[40];
  snprintf(line, sizeof line, "trial %d: %s, %s, %s, %s", t->number,
           summary_plural(a, sizeof a, c.samples, "sample", "samples"),
           summary_plural(b, sizeof b, c.fixations, "fixation", "fixations"),
           summary_plural(d, sizeof d, c.saccades, "saccade", "saccades"),
           summary_plural(e2, sizeof e2, c.blinks, "blink", "blinks"));
  stringRGBA(s, 6, 6, line, 60, 60, 60, 255);
  {
    const double err = summary_pursuit_error_deg(t);
    int n = snprintf(line, sizeof line, "%s eye, %s", e == EYE_RIGHT ? "right" : "left",
                     trial_outcome_text(t->outcome));
    /* snprintf returns the length it needed, not what it wrote, so the error is appended only if
       the first part fitted. */
    if (err >= 0 && n > 0 && (size_t)n < sizeof line)
      snprintf(line + n, sizeof line - (size_t)n, ", gaze to dot %.2f deg", err);
  }
  stringRGBA(s, 6, 17, line, 60, 60, 60, 255);
  /* On a low picture the legend would cover too much of the drawing, so it needs more than 80
     pixels of height. */
  if (height > 80) {
    /* The legend: two rows on a pale band, each mark beside its name. */
    const Sint16 top = px(height - 30), r1 = px(height - 25), r2 = px(height - 13);
    /* The band stays one pixel inside the frame and lets the drawing show through faintly. */
    boxRGBA(s, 1, top, px(width - 2), px(height - 2), 255, 255, 255, 210);
    /* The 3 added to the row centres the mark on the 8-pixel letters. */
    lineRGBA(s, 6, r1 + 3, 20, r1 + 3, R(PICTURE_GAZE), G(PICTURE_GAZE), B(PICTURE_GAZE), 255);
    stringRGBA(s, 24, r1, "gaze path", R(PICTURE_GAZE), G(PICTURE_GAZE), B(PICTURE_GAZE), 255);
    filledCircleRGBA(s, 120, r1 + 3, 4, R(PICTURE_FIXATION), G(PICTURE_FIXATION),
                     B(PICTURE_FIXATION), 110);
    aacircleRGBA(s, 120, r1 + 3, 4, 190, 85, 10, 255);
    stringRGBA(s, 130, r1, "fixations (size: duration)", 190, 85, 10, 255);
    thickLineRGBA(s, 6, r2 + 3, 20, r2 + 3, 2, R(PICTURE_SACCADE), G(PICTURE_SACCADE),
                  B(PICTURE_SACCADE), 255);
    stringRGBA(s, 24, r2, "saccades", R(PICTURE_SACCADE), G(PICTURE_SACCADE), B(PICTURE_SACCADE),
               255);
    thickLineRGBA(s, 116, r2, 124, r2 + 7, 2, R(PICTURE_BLINK), G(PICTURE_BLINK), B(PICTURE_BLINK),
                  255);
    thickLineRGBA(s, 116, r2 + 7, 124, r2, 2, R(PICTURE_BLINK), G(PICTURE_BLINK), B(PICTURE_BLINK),
                  255);
    stringRGBA(s, 130, r2, "blinks", R(PICTURE_BLINK), G(PICTURE_BLINK), B(PICTURE_BLINK), 255);
    thickLineRGBA(s, 200, r2 + 3, 214, r2 + 3, 3, R(PICTURE_STIMULUS), G(PICTURE_STIMULUS),
                  B(PICTURE_STIMULUS), 255);
    /* The label is darker than the path's own colour, to be readable on the pale band. */
    stringRGBA(s, 218, r2, "stimulus path", 110, 130, 170, 255);
  }
  return s;
}
