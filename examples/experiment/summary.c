/* summary.c -- the experiment's closing report. */
#include "summary.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "stimulus.h"

/* Turns collected trials into a closing text report and measures how closely the gaze followed the
   moving dot. The printing loop takes its counts from trial_count and its error from
   summary_pursuit_error_deg, and both are worked out afresh from the trial's samples and items on
   each call. The file list must start with nfiles at zero, because entries are appended at that
   index; once the list is full, further ones are dropped silently. */
void summary_add_file(summary_files* f, const char* what, const char* path) {
  if (f->nfiles >= SUMMARY_MAX_FILES) return;
  summary_file* e = &f->files[f->nfiles++];
  /* Only the pointer is kept, so the label must outlive the list. */
  e->what = what;
  snprintf(e->path, sizeof e->path, "%s", path);
}

/* Returns buf so that a call can stand directly among printf arguments; calls within one statement
   therefore need a buffer each. */
const char* summary_plural(char* buf, size_t size, size_t n, const char* one, const char* many) {
  snprintf(buf, size, "%lu %s", (unsigned long)n, n == 1 ? one : many);
  return buf;
}

/* Compares rather than subtracts: 0.2 against 0.5 gives 0 - 1 = -1, while their difference cut to
   int would be 0. */
static int by_value(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

/* Whether time falls within a saccade or blink of the eye. */
static int in_movement(const trial_data* t, UINT32 time) {
  for (size_t i = 0; i < t->nitems; ++i) {
    const trial_item* it = &t->items[i];
    if ((it->type != DT_END_SACC && it->type != DT_END_BLINK) || it->ev.eye != t->eye) continue;
    if (time >= it->ev.sttime && time <= it->ev.entime) return 1;
  }
  return 0;
}

double summary_pursuit_error_deg(const trial_data* t) {
  /* A run of 300 ms or less ends before pursuit is measured. */
  if (!t->nsamples || t->stim_duration <= 300 || t->display_w <= 0) return -1.0;
  double* d = malloc(t->nsamples * sizeof *d);
  if (!d) return -1.0;
  size_t n = 0;
  const int e = t->eye;
  for (size_t i = 0; i < t->nsamples; ++i) {
    const FSAMPLE* s = &t->samples[i];
    if (s->time < t->stim_start + 300 || s->time > t->stim_start + t->stim_duration) continue;
    if (!(s->flags & (e == EYE_RIGHT ? SF_RIGHT : SF_LEFT)) || !gaze_valid(s->gx[e], s->gy[e]))
      continue;
    /* The resolutions are divisors below; the negated test also turns away NaN, which fails every
       comparison. */
    if (!(s->flags & SF_RESOLUTION) || !(s->rx > 1.0f && s->ry > 1.0f && s->rx < 1000.0f))
      continue;
    if (in_movement(t, s->time)) continue;
    double x, y;
    stimulus_position((double)(s->time - t->stim_start), t->display_w, t->display_h, &x, &y);
    /* Each axis has its own pixels per degree: 90 px at 30 and 160 px at 40 give 3 and 4, so 5
       degrees. */
    const double dx = (s->gx[e] - x) / s->rx, dy = (s->gy[e] - y) / s->ry;
    d[n++] = sqrt(dx * dx + dy * dy);
  }
  double median = -1.0;
  if (n) {
    qsort(d, n, sizeof *d, by_value);
    /* An even count averages the middle pair: 1, 2, 4, 9 gives 3. */
    median = n % 2 ? d[n / 2] : (d[n / 2 - 1] + d[n / 2]) / 2;
  }
  free(d);
  return median;
}

void summary_print(FILE* out, const trial_data* trials, size_t n, const summary_files* files) {
  char a[48], b[48], c[48], d[48], m[48];
  for (size_t i = 0; i < n; ++i) {
    const trial_data* t = &trials[i];
    const trial_counts k = trial_count(t);
    fprintf(out, "trial %d%s: %s\n", t->number, t->attempt > 1 ? " (repeated)" : "",
            trial_outcome_text(t->outcome));
    if (t->outcome == TRIAL_FAILED && !t->nsamples) continue;
    fprintf(out, "  %s, %s", summary_plural(a, sizeof a, k.samples, "sample", "samples"),
            summary_plural(b, sizeof b, k.fixations, "fixation", "fixations"));
    if (k.fixations) fprintf(out, " (mean %.0f ms)", k.mean_fixation_ms);
    fprintf(out, ", %s, %s, %s (%s eye)\n",
            summary_plural(c, sizeof c, k.saccades, "saccade", "saccades"),
            summary_plural(d, sizeof d, k.blinks, "blink", "blinks"),
            summary_plural(m, sizeof m, k.messages, "message", "messages"),
            t->eye == EYE_RIGHT ? "right" : "left");
    if (k.lost_reports)
      fprintf(out, "  lost data: %s\n",
              summary_plural(a, sizeof a, k.lost_reports, "report", "reports"));
    else
      fprintf(out, "  lost data: none reported\n");
    if (t->out_of_memory) fprintf(out, "  out of memory: not every item was kept\n");
    {
      const double err = summary_pursuit_error_deg(t);
      /* Zero is a real result; only a negative value means nothing was measured. */
      if (err >= 0) fprintf(out, "  gaze to the dot during pursuit: median %.2f deg\n", err);
      if (files && files->validation[0]) fprintf(out, "  accuracy at setup: %s\n", files->validation);
      if (t->drift_message[0]) fprintf(out, "  %s\n", t->drift_message);
    }
    fprintf(out, "  tracker clock - display clock: %+.3f ms\n", t->clock_offset_ms);
  }
  if (!files) return;
  fprintf(out, "files in %s:\n", files->dir);
  /* The longest label sets the column width, so the paths line up. */
  size_t w = 0;
  for (int i = 0; i < files->nfiles; ++i)
    if (strlen(files->files[i].what) > w) w = strlen(files->files[i].what);
  for (int i = 0; i < files->nfiles; ++i)
    fprintf(out, "  %-*s  %s\n", (int)w, files->files[i].what, files->files[i].path);
  if (files->data_file_bytes < 0) fprintf(out, "  (the tracker's data file did not arrive)\n");
}
