/* kestrix.h -- the public interface of libkestrix.
 *
 * Plain C; compiles as C99 and as C++.  Every name here is exported
 * unmangled.  The sections follow the library's subsystems.
 */
#ifndef KESTRIX_KESTRIX_H
#define KESTRIX_KESTRIX_H

#include <sys/time.h>
#include <time.h>

#include "eye_data.h"
#include "eyetypes.h"
#include "linkfmt.h"
#include "syslink.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How the calls behave, in general: results are small integer codes (0
 * success; the negative codes and a few positive ones are named below and
 * kestrix_result_text gives a short text for each); nothing is sent and 0
 * is returned in dummy mode; calls that wait for the tracker poll the
 * state the receive thread updates (they use the processor while they
 * wait) unless their comment says they sleep.  The library prints notices
 * with printf on standard output and shows errors meant for the user with
 * alert_printf (text on standard error, then a bell). */

/* ==== Scheduling and alerts ==== */
extern KX_API int realtime_mode_set;
/* Shows an error to the user: the text on standard error, then a bell on
 * standard output. */
KX_API void alert_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
KX_API void begin_realtime_mode(UINT32 delay);
KX_API void end_realtime_mode(void);
KX_API INT32 in_realtime_mode(void);
KX_API INT32 set_application_priority(INT32 priority);
KX_API void set_high_priority(void);
KX_API void set_normal_priority(void);

/* ==== Clocks and delays ==== */
extern KX_API struct timeval clock_zero_time;
KX_API int clockgettime(int __clock_id, struct timeval* tm); /* the id is not used */
KX_API INT16 xlink_init_clock(void);
KX_API void xlink_reset_clock(void);
KX_API UINT32 xlink_msec_time(void);
KX_API UINT32 xlink_usec_time(void);
KX_API UINT32 xlink_fine_time(UINT16* usec);
KX_API double xlink_double_usec(void);
/* The link clock, counted from the moment the link opened: milliseconds
 * and microseconds, wrapping modulo 2^32 (compare by unsigned
 * subtraction).  This is the display PC's clock, not the tracker's; see
 * kestrix_tracker_time for the tracker's.  msec_delay busy-waits. */
KX_API UINT32 current_time(void);
KX_API UINT32 current_usec(void);
KX_API UINT32 current_micro(MICRO* m);
KX_API double current_double_usec(void);
KX_API void msec_delay(UINT32 n);

/* ==== Link transport ==== */
#define KX_MAX_PACKET 580
extern KX_API KXADDR our_address;
extern KX_API KXADDR eye_broadcast_address;
extern KX_API KXADDR rem_broadcast_address;
extern KX_API UINT16 address_bytes;
extern KX_API UINT32 our_subnet_mask;
extern KX_API byte our_ip_addresses[16][4];
extern KX_API int num_ip_addresses;
extern KX_API int kestrix_port;

KX_API INT16 xlink_initialize(char* options);
KX_API void xlink_reset(void);
KX_API INT16 xlink_send(byte* addr, void* pkt, UINT16 dsize);
KX_API void xlink_process(void);
KX_API void xlink_flush(void);
KX_API void* alloc_queue_mem(UINT32* size);
KX_API void free_queue_mem(void);
KX_API void displayIPAddress(int ip);
KX_API unsigned int RX_thread_process(void* junk);

/* The packet dispatcher.  `len` is the number of bytes that arrived;
 * no handler reads past it. */
KX_API void xlink_rx_process(byte* addr, void* pkt, INT16 is_broadcast, UINT16 len);

/* ==== Connection ==== */
/* Results of the open calls. */
#define KX_ERR_NOT_OPEN (-200)
#define KX_ERR_TIMEOUT (-201)
#define KX_ERR_VERSION (-202)
#define KX_ERR_BUSY (-203)

#define KX_MAX_NODE_DATA 420

extern KX_API INT16 kestrix_initialized;
extern KX_API INT16 is_connected;   /* 0 no, 1 connected, 2 listening (broadcast mode) */
extern KX_API INT16 dummy_connected;
extern KX_API INT16 broadcast_mode;
extern KX_API INT16 quiet_mode;
extern KX_API KXADDR kestrix_connect_address;
extern KX_API KXADDR connect_address;
extern KX_API UINT16 link_version;
extern KX_API UINT16 minor_version;
extern KX_API int have_connect;
extern KX_API char tracker_version[40];
extern KX_API int kestrix_model;
extern KX_API int in_rx_process;

/* Opens the link: the UDP socket and its receive thread, and a data queue
 * of bufsize bytes (at most 60000; 0: none).  Returns 0xFFFF
 * (KX_SYSTEM_OPEN) on success, 0 on failure.  The queue holds samples and
 * events until they are read: a binocular sample with the usual fields
 * takes about 44 bytes of it, a monocular one about 28, events little in
 * comparison.  So 30000 bytes (what open_kestrix_connection uses) hold
 * about 0.7 s of binocular data at 1000 Hz, 1.4 s at 500 Hz, 0.35 s at
 * 2000 Hz; 60000 bytes twice that.  Choose it so that it holds the
 * longest time the program may go without reading, with room to spare;
 * when it fills up the oldest items are discarded and a DT_LOST_DATA
 * report takes their place. */
KX_API UINT16 open_kestrix_system(UINT16 bufsize, char* options);
KX_API void close_kestrix_system(void);
KX_API void kestrix_set_tracker_node(byte* node);
KX_API void kestrix_set_name(char* name);
/* Connects to the tracker set with set_kestrix_address (or
 * kestrix_set_tracker_node).  Blocks until the tracker answers or for
 * 2 to 3 seconds; 0 connected, KX_ERR_TIMEOUT, KX_ERR_BUSY,
 * KX_ERR_VERSION, KX_ERR_NOT_OPEN or a send error. */
KX_API INT16 kestrix_open(void);
KX_API INT16 kestrix_open_node(byte* node, INT16 busytest);
KX_API INT16 kestrix_broadcast_open(void);
/* Dummy mode: no tracker; commands return 0, no data arrives. */
KX_API INT16 kestrix_dummy_open(void);
KX_API INT16 kestrix_close(INT16 send_msg);
KX_API INT16 kestrix_quiet_mode(INT16 mode);
KX_API INT16 kestrix_get_tracker_version(char* c);
KX_API INT16 kestrix_reset_clock(INT16 enable);
/* Polls send one broadcast and return at once; the answers (at most 4)
 * arrive on the receive thread: wait a little, then read them with
 * kestrix_poll_responses and kestrix_get_node. */
KX_API INT16 kestrix_poll_trackers(void);
KX_API INT16 kestrix_poll_remotes(void);
KX_API INT16 kestrix_node_send(byte* node, void* data, UINT16 dsize);
KX_API INT16 kestrix_node_receive(byte* addr, void* data);
KX_API int send_connect_pkt(int type, byte* to);
KX_API INT16 do_disconnect(int msg);
KX_API int copy_connect_name(char* dest, char* src);

/* extension: the link time-out.  While link data is expected (the tracker
 * records with a link stream asked for, or reports a mode switch under way)
 * and nothing at all has arrived from the connected tracker for msec
 * milliseconds, the connection is taken as closed by the tracker: as after
 * its close packet, kestrix_is_connected returns 0 and the mode code is -1.
 * That is reported once through the alert path.  A tracker that is idle
 * may stay silent for any time.  Default 2000; 0 turns the watch off. */
KX_API void kestrix_set_link_timeout(UINT32 msec);


/* ==== Connection front end ==== */
extern KX_API int system_initialized;
extern KX_API int is_kestrix2;
extern KX_API char kestrix_version[40];
extern KX_API char lnxtrackerip[200];
extern KX_API char dll_version[30];

KX_API INT16 text_to_kxaddr(char* addr, byte* node, int remote);
KX_API INT16 set_kestrix_address(char* addr);
/* The one-call front end: opens the link with a 30000-byte data queue and
 * connects (dummy 0), runs in dummy mode (dummy 1) or opens without
 * connecting (dummy -1).  0 or -1; a failure is shown with alert_printf.
 * close_kestrix_connection puts the tracker offline, closes its data file,
 * disconnects and closes the link. */
KX_API INT16 open_kestrix_connection(INT16 dummy);
KX_API void close_kestrix_connection(void);
KX_API void kestrix_dll_version(char* c);


/* ==== Commands and messages ==== */
#define KX_MAX_TEXT 219 /* longest command or message text */
#define KX_ERR_TOO_LONG (-3)
#define KX_ERR_NOT_CONNECTED (-100)
#define KX_NO_REPLY 1000

extern KX_API UINT32 command_serial_number;
extern KX_API UINT32 last_command_send_sernum;
extern KX_API INT16 last_command_reply;
extern KX_API UINT32 last_sysvread_sernum;
extern KX_API INT16 last_sysvread_reply;
extern KX_API UINT32 last_status_request_sernum;
extern KX_API UINT32 last_status_reply_time;
extern KX_API INT16 current_kestrix_mode;
extern KX_API INT16 current_fixation_target_x;
extern KX_API INT16 current_fixation_target_y;
extern KX_API INT16 fixation_target_visible;
extern KX_API INT16 driftcorr_result;
extern KX_API char driftcorr_message[100];
extern KX_API int playback_enabled;

KX_API INT16 send_cmd_pkt(byte* pktbuf, char* txt, int len, int cmdtype, UINT32 exectime, int prio,
                   byte* addr);
KX_API INT16 send_imgbuf_ack(int count);
KX_API INT16 send_playback_rqst(void);
KX_API INT16 send_filebuf_ack(UINT32 offset);
/* Commands and messages: texts of at most KX_MAX_TEXT (219) characters,
 * else KX_ERR_TOO_LONG.  kestrix_send_command only sends; the result comes
 * later (kestrix_command_result: 1000 until it has come, then 0 or the
 * tracker's negated error code).  kestrix_timed_command sends and
 * busy-waits for the result up to msec ms.  kestrix_send_message writes a
 * time-stamped message into the tracker's data file (and, while
 * recording, into the data stream as a DT_MESSAGE item); no reply. */
KX_API INT16 kestrix_send_command(char* text);
KX_API INT16 kestrix_send_message(char* msg);
KX_API INT16 kestrix_node_send_message(byte* node, char* msg);
KX_API INT16 kestrix_read_request(char* text);
KX_API UINT32 kestrix_request_time(void);
KX_API UINT32 kestrix_node_request_time(byte* node);
KX_API INT16 kestrix_abort(void);
KX_API INT16 kestrix_start_setup(void);
KX_API INT16 kestrix_accept_trigger(void);
KX_API INT16 kestrix_driftcorr_start(INT16 x, INT16 y);
KX_API INT16 kestrix_apply_driftcorr(void);
/* Starts recording: flags KX_REC_FILE_SAMPLES, KX_REC_FILE_EVENTS (into
 * the tracker's data file), KX_REC_LINK_SAMPLES, KX_REC_LINK_EVENTS (over
 * the link into the queue); lock nonzero keeps the tracker's operator from
 * ending the recording.  It empties the queue.  Returns once the command
 * is sent; the tracker switches mode shortly after
 * (kestrix_wait_for_mode_ready).  kestrix_data_stop ends it and switches
 * link data off: read what is queued first. */
KX_API INT16 kestrix_data_start(UINT16 flags, INT16 lock);
KX_API INT16 kestrix_data_stop(void);
KX_API INT16 kestrix_playback_start(void);
KX_API INT16 kestrix_playback_stop(void);
KX_API char* int2a(char* c, INT16 x);
KX_API INT16 kestrix_bitmap_packet(void* data, UINT16 size, UINT16 seq);


/* ==== Status replies ==== */
extern KX_API char last_reply_message[200];
extern KX_API char last_sysvread_message[200];
extern KX_API UINT32 last_status_sernum;
extern KX_API INT16 mode_switch_pending;
extern KX_API INT16 mode_switch_complete;
extern KX_API INT16 last_user_menu_num;
extern KX_API INT16 last_user_menu_sel;
extern KX_API INT16 new_user_menu_sel;
extern KX_API UINT32 last_bitmap_ack_sernum;
extern KX_API INT16 bitmap_ack_count;

/* Receive side; `len` is the number of bytes that arrived. */
KX_API void unpack_header(void* pkt, UINT16 len);
KX_API void kestrix_status_proc(void* pkt, UINT16 len);
/* Copies at most maxlen text bytes of a status packet of pktlen bytes into
 * buf (maxlen + 1 bytes) and terminates them; returns the count copied. */
KX_API int copy_statmsg_text(char* buf, int maxlen, void* pkt, UINT16 pktlen);

KX_API INT16 kestrix_command_result(void);
/* kestrix_timed_command: 0 success, the tracker's negated error code,
 * KX_NO_REPLY (1000) when no result came within msec ms, or a send error.
 * kestrix_read_reply: 1000 until the answer to kestrix_read_request has
 * come, then 0 with the value's text in buf.  kestrix_read_time: 0 until
 * the answer to kestrix_request_time has come, then the tracker's clock in
 * ms.  Each only looks; call it again until the answer is there. */
KX_API INT16 kestrix_timed_command(UINT32 msec, char* text);
KX_API INT16 kestrix_read_reply(char* buf);
KX_API INT16 kestrix_last_message(char* buf);
KX_API UINT32 kestrix_read_time(void);
KX_API INT16 kestrix_user_menu_selection(void);
KX_API INT16 kestrix_bitmap_ack_count(void);


/* ==== Tracker mode and calibration state ==== */
#define MODE_FLAG_IDLE 0x0001
#define MODE_FLAG_SETUP 0x0002
#define MODE_FLAG_RECORD 0x0004
#define MODE_FLAG_TARGET 0x0008
#define MODE_FLAG_DRIFTCORR 0x0010
#define MODE_FLAG_IMAGE 0x0020
#define MODE_FLAG_USER_MENU 0x0040
#define MODE_FLAG_PLAYBACK 0x0100
#define MODE_FLAG_NOT_CONNECTED 0x4000

KX_API INT16 kestrix_current_mode(void);
KX_API INT16 kestrix_tracker_mode(void);
KX_API INT16 kestrix_in_setup(void);
/* kestrix_current_mode: MODE_FLAG_ bits of the tracker's mode.
 * kestrix_wait_for_mode_ready busy-waits up to maxwait ms for a pending
 * mode switch to end. */
KX_API INT16 kestrix_wait_for_mode_ready(UINT32 maxwait);
KX_API INT16 kestrix_cal_result(void);
KX_API INT16 kestrix_cal_message(char* msg);
KX_API INT16 kestrix_target_check(INT16* x, INT16* y);
KX_API INT16 kestrix_is_connected(void);
KX_API INT16 kestrix_poll_responses(void);
KX_API INT16 kestrix_get_node(INT16 resp, void* data);
KX_API INT16 kestrix_position_prescaler(void);
KX_API INT16 kestrix2_mode_data(INT16* sample_rate, INT16* crmode, INT16* file_filter,
                         INT16* link_filter);

/* extension: waits until something arrives from the tracker.  Returns 1
 * when, since this thread's previous call (its first call: since the
 * library was loaded) or within msec milliseconds, a packet was dispatched
 * that may have changed the mode, a target, a result or the camera image
 * state, or queued data; 0 when msec ran out first (msec 0 only looks).
 * The state itself is read with the usual calls afterwards.  Never sleeps
 * on the library's lock; for programs and loops that would otherwise spin
 * on the state calls. */
KX_API INT32 kestrix_wait_for_link_event(UINT32 msec);


/* ==== Keys and buttons ==== */
/* Special key codes of the echo packet. */
#define KB_FLUSH_CODE 0xFFF0  /* flush: empties the queue, sets the button states */
#define KB_BUTTON_CODE 0xFF00 /* a button event (queued under this code; sent with it) */
#define KB_PRESS 10
#define KB_RELEASE (-1)

extern KX_API volatile int keq_size;                 /* items in the tracker key queue, 0 to 16 */
extern KX_API volatile UINT16 current_button_states; /* bit n-1 set while button n is held */
extern KX_API volatile UINT16 last_button_pressed;   /* last button pressed; 0 once read */
extern KX_API volatile UINT32 last_button_press_time;
extern KX_API INT16 keq_read_mods, keq_read_state;   /* fields of the item read last */
extern KX_API UINT16 keq_read_kcode;
extern KX_API UINT32 keq_read_time;

KX_API UINT16 read_keq(void);
/* Receive side: the dispatcher hands echo packets of len bytes to
 * echo_handler; the other two reset the queue and the button state. */
KX_API void echo_handler(void* d, UINT16 len);
KX_API void initialize_keq(void);
KX_API void initialize_buttons(void);
KX_API INT16 kestrix_send_keybutton(UINT16 code, UINT16 mods, INT16 state);
KX_API INT16 kestrix_flush_keybuttons(INT16 enable_buttons);
KX_API UINT16 kestrix_button_states(void);
KX_API UINT16 kestrix_read_keybutton(INT16* mods, INT16* state, UINT16* kcode, UINT32* time);
KX_API UINT16 kestrix_last_button_press(UINT32* time);

/* ==== Data unpacking ==== */
/* Decode one item body (sample or event coding) into
 * current_link_state.last_data_item; block start/end items go into the link
 * state itself.  size is the item's length in bytes: the decoder reads
 * nothing at or past p + size, and returns -2 when the item and the decoded
 * length differ.  With size <= 0 the caller vouches for a whole item.
 * unpack_sample returns 64 (-1: not a sample); unpack_event returns the
 * reported size, 68, 736, 8 or 9 + text length (-1: not an event). */
KX_API int unpack_sample(byte* p, int size);
KX_API int unpack_event(byte* p, int size);
/* Decoder state; all of it belongs to the receive path. */
extern KX_API UINT32 last_sample_time;    /* base of 1-byte sample time increments */
extern KX_API UINT16 last_unpacked_type;  /* type code of the last parsed item */
extern KX_API UINT16 last_unpacked_bsize; /* its reported size */
extern KX_API UINT16 last_unpacked_btype; /* its buffer type (BUF_...) */

/* ==== Data queue ==== */
/* The queue between the receive thread and the data calls; every call is
 * made under the rx exclusion.  Items are a class (VQ_SAMPLE, VQ_EVENT,
 * VQ_CONTROL) and a body of at most 4095 bytes; when one does not fit, the
 * oldest items are discarded.  Programs reach its contents through the data
 * calls below. */
KX_API INT16 init_vqueue(UINT16 size);
KX_API void vqueue_init(void);
KX_API INT16 vqueue_write(void* s, UINT16 size, UINT16 type);
KX_API int vqueue_read(void);
KX_API UINT16 vqueue_space(void);
extern KX_API UINT16 vqueue_total_size, vqueue_count;
extern KX_API UINT16 vqueue_sample_count, vqueue_event_count, vqueue_control_count;
extern KX_API UINT16 vqueue_discarded;          /* classes discarded since the last read */
extern KX_API INT16 vqueue_read_discard_flags;  /* classes discarded before the item just read */
extern KX_API byte* vqueue_read_ptr;            /* body of the item just read */
extern KX_API UINT16 vqueue_read_size, vqueue_read_type;

/* ==== Data packet processing ==== */
/* The link state; zeroed when the system opens.  Applications read it
 * (kestrix_data_status returns its address) and change samples_on and
 * events_on only through the library's calls. */
extern KX_API ILINKDATA current_link_state;

/* Receive side: one data packet of len bytes, on the receive thread. */
KX_API void kestrix_data_proc(void* dp, UINT16 len);
/* Asks the tracker for timing updates when they have stopped. */
KX_API void request_tracker_time_sync(void);
KX_API void vqueue_discard_process(void);
/* Tracker time base: tracker microseconds at the last unpacked header and
 * the local current_double_usec() when it was taken (-1.0 before any). */
extern KX_API double trackertime, trackertime_reset_at;

/* Next sample or event from the queue into buf (an ALL_DATA, at most 268
 * bytes copied; null copies nothing).  Returns its type code, DT_LOST_DATA
 * for a gap or an overflow, 0 when nothing is queued (kestrix_get_next_data
 * then yields the processor). */
/* The data calls.  Items come in stream order: samples (DT_SAMPLE), eye
 * events (per eye), messages, button and input events, and DT_LOST_DATA
 * where data went missing (packets lost on the way, or items the full
 * queue discarded).  kestrix_get_next_data copies the integer record
 * (ISAMPLE, IEVENT, IMESSAGE, IOEVENT: gaze x prescaler);
 * kestrix_get_float_data then gives the same item in floating-point form
 * (FSAMPLE, FEVENT: pixels); kestrix_get_float_data_block takes many at a
 * time.  None of them waits: to sleep until data comes, use
 * kestrix_wait_for_queued_data. */
KX_API INT16 kestrix_get_next_dataex(void* buf);
KX_API INT16 kestrix_get_next_data(void* buf);
/* The newest sample into buf (an ISAMPLE): 1 new, 0 already seen, -1 none. */
/* The newest sample of the last data packet, whether or not it is still
 * queued: for gaze-contingent displays. */
KX_API INT16 kestrix_newest_sample(void* buf);
KX_API void* kestrix_data_status(void); /* refreshes and returns &current_link_state */
KX_API INT16 kestrix_reset_data(INT16 clear);
KX_API INT16 kestrix_data_init(UINT16 size);
/* The tracker's clock now, in microseconds, and its offset from the local
 * clock (tracker minus local). */
/* Both in microseconds, estimated from the last packet header and the
 * local clock without correcting for its transit. */
KX_API double kestrix_tracker_time(void);
KX_API double kestrix_time_offset(void);

/* extension: the clock model.  The library maps the tracker's clock onto
 * the display PC's from the round trips it makes to the connected tracker
 * (commands, read and time requests, and, once the program has called one
 * of the three calls below, a time request of its own ten times a second).
 * Every round trip brackets the tracker's send time between the local send
 * and arrival times; the model is the line through the tightest of those
 * brackets over the last minute or so, and its bound is what the brackets
 * still allow, so a mapped time is within bound_usec of the truth as long
 * as the two clocks run at steady rates.  Local times are those of
 * current_double_usec() (microseconds since the link clock's zero), read
 * to the microsecond; tracker times are microseconds of the tracker's
 * clock (a sample's time field times 1000). */
typedef struct KX_CLOCK_MODEL {
  double offset_usec;      /* display-PC time minus tracker time at ref_tracker_usec, us */
  double drift_ppm;        /* tracker clock rate minus display-PC rate, parts per million */
  double bound_usec;       /* error bound of a time mapped with the model now, us        */
  double ref_tracker_usec; /* the tracker time at which offset_usec holds, us            */
  double age_msec;         /* display-PC ms since the newest round trip the model used   */
  INT32 round_trips;       /* round trips in the model's window                          */
  INT32 valid;             /* 1 once the model has a round trip, 0 before                */
} KX_CLOCK_MODEL;
KX_STATIC_ASSERT(sizeof(KX_CLOCK_MODEL) == 48, "KX_CLOCK_MODEL is 48 bytes");
KX_STATIC_ASSERT(offsetof(KX_CLOCK_MODEL, drift_ppm) == 8, "KX_CLOCK_MODEL.drift_ppm");
KX_STATIC_ASSERT(offsetof(KX_CLOCK_MODEL, bound_usec) == 16, "KX_CLOCK_MODEL.bound_usec");
KX_STATIC_ASSERT(offsetof(KX_CLOCK_MODEL, ref_tracker_usec) == 24, "KX_CLOCK_MODEL.ref_tracker_usec");
KX_STATIC_ASSERT(offsetof(KX_CLOCK_MODEL, age_msec) == 32, "KX_CLOCK_MODEL.age_msec");
KX_STATIC_ASSERT(offsetof(KX_CLOCK_MODEL, round_trips) == 40, "KX_CLOCK_MODEL.round_trips");
KX_STATIC_ASSERT(offsetof(KX_CLOCK_MODEL, valid) == 44, "KX_CLOCK_MODEL.valid");
/* extension: fills *m (when m is not null) and returns 0, or -1 while there
 * is no model yet (no round trip since the connection opened; *m then has
 * valid 0 and the other fields 0). */
KX_API INT32 kestrix_clock_model(KX_CLOCK_MODEL* m);
/* extension: a tracker time (us) as a display-PC time (us, the timebase of
 * current_double_usec), and back.  Before the first round trip they use
 * the estimate of kestrix_time_offset. */
KX_API double kestrix_tracker_to_local_usec(double tracker_usec);
KX_API double kestrix_local_to_tracker_usec(double local_usec);

/* ==== Data access ==== */
/* The last delivered item again; returns last_data_item_type. */
KX_API INT16 kestrix_get_last_data(void* buf);
/* Link samples on with bit 0x04, link events on with bit 0x08; resets the
 * data state (the queue is kept).  Always 0. */
KX_API INT16 kestrix_data_switch(UINT16 flags);
KX_API INT16 kestrix_data_count(INT16 samples, INT16 events);
KX_API INT16 kestrix_eye_available(void); /* EYE_LEFT, EYE_RIGHT, EYE_BOTH or -1 */
KX_API UINT16 kestrix_sample_data_flags(void);
KX_API UINT16 kestrix_event_data_flags(void);
KX_API UINT16 kestrix_event_type_flags(void);
KX_API INT16 kestrix_in_data_block(INT16 samples, INT16 events);
/* Waits of at most maxwait ms: 1 found, 0 time out, -100 not connected. */
/* Both busy-wait (use the processor); kestrix_wait_for_block_start
 * discards the items it passes while it waits. */
KX_API INT16 kestrix_wait_for_block_start(UINT32 maxwait, INT16 samples, INT16 events);
KX_API INT16 kestrix_wait_for_data(UINT32 maxwait, INT16 samples, INT16 events);
/* The next queued sample into sample (an ISAMPLE); events before it are
 * passed over.  1 when a sample was copied, else 0. */
KX_API INT16 kestrix_get_sample(void* sample);
/* ISAMPLE -> FSAMPLE, IEVENT -> FEVENT; 0 for records that have no
 * floating-point form (nothing written). */
/* Divides by the link state's prescaler and vprescaler at the time of the
 * call; missing values stay markers (-32768.0; 32768.0 in pupil sizes). */
KX_API int kestrix_int_to_float(void* idata, void* fdata);
KX_API INT16 kestrix_get_float_data(void* buf);       /* buf: an ALLF_DATA */
KX_API INT16 kestrix_newest_float_sample(void* buf); /* buf: an FSAMPLE */

/* ==== Camera image ==== */
/* The palette block of a camera image (48 bytes, 16-bit fields in host
 * order). */
typedef struct {
  byte palette_id;   /* a new value means the colours must be rebuilt */
  byte ncolors;
  byte camera;       /* 0 to 3 */
  byte threshold;    /* image threshold */
  UINT16 flags;      /* bit 0: extra[0] is the corneal threshold; bits 1, 2: colour ramps */
  UINT16 image_number;
  byte extra[10];
  byte rfirst_color; /* grey ramp: first index and its brightness */
  byte rfirst_brite;
  byte rlast_color;  /* grey ramp: last index and its brightness */
  byte rlast_brite;
  INT16 nspecial;    /* special colours in spcolors */
  struct {
    byte index;
    byte r, g, b;
  } spcolors[6];
} IMAGE_PALDATA;

#define IMAGE_MAX_PACKET_DATA 500 /* coded image bytes one packet may carry */
#define IMAGE_MAX_LINE 250        /* longest image line in bytes */

extern KX_API int receiving_image;    /* an image is being received */
extern KX_API int receive_pending;    /* requested, no packet yet */
extern KX_API int image_rx_started;   /* the latest image's first packet was taken */
extern KX_API int image_rx_completed; /* the latest image was decoded to its last line */
extern KX_API int rcved_image_type, rcved_image_byline, rcved_image_width, rcved_image_height;
extern KX_API IMAGE_PALDATA last_loaded_palette;
extern KX_API byte last_palette_id;

KX_API INT16 kestrix_request_image(INT16 type, INT16 xsize, INT16 ysize);
KX_API void kestrix_abort_image(void);
KX_API INT16 kestrix_get_palette(IMAGE_PALDATA* pal);
KX_API INT16 kestrix_get_line(void* buf);
KX_API INT16 kestrix_image_status(void);
KX_API INT16 kestrix_image_data(INT16* xsize, INT16* ysize, INT16* type);
/* Receive side: one camera image packet of len bytes. */
KX_API void process_simimg_packet(void* packet, UINT16 len);

/* ==== Formatted commands, data file, offline mode ==== */
KX_API INT16 eyecmd_printf(char* fmt, ...) __attribute__((format(printf, 1, 2)));
KX_API INT16 eyemsg_printf(char* fmt, ...) __attribute__((format(printf, 1, 2)));
KX_API INT16 open_data_file(char* name);
KX_API INT16 close_data_file(void);
KX_API void set_offline_mode(void);


/* ==== Recording control ==== */
/* Trial results: 0 recording runs (also in dummy mode, or nothing to
 * handle); -1 the recording failed to start, or stopped without the
 * operator's menu; 1 and 2 the operator chose item 2 or 3 of the tracker's
 * record-abort menu; 3 item 4 was chosen, the link is lost or the program
 * is ending.  start_recording also returns the negative errors of
 * kestrix_data_start (-100, -3); a failed send gives -1. */
KX_API INT16 start_recording(INT16 file_samples, INT16 file_events, INT16 link_samples, INT16 link_events);
KX_API INT16 check_recording(void);
KX_API INT16 check_record_exit(void);
KX_API INT16 record_abort_handler(void); /* 1, 2 or 3 */
KX_API void stop_recording(void);

/* ==== Data file transfer ==== */
/* Copying a data file from the tracker PC, one block of at most 512 bytes
 * per request.  Result codes: -110 transfer not active (or the tracker's
 * first answer was not a usable name packet), -112 no answer within
 * 1000 ms, -113 an answer for another offset or larger than 512 bytes, a
 * negative block size from the tracker when it ended the transfer. */
#define FILE_XFER_NOT_ACTIVE (-110)
#define FILE_XFER_TIMEOUT (-112)
#define FILE_XFER_BAD_OFFSET (-113)
#define FILE_BLOCK_SIZE 512

extern KX_API int file_xfer_active;   /* 1 from a successful file request until the transfer ends */
extern KX_API INT32 file_xfer_offset; /* offset field of the latest file packet */
extern KX_API INT16 file_xfer_dsize;  /* size field of the latest packet not yet taken; 0 when none */

/* Each block request busy-waits up to 1000 ms for its block.  The whole
 * file: receive_data_file, which blocks until the file is home (each
 * block is tried up to seven times). */
KX_API INT16 kestrix_request_file_read(char* src);
/* buf must hold 550 bytes when a name packet can be pending, else 512. */
KX_API INT16 kestrix_get_file_block(void* buf, INT32* offset);
KX_API INT16 kestrix_request_file_block(UINT32 offset);
KX_API INT16 kestrix_end_file_transfer(void);
/* Receive side: one file packet of len bytes. */
KX_API void file_xfer_handler(void* p, UINT16 len);
/* name, when given, must hold 50 bytes (a plain file name of at most 49
 * characters) when full_name is 0, else 150 bytes (at most 149). */
KX_API INT32 start_file_receive(char* srch, char* name, int full_name);
KX_API INT32 receive_file_block(INT32 offset, void* buf); /* buf: 512 bytes */

/* The whole-file receive: src is the file on the tracker PC (may be empty),
 * dest a local file name, or with dest_is_path a directory; null or empty
 * dest writes under the tracker's file name in the current directory. */
KX_API INT32 receive_data_file(char* src, char* dest, INT16 dest_is_path);

/* File name and path utilities.  Both "/" and "\" separate directories. */
KX_API void splice_fname(char* fname, char* path, char* ffname); /* ffname: 4096 bytes */
KX_API int check_filename_characters(char* name);
KX_API int file_exists(char* path);
KX_API int create_path(char* path, INT16 create, INT16 is_dir);

/* ==== extension: result codes, recording flags, reading the queue in one call ==== */

/* extension: names of the result codes not named above.  Most calls
 * return 0 for success (also when there was nothing to do in dummy or quiet
 * mode), a negative code for a failure, and a few positive codes; a failed
 * send returns the system's error number (errno), which is positive. */
#define KX_OK 0
#define KX_ERR_FAILED (-1)     /* generic failure */
#define KX_ERR_FILE_WRITE (-4) /* receive_data_file: the local file could not be written */
#define KX_ABORTED 27          /* the toolkit loops: broken off (Escape) */
#define KX_TERMINATE 0x7FFF    /* the terminate key: the user is ending the program */
#define KX_SYSTEM_OPEN 0xFFFF  /* open_kestrix_system: success (0 is its failure) */

/* extension: a short English text for any result code the library returns:
 * the codes above and the other named codes of this header (KX_ERR_*,
 * FILE_XFER_*, KX_NO_REPLY), other negative values as an error the tracker
 * reported, and positive system error numbers.  Never null; the text is a
 * constant, or for numbers without a fixed text a buffer of the calling
 * thread that the next call on that thread overwrites. */
KX_API const char* kestrix_result_text(INT32 code);

/* extension: the flags of kestrix_data_start (and start_recording): what
 * goes into the tracker's data file and what comes over the link.
 * KX_REC_ALL (0x0F) records everything both ways. */
#define KX_REC_FILE_SAMPLES 0x01
#define KX_REC_FILE_EVENTS 0x02
#define KX_REC_LINK_SAMPLES 0x04
#define KX_REC_LINK_EVENTS 0x08
#define KX_REC_ALL 0x0F

/* extension: what the data field of a DT_LOST_DATA item returned by
 * kestrix_get_float_data_block says. */
#define KX_LOST_GAP 0      /* packets from the tracker went missing on the way */
#define KX_LOST_OVERFLOW 1 /* the queue was full: items were discarded */

/* extension: takes up to max items from the queue in one call, each as
 * kestrix_get_next_data followed by kestrix_get_float_data would take it,
 * into items[0] to items[n - 1], and returns n (0 when nothing is queued,
 * in dummy mode and when the library is not open).  Samples and eye events
 * arrive in floating-point form (FSAMPLE, FEVENT: positions in pixels,
 * velocities in their units, missing values -32768.0); messages, button,
 * input and other events as their integer records; a lost-data report as
 * an IOEVENT of type DT_LOST_DATA with time 0 and data KX_LOST_GAP or
 * KX_LOST_OVERFLOW, at the place in the stream where data went missing.
 * With options KX_BLOCK_MISSING_NAN every missing value of a sample or
 * eye event is NaN instead: the markers (-32768.0, and 32768.0 in pupil
 * sizes), and in a sample every value of an eye or field group that its
 * flags say it does not carry.
 * An event of type 0 ends the batch (it cannot be told from an empty
 * queue).  It never waits; it holds the library's lock for a few items
 * at a time (some microseconds), and the receive thread goes on delivering
 * between them. */
#define KX_BLOCK_MISSING_NAN 0x0001
KX_API INT32 kestrix_get_float_data_block(ALLF_DATA* items, INT32 max, UINT16 options);

/* extension: the blocking read of a trial loop.  Sleeps (without using the
 * processor) until an item is queued that the data calls can take -- a
 * sample or event of a kind switched on, a lost-data report; a block
 * start or end counts too -- and returns 1 as soon as one is, at once when
 * one is queued already.  Returns 0 when msec milliseconds passed first
 * (msec 0 only looks), -100 when the library is not open or the tracker is
 * not connected (also when the connection ends during the wait).  In dummy
 * mode nothing ever arrives: it sleeps msec ms and returns 0.  It wakes on
 * the same event as kestrix_wait_for_link_event, but the two do not take
 * each other's events.  Then take the items with kestrix_get_next_data or
 * kestrix_get_float_data_block:
 *     while (trial_running) {
 *       if (kestrix_wait_for_queued_data(100) > 0)
 *         while (kestrix_get_next_data(&item)) handle(&item);
 *     } */
KX_API INT32 kestrix_wait_for_queued_data(UINT32 msec);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KESTRIX_KESTRIX_H */
