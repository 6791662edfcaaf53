/* kx_data.h -- samples and events in the project's data vocabulary
 * (docs/data-format.md): the record form, the CSV rows and the BIDS
 * dataset.  The example experiment and the kestrix command write their
 * files through it; the Python package (kestrix.data, kestrix.bids)
 * follows the same tables.
 *
 * Missing values are NaN in the float fields of the records and -1 in the
 * whole-number fields status, input, buttons, eye, data and loss; the CSV
 * leaves them empty and BIDS writes n/a.
 */
#ifndef KX_DATA_H
#define KX_DATA_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <kestrix.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One sample: 104 bytes, little-endian on this platform, as numpy's
 * kestrix.data.SAMPLE_RECORD reads it. */
typedef struct {
  int32_t trial;           /* number of the recording, from 1 */
  uint32_t time_ms;        /* tracker time as sent */
  double derived_time_ms;  /* with the derived fraction above 1000 Hz */
  double local_time_s;     /* display-PC time when known, else NaN */
  float left_gaze_x_px, left_gaze_y_px, left_pupil_area_au;
  float right_gaze_x_px, right_gaze_y_px, right_pupil_area_au;
  float left_href_x_au, left_href_y_au, right_href_x_au, right_href_y_au;
  float left_pupil_x_au, left_pupil_y_au, right_pupil_x_au, right_pupil_y_au;
  float resolution_x_px_per_deg, resolution_y_px_per_deg;
  int32_t status, input, buttons;
  int32_t reserved_; /* zero */
} kxd_sample;

/* One eye event, message, button or input item or lost-data report: 344
 * bytes.  duration_ms is end_ms - start_ms: the time between the event's
 * first and last samples (a one-sample event lasts 0 ms), so that start +
 * duration is the end at every sample rate. */
typedef struct {
  int32_t trial;
  uint32_t time_ms;        /* the item's time; lost data: the item's before */
  int32_t type;            /* DT_* code */
  int32_t eye;             /* EYE_LEFT, EYE_RIGHT, -1 */
  double start_ms, end_ms, duration_ms;
  float start_x_px, start_y_px, end_x_px, end_y_px, avg_x_px, avg_y_px;
  float avg_pupil_area_au, peak_velocity_deg_per_s;
  int32_t data;            /* button/input word, -1 */
  int32_t loss;            /* KX_LOST_GAP, KX_LOST_OVERFLOW, -1 */
  char text[260];          /* UTF-8, zero-padded */
  int32_t reserved_;
} kxd_event;

/* Sub-millisecond sample times: the k-th of a run of samples sharing one
 * time_ms gets time_ms + k * 1000 / rate_hz above 1000 Hz. */
typedef struct {
  double rate_hz;
  uint32_t last_ms;
  uint32_t run;
  int have_last;
} kxd_clock;

void kxd_clock_init(kxd_clock* c, double rate_hz);
double kxd_clock_derive(kxd_clock* c, uint32_t time_ms);

/* A sample as the library delivers it (missing markers or NaN) as a record;
 * derived_time_ms from the clock (time_ms when c is NULL). */
void kxd_sample_from(kxd_sample* out, const FSAMPLE* s, int trial, kxd_clock* c);

/* An item other than a sample: an eye event (ev), a message (text, n
 * bytes), a button or input item (data) or a lost-data report (data = its
 * kind).  `time` is the item's time; for a lost-data report the time of the
 * item before it. */
void kxd_event_from(kxd_event* out, int type, const FEVENT* ev, uint32_t time, uint16_t data,
                    const char* text, size_t n, int trial);
/* The same from a record of kestrix_get_float_data_block. */
void kxd_event_from_item(kxd_event* out, const ALLF_DATA* item, uint32_t time_before, int trial);

/* The vocabulary's word for a type code ("fixation_end", "message", ...). */
const char* kxd_type_word(int type);

extern const char kxd_sample_header[];  /* CSV header lines, without '\n' */
extern const char kxd_event_header[];

/* One CSV row (with its '\n'); 0, or -1 on a write error. */
int kxd_csv_sample(FILE* f, const kxd_sample* s);
int kxd_csv_event(FILE* f, const kxd_event* e);

/* What a BIDS dataset says about a recording.  NULL texts and NaN numbers
 * are left out. */
typedef struct {
  const char* subject;          /* letters and digits; default "01" */
  const char* task;             /* default "task" */
  double sampling_frequency;    /* Hz */
  int screen_px[2];             /* resolution */
  double screen_m[2];           /* size in metres */
  double distance_m;            /* eye to screen, metres */
  const char* calibration_type; /* "HV9" ... */
  double cal_avg_deg, cal_max_deg;
  const char* software_version; /* the tracker's version text */
  const char* start_message, *end_message;
} kxd_bids_info;

/* Defaults: subject 01, task "task", 1024 x 768 px, 0.40 x 0.30 m at
 * 0.60 m, nothing else known. */
void kxd_bids_defaults(kxd_bids_info* b);

/* The average and worst error, in degrees, of a validation from the
 * tracker's calibration message ("validation: average 0.42 deg, worst 0.91
 * deg", as kestrix_cal_message reads it).  1 when `text` reports a
 * validation that passed, with both numbers finite; else 0, and *avg and
 * *worst are left as they were. */
int kxd_validation_errors(const char* text, double* avg, double* worst);

/* Writes run `run` (from 1) into the dataset at `root`: the physio file and
 * sidecar of each recorded eye, the events file and its description, and
 * the root files when missing.  0, or -1 with errno on a failure (a label
 * that is not letters and digits: EINVAL). */
int kxd_bids_write_run(const char* root, const kxd_bids_info* b, int run, const kxd_sample* s,
                       size_t ns, const kxd_event* e, size_t ne);

#ifdef __cplusplus
}
#endif

#endif
