/* trial_data.h -- what one trial of the experiment collected from the link:
 * its samples and eye events in floating-point form, the messages, button
 * and input events that came back in the stream, and the lost-data reports,
 * all in the order they arrived.
 */
#ifndef KX_EXPERIMENT_TRIAL_DATA_H
#define KX_EXPERIMENT_TRIAL_DATA_H

#include <stddef.h>

#include <kestrix.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One item of the stream other than a sample. */
typedef struct {
  INT16 type;      /* an eye event code, DT_MESSAGE, DT_BUTTONS, DT_INPUTS, DT_LOST_DATA... */
  FEVENT ev;       /* eye events */
  UINT32 time;     /* messages, button and input events; for a lost-data
                      report the time of the item before it, sample or
                      other (0: none yet) */
  UINT16 data;     /* button and input events: the word; lost data: its kind */
  char text[261];  /* messages */
} trial_item;

/* How a trial ended. */
typedef enum {
  TRIAL_NOT_RUN = 0,
  TRIAL_COMPLETED,     /* ran for its whole length */
  TRIAL_REPEAT,        /* broken off; the operator chose to repeat it */
  TRIAL_SKIPPED,       /* broken off; the operator chose to go on with the next */
  TRIAL_EXPERIMENT_END,/* broken off; the experiment ends (or the link was lost) */
  TRIAL_FAILED         /* recording did not start or stopped by itself */
} trial_outcome;

typedef struct {
  int number;              /* 1, 2, ... */
  int attempt;             /* 1 for the first run of this trial number */
  trial_outcome outcome;
  INT16 result;            /* the recording calls' result that ended it */
  INT16 drift_result;      /* do_drift_correct's result */
  int eye;                 /* the eye the picture follows: EYE_LEFT or EYE_RIGHT */

  FSAMPLE* samples;
  size_t nsamples, samples_cap;
  trial_item* items;
  size_t nitems, items_cap;

  /* Stimulus timing in tracker time (ms): when it started moving, how long
   * it ran. */
  UINT32 stim_start;
  UINT32 stim_duration;
  /* Tracker clock minus the display PC's clock at the trial's end, in ms. */
  double clock_offset_ms;
  int out_of_memory;       /* some items could not be kept */
  UINT32 last_item_time;   /* time of the last item added but lost-data reports */
  double rate_hz;          /* the link's sample rate at the first sample; 0: unknown */
} trial_data;

void trial_init(trial_data* t, int number, int attempt);
void trial_free(trial_data* t);

/* Adds one item as kestrix_get_float_data_block hands it (or as
 * kestrix_get_next_data + kestrix_get_float_data do).  Block start and end
 * items and unknown types are passed over.  Returns the type added, 0 when
 * it was passed over. */
int trial_add(trial_data* t, const ALLF_DATA* item);

/* Counts by kind.  Eye events are counted once per event of the eye the
 * picture follows; lost-data reports as they came. */
typedef struct {
  size_t samples;
  size_t fixations, saccades, blinks;
  size_t messages, buttons;
  size_t lost_reports;
  double mean_fixation_ms;
} trial_counts;

trial_counts trial_count(const trial_data* t);

/* The text of an eye event or item type for files and summaries:
 * "FIX_START", "FIX_END", "SACC_START", ..., "MESSAGE", "BUTTON", "INPUT",
 * "LOST_DATA"; "EVENT" for other codes. */
const char* trial_item_name(int type);
/* "completed", "broken off: repeated" ... */
const char* trial_outcome_text(trial_outcome o);

/* A gaze coordinate is usable when it is not the missing value. */
int gaze_valid(float x, float y);

#ifdef __cplusplus
}
#endif

#endif
