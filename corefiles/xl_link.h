/* xl_link.h -- link state shared inside the protocol core (not installed).
 *
 * Declarations of library-wide state and module entry points that the core
 * modules use among themselves but that are not part of the public
 * interface.
 */
#ifndef KESTRIX_XL_LINK_H
#define KESTRIX_XL_LINK_H

#include "kestrix.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- entry points the core modules call across module lines ----
 * Every received-packet handler takes the number of bytes that arrived and
 * reads nothing past it. */

/* connection (xl_con) */
extern INT16 kestrix_initialized, is_connected, dummy_connected, broadcast_mode, quiet_mode;
extern KXADDR connect_address;

/* status replies (xl_proc_ex) */
void unpack_header(void* pkt, UINT16 len);
void kestrix_status_proc(void* pkt, UINT16 len);
INT16 kestrix_timed_command(UINT32 msec, char* text);

/* commands (xl_cmd) */
extern int playback_enabled;
INT16 send_playback_rqst(void);

/* keys and buttons (xl_cmd) */
void echo_handler(void* d, UINT16 len);
void initialize_keq(void);
void initialize_buttons(void);

/* data stream (xl_proc_ex) */
void kestrix_data_proc(void* dp, UINT16 len);
INT16 kestrix_data_init(UINT16 size);
void* kestrix_data_status(void);
INT16 kestrix_reset_data(INT16 clear);
void request_tracker_time_sync(void);
void vqueue_discard_process(void);
/* Tracker time base: tracker microseconds at the last unpacked header and
 * the local current_double_usec() when it was taken (-1.0 before any). */
extern double trackertime, trackertime_reset_at;

/* data decoder (xl_unpak); all of it runs under the rx exclusion */
extern UINT32 last_sample_time;    /* base of 1-byte sample time increments */
extern UINT16 last_unpacked_type;  /* type code of the last parsed item */
extern UINT16 last_unpacked_bsize; /* its reported size */
extern UINT16 last_unpacked_btype; /* its buffer type (BUF_...) */

/* data queue (xl_vque); every call is made under the rx exclusion.  Items
 * are class (VQ_SAMPLE, VQ_EVENT, VQ_CONTROL) plus a body of at most 4095
 * bytes; when one does not fit the oldest items are discarded. */
INT16 init_vqueue(UINT16 size);
void vqueue_init(void);
INT16 vqueue_write(void* s, UINT16 size, UINT16 type);
int vqueue_read(void);
UINT16 vqueue_space(void);
extern UINT16 vqueue_total_size, vqueue_count;
extern UINT16 vqueue_sample_count, vqueue_event_count, vqueue_control_count;
extern UINT16 vqueue_discarded;        /* classes discarded since the last read */
extern INT16 vqueue_read_discard_flags; /* classes discarded before the item just read */
extern byte* vqueue_read_ptr;          /* body of the item just read */
extern UINT16 vqueue_read_size, vqueue_read_type;

/* camera image (xl_img) */
void process_simimg_packet(void* packet, UINT16 len);

/* file transfer (xl_cmd / xpt_getf) */
void file_xfer_handler(void* p, UINT16 len);
INT16 kestrix_end_file_transfer(void);

#ifdef __cplusplus
} /* extern "C" */

/* Moves the sample time base past a sample that is not decoded (one the
 * full queue discards). */
void kx_follow_sample_time(const byte* p, unsigned long size);
#endif

#endif /* KESTRIX_XL_LINK_H */
