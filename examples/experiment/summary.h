/* summary.h -- the short report the experiment prints at its end: per trial
 * how it ended, what arrived, whether data went missing and the tracker's
 * clock offset, then where the files went.
 */
#ifndef KX_EXPERIMENT_SUMMARY_H
#define KX_EXPERIMENT_SUMMARY_H

#include <stdio.h>

#include "trial_data.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SUMMARY_MAX_FILES 16

typedef struct {
  const char* what; /* "samples", "trial 1 picture", ... */
  char path[300];   /* relative to dir */
} summary_file;

typedef struct {
  char dir[4096];   /* where the files are */
  summary_file files[SUMMARY_MAX_FILES];
  int nfiles;
  long data_file_bytes; /* the received data file's size; < 0 when it did not
                           arrive, 0 when none was to come */
  char validation[100]; /* the tracker's text on the last calibration or
                           validation, e.g. "validation: average 0.42 deg,
                           worst 0.91 deg"; empty when none came */
} summary_files;

/* Notes a file; the path is copied (cut to fit). */
void summary_add_file(summary_files* f, const char* what, const char* path);

void summary_print(FILE* out, const trial_data* trials, size_t n, const summary_files* files);

/* The median distance in degrees between the gaze of the trial's eye and
 * the moving dot while the eye pursued it: samples from 300 ms after the
 * dot started moving to its end, outside saccades and blinks, each
 * distance divided by the sample's resolution.  Negative when there were
 * no such samples. */
double summary_pursuit_error_deg(const trial_data* t);

/* "1 blink", "3 blinks", "0 blinks". */
const char* summary_plural(char* buf, size_t size, size_t n, const char* one, const char* many);

#ifdef __cplusplus
}
#endif

#endif
