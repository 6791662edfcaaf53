// w32_link_internal.hpp -- internal hooks of the link transport (not installed).
#ifndef KESTRIX_W32_LINK_INTERNAL_HPP
#define KESTRIX_W32_LINK_INTERNAL_HPP

#include <atomic>

#include "syslink.h"

// Called by the receive thread for every datagram it is about to dispatch,
// with the sender's address, the packet and the number of bytes dispatched,
// while the rx exclusion is held.  Null by default.  Tests and benchmarks
// use it to see what reached the dispatcher.
using kx_rx_observer_fn = void (*)(const byte* addr, const void* pkt, UINT16 len);
extern std::atomic<kx_rx_observer_fn> kx_rx_observer;

// Waits for the thread behind a handle made by _beginthreadex and releases
// its record.  Returns 0, or -1 when the handle names no thread.
int kx_thread_join(HANDLE handle, unsigned int* exit_value);

// True while the receive thread is running.
bool kx_rx_thread_running();

#endif  // KESTRIX_W32_LINK_INTERNAL_HPP
