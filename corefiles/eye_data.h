/* eye_data.h -- real-time eye data records, their constants, and the link state.
 *
 * Plain C; compiles as C99 and as C++.  Field order, widths and signedness
 * are part of the interface; the record sizes are checked at compile time.
 */
#ifndef KESTRIX_EYE_DATA_H
#define KESTRIX_EYE_DATA_H

#include <stddef.h>

#include "eyetypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- missing values and eye codes ---- */
/* A field that holds no value holds VALUE_MISSING: -32768 in the signed
 * 16-bit fields, the same bit pattern 0x8000 (32768) in the unsigned ones
 * (pupil sizes pa, sta, ena, ava, and the status and input words).  The
 * floating-point records keep the marker as a number: -32768.0, or 32768.0
 * for an unsigned field; test for both, or have kestrix_get_float_data_block
 * make them NaN.  Which fields a record carries at all is said by its flag
 * word (ISAMPLE.flags, IEVENT.read); the others hold no defined value. */
#define VALUE_MISSING (-32768)
#define UVALUE_MISSING 0x8000u /* the same bit pattern in the UINT16 fields */

#define EYE_LEFT 0
#define EYE_RIGHT 1
#define EYE_BOTH 2

/* ---- data item type codes ----
 * The `type` of every record, and what kestrix_get_next_data returns.
 * Block starts and ends (15 to 18) are taken by the library itself and
 * never returned. */
#define DT_SAMPLES_START 15
#define DT_SAMPLES_END 16
#define DT_EVENTS_START 17
#define DT_EVENTS_END 18
#define DT_MESSAGE 24
#define DT_BUTTONS 25
#define DT_INPUTS 28
#define DT_LOST_DATA 63
#define DT_SAMPLE 200

/* ---- buffer types (last_data_buffer_type) ---- */
#define BUF_IO_EVENT 8
#define BUF_LINK_STATE 36
#define BUF_EYE_EVENT 66
#define BUF_SAMPLE 200
#define BUF_MESSAGE 250

/* ---- buffer sizes reported for each kind ---- */
#define ISAMPLE_BUFFER_SIZE 64
#define FSAMPLE_BUFFER_SIZE 96
#define IEVENT_BUFFER_SIZE 68
#define FEVENT_BUFFER_SIZE 116
#define IOEVENT_BUFFER_SIZE 8
#define ALL_DATA_BUFFER_SIZE 268
#define ILINKDATA_BUFFER_SIZE 736

/* ---- queue item classes ---- */
#define VQ_SAMPLE 0x8000
#define VQ_EVENT 0x4000
#define VQ_CONTROL 0x2000

/* ---- sample flags ----
 * ISAMPLE.flags / FSAMPLE.flags: which eyes and field groups the sample
 * carries; ILINKDATA.sample_data: what the stream carries. */
#define SF_LEFT 0x8000
#define SF_RIGHT 0x4000
#define SF_TIMESTAMP 0x2000
#define SF_PUPIL_XY 0x1000
#define SF_HEADREF_XY 0x0800
#define SF_GAZE_XY 0x0400
#define SF_RESOLUTION 0x0200
#define SF_PUPIL_SIZE 0x0100
#define SF_STATUS 0x0080
#define SF_INPUTS 0x0040
#define SF_BUTTONS 0x0020
#define SF_HEAD 0x0010
#define SF_TAGGED_A 0x0008
#define SF_TAGGED_B 0x0004
#define SF_IS_SAMPLE 0x0001

/* ---- event read flags ----
 * IEVENT.read / FEVENT.read: which values the event carries.  Note that
 * RD_PUPIL_POS and RD_GAZE_POS are assigned other bits than SF_PUPIL_XY
 * and SF_GAZE_XY. */
#define RD_START 0x0001
#define RD_END 0x0002
#define RD_AVG 0x0004
#define RD_START_POS 0x0008
#define RD_END_POS 0x0010
#define RD_AVG_POS 0x0020
#define RD_END_TIME 0x0040
#define RD_PUPIL_SIZE 0x0080
#define RD_VELOCITY 0x0100
#define RD_RESOLUTION 0x0200
#define RD_PUPIL_POS 0x0400
#define RD_HEADREF_POS 0x0800
#define RD_GAZE_POS 0x1000
#define RD_STATUS 0x2000

/* extension: names of the eye event type codes (IEVENT.type, and what
 * kestrix_get_next_data returns for an eye event).  Each eye is reported
 * on its own: a binocular recording sends every event once per eye, with
 * IEVENT.eye saying which.  Start events are filed under their start time,
 * end events (and fixation updates) under their end time. */
#define DT_START_PARSE 1 /* the tracker's event parser started */
#define DT_END_PARSE 2   /* ... and ended */
#define DT_START_BLINK 3
#define DT_END_BLINK 4
#define DT_START_SACC 5
#define DT_END_SACC 6
#define DT_START_FIX 7
#define DT_END_FIX 8
#define DT_FIX_UPDATE 9  /* a fixation summary while the fixation goes on */
#define DT_EYE_EVENT_FIRST 1  /* eye events are the codes 1 to 10; 10 is */
#define DT_EYE_EVENT_LAST 10  /* filed under its start time and unnamed  */

/* extension: the eye code that names no eye (IEVENT.eye, and
 * kestrix_eye_available before any data). */
#define EYE_NONE (-1)

/* ---- records ----
 * Times are the tracker's clock in milliseconds.  Index 0 of the per-eye
 * arrays is the left eye (EYE_LEFT), index 1 the right eye.  Integer
 * records hold gaze positions and resolutions as value x prescaler and
 * velocities as value x vprescaler (ILINKDATA.prescaler, .vprescaler;
 * both are normally 10, so gx = 5123 is 512.3 pixels); pupil and
 * head-referenced positions and pupil sizes are held as they are.  The
 * floating-point records (kestrix_get_float_data, kestrix_int_to_float)
 * are already divided. */

/* One sample in integer form (kestrix_get_next_data, kestrix_get_sample,
 * kestrix_newest_sample).  Fields of an eye or field group that `flags`
 * does not name hold no defined value. */
typedef struct {
  UINT32 time;       /* ms, tracker clock */
  INT16 type;        /* DT_SAMPLE */
  UINT16 flags;      /* SF_ bits: eyes and field groups present */
  INT16 px[2];       /* pupil position (camera units, unscaled) */
  INT16 py[2];
  INT16 hx[2];       /* head-referenced position (unscaled) */
  INT16 hy[2];
  UINT16 pa[2];      /* pupil size (arbitrary units; 0x8000 missing, 0 pupil not seen) */
  INT16 gx[2];       /* gaze position, display pixels x prescaler */
  INT16 gy[2];
  INT16 rx;          /* resolution, pixels per degree x prescaler */
  INT16 ry;
  UINT16 status;     /* status word */
  UINT16 input;      /* input port word */
  UINT16 buttons;    /* button state word */
  INT16 htype;       /* head data type; low 4 bits: words in hdata */
  INT16 hdata[8];    /* head data words */
} ISAMPLE;

/* The same sample in floating-point form: gx, gy, rx, ry divided by the
 * prescaler (pixels, pixels per degree); missing values -32768.0, or
 * 32768.0 in pa. */
typedef struct {
  UINT32 time;
  INT16 type;
  UINT16 flags;
  float px[2];
  float py[2];
  float hx[2];
  float hy[2];
  float pa[2];
  float gx[2];
  float gy[2];
  float rx;
  float ry;
  UINT16 status;
  UINT16 input;
  UINT16 buttons;
  INT16 htype;
  INT16 hdata[8];
} FSAMPLE;

/* One eye event in integer form (type DT_START_PARSE to DT_EYE_EVENT_LAST).
 * Each eye's events come on their own: a binocular recording sends every
 * fixation, saccade and blink twice, once per eye.  Start events carry the
 * start values only; end events the whole summary.  Every value the event
 * does not carry is VALUE_MISSING (sttime, entime 0); `read` says which
 * it carries.  The g positions are gaze x prescaler when read has
 * RD_GAZE_POS, unscaled pupil positions when it has RD_PUPIL_POS.
 * sttime and entime are the times of the event's first and last samples;
 * the project's files give its duration as entime - sttime (a one-sample
 * event lasts 0 ms), so that start + duration is the end at every sample
 * rate (docs/data-format.md). */
typedef struct {
  UINT32 time;   /* ms: the start time of a start event, the end time of an end event */
  INT16 type;    /* DT_START_FIX ... */
  UINT16 read;   /* RD_ bits: the values carried */
  INT16 eye;     /* EYE_LEFT, EYE_RIGHT, or EYE_NONE */
  UINT32 sttime; /* ms */
  UINT32 entime; /* ms; 0 in a start event */
  INT16 hstx, hsty;
  INT16 gstx, gsty;
  UINT16 sta;
  INT16 henx, heny;
  INT16 genx, geny;
  UINT16 ena;
  INT16 havx, havy;
  INT16 gavx, gavy;
  UINT16 ava;
  INT16 avel;   /* average velocity, degrees per second x vprescaler */
  INT16 pvel;   /* peak velocity */
  INT16 svel;   /* velocity at the start */
  INT16 evel;   /* velocity at the end */
  INT16 supd_x; /* resolution at the start and end, pixels per degree x prescaler */
  INT16 eupd_x;
  INT16 supd_y;
  INT16 eupd_y;
  UINT16 status;
} IEVENT;

/* The same event in floating-point form: positions in pixels, velocities
 * in degrees per second, resolutions in pixels per degree; missing values
 * -32768.0, or 32768.0 in sta, ena, ava. */
typedef struct {
  UINT32 time;
  INT16 type;
  UINT16 read;
  INT16 eye;
  UINT32 sttime;
  UINT32 entime;
  float hstx, hsty;
  float gstx, gsty;
  float sta;
  float henx, heny;
  float genx, geny;
  float ena;
  float havx, havy;
  float gavx, gavy;
  float ava;
  float avel;
  float pvel;
  float svel;
  float evel;
  float supd_x;
  float eupd_x;
  float supd_y;
  float eupd_y;
  UINT16 status;
} FEVENT;

/* A message the display PC sent (kestrix_send_message), as the tracker
 * recorded it. */
typedef struct {
  UINT32 time;     /* ms: when the tracker took it */
  INT16 type;      /* DT_MESSAGE */
  UINT16 length;   /* text bytes, 0 to 255 */
  byte text[260];  /* NUL-terminated after length bytes */
} IMESSAGE;

/* A button (DT_BUTTONS), input (DT_INPUTS), lost-data (DT_LOST_DATA) or
 * other short event. */
typedef struct {
  UINT32 time;  /* ms; 0 in a lost-data report */
  INT16 type;
  UINT16 data;  /* the button or input word; 0 for other codes */
} IOEVENT;

/* A buffer for any item of the data calls: look at `type` first (every
 * record begins with time and type). */
typedef union {
  IEVENT ie;
  IMESSAGE im;
  IOEVENT io;
  ISAMPLE is;
} ALL_DATA;

typedef union {
  FEVENT fe;
  IMESSAGE im;
  IOEVENT io;
  FSAMPLE fs;
} ALLF_DATA;

/* A node that answered a poll (kestrix_get_node). */
typedef struct {
  KXADDR addr;
  char name[40];
} KXNODE;

/* The link state.  The library holds exactly one: current_link_state,
 * which kestrix_data_status refreshes and returns.  Programs read it and
 * change it only through the library's calls.  Useful fields: samrate
 * (tenths of a hertz), prescaler and vprescaler (the divisors of the
 * integer records), in_sample_block / in_event_block (1 while recording
 * is streaming), queued_samples / queued_events (items waiting),
 * queue_size / queue_free (bytes), last_data_gap_types (VQ_ classes
 * discarded before the item last delivered). */
typedef struct {
  UINT32 time;
  UINT32 version;
  UINT16 samrate;
  UINT16 samdiv;
  UINT16 prescaler;
  UINT16 vprescaler;
  UINT16 pprescaler;
  UINT16 hprescaler;
  UINT16 sample_data;
  UINT16 event_data;
  UINT16 event_types;
  byte in_sample_block;
  byte in_event_block;
  byte have_left_eye;
  byte have_right_eye;
  UINT16 last_data_gap_types;
  UINT16 last_data_buffer_type;
  UINT16 last_data_buffer_size;
  UINT16 control_read;
  UINT16 first_in_block;
  UINT32 last_data_item_time;
  UINT16 last_data_item_type;
  UINT16 last_data_item_contents;
  ALL_DATA last_data_item;
  UINT32 block_number;
  UINT32 block_sample;
  UINT32 block_event;
  UINT16 last_resx;
  UINT16 last_resy;
  UINT16 last_pupil[2];
  UINT16 last_status;
  UINT16 queued_samples;
  UINT16 queued_events;
  UINT16 queue_size;
  UINT16 queue_free;
  UINT32 last_rcve_time;
  byte samples_on;
  byte events_on;
  UINT16 packet_flags;
  UINT16 link_flags;
  UINT16 state_flags;
  byte link_dstatus;
  byte link_pendcmd;
  UINT16 reserved;
  char our_name[40];
  KXADDR our_address;
  char eye_name[40];
  KXADDR eye_address;
  KXADDR ebroadcast_address;
  KXADDR rbroadcast_address;
  UINT16 polling_remotes;
  UINT16 poll_responses;
  KXNODE nodes[4];
} ILINKDATA;

/* ---- compile-time layout checks ---- */
#if defined(__cplusplus)
#define KX_STATIC_ASSERT(c, m) static_assert(c, m)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define KX_STATIC_ASSERT(c, m) _Static_assert(c, m)
#else
#define KX_STATIC_ASSERT_JOIN2(a, b) a##b
#define KX_STATIC_ASSERT_JOIN(a, b) KX_STATIC_ASSERT_JOIN2(a, b)
#define KX_STATIC_ASSERT(c, m) \
  typedef char KX_STATIC_ASSERT_JOIN(kx_static_assert_, __LINE__)[(c) ? 1 : -1]
#endif

KX_STATIC_ASSERT(sizeof(MICRO) == 8, "MICRO is 8 bytes");
KX_STATIC_ASSERT(sizeof(ISAMPLE) == 64, "ISAMPLE is 64 bytes");
KX_STATIC_ASSERT(sizeof(FSAMPLE) == 96, "FSAMPLE is 96 bytes");
KX_STATIC_ASSERT(sizeof(IEVENT) == 68, "IEVENT is 68 bytes");
KX_STATIC_ASSERT(sizeof(FEVENT) == 116, "FEVENT is 116 bytes");
KX_STATIC_ASSERT(sizeof(IOEVENT) == 8, "IOEVENT is 8 bytes");
KX_STATIC_ASSERT(sizeof(IMESSAGE) == 268, "IMESSAGE is 268 bytes");
KX_STATIC_ASSERT(sizeof(ALL_DATA) == 268, "ALL_DATA is 268 bytes");
KX_STATIC_ASSERT(sizeof(ALLF_DATA) == 268, "ALLF_DATA is 268 bytes");
KX_STATIC_ASSERT(sizeof(KXNODE) == 56, "KXNODE is 56 bytes");
KX_STATIC_ASSERT(sizeof(ILINKDATA) == 736, "ILINKDATA is 736 bytes");
KX_STATIC_ASSERT(offsetof(ISAMPLE, flags) == 6, "ISAMPLE.flags");
KX_STATIC_ASSERT(offsetof(ISAMPLE, gx) == 28, "ISAMPLE.gx");
KX_STATIC_ASSERT(offsetof(ISAMPLE, hdata) == 48, "ISAMPLE.hdata");
KX_STATIC_ASSERT(offsetof(FSAMPLE, rx) == 64, "FSAMPLE.rx");
KX_STATIC_ASSERT(offsetof(IEVENT, sttime) == 12, "IEVENT.sttime");
KX_STATIC_ASSERT(offsetof(IEVENT, status) == 66, "IEVENT.status");
KX_STATIC_ASSERT(offsetof(FEVENT, status) == 112, "FEVENT.status");
KX_STATIC_ASSERT(offsetof(IMESSAGE, text) == 8, "IMESSAGE.text");
KX_STATIC_ASSERT(offsetof(ILINKDATA, last_data_item_time) == 40, "ILINKDATA.last_data_item_time");
KX_STATIC_ASSERT(offsetof(ILINKDATA, last_data_item) == 48, "ILINKDATA.last_data_item");
KX_STATIC_ASSERT(offsetof(ILINKDATA, last_rcve_time) == 348, "ILINKDATA.last_rcve_time");
KX_STATIC_ASSERT(offsetof(ILINKDATA, our_name) == 364, "ILINKDATA.our_name");
KX_STATIC_ASSERT(offsetof(ILINKDATA, nodes) == 512, "ILINKDATA.nodes");

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KESTRIX_EYE_DATA_H */
