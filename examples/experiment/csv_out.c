/* csv_out.c -- CSV files and a BIDS dataset of the trials' samples and
 * events, through the data vocabulary's writer. */
#include "csv_out.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

/* Turns recorded trials into the data vocabulary's sample and event records. The CSV writers
   convert and print one record at a time, while the BIDS writer first collects a whole trial in
   two arrays and hands them over as one run. */
const char* const csv_samples_header = kxd_sample_header;
const char* const csv_events_header = kxd_event_header;

void csv_text_field(FILE* f, const char* s) {
  if (!strpbrk(s, ",\"\r\n")) {
    fputs(s, f);
    return;
  }
  fputc('"', f);
  for (; *s; ++s) {
    /* The extra quote goes out before the original one, so a"b ends up as "a""b". */
    if (*s == '"') fputc('"', f);
    fputc(*s, f);
  }
  fputc('"', f);
}

/* The length comes from strlen, so it->text must be a terminated string even when the item carries
   no text. */
static void event_of(kxd_event* out, const trial_data* tr, const trial_item* it) {
  kxd_event_from(out, it->type, &it->ev, it->time, it->data, it->text, strlen(it->text), tr->number);
}

int csv_write_samples(FILE* f, const trial_data* trials, size_t n) {
  fprintf(f, "%s\n", csv_samples_header);
  for (size_t t = 0; t < n; ++t) {
    const trial_data* tr = &trials[t];
    /* One clock serves all samples of a trial; the next trial starts a new one at its own rate. */
    kxd_clock clock;
    kxd_clock_init(&clock, tr->rate_hz);
    for (size_t i = 0; i < tr->nsamples; ++i) {
      kxd_sample s;
      kxd_sample_from(&s, &tr->samples[i], tr->number, &clock);
      if (kxd_csv_sample(f, &s) != 0) return -1;
    }
  }
  /* Also catches a failed header write, which is not checked above and would go unnoticed with no
     trials. */
  return ferror(f) ? -1 : 0;
}

int csv_write_events(FILE* f, const trial_data* trials, size_t n) {
  fprintf(f, "%s\n", csv_events_header);
  for (size_t t = 0; t < n; ++t) {
    const trial_data* tr = &trials[t];
    for (size_t i = 0; i < tr->nitems; ++i) {
      kxd_event e;
      event_of(&e, tr, &tr->items[i]);
      if (kxd_csv_event(f, &e) != 0) return -1;
    }
  }
  return ferror(f) ? -1 : 0;
}

int bids_write_trials(const char* root, const kxd_bids_info* info, const trial_data* trials,
                      size_t n) {
  for (size_t t = 0; t < n; ++t) {
    const trial_data* tr = &trials[t];
    /* The extra element keeps the size above zero: malloc(0) may return NULL, and an empty trial
       would look like lack of memory. */
    kxd_sample* s = malloc((tr->nsamples + 1) * sizeof *s);
    kxd_event* e = malloc((tr->nitems + 1) * sizeof *e);
    if (!s || !e) {
      free(s);
      free(e);
      errno = ENOMEM;
      return -1;
    }
    kxd_clock clock;
    kxd_clock_init(&clock, tr->rate_hz);
    for (size_t i = 0; i < tr->nsamples; ++i) kxd_sample_from(&s[i], &tr->samples[i], tr->number, &clock);
    for (size_t i = 0; i < tr->nitems; ++i) event_of(&e[i], tr, &tr->items[i]);
    kxd_bids_info b = *info;
    /* Works on the copy, so each trial falls back to its own rate; the negated test also catches
       NaN. */
    if (!(b.sampling_frequency > 0)) b.sampling_frequency = tr->rate_hz;
    /* Runs count array positions, not trial numbers: trial 1, its repeat and trial 2 become runs
       1, 2 and 3. */
    const int rc = kxd_bids_write_run(root, &b, (int)t + 1, s, tr->nsamples, e, tr->nitems);
    free(s);
    free(e);
    if (rc != 0) return -1;
  }
  return 0;
}
