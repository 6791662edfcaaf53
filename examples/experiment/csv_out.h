/* csv_out.h -- the trials' samples and events as files, in the project's
 * data vocabulary (docs/data-format.md, written by data/kx_data.h): CSV
 * files with one row per sample or event and a header row that names every
 * column with its unit, empty fields for values the tracker did not send
 * (an eye not tracked, gaze lost during a blink); and a BIDS dataset.
 * Times are tracker times in milliseconds.
 */
#ifndef KX_EXPERIMENT_CSV_OUT_H
#define KX_EXPERIMENT_CSV_OUT_H

#include <stdio.h>

#include "kx_data.h"
#include "trial_data.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const char* const csv_samples_header;
extern const char* const csv_events_header;

/* Writes the header and the rows of n trials; 0, or -1 on a write error. */
int csv_write_samples(FILE* f, const trial_data* trials, size_t n);
int csv_write_events(FILE* f, const trial_data* trials, size_t n);

/* One text field, quoted when it holds a comma, a quote, or a line break
 * (quotes doubled inside). */
void csv_text_field(FILE* f, const char* s);

/* Writes each trial as one run (run i + 1) of the BIDS dataset at root;
 * 0, or -1 with errno. */
int bids_write_trials(const char* root, const kxd_bids_info* info, const trial_data* trials,
                      size_t n);

#ifdef __cplusplus
}
#endif

#endif
