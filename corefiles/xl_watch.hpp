// xl_watch.hpp -- the watch on a tracker that stops answering (not
// installed).
#ifndef KESTRIX_XL_WATCH_HPP
#define KESTRIX_XL_WATCH_HPP

#include <cstdint>

#include "eyetypes.h"

namespace kx {

// The receive thread: a datagram from the connected tracker has arrived;
// `with_state` is false for a connection packet (an acceptance starts a
// connection whose mode and switch state no packet has reported yet).
[[gnu::visibility("hidden")]] void link_heard(bool with_state) noexcept;

// The receive thread: the connected tracker closed the connection, or
// refused this display PC as a stranger (a tracker that restarted).  The
// next look of the watch reports the loss.
[[gnu::visibility("hidden")]] void link_closed_by_tracker() noexcept;

// The receive thread: a read reply with serial number `sernum` came, its
// header stamped with the tracker's clock.  Replies to the watch's own
// probes are taken here; others are left to the program's read request.
[[gnu::visibility("hidden")]] void read_reply_heard(UINT32 sernum, UINT32 tx_msec,
                                                     UINT16 tx_usec) noexcept;

// A probe was answered: sent and received on the display PC's microsecond
// clock (current_usec), with the tracker's time in the reply's header.  The
// one place a round trip of the link is seen whole.
[[gnu::visibility("hidden")]] void probe_answered(UINT32 sent_local_usec, UINT32 recv_local_usec,
                                                   std::uint64_t tracker_usec) noexcept;

// The application's calls that wait or poll: while a tracker is connected,
// in whatever state, a silence of part of the link time-out sends a probe
// (a read request of the watch's own) and a silence of the whole time-out,
// probes unanswered, takes the connection as closed by the tracker, as its
// close packet would close it.  Each loss is reported once through the
// alert path, naming the tracker's address.
[[gnu::visibility("hidden")]] void link_watch() noexcept;

// The longest a waiting call should sleep between two looks of the watch,
// in milliseconds, so that its probes go out in time.
[[gnu::visibility("hidden")]] UINT32 watch_pass_ms() noexcept;

// Sends the probe, a read request of the link's update interval, to the
// connected tracker straight to the socket (no time synchronisation follows
// it, no reply slot of the program is touched); its serial number goes to
// *sn.  In xl_cmd.cpp.
[[gnu::visibility("hidden")]] INT16 send_probe_request(UINT32* sn) noexcept;

}  // namespace kx

#endif  // KESTRIX_XL_WATCH_HPP
