// xl_block.cpp -- the data queue read many items at a time.
#include <cstring>

#include "xl_atomic.hpp"
#include "xl_link.h"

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
