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
[[gnu::visibility("hidden")]] int decode_sample(byte* p, int size) noexcept;
[[gnu::visibility("hidden")]] int decode_event(byte* p, int size) noexcept;

}  // namespace kx

#endif  // KESTRIX_XL_HOT_HPP
