/* eyetypes.h -- fixed-width integer types and small shared records of libkestrix.
 *
 * Plain C; compiles as C99 and as C++.
 */
#ifndef KESTRIX_EYETYPES_H
#define KESTRIX_EYETYPES_H

#include <stdint.h>

/* KX_API marks every function and variable the shared library exports;
 * everything else in the library is hidden. */
#ifndef KX_API
#if defined(__GNUC__) || defined(__clang__)
#define KX_API __attribute__((visibility("default")))
#else
#define KX_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifndef KESTRIX_BASIC_TYPES_DEFINED
#define KESTRIX_BASIC_TYPES_DEFINED
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef unsigned char byte;
#endif

/* A node address: IPv4 address (network order), UDP port (big-endian),
 * then ten zero bytes.  Two addresses name the same node when their first
 * address_bytes (6) bytes are equal. */
typedef byte KXADDR[16];

/* A local clock reading. */
typedef struct {
  INT32 msec; /* milliseconds */
  INT16 usec; /* microseconds within that millisecond (0 on this platform) */
} MICRO;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KESTRIX_EYETYPES_H */
