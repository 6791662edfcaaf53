// xl_hot.hpp -- the queue and decoder calls of the data path, bound inside
// the library.  queue_read, queue_space, decode_sample and decode_event do
// exactly what vqueue_read, vqueue_space, unpack_sample and unpack_event
// do, which are thin wrappers around them; vqueue_write is the two write
// steps below with each discard reported (xl_proc_ex.cpp).
#ifndef KESTRIX_XL_HOT_HPP
#define KESTRIX_XL_HOT_HPP

#include "xl_link.h"

namespace kx {

[[gnu::visibility("hidden")]] int queue_read() noexcept;
// A write to the queue is two steps, so that the writer sees every item
// the queue takes out to make room.  queue_make_room(size) finds room for a
// body of size bytes (0), or takes out the oldest item (1: vqueue_read_*
// describe it; call again), or says that no such body can be stored (-1).
// queue_append then stores the item in the room found.
[[gnu::visibility("hidden")]] int queue_make_room(UINT16 size) noexcept;
[[gnu::visibility("hidden")]] void queue_append(const void* s, UINT16 size, UINT16 type) noexcept;
[[gnu::visibility("hidden")]] UINT16 queue_space() noexcept;
// The class (VQ_SAMPLE, VQ_EVENT, VQ_CONTROL) of the oldest queued item,
// which stays queued; 0 when the queue is empty.
[[gnu::visibility("hidden")]] UINT16 queue_head_class() noexcept;
// Reads the block start and end items at the head of the queue, as the data
// call would, and stops at the first other item, which stays queued.  Under
// the rx exclusion.
[[gnu::visibility("hidden")]] void read_control_items() noexcept;
// Takes the oldest item, whatever it is, and drops it.  Under the rx
// exclusion.
[[gnu::visibility("hidden")]] void drop_head_item() noexcept;
// The queue figures of the link state: version, size, free room, samples
// and events waiting (those of a class switched off count as none).
[[gnu::visibility("hidden")]] void queue_figures(ILINKDATA& ls) noexcept;
// After each dispatched packet (rx exclusion): when a packet header has
// taken the tracker out of recording and the recording's blocks are still
// open after the data packets that follow it, their lost end is reported in
// the queue.
[[gnu::visibility("hidden")]] void settle_block_edges(bool data_packet) noexcept;
[[gnu::visibility("hidden")]] int decode_sample(byte* p, int size) noexcept;
[[gnu::visibility("hidden")]] int decode_event(byte* p, int size) noexcept;

}  // namespace kx

#endif  // KESTRIX_XL_HOT_HPP
