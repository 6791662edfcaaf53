// xl_hot.hpp -- the queue and decoder calls of the data path, bound inside
// the library.  Each does exactly what the exported call of the same job
// does (vqueue_read, vqueue_space, unpack_sample, unpack_event), which is
// a thin wrapper around it.
#ifndef KESTRIX_XL_HOT_HPP
#define KESTRIX_XL_HOT_HPP

#include "xl_link.h"

namespace kx {

[[gnu::visibility("hidden")]] int queue_read() noexcept;
[[gnu::visibility("hidden")]] UINT16 queue_space() noexcept;
// The queue figures of the link state: version, size, free room, samples
// and events waiting (those of a class switched off count as none).
[[gnu::visibility("hidden")]] void queue_figures(ILINKDATA& ls) noexcept;
// xlink_process, bound inside the library.
[[gnu::visibility("hidden")]] void link_process() noexcept;
[[gnu::visibility("hidden")]] int decode_sample(byte* p, int size) noexcept;
[[gnu::visibility("hidden")]] int decode_event(byte* p, int size) noexcept;

}  // namespace kx

#endif  // KESTRIX_XL_HOT_HPP
