/* stimulus.c -- the moving dot. */
#include "stimulus.h"

#include <math.h>

/* Swings x once and y twice per period around the centre: at 1000 ms x peaks while y is central. */
void stimulus_position(double t_ms, int w, int h, double* x, double* y) {
  const double a = 2.0 * 3.14159265358979323846 * t_ms / STIMULUS_PERIOD_MS;
  *x = w / 2.0 + 0.30 * w * sin(a);
  *y = h / 2.0 + 0.22 * h * sin(2.0 * a);
}
