// fuzz_link.hpp -- what the fuzz targets share: the library open and
// connected to a fake tracker on loopback, datagrams handed to the
// dispatcher as the receive thread hands them, and inputs cut into
// packets.
//
// The library's socket is real, so the targets run only inside the private
// test network (scripts/fuzz.sh starts them through scripts/netns-run.sh).
#ifndef KESTRIX_FUZZ_LINK_HPP
#define KESTRIX_FUZZ_LINK_HPP

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "kestrix.h"

namespace kxfuzz {

// Loopback addresses only: whatever the library answers stays here.
inline KXADDR tracker = {127, 0, 0, 2, 589 >> 8, 589 & 0xFF};
inline KXADDR stranger = {127, 0, 0, 3, 4001 >> 8, 4001 & 0xFF};

inline void deliver(byte* from, const void* pkt, std::size_t n) {
  // The receive thread hands the dispatcher at most 580 bytes; a copy of
  // exactly the bytes that arrived lets the address checker see any read
  // past them.
  if (n > KX_MAX_PACKET) n = KX_MAX_PACKET;
  std::vector<uint8_t> buf(static_cast<const uint8_t*>(pkt), static_cast<const uint8_t*>(pkt) + n);
  WIN32_enter_rx_exclusion();
  xlink_rx_process(from, buf.data(), 0, static_cast<UINT16>(n));
  WIN32_leave_rx_exclusion();
}

// Opens the library and connects by answering its own connection attempt
// with an acceptance from the fake tracker; ends the process when it
// cannot.
inline void open_and_connect(const char* who) {
  if (!std::getenv("KX_TESTNET")) {
    std::fprintf(stderr, "%s: run inside scripts/netns-run.sh\n", who);
    std::exit(2);
  }
  if (open_kestrix_system(30000, nullptr) != 0xFFFF) {
    std::fprintf(stderr, "%s: cannot open the link: %s\n", who, kestrix_last_error_text());
    std::exit(2);
  }
  uint8_t accept[136] = {};
  accept[0] = 99;
  accept[1] = 20;
  accept[20] = 129;
  accept[21] = 3;
  std::memcpy(accept + 26, "fuzztracker", 11);
  std::memcpy(accept + 106, "VANTORELLIX KESTRIX II 5.0", 26);
  std::atomic<INT16> result{1};
  std::thread t([&] { result = kestrix_open_node(tracker, 0); });
  while (result.load() == 1) {
    deliver(tracker, accept, sizeof accept);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  t.join();
  if (result.load() != 0) {
    std::fprintf(stderr, "%s: could not connect (%d)\n", who, result.load());
    std::abort();
  }
}

// Keeps the connection: a close or busy notice in one input must not turn
// the packets of later inputs into strangers' packets.
inline void stay_connected() {
  WIN32_enter_rx_exclusion();
  if (is_connected == 0) {
    is_connected = 1;
    std::memcpy(connect_address, tracker, sizeof(KXADDR));
  }
  WIN32_leave_rx_exclusion();
}

// Cuts an input into packets: a length byte L, then 2L + 1 bytes (1 to 511;
// the last packet takes what is left).
struct Packets {
  const uint8_t* p;
  std::size_t n;
  bool next(const uint8_t*& at, std::size_t& len) {
    if (n == 0) return false;
    std::size_t want = static_cast<std::size_t>(p[0]) * 2 + 1;  // 1..511 bytes
    ++p;
    --n;
    if (n == 0) return false;
    len = want < n ? want : n;
    at = p;
    p += len;
    n -= len;
    return true;
  }
};

}  // namespace kxfuzz

#endif  // KESTRIX_FUZZ_LINK_HPP
