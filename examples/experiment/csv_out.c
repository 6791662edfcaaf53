/* csv_out.c -- CSV files of the trials' samples and events. */
#include "csv_out.h"

#include <string.h>

/* The order here must match the order in which csv_write_samples prints: trial and time, three
   fields for the left eye, three for the right, then resolution, status and buttons, twelve in
   all. */
const char* const csv_samples_header =
    "trial,time_ms,left_gaze_x_px,left_gaze_y_px,left_pupil_area_au,"
    "right_gaze_x_px,right_gaze_y_px,right_pupil_area_au,"
    "resolution_x_px_per_deg,resolution_y_px_per_deg,status,buttons";

/* Fifteen columns, shared by eye events and all other items; csv_write_events pads both kinds of
   row to this width, so a new column means changing both branches there. */
const char* const csv_events_header =
    "trial,event,eye,start_ms,end_ms,duration_ms,start_x_px,start_y_px,end_x_px,end_y_px,"
    "avg_x_px,avg_y_px,avg_pupil_area_au,peak_velocity_deg_per_s,text";

void csv_text_field(FILE* f, const char* s) {
  /* Plain text goes out as it is, and an empty string leaves the field empty. s must not be null,
     since strpbrk reads it at once. */
  if (!strpbrk(s, ",\"\r\n")) {
    fputs(s, f);
    return;
  }
  fputc('"', f);
  for (; *s; ++s) {
    /* The extra quote goes before the one in the text: say "hi" comes out as "say ""hi""". */
    if (*s == '"') fputc('"', f);
    fputc(*s, f);
  }
  fputc('"', f);
}

/* ",value" or "," for a missing one. */
static void num(FILE* f, const char* fmt, double v, int present) {
  fputc(',', f);
  if (present) fprintf(f, fmt, v);
}

static void gaze_pair(FILE* f, float x, float y, int present) {
  /* One flag decides for both coordinates, so x and y are either both written or both empty. */
  present = present && gaze_valid(x, y);
  num(f, "%.2f", x, present);
  num(f, "%.2f", y, present);
}

int csv_write_samples(FILE* f, const trial_data* trials, size_t n) {
  fprintf(f, "%s\n", csv_samples_header);
  for (size_t t = 0; t < n; ++t) {
    const trial_data* tr = &trials[t];
    for (size_t i = 0; i < tr->nsamples; ++i) {
      const FSAMPLE* s = &tr->samples[i];
      fprintf(f, "%d,%lu", tr->number, (unsigned long)s->time);
      /* Index 0 is the left eye and 1 the right, the order of the header's columns. */
      for (int e = 0; e < 2; ++e) {
        const int eye = (s->flags & (e ? SF_RIGHT : SF_LEFT)) != 0;
        const int gaze = eye && (s->flags & SF_GAZE_XY) && gaze_valid(s->gx[e], s->gy[e]);
        gaze_pair(f, s->gx[e], s->gy[e], gaze);
        /* A lost eye reports pupil size 0: no pupil. */
        num(f, "%.0f", s->pa[e], gaze && (s->flags & SF_PUPIL_SIZE) && s->pa[e] > 0);
      }
      const int res = (s->flags & SF_RESOLUTION) && gaze_valid(s->rx, s->ry);
      num(f, "%.2f", s->rx, res);
      num(f, "%.2f", s->ry, res);
      /* The comma is written even when the flag is missing, which keeps buttons in its own column. */
      fputc(',', f);
      if (s->flags & SF_STATUS) fprintf(f, "0x%04x", s->status);
      fputc(',', f);
      if (s->flags & SF_BUTTONS) fprintf(f, "0x%04x", s->buttons);
      fputc('\n', f);
    }
  }
  /* The stream's error flag stays set, so one check covers every row. Output still buffered can
     fail later, which is why write_csv also checks fclose. */
  return ferror(f) ? -1 : 0;
}

static int is_start_event(int type) {
  return type == DT_START_FIX || type == DT_START_SACC || type == DT_START_BLINK ||
         type == DT_START_PARSE;
}

int csv_write_events(FILE* f, const trial_data* trials, size_t n) {
  fprintf(f, "%s\n", csv_events_header);
  for (size_t t = 0; t < n; ++t) {
    const trial_data* tr = &trials[t];
    for (size_t i = 0; i < tr->nitems; ++i) {
      const trial_item* it = &tr->items[i];
      fprintf(f, "%d,%s,", tr->number, trial_item_name(it->type));
      if (it->type >= DT_EYE_EVENT_FIRST && it->type <= DT_EYE_EVENT_LAST) {
        const FEVENT* e = &it->ev;
        /* A start event leaves its end, duration, averages and peak velocity empty. A fixation
           from 5000 to 5240 gets the duration 240. */
        const int end = !is_start_event(it->type);
        const int blink = it->type == DT_START_BLINK || it->type == DT_END_BLINK;
        fputs(e->eye == EYE_RIGHT ? "right" : e->eye == EYE_LEFT ? "left" : "", f);
        fprintf(f, ",%lu", (unsigned long)e->sttime);
        num(f, "%.0f", (double)e->entime, end);
        num(f, "%.0f", (double)(e->entime - e->sttime), end);
        /* A blink has no gaze position; start events carry their start
         * position when the tracker sends one. */
        gaze_pair(f, e->gstx, e->gsty, !blink && (e->read & RD_START_POS));
        gaze_pair(f, e->genx, e->geny, end && !blink && (e->read & RD_END_POS));
        gaze_pair(f, e->gavx, e->gavy, end && !blink && (e->read & RD_AVG_POS));
        /* The limits are exclusive: an area of 0 or 30000 leaves the field empty. */
        num(f, "%.0f", e->ava,
            end && !blink && (e->read & RD_PUPIL_SIZE) && e->ava > 0 && e->ava < 30000);
        num(f, "%.1f", e->pvel,
            end && !blink && (e->read & RD_VELOCITY) && e->pvel > -30000 && e->pvel < 30000);
        /* The comma opens the text column, which stays empty for eye events. */
        fputs(",\n", f);
        continue;
      }
      /* Messages, buttons, inputs, lost-data reports: a time and a text. */
      fprintf(f, ",%lu,,,,,,,,,,,", (unsigned long)it->time);
      if (it->type == DT_MESSAGE) {
        csv_text_field(f, it->text);
      } else if (it->type == DT_LOST_DATA) {
        /* These fixed phrases hold no comma or quote, so they need no csv_text_field. */
        fputs(it->data == KX_LOST_OVERFLOW ? "queue full: items discarded"
                                           : "packets missing from the stream",
              f);
      } else {
        fprintf(f, "0x%04x", it->data);
      }
      fputc('\n', f);
    }
  }
  return ferror(f) ? -1 : 0;
}
