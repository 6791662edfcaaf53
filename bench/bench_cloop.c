/* The C baseline of the Python batch-read benchmark (bench_python.py): a
 * plain loop that takes every queued item with kestrix_get_next_data and
 * converts it with kestrix_get_float_data, as a C program would. */
#include "kestrix.h"

/* Drains the queue; returns the samples taken. */
long kx_cloop_drain(void) {
  long samples = 0;
  ALLF_DATA f;
  INT16 t;
  while ((t = kestrix_get_next_data(0)) != 0) {
    kestrix_get_float_data(&f);
    if (t == DT_SAMPLE) ++samples;
  }
  return samples;
}
