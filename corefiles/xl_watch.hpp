// xl_watch.hpp -- the watch on a tracker that stops sending while the link
// should carry its data (not installed).
#ifndef KESTRIX_XL_WATCH_HPP
#define KESTRIX_XL_WATCH_HPP

namespace kx {

// The receive thread: a datagram from the connected tracker has arrived;
// `with_state` is false for a connection packet (an acceptance starts a
// connection whose mode and switch state no packet has reported yet).
[[gnu::visibility("hidden")]] void link_heard(bool with_state) noexcept;

// The application's polling calls: while link data is expected (a
// recording with a link stream, or a mode switch under way) and nothing at
// all has come from the connected tracker for the link time-out, the
// connection is taken as closed by the tracker, as its close packet would
// close it, and that is reported once through the alert path.
[[gnu::visibility("hidden")]] void link_watch() noexcept;

}  // namespace kx

#endif  // KESTRIX_XL_WATCH_HPP
