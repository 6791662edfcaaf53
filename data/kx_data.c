/* kx_data.c -- the data vocabulary: records, CSV rows, BIDS datasets. */
#define _POSIX_C_SOURCE 200809L
#include "kx_data.h"

#include <errno.h>
#include <stdarg.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <zlib.h>

/* Converts tracker samples and events into flat, fixed-size records and writes those records as
   CSV rows or as one run of a BIDS dataset. Missing values are settled once, during conversion, as
   NaN or -1; the writers only test for these and print an empty cell or n/a. Both formats share
   the cell functions over a bounded line buffer, so their numbers look the same. The dataset
   writer first checks the labels, then makes the root files, finds time 0, and writes the files of
   each recorded eye and the events. The only state carried from call to call is the caller's
   clock. */
_Static_assert(sizeof(kxd_sample) == 104, "sample record: 104 bytes");
_Static_assert(offsetof(kxd_sample, derived_time_ms) == 8, "sample record layout");
_Static_assert(offsetof(kxd_sample, left_gaze_x_px) == 24, "sample record layout");
/* Offsets 24 to 80 hold 14 floats without a gap, and the two resolution floats follow up to 88.
   sample_cells and kxd_sample_from index these fields through pointers, so their order must not
   change. */
_Static_assert(offsetof(kxd_sample, resolution_x_px_per_deg) == 80, "sample record layout");
_Static_assert(offsetof(kxd_sample, status) == 88, "sample record layout");
_Static_assert(sizeof(kxd_event) == 344, "event record: 344 bytes");
_Static_assert(offsetof(kxd_event, start_ms) == 16, "event record layout");
/* Offsets 40 to 72 are exactly eight floats, which event_cells prints by index from start_x_px on. */
_Static_assert(offsetof(kxd_event, start_x_px) == 40, "event record layout");
_Static_assert(offsetof(kxd_event, data) == 72, "event record layout");
_Static_assert(offsetof(kxd_event, text) == 80, "event record layout");

/* Beyond any real position, size or velocity: the tracker's missing
 * markers (-32768, 32768 and their scaled forms) fall here. */
#define KXD_FAR 30000.0f

/* The bound is exclusive and works on both signs; NaN and infinities are refused as well, so a
   value already marked missing stays missing. */
static int valid(float v) { return isfinite(v) && fabsf(v) < KXD_FAR; }
static float or_nan(float v, int present) { return present && valid(v) ? v : NAN; }

void kxd_clock_init(kxd_clock* c, double rate_hz) {
  memset(c, 0, sizeof *c);
  c->rate_hz = rate_hz;
}

/* Needs one call per sample, in order, because the place within a millisecond is counted from the
   previous call. At 2000 Hz the times 100, 100, 101 give 100.0, 100.5, 101.0. */
double kxd_clock_derive(kxd_clock* c, uint32_t time_ms) {
  if (c->have_last && time_ms == c->last_ms)
    ++c->run;
  else
    c->run = 0;
  c->last_ms = time_ms;
  c->have_last = 1;
  /* Written as a negated comparison so that a NaN rate also takes this way out. The run has been
     counted by now but adds nothing at 1000 Hz or below. */
  if (!(c->rate_hz > 1000.0)) return (double)time_ms;
  return (double)time_ms + (double)c->run * (1000.0 / c->rate_hz);
}

/* Starts from a zeroed record, so the reserved field is zero, then fills in each group only if the
   sample's flags announce it. With a clock, the call advances it, so converting the same sample
   twice would shift the derived time. */
void kxd_sample_from(kxd_sample* out, const FSAMPLE* s, int trial, kxd_clock* c) {
  memset(out, 0, sizeof *out);
  const unsigned f = s->flags;
  out->trial = trial;
  out->time_ms = s->time;
  out->derived_time_ms = c ? kxd_clock_derive(c, s->time) : (double)s->time;
  out->local_time_s = NAN;
  /* Each pointer stands for a run of neighbouring fields: x, y and pupil area for gaze, x and y
     for the other two. */
  float* gaze[2] = {&out->left_gaze_x_px, &out->right_gaze_x_px};
  float* href[2] = {&out->left_href_x_au, &out->right_href_x_au};
  float* pupil[2] = {&out->left_pupil_x_au, &out->right_pupil_x_au};
  for (int e = 0; e < 2; ++e) {
    const int eye = (f & (e ? SF_RIGHT : SF_LEFT)) != 0;
    /* Gaze counts only as a pair: with x = 512 and y = -32768 both become NaN, so no row shows
       half a position. */
    const int g = eye && (f & SF_GAZE_XY) && valid(s->gx[e]) && valid(s->gy[e]);
    gaze[e][0] = or_nan(s->gx[e], g);
    gaze[e][1] = or_nan(s->gy[e], g);
    /* Pupil area is judged apart from gaze and may be present without it. An area of 0 is treated
       as missing, not as a measurement. */
    gaze[e][2] = or_nan(s->pa[e], eye && (f & SF_PUPIL_SIZE) && s->pa[e] > 0);
    const int h = eye && (f & SF_HEADREF_XY);
    href[e][0] = or_nan(s->hx[e], h);
    href[e][1] = or_nan(s->hy[e], h);
    const int p = eye && (f & SF_PUPIL_XY);
    pupil[e][0] = or_nan(s->px[e], p);
    pupil[e][1] = or_nan(s->py[e], p);
  }
  const int r = (f & SF_RESOLUTION) && valid(s->rx) && valid(s->ry);
  out->resolution_x_px_per_deg = or_nan(s->rx, r);
  out->resolution_y_px_per_deg = or_nan(s->ry, r);
  out->status = (f & SF_STATUS) ? (int32_t)s->status : -1;
  /* Inputs have two ways to be missing, the absent flag and the marker value; both end as -1. */
  out->input = (f & SF_INPUTS) && s->input != UVALUE_MISSING ? (int32_t)s->input : -1;
  out->buttons = (f & SF_BUTTONS) ? (int32_t)s->buttons : -1;
}

/* Types whose end time means something. For the others kxd_event_from leaves end_ms and
   duration_ms as NaN, even if the event structure holds a number there. */
static int is_end_type(int t) {
  return t == DT_END_PARSE || t == DT_END_BLINK || t == DT_END_SACC || t == DT_END_FIX ||
         t == DT_FIX_UPDATE;
}

/* One bad coordinate blanks both, as for the gaze of a sample. */
static void pos_pair(float* x, float* y, float ex, float ey, int present) {
  present = present && valid(ex) && valid(ey);
  *x = or_nan(ex, present);
  *y = or_nan(ey, present);
}

/* Sets every optional field to its missing value first, so each branch below fills in only what
   its type carries and the rest prints as missing. */
void kxd_event_from(kxd_event* out, int type, const FEVENT* ev, uint32_t time, uint16_t data,
                    const char* text, size_t n, int trial) {
  memset(out, 0, sizeof *out);
  out->trial = trial;
  out->type = type;
  out->time_ms = time;
  out->eye = -1;
  out->data = -1;
  out->loss = -1;
  out->start_ms = out->end_ms = out->duration_ms = NAN;
  out->start_x_px = out->start_y_px = out->end_x_px = out->end_y_px = NAN;
  out->avg_x_px = out->avg_y_px = out->avg_pupil_area_au = out->peak_velocity_deg_per_s = NAN;
  if (type >= DT_EYE_EVENT_FIRST && type <= DT_EYE_EVENT_LAST && ev) {
    const unsigned rd = ev->read;
    /* Eye events bring their own time; the time argument is not used for them, which is why
       kxd_event_from_item passes 0. */
    out->time_ms = ev->time;
    out->eye = ev->eye == EYE_LEFT || ev->eye == EYE_RIGHT ? ev->eye : -1;
    out->start_ms = (double)ev->sttime;
    /* An end time of 0 means none was given; without this test the duration would come out as a
       large negative number. */
    if (is_end_type(type) && ev->entime) {
      out->end_ms = (double)ev->entime;
      /* Both times are widened to double before subtracting, so the result cannot wrap as unsigned
         arithmetic would: 1000 to 1250 gives 250. */
      out->duration_ms = (double)ev->entime - (double)ev->sttime;
    }
    /* The read mask tells which fields of the event were filled in; a pair without its bit stays
       NaN whatever the structure holds. */
    pos_pair(&out->start_x_px, &out->start_y_px, ev->gstx, ev->gsty, (rd & RD_START_POS) != 0);
    pos_pair(&out->end_x_px, &out->end_y_px, ev->genx, ev->geny, (rd & RD_END_POS) != 0);
    pos_pair(&out->avg_x_px, &out->avg_y_px, ev->gavx, ev->gavy, (rd & RD_AVG_POS) != 0);
    out->avg_pupil_area_au = or_nan(ev->ava, (rd & RD_PUPIL_SIZE) && ev->ava > 0);
    out->peak_velocity_deg_per_s = or_nan(ev->pvel, (rd & RD_VELOCITY) != 0);
  } else if (type == DT_MESSAGE) {
    if (text) {
      /* Stops at n bytes, at a zero byte or when the field is full. A text of 260 bytes or more
         fills the field and leaves no terminator, so readers must go through text_len. */
      size_t len = 0;
      while (len < n && len < sizeof out->text && text[len]) ++len;
      memcpy(out->text, text, len);
    }
  } else if (type == DT_LOST_DATA) {
    /* Any kind other than overflow is recorded as a gap, so loss holds only the two values the
       writers have words for. */
    out->loss = data == KX_LOST_OVERFLOW ? KX_LOST_OVERFLOW : KX_LOST_GAP;
  } else {
    out->data = data;
  }
}

/* Picks the member of the record to read by its type. A lost-data item is given the time of the
   item before it, which the caller has to keep track of. */
void kxd_event_from_item(kxd_event* out, const ALLF_DATA* item, uint32_t time_before, int trial) {
  const int type = item->fe.type;
  if (type >= DT_EYE_EVENT_FIRST && type <= DT_EYE_EVENT_LAST)
    kxd_event_from(out, type, &item->fe, 0, 0, NULL, 0, trial);
  else if (type == DT_MESSAGE)
    kxd_event_from(out, type, NULL, item->im.time, 0, (const char*)item->im.text, item->im.length,
                   trial);
  else if (type == DT_LOST_DATA)
    kxd_event_from(out, type, NULL, time_before, item->io.data, NULL, 0, trial);
  else
    kxd_event_from(out, type, NULL, item->io.time, item->io.data, NULL, 0, trial);
}

const char* kxd_type_word(int type) {
  switch (type) {
    case DT_START_PARSE: return "parse_start";
    case DT_END_PARSE: return "parse_end";
    case DT_START_BLINK: return "blink_start";
    case DT_END_BLINK: return "blink_end";
    case DT_START_SACC: return "saccade_start";
    case DT_END_SACC: return "saccade_end";
    case DT_START_FIX: return "fixation_start";
    case DT_END_FIX: return "fixation_end";
    case DT_FIX_UPDATE: return "fixation_update";
    case 10: return "eye_event";
    case DT_MESSAGE: return "message";
    case DT_BUTTONS: return "buttons";
    case DT_INPUTS: return "inputs";
    case DT_LOST_DATA: return "lost_data";
    default: return "io_event";
  }
}

const char kxd_sample_header[] =
    "trial,time_ms,derived_time_ms,local_time_s,"
    "left_gaze_x_px,left_gaze_y_px,left_pupil_area_au,"
    "right_gaze_x_px,right_gaze_y_px,right_pupil_area_au,"
    "left_href_x_au,left_href_y_au,right_href_x_au,right_href_y_au,"
    "left_pupil_x_au,left_pupil_y_au,right_pupil_x_au,right_pupil_y_au,"
    "resolution_x_px_per_deg,resolution_y_px_per_deg,status,input,buttons";

const char kxd_event_header[] =
    "trial,time_ms,type,eye,start_ms,end_ms,duration_ms,start_x_px,start_y_px,end_x_px,end_y_px,"
    "avg_x_px,avg_y_px,avg_pupil_area_au,peak_velocity_deg_per_s,data,loss,text";

/* ---- cells: one writer of numbers for CSV and TSV ---- */

typedef struct {
  /* The buffer belongs to the caller. n counts the bytes used without the terminator and stays
     below cap, which put_str relies on when it works out the room left. */
  char* p;
  size_t n, cap;
} cellbuf;

static void put_str(cellbuf* b, const char* s) {
  size_t len = strlen(s);
  /* Text that does not fit is cut, keeping one byte for the terminator: with cap 10 and n 7, at
     most 2 bytes are added. */
  if (b->n + len + 1 > b->cap) len = b->cap - b->n - 1;
  memcpy(b->p + b->n, s, len);
  b->n += len;
  b->p[b->n] = 0;
}

/* NaN is the only missing mark here. fmt must take exactly one double. */
static void put_num(cellbuf* b, const char* fmt, double v, const char* missing) {
  char t[64];
  if (isnan(v)) {
    put_str(b, missing);
    return;
  }
  snprintf(t, sizeof t, fmt, v);
  put_str(b, t);
}

/* Any negative number prints as missing, so this suits only fields that are never negative. The
   long long parameter keeps a uint32_t time such as 3000000000 positive. */
static void put_int(cellbuf* b, long long v, const char* missing) {
  char t[32];
  if (v < 0) {
    put_str(b, missing);
    return;
  }
  snprintf(t, sizeof t, "%lld", v);
  put_str(b, t);
}

/* The cells of a sample record, joined by sep. */
static void sample_cells(cellbuf* b, const kxd_sample* s, const char* sep, const char* missing) {
  /* Walks the 16 floats from left_gaze_x_px to resolution_y_px_per_deg as one array; the order of
     the fields is thus the order of the columns and must match kxd_sample_header. */
  const float* v = &s->left_gaze_x_px;
  /* One format per float in field order. Entries 2 and 5 are the pupil areas, printed whole; the
     last two are the resolutions. */
  static const char* const fmts[16] = {"%.2f", "%.2f", "%.0f", "%.2f", "%.2f", "%.0f",
                                       "%.0f", "%.0f", "%.0f", "%.0f", "%.0f", "%.0f",
                                       "%.0f", "%.0f", "%.2f", "%.2f"};
  put_int(b, s->trial, missing);
  put_str(b, sep);
  put_int(b, s->time_ms, missing);
  put_str(b, sep);
  put_num(b, "%.1f", s->derived_time_ms, missing);
  put_str(b, sep);
  put_num(b, "%.6f", s->local_time_s, missing);
  for (int i = 0; i < 16; ++i) {
    put_str(b, sep);
    put_num(b, fmts[i], v[i], missing);
  }
  put_str(b, sep);
  put_int(b, s->status, missing);
  put_str(b, sep);
  put_int(b, s->input, missing);
  put_str(b, sep);
  put_int(b, s->buttons, missing);
}

/* The cells of an event record but the text. */
static void event_cells(cellbuf* b, const kxd_event* e, const char* sep, const char* missing) {
  const float* v = &e->start_x_px;
  put_int(b, e->trial, missing);
  put_str(b, sep);
  put_int(b, e->time_ms, missing);
  put_str(b, sep);
  put_str(b, kxd_type_word(e->type));
  put_str(b, sep);
  put_str(b, e->eye == EYE_LEFT ? "left" : e->eye == EYE_RIGHT ? "right" : missing);
  put_str(b, sep);
  put_num(b, "%.0f", e->start_ms, missing);
  put_str(b, sep);
  put_num(b, "%.0f", e->end_ms, missing);
  put_str(b, sep);
  put_num(b, "%.0f", e->duration_ms, missing);
  for (int i = 0; i < 8; ++i) {
    put_str(b, sep);
    /* Index 6 is the average pupil area, printed whole like the areas of a sample; the other seven
       are positions and the velocity. */
    put_num(b, i == 6 ? "%.0f" : "%.2f", v[i], missing);
  }
  put_str(b, sep);
  put_int(b, e->data, missing);
  put_str(b, sep);
  put_str(b, e->loss == KX_LOST_OVERFLOW ? "overflow" : e->loss == KX_LOST_GAP ? "gap" : missing);
  /* The row ends in a separator because the text comes last and each caller writes it by its own
     rules for quoting or replacing characters. */
  put_str(b, sep);
}

/* Bounded by the field size, since a full text has no zero byte at its end; strlen would read on
   into the fields behind it. */
static size_t text_len(const kxd_event* e) {
  size_t n = 0;
  while (n < sizeof e->text && e->text[n]) ++n;
  return n;
}

int kxd_csv_sample(FILE* f, const kxd_sample* s) {
  char line[512];
  cellbuf b = {line, 0, sizeof line};
  line[0] = 0;
  sample_cells(&b, s, ",", "");
  put_str(&b, "\n");
  return fwrite(line, 1, b.n, f) == b.n ? 0 : -1;
}

int kxd_csv_event(FILE* f, const kxd_event* e) {
  char line[512];
  cellbuf b = {line, 0, sizeof line};
  line[0] = 0;
  event_cells(&b, e, ",", "");
  if (fwrite(line, 1, b.n, f) != b.n) return -1;
  /* The text goes straight to the file and not through the line buffer, so its length and doubled
     quotes cannot overrun or be cut by the 512 bytes. */
  const size_t n = text_len(e);
  int quote = 0;
  for (size_t i = 0; i < n; ++i)
    if (e->text[i] == ',' || e->text[i] == '"' || e->text[i] == '\r' || e->text[i] == '\n') quote = 1;
  if (quote) fputc('"', f);
  for (size_t i = 0; i < n; ++i) {
    /* A quote inside a quoted cell is doubled: say "go" is written as "say ""go""". */
    if (e->text[i] == '"') fputc('"', f);
    fputc(e->text[i], f);
  }
  if (quote) fputc('"', f);
  fputc('\n', f);
  /* The single-character writes above are not checked one by one; the stream's error flag is
     sticky, so one look at the end catches a failure in any of them. */
  return ferror(f) ? -1 : 0;
}

/* ---- BIDS ---- */

int kxd_validation_errors(const char* text, double* avg, double* worst) {
  static const char kHead[] = "validation: average ";
  if (!text || strncmp(text, kHead, sizeof kHead - 1) != 0) return 0;
  const char* p = text + sizeof kHead - 1;
  char* end = NULL;
  const double a = strtod(p, &end);
  /* end == p means strtod found no number. The 12 is the length of the separator text compared
     here and skipped below. */
  if (end == p || strncmp(end, " deg, worst ", 12) != 0) return 0;
  p = end + 12;
  const double w = strtod(p, &end);
  if (end == p || strncmp(end, " deg", 4) != 0) return 0;
  /* strtod also accepts words such as nan and inf, hence the finite test. A worst error below the
     average cannot be right and is refused too. The outputs are written only after every check has
     passed. */
  if (!isfinite(a) || !isfinite(w) || a < 0 || w < a) return 0;
  *avg = a;
  *worst = w;
  return 1;
}

void kxd_bids_defaults(kxd_bids_info* b) {
  /* Zeroing leaves the texts NULL and the sampling frequency 0, which makes kxd_bids_write_run
     estimate the rate from the samples. */
  memset(b, 0, sizeof *b);
  b->subject = "01";
  b->task = "task";
  b->screen_px[0] = 1024;
  b->screen_px[1] = 768;
  b->screen_m[0] = 0.40;
  b->screen_m[1] = 0.30;
  b->distance_m = 0.60;
  /* NaN and not 0, because 0 would be written to the sidecar as a measured error. */
  b->cal_avg_deg = b->cal_max_deg = NAN;
}

/* A path into out; 0, or -1 (ENAMETOOLONG) when it does not fit. */
static int fmt_path(char* out, size_t n, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int r = vsnprintf(out, n, fmt, ap);
  va_end(ap);
  /* vsnprintf returns the length the whole path needs without its terminator, so a result equal to
     n has already lost a character. */
  if (r < 0 || (size_t)r >= n) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return 0;
}

/* Labels go into file names, and the task into JSON without escaping, so only ASCII letters and
   digits pass; NULL and the empty label are refused. */
static int label_ok(const char* s) {
  if (!s || !*s) return 0;
  for (; *s; ++s)
    if (!((*s >= 'a' && *s <= 'z') || (*s >= 'A' && *s <= 'Z') || (*s >= '0' && *s <= '9'))) return 0;
  return 1;
}

/* Creates each parent in turn by cutting a copy of the path at every slash, then the full path
   itself. For a/b/c it makes a, a/b and a/b/c. */
static int make_dirs(const char* path) {
  char p[4096];
  if (strlen(path) >= sizeof p) {
    errno = ENAMETOOLONG;
    return -1;
  }
  strcpy(p, path);
  /* Starting at the second character skips the slash of an absolute path, which would otherwise
     ask for a directory with an empty name. */
  for (char* c = p + 1; *c; ++c) {
    if (*c != '/') continue;
    *c = 0;
    if (mkdir(p, 0777) != 0 && errno != EEXIST) return -1;
    *c = '/';
  }
  if (mkdir(p, 0777) != 0 && errno != EEXIST) return -1;
  return 0;
}

static int exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

/* A JSON string (quotes and escapes). */
static void json_str(FILE* f, const char* s) {
  fputc('"', f);
  for (; *s; ++s) {
    /* As unsigned, the bytes of UTF-8 sequences are 0x80 and above and pass through unchanged; as
       signed char they could be negative and be taken for control characters. */
    const unsigned char c = (unsigned char)*s;
    if (c == '"' || c == '\\')
      fprintf(f, "\\%c", c);
    else if (c < 0x20)
      fprintf(f, "\\u%04x", c);
    else
      fputc(c, f);
  }
  fputc('"', f);
}

/* The error flag has to be read before fclose, which ends the stream. The file is closed in either
   case, and a failure to flush on closing counts as well. */
static int close_ok(FILE* f) {
  const int bad = ferror(f);
  return fclose(f) == 0 && !bad ? 0 : -1;
}

/* The elements sorted are whole char arrays, not pointers, so qsort's arguments already point at
   the text. */
static int by_text(const void* a, const void* b) { return strcmp(a, b); }

/* Called for every run. The description and README are written only when absent, so edits made to
   them survive later runs. */
static int write_root(const char* root, const kxd_bids_info* b) {
  char path[4096];
  FILE* f;
  if (fmt_path(path, sizeof path, "%s/dataset_description.json", root) != 0) return -1;
  if (!exists(path)) {
    if (!(f = fopen(path, "w"))) return -1;
    fprintf(f, "{\n  \"Name\": ");
    fputs("\"Eye tracking, task ", f);
    fputs(b->task, f); /* letters and digits */
    fputc('"', f);
    fprintf(f,
            ",\n  \"BIDSVersion\": \"1.10.0\",\n  \"DatasetType\": \"raw\",\n"
            "  \"Authors\": [\n    \"libkestrix user\",\n    \"libkestrix\"\n  ],\n"
            "  \"GeneratedBy\": [\n    {\n      \"Name\": \"libkestrix\",\n"
            "      \"Description\": \"BIDS export of recordings\"\n    }\n  ]\n}\n");
    if (close_ok(f)) return -1;
  }
  if (fmt_path(path, sizeof path, "%s/README", root) != 0) return -1;
  if (!exists(path)) {
    if (!(f = fopen(path, "w"))) return -1;
    fputs("Eye-tracking recordings made with libkestrix.\n\n"
          "Per run and recorded eye, *_physio.tsv.gz holds the gaze samples (gaze on\n"
          "the screen in pixels, pupil area, tracker time in milliseconds) described by\n"
          "its _physio.json; *_events.tsv holds the trials, fixations, saccades, blinks,\n"
          "messages and lost-data reports, its columns described in _events.json.\n"
          "Missing values are n/a.\n",
          f);
    if (close_ok(f)) return -1;
  }
  /* participants.tsv: the ones there, this one added once, sorted. */
  if (fmt_path(path, sizeof path, "%s/participants.tsv", root) != 0) return -1;
  char ids[64][80];
  int n = 0;
  if ((f = fopen(path, "r"))) {
    char line[200];
    int first = 1;
    while (fgets(line, sizeof line, f) && n < 63) {
      line[strcspn(line, "\t\r\n")] = 0;
      if (first) {
        first = 0;
        continue;
      }
      if (line[0] && strlen(line) < sizeof ids[0]) strcpy(ids[n++], line);
    }
    fclose(f);
  }
  char me[80];
  if (fmt_path(me, sizeof me, "sub-%s", b->subject) != 0) return -1;
  int have = 0;
  for (int i = 0; i < n; ++i) have |= strcmp(ids[i], me) == 0;
  if (!have) strcpy(ids[n++], me);
  qsort(ids, (size_t)n, sizeof ids[0], by_text);
  if (!(f = fopen(path, "w"))) return -1;
  fputs("participant_id\n", f);
  for (int i = 0; i < n; ++i) fprintf(f, "%s\n", ids[i]);
  if (close_ok(f)) return -1;
  if (fmt_path(path, sizeof path, "%s/participants.json", root) != 0) return -1;
  if (!(f = fopen(path, "w"))) return -1;
  fputs("{\n  \"participant_id\": {\n    \"Description\": \"label of the participant\"\n  }\n}\n", f);
  return close_ok(f);
}

/* The rows of the gzipped table carry no header line; this order names the columns in the sidecar
   and must match the order of the cells in write_physio. */
static const char* const kPhysio[][3] = {
    {"timestamp",
     "tracker time of the sample; below 1 ms derived from the sample rate and the order of "
     "samples within a millisecond",
     "ms"},
    {"x_coordinate", "gaze position on the screen, horizontal, from the left", "pixel"},
    {"y_coordinate", "gaze position on the screen, vertical, from the top", "pixel"},
    {"pupil_size", "pupil area", "arbitrary"},
    {"time_ms", "tracker time of the sample as sent, whole milliseconds", "ms"},
    {"status", "the sample's status word (a number)", NULL},
};

/* The three columns of the events file's own, then the 18 of kxd_event_header in the same order. */
static const char* const kEventCols[][3] = {
    {"onset", "start of the event, from the run's first sample", "s"},
    {"duration", "length of the event (end minus start; 0 for a moment)", "s"},
    {"trial_type",
     "what happened: trial, fixation, saccade, blink, message, buttons, inputs, lost_data", NULL},
    {"trial", "number of the recording, from 1", NULL},
    {"time_ms", "tracker time of the item; for lost_data the time of the item before the gap", "ms"},
    {"type", "the item as the tracker sent it (fixation_end, message, lost_data, ...)", NULL},
    {"eye", "left or right", NULL},
    {"start_ms", "tracker time of the event's first sample", "ms"},
    {"end_ms", "tracker time of the event's last sample", "ms"},
    {"duration_ms", "end_ms minus start_ms", "ms"},
    {"start_x_px", "gaze x at the start", "pixel"},
    {"start_y_px", "gaze y at the start", "pixel"},
    {"end_x_px", "gaze x at the end", "pixel"},
    {"end_y_px", "gaze y at the end", "pixel"},
    {"avg_x_px", "average gaze x", "pixel"},
    {"avg_y_px", "average gaze y", "pixel"},
    {"avg_pupil_area_au", "average pupil area", "arbitrary"},
    {"peak_velocity_deg_per_s", "peak velocity", "degree/s"},
    {"data", "the word of a button or input item (a number)", NULL},
    {"loss", "kind of lost data: gap (packets lost on the way) or overflow (the queue was full)",
     NULL},
    {"text", "the message text", NULL},
};

/* With more_before set, a comma also precedes the first entry, which lets the columns follow other
   members of the same JSON object. */
static void json_columns(FILE* f, const char* const (*cols)[3], size_t n, int more_before) {
  for (size_t i = 0; i < n; ++i) {
    fprintf(f, "%s\n  ", (i || more_before) ? "," : "");
    json_str(f, cols[i][0]);
    fprintf(f, ": {\n    \"Description\": ");
    json_str(f, cols[i][1]);
    if (cols[i][2]) {
      fprintf(f, ",\n    \"Units\": ");
      json_str(f, cols[i][2]);
    }
    fprintf(f, "\n  }");
  }
}

/* NULL means the item gets no row of its own: start events, parse events and fixation updates are
   left out. kxd_bids_write_run uses the same test when it looks for time 0, so no written row can
   start before it. */
static const char* trial_type_of(int type) {
  switch (type) {
    case DT_END_FIX: return "fixation";
    case DT_END_SACC: return "saccade";
    case DT_END_BLINK: return "blink";
    case DT_MESSAGE: return "message";
    case DT_BUTTONS: return "buttons";
    case DT_INPUTS: return "inputs";
    case DT_LOST_DATA: return "lost_data";
    default: return NULL;
  }
}

/* The tracker time an item of the events file happened at; 0: none. */
static int event_at(const kxd_event* e, double* at) {
  /* An eye event is placed at its start, not at the time it was reported; other items have a NaN
     start and fall back to time_ms, where 0 counts as no time. */
  if (!isnan(e->start_ms)) {
    *at = e->start_ms;
    return 1;
  }
  if (e->time_ms) {
    *at = (double)e->time_ms;
    return 1;
  }
  return 0;
}

typedef struct {
  double onset;
  /* 0 stands for the trial row, k + 1 for event k. */
  size_t order;
} onset_key;

static int by_onset(const void* a, const void* b) {
  const onset_key* x = a;
  const onset_key* y = b;
  /* Compared and not subtracted: a difference below one second would become 0 when turned into an
     int. */
  if (x->onset != y->onset) return x->onset < y->onset ? -1 : 1;
  /* qsort does not promise to keep equal elements in order, so ties are settled here: the trial
     row first, then the events as they were given. */
  return x->order < y->order ? -1 : x->order > y->order;
}

static int write_physio(const char* base, const kxd_bids_info* b, int eye, const kxd_sample* s,
                        size_t ns, double start_time) {
  char path[4096];
  if (fmt_path(path, sizeof path, "%s.tsv.gz", base) != 0) return -1;
  gzFile z = gzopen(path, "wb");
  if (!z) return -1;
  for (size_t i = 0; i < ns; ++i) {
    /* Three neighbouring floats of the chosen eye: gaze x, gaze y and pupil area. */
    const float* v = eye ? &s[i].right_gaze_x_px : &s[i].left_gaze_x_px;
    char line[256];
    cellbuf c = {line, 0, sizeof line};
    line[0] = 0;
    put_num(&c, "%.1f", s[i].derived_time_ms, "n/a");
    put_str(&c, "\t");
    put_num(&c, "%.2f", v[0], "n/a");
    put_str(&c, "\t");
    put_num(&c, "%.2f", v[1], "n/a");
    put_str(&c, "\t");
    put_num(&c, "%.0f", v[2], "n/a");
    put_str(&c, "\t");
    put_int(&c, s[i].time_ms, "n/a");
    put_str(&c, "\t");
    put_int(&c, s[i].status, "n/a");
    put_str(&c, "\n");
    if (gzwrite(z, line, (unsigned)c.n) != (int)c.n) {
      gzclose(z);
      return -1;
    }
  }
  /* Compressed data may still be waiting in memory, so a full disk can show up only at this close. */
  if (gzclose(z) != Z_OK) return -1;

  if (fmt_path(path, sizeof path, "%s.json", base) != 0) return -1;
  FILE* f = fopen(path, "w");
  if (!f) return -1;
  fprintf(f, "{\n  \"SamplingFrequency\": %.15g,\n  \"StartTime\": %.4f,\n  \"Columns\": [",
          b->sampling_frequency, start_time);
  for (size_t i = 0; i < sizeof kPhysio / sizeof kPhysio[0]; ++i)
    fprintf(f, "%s\n    \"%s\"", i ? "," : "", kPhysio[i][0]);
  fprintf(f,
          "\n  ],\n  \"PhysioType\": \"eyetrack\",\n  \"RecordedEye\": \"%s\",\n"
          "  \"SampleCoordinateUnits\": \"pixel\",\n"
          "  \"SampleCoordinateSystem\": \"gaze-on-screen\",\n"
          "  \"EnvironmentCoordinates\": \"top-left\",\n"
          "  \"ScreenSize\": [\n    %.15g,\n    %.15g\n  ],\n"
          "  \"ScreenResolution\": [\n    %d,\n    %d\n  ],\n"
          "  \"ScreenDistance\": %.15g,\n  \"Manufacturer\": \"Kestrix\"",
          eye ? "right" : "left", b->screen_m[0], b->screen_m[1], b->screen_px[0], b->screen_px[1],
          b->distance_m);
  const char* texts[][2] = {{"SoftwareVersion", b->software_version},
                            {"CalibrationType", b->calibration_type}};
  for (int i = 0; i < 2; ++i)
    if (texts[i][1] && *texts[i][1]) {
      fprintf(f, ",\n  \"%s\": ", texts[i][0]);
      json_str(f, texts[i][1]);
    }
  /* The two errors are written together or not at all. */
  if (!isnan(b->cal_avg_deg) && !isnan(b->cal_max_deg))
    fprintf(f, ",\n  \"AverageCalibrationError\": %.15g,\n  \"MaximalCalibrationError\": %.15g",
            b->cal_avg_deg, b->cal_max_deg);
  const char* msgs[][2] = {{"StartMessage", b->start_message}, {"EndMessage", b->end_message}};
  for (int i = 0; i < 2; ++i)
    if (msgs[i][1] && *msgs[i][1]) {
      fprintf(f, ",\n  \"%s\": ", msgs[i][0]);
      json_str(f, msgs[i][1]);
    }
  json_columns(f, kPhysio, sizeof kPhysio / sizeof kPhysio[0], 1);
  fputs("\n}\n", f);
  return close_ok(f);
}

/* One row of the events file: onset, duration, trial_type, the event's
 * cells with n/a for missing ones; tabs and line breaks become spaces. */
static void write_event_row(FILE* f, double onset, double dur, const char* tt, const kxd_event* e) {
  char line[1024];
  cellbuf c = {line, 0, sizeof line};
  line[0] = 0;
  put_num(&c, "%.4f", onset, "n/a");
  put_str(&c, "\t");
  put_num(&c, "%.4f", dur, "n/a");
  put_str(&c, "\t");
  put_str(&c, tt);
  put_str(&c, "\t");
  event_cells(&c, e, "\t", "n/a");
  fputs(line, f);
  const size_t n = text_len(e);
  if (!n) fputs("n/a", f);
  for (size_t i = 0; i < n; ++i) {
    const char ch = e->text[i];
    fputc(ch == '\t' || ch == '\n' || ch == '\r' ? ' ' : ch, f);
  }
  fputc('\n', f);
}

static int write_events(const char* base, const kxd_sample* s, size_t ns, const kxd_event* e,
                        size_t ne, double t0) {
  char path[4096];
  if (fmt_path(path, sizeof path, "%s.tsv", base) != 0) return -1;
  FILE* f = fopen(path, "w");
  if (!f) return -1;
  fputs("onset\tduration\ttrial_type\t", f);
  /* The tab-separated header is made from the CSV one, so both keep the columns event_cells
     writes. This works because no column name contains a comma. */
  for (const char* h = kxd_event_header; *h; ++h) fputc(*h == ',' ? '\t' : *h, f);
  fputc('\n', f);
  /* One slot more than there are events, for the trial row; it also keeps the size above zero when
     there are none. */
  onset_key* keys = malloc((ne + 1) * sizeof *keys);
  if (!keys) {
    fclose(f);
    errno = ENOMEM;
    return -1;
  }
  size_t nk = 0;
  if (ns) keys[nk++] = (onset_key){0.0, 0};
  for (size_t k = 0; k < ne; ++k) {
    if (!trial_type_of(e[k].type)) continue;
    double at;
    /* An item without a time is kept and placed at onset 0. */
    if (!event_at(&e[k], &at)) at = t0;
    keys[nk++] = (onset_key){(at - t0) / 1000.0, k + 1};
  }
  qsort(keys, nk, sizeof *keys, by_onset);
  for (size_t i = 0; i < nk; ++i) {
    /* This key exists only when there are samples, so s[0] and s[ns - 1] can be read. */
    if (keys[i].order == 0) {
      fprintf(f, "0.0000\t%.4f\ttrial\t%d\t%u", (s[ns - 1].derived_time_ms - t0) / 1000.0,
              s[0].trial, s[0].time_ms);
      /* The event header has 18 columns; trial and time_ms are filled in above, which leaves 16. */
      for (int j = 0; j < 16; ++j) fputs("\tn/a", f);
      fputc('\n', f);
      continue;
    }
    const kxd_event* ev = &e[keys[i].order - 1];
    /* Items without a length, such as messages and buttons, get 0, which the column description
       calls a moment. */
    const double dur = isnan(ev->duration_ms) ? 0.0 : ev->duration_ms / 1000.0;
    write_event_row(f, keys[i].onset, dur, trial_type_of(ev->type), ev);
  }
  free(keys);
  if (close_ok(f)) return -1;

  if (fmt_path(path, sizeof path, "%s.json", base) != 0) return -1;
  if (!(f = fopen(path, "w"))) return -1;
  fputc('{', f);
  json_columns(f, kEventCols, sizeof kEventCols / sizeof kEventCols[0], 0);
  fputs("\n}\n", f);
  return close_ok(f);
}

/* The labels and run number are checked before anything is created. A later failure returns at
   once and leaves the files written up to then in place. */
int kxd_bids_write_run(const char* root, const kxd_bids_info* b, int run, const kxd_sample* s,
                       size_t ns, const kxd_event* e, size_t ne) {
  if (!label_ok(b->subject) || !label_ok(b->task) || run < 1) {
    errno = EINVAL;
    return -1;
  }
  if (make_dirs(root) != 0 || write_root(root, b) != 0) return -1;
  /* Works on a copy, so filling in an estimated rate does not change the caller's structure; the
     texts are still the caller's. */
  kxd_bids_info info = *b;
  if (!(info.sampling_frequency > 0)) {
    /* Not told: estimated from the samples' times, in whole hertz. */
    info.sampling_frequency = 0;
    /* Needs two samples with different times, else the division would be by zero and the rate
       stays 0. For 500 samples spanning 998 ms it is 499 * 1000 / 998 = 500 Hz. */
    if (ns > 1 && s[ns - 1].time_ms > s[0].time_ms)
      info.sampling_frequency =
          nearbyint((double)(ns - 1) * 1000.0 / ((double)s[ns - 1].time_ms - (double)s[0].time_ms));
  }
  b = &info;
  char folder[4096], base[4096];
  if (fmt_path(folder, sizeof folder, "%s/sub-%s/beh", root, b->subject) != 0) return -1;
  if (make_dirs(folder) != 0) return -1;

  /* Time 0: the first sample, or an earlier item of the events file. */
  double t0 = 0;
  int have_t0 = 0;
  if (ns) {
    t0 = s[0].derived_time_ms;
    have_t0 = 1;
  }
  for (size_t k = 0; k < ne; ++k) {
    double at;
    /* Takes the earliest time among the items that will have a row, so onsets do not go negative.
       If an event starts 20 ms before the first sample, the physio StartTime becomes 0.02. */
    if (trial_type_of(e[k].type) && event_at(&e[k], &at) && (!have_t0 || at < t0)) {
      t0 = at;
      have_t0 = 1;
    }
  }
  for (int eye = 0; eye < 2; ++eye) {
    int recorded = 0;
    for (size_t i = 0; i < ns && !recorded; ++i) {
      const float* v = eye ? &s[i].right_gaze_x_px : &s[i].left_gaze_x_px;
      /* One sample with a gaze position or a pupil area is enough. Testing x alone covers y, since
         conversion blanks the two together. */
      recorded = !isnan(v[0]) || !isnan(v[2]);
    }
    if (!recorded) continue;
    if (fmt_path(base, sizeof base, "%s/sub-%s_task-%s_run-%d_recording-eye%d_physio", folder, b->subject,
             b->task, run, eye + 1) != 0) return -1;
    /* An eye that counts as recorded implies at least one sample, so s[0] exists here. */
    if (write_physio(base, b, eye, s, ns, (s[0].derived_time_ms - t0) / 1000.0) != 0) return -1;
  }
  if (fmt_path(base, sizeof base, "%s/sub-%s_task-%s_run-%d_events", folder, b->subject, b->task, run) != 0) return -1;
  return write_events(base, s, ns, e, ne, t0);
}
