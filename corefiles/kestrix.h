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

/* ==== Scheduling and alerts ==== */
extern int realtime_mode_set;
void alert_printf(char* fmt, ...) __attribute__((format(printf, 1, 2)));
void begin_realtime_mode(UINT32 delay);
void end_realtime_mode(void);
INT32 in_realtime_mode(void);
INT32 set_application_priority(INT32 priority);
void set_high_priority(void);
void set_normal_priority(void);

/* ==== Clocks and delays ==== */
extern struct timeval clock_zero_time;
int clockgettime(int __clock_id, struct timeval* tm); /* the id is not used */
INT16 xlink_init_clock(void);
void xlink_reset_clock(void);
UINT32 xlink_msec_time(void);
UINT32 xlink_usec_time(void);
UINT32 xlink_fine_time(UINT16* usec);
double xlink_double_usec(void);
UINT32 current_time(void);
UINT32 current_usec(void);
UINT32 current_micro(MICRO* m);
double current_double_usec(void);
void msec_delay(UINT32 n);

/* ==== Link transport ==== */
#define KX_MAX_PACKET 580
extern KXADDR our_address;
extern KXADDR eye_broadcast_address;
extern KXADDR rem_broadcast_address;
extern UINT16 address_bytes;
extern UINT32 our_subnet_mask;
extern byte our_ip_addresses[16][4];
extern int num_ip_addresses;
extern int kestrix_port;

INT16 xlink_initialize(char* options);
void xlink_reset(void);
INT16 xlink_send(byte* addr, void* pkt, UINT16 dsize);
void xlink_process(void);
void xlink_flush(void);
void* alloc_queue_mem(UINT32* size);
void free_queue_mem(void);
void displayIPAddress(int ip);
unsigned int RX_thread_process(void* junk);

/* The packet dispatcher.  `len` is the number of bytes that arrived;
 * no handler reads past it. */
void xlink_rx_process(byte* addr, void* pkt, INT16 is_broadcast, UINT16 len);

/* ==== Connection ==== */

/* ==== Connection front end ==== */

/* ==== Commands and messages ==== */

/* ==== Status replies ==== */

/* ==== Tracker mode and calibration state ==== */

/* ==== Keys and buttons ==== */

/* ==== Data unpacking ==== */

/* ==== Data queue ==== */

/* ==== Data packet processing ==== */

/* ==== Data access ==== */

/* ==== Camera image ==== */

/* ==== Formatted commands, data file, offline mode ==== */

/* ==== Data file transfer ==== */

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KESTRIX_KESTRIX_H */
