// xl_event.hpp -- the link-change event inside the library.
#ifndef KESTRIX_XL_EVENT_HPP
#define KESTRIX_XL_EVENT_HPP

#include <cstdint>

#include "eyetypes.h"

namespace kx {

// After each dispatch that reached the library's state -- by the receive
// thread once it has left the rx exclusion, by xlink_rx_process for a
// datagram dispatched by hand: wakes every thread in
// kestrix_wait_for_link_event.
[[gnu::visibility("hidden")]] void signal_link_event() noexcept;

// Waits at most msec ms for a dispatch after the one `seen` names; true
// when one came (seen is then brought up to date).  The toolkit's loops
// keep their own `seen`, so they do not take the events a program waits
// for with kestrix_wait_for_link_event.
// With spin_us, the first spin_us microseconds are spent polling instead
// of sleeping: for a transfer in progress, where the next packet is due
// at once and a sleep would add a wake-up to every packet.
[[gnu::visibility("hidden")]] bool wait_link_event(std::uint32_t& seen, UINT32 msec,
                                                   UINT32 spin_us = 0) noexcept;
// The present count, to start a `seen` from.
[[gnu::visibility("hidden")]] std::uint32_t link_event_count() noexcept;

}  // namespace kx

#endif  // KESTRIX_XL_EVENT_HPP
