/* trial_data.c -- collecting one trial's stream. */
#include "trial_data.h"

#include <stdlib.h>
#include <string.h>

/* Stores one trial's stream in two growing arrays, one for samples and one for everything else,
   and derives counts and texts from them. Initialisation must come first, because trial_add starts
   growing from null arrays with zero capacity. Adding may move an array, so pointers into it hold
   only until the next add. Releasing the trial with trial_free ends its use. */
void trial_init(trial_data* t, int number, int attempt) {
  memset(t, 0, sizeof *t);
  t->number = number;
  t->attempt = attempt;
  t->eye = EYE_LEFT;
  t->drift_result = KX_NO_REPLY;
}

/* Clears pointers and counts as well, so a repeated call frees nothing twice; the other fields,
   such as the outcome, keep their values. */
void trial_free(trial_data* t) {
  free(t->samples);
  free(t->items);
  t->samples = NULL;
  t->items = NULL;
  t->nsamples = t->samples_cap = t->nitems = t->items_cap = 0;
}

/* Makes room for one more element of `size` bytes; 0 when there is none. */
static int grow(void** p, size_t* cap, size_t n, size_t size) {
  if (n < *cap) return 1;
  /* Doubling (1024, 2048, 4096...) keeps reallocations rare; the check that follows stops the byte
     count from wrapping around. */
  size_t c = *cap ? *cap * 2 : 1024;
  if (c > ((size_t)-1) / size) return 0;
  /* A failed realloc leaves the old block alive, so *p is replaced only on success and what was
     collected stays usable. */
  void* q = realloc(*p, c * size);
  if (!q) return 0;
  *p = q;
  *cap = c;
  return 1;
}

int trial_add(trial_data* t, const ALLF_DATA* item) {
  /* The type is read through the fe view whatever the item's kind, so all views must hold it at
     the same place. */
  const INT16 type = item->fe.type;
  if (type == DT_SAMPLE) {
    if (!grow((void**)&t->samples, &t->samples_cap, t->nsamples, sizeof *t->samples)) {
      t->out_of_memory = 1;
      return 0;
    }
    if (!t->nsamples && !(t->rate_hz > 0)) {
      /* The rate in tenths of a hertz, as the data blocks announce it. */
      const ILINKDATA* ls = (const ILINKDATA*)kestrix_data_status();
      t->rate_hz = ls ? ls->samrate / 10.0 : 0;
    }
    t->samples[t->nsamples++] = item->fs;
    t->last_item_time = item->fs.time;
    return type;
  }
  const int eye_event = type >= DT_EYE_EVENT_FIRST && type <= DT_EYE_EVENT_LAST;
  if (!eye_event && type != DT_MESSAGE && type != DT_BUTTONS && type != DT_INPUTS &&
      type != DT_LOST_DATA)
    return 0;
  if (!grow((void**)&t->items, &t->items_cap, t->nitems, sizeof *t->items)) {
    t->out_of_memory = 1;
    return 0;
  }
  trial_item* it = &t->items[t->nitems];
  /* Memory from realloc is not cleared; this makes the fields a kind does not use read as zero. */
  memset(it, 0, sizeof *it);
  it->type = type;
  if (eye_event) {
    it->ev = item->fe;
  } else if (type == DT_MESSAGE) {
    size_t n = item->im.length;
    if (n > sizeof item->im.text) n = sizeof item->im.text;
    /* One byte stays free for the terminator, so at most 260 characters are kept. */
    if (n > sizeof it->text - 1) n = sizeof it->text - 1;
    memcpy(it->text, item->im.text, n);
    it->text[n] = 0;
    it->time = item->im.time;
  } else if (type == DT_LOST_DATA) {
    it->time = t->last_item_time;
    it->data = item->io.data;
  } else {
    it->time = item->io.time;
    it->data = item->io.data;
  }
  /* Lost-data reports do not move this time, so several in a row share the time of the item before
     them. */
  if (type != DT_LOST_DATA) t->last_item_time = item->io.time;
  ++t->nitems;
  return type;
}

/* NaN fails these comparisons too, so it counts as missing. */
int gaze_valid(float x, float y) { return x > -30000.0f && y > -30000.0f && x < 30000.0f && y < 30000.0f; }

trial_counts trial_count(const trial_data* t) {
  trial_counts c;
  double fix_total = 0;
  memset(&c, 0, sizeof c);
  c.samples = t->nsamples;
  for (size_t i = 0; i < t->nitems; ++i) {
    const trial_item* it = &t->items[i];
    /* Being 0 or 1, this is added directly to the counters below. */
    const int this_eye = it->ev.eye == t->eye;
    switch (it->type) {
      case DT_END_FIX:
        if (this_eye) {
          ++c.fixations;
          fix_total += (double)(it->ev.entime - it->ev.sttime);
        }
        break;
      case DT_END_SACC: c.saccades += this_eye; break;
      case DT_END_BLINK: c.blinks += this_eye; break;
      case DT_MESSAGE: ++c.messages; break;
      case DT_BUTTONS: ++c.buttons; break;
      case DT_LOST_DATA: ++c.lost_reports; break;
      default: break;
    }
  }
  /* Fixations of 200 and 300 ms give 250; with none, the division is avoided. */
  c.mean_fixation_ms = c.fixations ? fix_total / (double)c.fixations : 0.0;
  return c;
}

const char* trial_item_name(int type) {
  switch (type) {
    case DT_START_FIX: return "FIX_START";
    case DT_END_FIX: return "FIX_END";
    case DT_START_SACC: return "SACC_START";
    case DT_END_SACC: return "SACC_END";
    case DT_START_BLINK: return "BLINK_START";
    case DT_END_BLINK: return "BLINK_END";
    case DT_FIX_UPDATE: return "FIX_UPDATE";
    case DT_START_PARSE: return "PARSE_START";
    case DT_END_PARSE: return "PARSE_END";
    case DT_MESSAGE: return "MESSAGE";
    case DT_BUTTONS: return "BUTTON";
    case DT_INPUTS: return "INPUT";
    case DT_LOST_DATA: return "LOST_DATA";
    case DT_SAMPLE: return "SAMPLE";
    default: return "EVENT";
  }
}

const char* trial_outcome_text(trial_outcome o) {
  switch (o) {
    case TRIAL_NOT_RUN: return "not run";
    case TRIAL_COMPLETED: return "completed";
    case TRIAL_REPEAT: return "broken off by the operator: repeated";
    case TRIAL_SKIPPED: return "broken off by the operator: next trial";
    case TRIAL_EXPERIMENT_END: return "broken off: the experiment ends";
    case TRIAL_FAILED: return "recording failed";
  }
  return "?";
}
