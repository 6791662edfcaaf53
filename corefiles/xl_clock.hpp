// xl_clock.hpp -- the clock model: the tracker's clock mapped onto the
// display PC's from round trips, with an error bound (not installed).
//
// Fed from every round trip the library makes to the connected tracker: the
// command layer notes the local send time of each request by its serial
// number, the dispatch hands over each status packet from the connected
// tracker, and a reply whose serial number was noted becomes one round
// trip.  The public calls (kestrix_clock_model and the two mappings) are in
// xl_clock.cpp.
#ifndef KESTRIX_XL_CLOCK_HPP
#define KESTRIX_XL_CLOCK_HPP

#include "kestrix.h"

namespace kx {

// One round trip: the request left at sent_local_usec and its answer came
// in at recv_local_usec (both on current_double_usec's timebase, to the
// microsecond), stamped by the tracker with tracker_usec.  Rx exclusion held
// (it is taken again).
[[gnu::visibility("hidden")]] void clock_round_trip(double sent_local_usec, double recv_local_usec,
                                                    double tracker_usec) noexcept;

// The command layer: a request with serial number sernum goes to the
// connected tracker now (called right before the send).
[[gnu::visibility("hidden")]] void clock_request_sent(UINT32 sernum) noexcept;

// The receive thread, rx exclusion held: a status packet from the connected
// tracker.  A reply to a noted request becomes a round trip.
[[gnu::visibility("hidden")]] void clock_status_heard(const void* pkt, UINT16 len) noexcept;

// The receive thread, rx exclusion held: a new connection was accepted; the
// model starts again (it may be another tracker, or one restarted).
[[gnu::visibility("hidden")]] void clock_reset() noexcept;

// The application's polling calls: once a program has asked for the model,
// a time request of the model's own goes to the connected tracker every
// kClockProbeMs.  Costs one atomic load while the program has not asked,
// and a coarse clock read when no probe is due.
[[gnu::visibility("hidden")]] void clock_probe() noexcept;

inline constexpr unsigned kClockProbeMs = 50;

}  // namespace kx

#endif  // KESTRIX_XL_CLOCK_HPP
