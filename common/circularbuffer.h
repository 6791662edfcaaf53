/* circularbuffer.h -- a fixed-size ring of equal-sized elements.
 *
 * The ring keeps the index of the slot read last and of the slot written
 * next; it is empty when read + 1 == write and full when read == write
 * (indexes modulo maxElements), so it holds at most maxElements - 1
 * elements.  Rings are never freed.
 *
 * Plain C; compiles as C99 and as C++.
 */
#ifndef KESTRIX_CIRCULARBUFFER_H
#define KESTRIX_CIRCULARBUFFER_H

#include "eyetypes.h" /* KX_API */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  int elementSize;       /* bytes per element */
  int maxElements;       /* number of slots */
  int overwriteOnFull;   /* non-zero: adding to a full ring drops the oldest element */
  unsigned char* buffer; /* maxElements * elementSize bytes */
  int read;              /* slot read last; the oldest element is in the slot after it */
  int write;             /* slot the next element goes to */
} CircularBuffer;

/* An empty ring with overwriteOnFull 0; null when the sizes are not
 * positive or memory runs out. */
KX_API CircularBuffer* newCircularBuffer(int elementSize, int maxElements);

/* Number of stored elements, 0 to maxElements - 1. */
KX_API int CircularBuffer_length(CircularBuffer* cb);

/* The i-th stored element counted from the oldest (1 = oldest,
 * length = newest), in place; null when i is out of range. */
KX_API void* CircularBuffer_getElementAt(CircularBuffer* cb, int i);

/* Removes the oldest element and returns it in place (valid until that
 * slot is written again); null when the ring is empty. */
KX_API void* CircularBuffer_getNextElement(CircularBuffer* cb);

/* Copies elementSize bytes from data into the ring; 1 when stored, 0 when
 * the ring is full and overwriteOnFull is 0. */
KX_API int CircularBuffer_addElement(CircularBuffer* cb, void* data);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KESTRIX_CIRCULARBUFFER_H */
