// xl_data_ext.cpp -- the data queue for programs: a wait that sleeps until
// data is queued, and the queue read many items at a time.
#include <time.h>

#include <cstring>

#include "xl_atomic.hpp"
#include "xl_event.hpp"
#include "xl_link.h"

namespace {

// The link events this thread has seen while waiting for data; kept apart
// from those of kestrix_wait_for_link_event, so that neither wait takes
// the other's events.
thread_local std::uint32_t data_seen = 0;

long long monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

extern "C" INT32 kestrix_wait_for_queued_data(UINT32 msec) {
  if (!kx::load(kestrix_initialized)) return KX_ERR_NOT_CONNECTED;
  if (kx::load(dummy_connected)) {
    // Nothing ever arrives in dummy mode: the wait runs out.
    if (msec) {
      timespec ts{static_cast<time_t>(msec / 1000), static_cast<long>(msec % 1000) * 1000000L};
      while (nanosleep(&ts, &ts) != 0) {
      }
    }
    return 0;
  }
  const long long deadline = monotonic_ms() + msec;
  for (;;) {
    // The count is taken before the queue is looked at: data queued after
    // the look changes the count, and the wait below returns at once.
    data_seen = kx::link_event_count();
    if (kestrix_data_count(1, 1) > 0) return 1;
    if (!kx::load(is_connected)) return KX_ERR_NOT_CONNECTED;
    const long long left = deadline - monotonic_ms();
    if (left <= 0) return 0;
    kx::wait_link_event(data_seen, static_cast<UINT32>(left));
  }
}

extern "C" INT32 kestrix_get_float_data_block(ALLF_DATA* items, INT32 max) {
  if (!items || max <= 0) return 0;
  INT32 n = 0;
  while (n < max) {
    // One item and its conversion under one hold of the lock, so that the
    // receive thread cannot change the prescalers in between; the lock is
    // let go between items.
    kx::RxHold lock;
    const INT16 type = kestrix_get_next_dataex(nullptr);
    if (type == 0) break;
    ALLF_DATA& out = items[n++];
    const ILINKDATA& ls = current_link_state;
    if (type == DT_LOST_DATA && ls.last_data_buffer_type != BUF_IO_EVENT) {
      // Items discarded for lack of room: the report carries no record.
      std::memset(&out.io, 0, sizeof out.io);
      out.io.type = DT_LOST_DATA;
      out.io.data = KX_LOST_OVERFLOW;
      continue;
    }
    if (!kestrix_int_to_float(const_cast<ALL_DATA*>(&ls.last_data_item), &out)) {
      std::size_t size = ls.last_data_buffer_size;
      if (size > sizeof out) size = sizeof out;
      std::memcpy(&out, &ls.last_data_item, size);
      if (type == DT_LOST_DATA) out.io.data = KX_LOST_GAP;
    }
  }
  return n;
}
