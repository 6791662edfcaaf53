// xl_vque.cpp -- the variable-size data queue between the receive thread and
// the data calls.
//
// One memory block used as a byte ring.  Each item is a 2-byte header
// (class in bits 15..12, body size in bits 11..0, host order) followed by
// its body; items are stored back to back, unaligned, and never split.
// While the writer has wrapped to the start, the upper part of the block
// holds the older items up to lastptr.  The writer keeps one free byte
// before rdptr, so rdptr == wrptr means empty, and never lets an item end
// at the very end of the block.  When an item does not fit, the oldest items
// are discarded; a write is made in two steps (kx::queue_make_room, then
// kx::queue_append) so that the writer sees each discarded item and reports
// the loss itself.
//
// Every call is made under the rx exclusion.
#include <cstring>

#include "xl_hot.hpp"
#include "xl_link.h"

extern "C" {
UINT16 vqueue_total_size = 1000;
UINT16 vqueue_count;
UINT16 vqueue_sample_count;
UINT16 vqueue_event_count;
UINT16 vqueue_control_count;
UINT16 vqueue_discarded;
INT16 vqueue_read_discard_flags;
byte* vqueue_read_ptr;
UINT16 vqueue_read_size;
UINT16 vqueue_read_type;
}

namespace {

constexpr UINT16 kMinQueue = 1000;
constexpr UINT16 kMaxQueue = 60000;
constexpr UINT16 kSizeMask = 0x0FFF;
constexpr UINT16 kClassMask = 0xF000;

byte* stptr;
byte* endptr;
byte* rdptr;
byte* wrptr;
byte* lastptr;
UINT16 block_size;  // size of the block held, as alloc_queue_mem reported it

UINT16 header_at(const byte* p) {
  UINT16 h;
  std::memcpy(&h, p, sizeof h);
  return h;
}

// Points every pointer at the start of the block; the counters go to 0.
// The discard word is left alone: a write that empties the queue on its way
// must still report what it discarded with the next item read.
void reset_pointers() {
  endptr = stptr + vqueue_total_size;
  rdptr = wrptr = lastptr = stptr;
  vqueue_count = vqueue_sample_count = vqueue_event_count = vqueue_control_count = 0;
}

// Counts one item of class cls out of the queue.
inline void count_out(UINT16 cls) {
  if (vqueue_count > 0) vqueue_count--;
  UINT16* n = cls == VQ_SAMPLE    ? &vqueue_sample_count
              : cls == VQ_EVENT   ? &vqueue_event_count
              : cls == VQ_CONTROL ? &vqueue_control_count
                                  : nullptr;
  if (n && *n > 0) --*n;
}

void vq_bumpdown() { count_out(vqueue_read_type); }

// Takes the oldest item.  Returns 1 when one was taken (vqueue_read_*
// describe it), 0 when nothing is stored.  Pointers found inconsistent with
// the stored data reset the queue.
int core_vqueue_read() {
  if (!stptr || vqueue_count == 0) return 0;
  byte* rd = rdptr;
  byte* const wr = wrptr;
  UINT16 h;
  for (;;) {
    if (rd < wr) {  // the usual case: the reader is behind the writer
      if (wr - rd < 2) {
        vqueue_init();
        return 0;
      }
      h = header_at(rd);
      if (rd + 2 + (h & kSizeMask) > wr) {
        vqueue_init();
        return 0;
      }
      break;
    }
    if (rd == wr) {
      vqueue_init();
      return 0;
    }
    // The writer has wrapped: the older items lie between rdptr and lastptr.
    if (rd >= lastptr) {
      rd = rdptr = stptr;
      lastptr = wr;
      continue;
    }
    h = header_at(rd);
    if (rd + 2 + (h & kSizeMask) <= lastptr) break;
    // An item that crosses lastptr cannot be whole: drop it alone.
    vqueue_read_type = h & kClassMask;
    rd = rdptr = stptr;
    lastptr = wr;
    vq_bumpdown();
  }

  const UINT16 size = h & kSizeMask;
  const UINT16 cls = h & kClassMask;
  vqueue_read_size = size;
  vqueue_read_type = cls;
  vqueue_read_ptr = rd + 2;
  rd += 2 + size;
  rdptr = rd;
  if (rd == wr)
    vqueue_init();
  else
    count_out(cls);
  return 1;
}

// Takes out the oldest item to make room for a write; returns 1 when one
// was taken (vqueue_read_* describe it), 0 when the queue was empty.
int discard_oldest() {
  // The read may empty or reset the queue, which clears the discard word;
  // the classes discarded so far still belong to the next item read.
  const UINT16 discarded = vqueue_discarded;
  const int taken = core_vqueue_read();
  vqueue_discarded = discarded;
  if (!taken) return 0;
  vqueue_discarded = static_cast<UINT16>(vqueue_discarded | vqueue_read_type);
  return 1;
}

// Where the item that queue_make_room found room for goes; null when no
// room has been found.
byte* write_at;

}  // namespace

extern "C" INT16 init_vqueue(UINT16 size) {
  if (size > kMaxQueue) size = kMaxQueue;
  if (!stptr) {
    UINT32 got = size;
    byte* p = static_cast<byte*>(alloc_queue_mem(&got));
    if (p) {
      stptr = p;
      block_size = got < kMaxQueue ? static_cast<UINT16>(got) : kMaxQueue;
    }
  }
  if (!stptr) return -1;
  if (size > block_size) size = block_size;
  if (size < kMinQueue) {
    free_queue_mem();
    stptr = endptr = rdptr = wrptr = lastptr = nullptr;
    block_size = 0;
    vqueue_count = vqueue_sample_count = vqueue_event_count = vqueue_control_count = 0;
    vqueue_read_ptr = nullptr;
    return -1;
  }
  vqueue_total_size = size;
  vqueue_init();
  return 0;
}

extern "C" void vqueue_init(void) {
  if (!stptr) return;
  reset_pointers();
  vqueue_discarded = 0;
  vqueue_read_discard_flags = 0;
}

int kx::queue_make_room(UINT16 size) noexcept {
  write_at = nullptr;
  // A body must fit the 12-bit size field and leave room for its header
  // and the free byte.
  if (!stptr || size > kSizeMask || vqueue_total_size < size + 3) return -1;
  const std::ptrdiff_t need = size + 2;

  // Every pass either finds room or takes one item out, and an empty queue
  // starts over at the start of the block, where any accepted item fits; so
  // a write takes at most vqueue_count + 2 calls.
  for (;;) {
    if (vqueue_count == 0 && (rdptr != stptr || wrptr != stptr)) reset_pointers();

    if (rdptr > wrptr) {
      if (wrptr + need < rdptr) {
        write_at = wrptr;
        return 0;
      }
      if (discard_oldest()) return 1;
      continue;
    }
    if (wrptr + need < endptr) {
      write_at = wrptr;
      return 0;
    }
    // Wrap to the start of the block.
    if (stptr + need >= rdptr && discard_oldest()) return 1;
    if (vqueue_count == 0) continue;  // emptied: start over from the start
    wrptr = stptr;
    if (stptr + need < rdptr) {
      write_at = stptr;
      return 0;
    }
    if (discard_oldest()) return 1;
  }
}

void kx::queue_append(const void* s, UINT16 size, UINT16 type) noexcept {
  byte* const at = write_at;
  if (!at) return;
  write_at = nullptr;
  const UINT16 h = static_cast<UINT16>(size | (type & kClassMask));
  std::memcpy(at, &h, sizeof h);
  if (size) std::memcpy(at + 2, s, size);
  wrptr = at + size + 2;
  if (wrptr >= rdptr) lastptr = wrptr;

  vqueue_count++;
  switch (type & kClassMask) {
    case VQ_SAMPLE:
      vqueue_sample_count++;
      break;
    case VQ_EVENT:
      vqueue_event_count++;
      break;
    case VQ_CONTROL:
      vqueue_control_count++;
      break;
    default:
      break;
  }
}

int kx::queue_read() noexcept {
  vqueue_read_discard_flags = 0;
  if (core_vqueue_read()) {
    vqueue_read_discard_flags = static_cast<INT16>(vqueue_discarded);
    vqueue_discarded = 0;
  } else {
    vqueue_read_size = 0;
  }
  return vqueue_read_size;
}

extern "C" int vqueue_read(void) { return kx::queue_read(); }

UINT16 kx::queue_space() noexcept {
  if (!stptr) return 0;
  if (rdptr == wrptr) return static_cast<UINT16>(endptr - stptr);
  if (rdptr < wrptr) return static_cast<UINT16>((endptr - wrptr) + (rdptr - stptr));
  if (rdptr >= lastptr) return static_cast<UINT16>(endptr - wrptr);
  return static_cast<UINT16>(rdptr - wrptr);
}

extern "C" UINT16 vqueue_space(void) { return kx::queue_space(); }

void kx::queue_figures(ILINKDATA& ls) noexcept {
  ls.version = 2;
  ls.queue_size = vqueue_total_size;
  ls.queue_free = queue_space();
  ls.queued_samples = ls.samples_on ? vqueue_sample_count : 0;
  ls.queued_events =
      ls.events_on ? static_cast<UINT16>(vqueue_event_count + vqueue_control_count) : 0;
}
