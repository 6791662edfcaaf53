/* linkfmt.h -- wire formats of the link: packet type codes, header and
 * packet layouts (offsets and sizes; all multi-byte fields big-endian).
 *
 * Plain C; compiles as C99 and as C++.
 */
#ifndef KESTRIX_LINKFMT_H
#define KESTRIX_LINKFMT_H

#include "eyetypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Packet type codes (first byte of every datagram). */
#define CMD_PKT_TYPE 1
#define ECHO_PKT_TYPE 2
#define STAT_PKT_TYPE 3
#define DATA_PKT_TYPE 4
#define MSG_PKT_TYPE 5
#define IMG_PKT_TYPE 6
#define FILE_PKT_TYPE 7
#define CONNECT_PKT_TYPE 99
#define REMOTE_PKT_TYPE 255

/* The common 20-byte header, PHDR. */
#define PHDR_SIZE 20
#define PHDR_TYPE 0
#define PHDR_HDRSIZE 1
#define PHDR_CMODE 2
#define PHDR_PENDMODE 3
#define PHDR_SERNUM 4
#define PHDR_TX_MSEC 8
#define PHDR_TX_USEC 12
#define PHDR_STATUS 14
#define PHDR_FLAGS 16
#define PHDR_DSTATUS 18
#define PHDR_PENDCMD 19

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KESTRIX_LINKFMT_H */
