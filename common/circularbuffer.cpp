// circularbuffer.cpp -- the fixed-size element ring.
#include "circularbuffer.h"

#include <cassert>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Queues fixed-size elements first in, first out: adding advances write, removing advances read,
// and both wrap here. Nothing locks, so threads sharing a ring must serialise their calls.
int next_index(const CircularBuffer* cb, int i) { return (i + 1) % cb->maxElements; }

bool is_full(const CircularBuffer* cb) { return cb->read == cb->write; }

}  // namespace

extern "C" {

CircularBuffer* newCircularBuffer(int elementSize, int maxElements) {
  if (elementSize <= 0 || maxElements <= 0) return nullptr;
  // The product is formed as long long so that the check itself cannot overflow int.
  if (static_cast<long long>(elementSize) * maxElements > INT_MAX) return nullptr;
  auto* cb = static_cast<CircularBuffer*>(std::malloc(sizeof(CircularBuffer)));
  if (!cb) return nullptr;
  cb->buffer = static_cast<unsigned char*>(
      std::calloc(static_cast<std::size_t>(maxElements), static_cast<std::size_t>(elementSize)));
  if (!cb->buffer) {
    std::free(cb);
    return nullptr;
  }
  cb->elementSize = elementSize;
  cb->maxElements = maxElements;
  cb->overwriteOnFull = 0;
  cb->read = maxElements - 1;
  cb->write = 0;
  return cb;
}

int CircularBuffer_length(CircularBuffer* cb) {
  if (!cb) return 0;
  // With 4 slots, a new ring (read 3, write 0) gives -4 % 4 = 0; a full one (read == write) gives
  // -1, which becomes 3.
  int n = (cb->write - cb->read - 1) % cb->maxElements;
  return n < 0 ? n + cb->maxElements : n;
}

void* CircularBuffer_getElementAt(CircularBuffer* cb, int i) {
  if (!cb || i < 1 || i > CircularBuffer_length(cb)) return nullptr;
  int slot = (cb->read + i) % cb->maxElements;
  return cb->buffer + static_cast<std::size_t>(slot) * static_cast<std::size_t>(cb->elementSize);
}

void* CircularBuffer_getNextElement(CircularBuffer* cb) {
  // A null cb also has length 0, so it returns here before cb->read is touched.
  if (CircularBuffer_length(cb) == 0) return nullptr;
  void* rv = CircularBuffer_getElementAt(cb, 1);
  assert(rv);
  cb->read = next_index(cb, cb->read);
  return rv;
}

int CircularBuffer_addElement(CircularBuffer* cb, void* data) {
  if (!cb || !data) return 0;
  if (is_full(cb)) {
    if (!cb->overwriteOnFull) return 0;
    // With 4 slots and both indexes at 2, read becomes 3, slot 2 is written and write becomes 3:
    // full again.
    cb->read = next_index(cb, cb->read);
  }
  std::memcpy(cb->buffer + static_cast<std::size_t>(cb->write) * static_cast<std::size_t>(cb->elementSize),
              data, static_cast<std::size_t>(cb->elementSize));
  cb->write = next_index(cb, cb->write);
  return 1;
}

}  // extern "C"
