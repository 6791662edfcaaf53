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

/* camera image (xl_img) */
void process_simimg_packet(void* packet, UINT16 len);

/* file transfer (xl_cmd / xpt_getf) */
void file_xfer_handler(void* p, UINT16 len);
INT16 kestrix_end_file_transfer(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KESTRIX_XL_LINK_H */
