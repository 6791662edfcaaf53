// platform.hpp -- what the protocol core needs from the platform layer
// (internal; not installed).
//
// The core (corefiles/) calls down into the platform (common/) through this
// header and the public calls it names; nothing in common/ calls up into
// the core or includes its headers.  What comes back up, the datagrams, goes
// through the dispatch function that the core hands over when it opens the
// network, and the hook it gives with it for the end of each dispatch.
//
//   sending        net_send below; the core's xlink_send adds the time
//                  synchronisation on top of it
//   receiving      net_open starts the receive thread with a dispatch
//                  function and an after-dispatch hook; xlink_reset stops it
//   the clocks     kx::clock in w32_time_internal.hpp, clock_zero_time;
//                  rx_arrival_usec below
//   queue memory   alloc_queue_mem, free_queue_mem (kestrix.h)
//   the lock       the rx exclusion in rx_mutex.hpp
#ifndef KESTRIX_PLATFORM_HPP
#define KESTRIX_PLATFORM_HPP

#include "kestrix.h"
#include "rx_mutex.hpp"
#include "w32_time_internal.hpp"

namespace kx {

// The UDP ports the link uses unless the transport options change them.
inline constexpr UINT16 kTrackerPort = 589;
inline constexpr UINT16 kDisplayPort = 4000;

// Called by the receive thread with each datagram it takes (the sender's
// address, the packet and the number of bytes that arrived, at most
// KX_MAX_PACKET), with the rx exclusion held.  The packet buffer belongs to
// the receive thread: the function copies what it keeps.
using DispatchFn = void (*)(byte* addr, void* pkt, INT16 is_broadcast, UINT16 len);

// Called by the receive thread after each dispatch, once it has left the rx
// exclusion: what the dispatch leaves to do outside the lock (waking the
// threads that wait for the tracker, so that a woken thread that takes the
// lock finds it free).  Never blocks.
using AfterDispatchFn = void (*)();

// Reads the transport options, finds the host's addresses, opens the socket
// and starts the receive thread, which hands every datagram to dispatch and
// then, with the exclusion left, calls after_dispatch (when not null).
// 0 when the network is open, -1 when it is not (nothing is left open).
INT16 net_open(const char* options, DispatchFn dispatch,
               AfterDispatchFn after_dispatch = nullptr) noexcept;

// The host name read by the last net_open (at most 100 characters).
const char* net_host_name() noexcept;

// True when the four address bytes at ip4 are one of this host's own
// addresses, whose datagrams the receive thread drops (false while the
// network is not open).
bool net_is_own_address(const byte* ip4) noexcept;

// Sends one packet of dsize bytes to the node addr, or once to every local
// network when its four address bytes are all 255.  0 when sent, -100 for
// a packet over KX_MAX_PACKET bytes, else the system error number.
INT16 net_send(const byte* addr, const void* pkt, UINT16 dsize) noexcept;

// The receive thread: when the datagram it is dispatching was taken off the
// socket, on kx::clock::usec_fine's timebase (read right after the receive
// returned).  Outside a dispatch, the time of the last datagram taken.
double rx_arrival_usec() noexcept;

// The body of xlink_process (why the core calls it: kestrix.h): there is
// nothing to poll, every datagram is taken by the receive thread.
inline void link_process() noexcept {}

}  // namespace kx

#endif  // KESTRIX_PLATFORM_HPP
