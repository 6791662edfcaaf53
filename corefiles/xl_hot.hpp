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
// The same decoding into a record of the caller's instead of the link
// state's last item (the decoder's other state is the same).
[[gnu::visibility("hidden")]] int decode_sample_into(byte* p, int size, ISAMPLE& out) noexcept;
[[gnu::visibility("hidden")]] int decode_event_into(byte* p, int size, ALL_DATA& out) noexcept;
// True for a sample item of fixed layout (no head data, no tagged blocks)
// that holds all of it, exactly; flags is then its flag word.
[[gnu::visibility("hidden")]] bool fixed_sample_item(const byte* p, int size, UINT16& flags) noexcept;
// A sample item decoded straight into its floating-point record, as
// decode_sample_into and float_sample with prescaler p would make it, and
// with nan its missing values NaN as sample_missing_as_nan makes them; the
// same result and decoder state (xl_fsample.cpp).
[[gnu::visibility("hidden")]] int decode_sample_float(byte* p, int size, FSAMPLE& out, UINT16 prescaler,
                                                      bool nan) noexcept;
// Every value of s that is missing, or of an eye or field group its flags
// do not name, made NaN.
[[gnu::visibility("hidden")]] void sample_missing_as_nan(FSAMPLE& s) noexcept;
// The integer record of a float one that decode_sample_float made, with
// the same prescaler.
[[gnu::visibility("hidden")]] void sample_from_float(const FSAMPLE& f, ISAMPLE& s, UINT16 prescaler) noexcept;
// Takes the next item a program reads out of the queue and decodes it into
// out, as kestrix_get_next_dataex does but without touching the link
// state's last item: a lost-data report (DT_LOST_DATA) when items were
// discarded before it (overflow: nothing decoded; a gap: its record),
// samples and events of the classes switched on, the control items a
// program sees.  Returns the type; 0 when the queue holds nothing more (or
// the item taken has type 0: see taken).
// buffer_type / buffer_size / gaps: as last_data_buffer_type, _size and
// last_data_gap_types would be.  Under the rx exclusion; no link
// processing, no queue figures.
// With as_float, a sample goes into *as_float->out in floating-point form
// (decode_sample_float) and out is left as it was.
struct TakenItem {
  UINT16 buffer_type = 0, buffer_size = 0, gaps = 0, contents = 0;
  bool control = false;   // a control item was read on the way
  bool overflow = false;  // the report of discarded items: nothing decoded
  bool taken = false;     // an item was taken (its type may be 0)
  bool as_float = false;  // a sample went into the float record
};
struct FloatSampleTarget {
  FSAMPLE* out;
  bool nan;  // missing values as NaN
};  // scaled by the prescaler in force when the sample is decoded
[[gnu::visibility("hidden")]] INT16 take_item(ALL_DATA& out, TakenItem& info,
                                              const FloatSampleTarget* as_float = nullptr) noexcept;
// Makes rec the link state's last delivered item, as if
// kestrix_get_next_dataex had just delivered it.  Under the rx exclusion.
[[gnu::visibility("hidden")]] void set_last_item(const ALL_DATA& rec, INT16 type, const TakenItem& info) noexcept;
// The floating-point forms of kestrix_int_to_float, with the prescalers
// given.
[[gnu::visibility("hidden")]] void float_sample(const ISAMPLE& s, FSAMPLE& f, UINT16 p) noexcept;
[[gnu::visibility("hidden")]] void float_event(const IEVENT& e, FEVENT& f, UINT16 p, UINT16 vp) noexcept;

// A position or velocity prescaler as the link state keeps it: 0, which
// only a faulty packet sends, is kept as 1 (as the head prescaler's 0 is).
constexpr UINT16 usable_prescaler(UINT16 v) noexcept { return v ? v : 1; }

}  // namespace kx

#endif  // KESTRIX_XL_HOT_HPP
