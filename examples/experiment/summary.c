/* summary.c -- the experiment's closing report. */
#include "summary.h"

#include <string.h>

/* Keeps a fixed table of output files and prints the closing report from it and from the trials.
   summary_print counts each trial afresh with trial_count, words the numbers through
   summary_plural, then lists the files in the order they were added. Once the table is full,
   further files are ignored. The label pointer is stored as it is, so its text must outlive the
   printing. */
void summary_add_file(summary_files* f, const char* what, const char* path) {
  if (f->nfiles >= SUMMARY_MAX_FILES) return;
  summary_file* e = &f->files[f->nfiles++];
  e->what = what;
  snprintf(e->path, sizeof e->path, "%s", path);
}

/* Returns buf so that a call can stand as a printf argument. Calls in one argument list need
   separate buffers, because all of them run before anything is printed. */
const char* summary_plural(char* buf, size_t size, size_t n, const char* one, const char* many) {
  snprintf(buf, size, "%lu %s", (unsigned long)n, n == 1 ? one : many);
  return buf;
}

void summary_print(FILE* out, const trial_data* trials, size_t n, const summary_files* files) {
  char a[48], b[48], c[48], d[48], m[48];
  for (size_t i = 0; i < n; ++i) {
    const trial_data* t = &trials[i];
    const trial_counts k = trial_count(t);
    fprintf(out, "trial %d%s: %s\n", t->number, t->attempt > 1 ? " (repeated)" : "",
            trial_outcome_text(t->outcome));
    /* A failed trial without samples gets just its outcome line, even if it holds other items. */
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
    fprintf(out, "  tracker clock - display clock: %+.3f ms\n", t->clock_offset_ms);
  }
  if (!files) return;
  fprintf(out, "files in %s:\n", files->dir);
  /* The longest label sets the column width: with "samples" and "trial 1 picture" it is 15. */
  size_t w = 0;
  for (int i = 0; i < files->nfiles; ++i)
    if (strlen(files->files[i].what) > w) w = strlen(files->files[i].what);
  for (int i = 0; i < files->nfiles; ++i)
    fprintf(out, "  %-*s  %s\n", (int)w, files->files[i].what, files->files[i].path);
  if (files->data_file_bytes < 0) fprintf(out, "  (the tracker's data file did not arrive)\n");
}
