/* xl_link.h -- what the protocol core modules share among themselves and
 * programs do not see (not installed).
 *
 * The receive-side handlers, the queue and the decoder state are declared
 * in kestrix.h; every received-packet handler takes the number of bytes
 * that arrived and reads nothing past it.
 */
#ifndef KESTRIX_XL_LINK_H
#define KESTRIX_XL_LINK_H

#include "kestrix.h"

#ifdef __cplusplus
/* Moves the sample time base past a sample that is not decoded (one the
 * full queue discards). */
void kx_follow_sample_time(const byte* p, unsigned long size);
#endif

#endif /* KESTRIX_XL_LINK_H */
