// fuzz_dispatch.cpp -- feeds arbitrary datagrams to the packet dispatcher,
// once as if sent by the connected tracker and once as if sent by a
// stranger, with the library open and connected; then reads what the data
// queue took in (the decoders read the items' bytes there), one item at a
// time, as a block or split by kind.
//
// The library's socket is real, so this runs only inside the private test
// network (scripts/fuzz.sh starts it through scripts/netns-run.sh).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "be_reader.hpp"
#include "kestrix.h"

namespace {

// Loopback addresses only: whatever the dispatcher answers stays here.
KXADDR tracker = {127, 0, 0, 2, 589 >> 8, 589 & 0xFF};
KXADDR stranger = {127, 0, 0, 3, 4001 >> 8, 4001 & 0xFF};

void deliver(byte* from, const void* pkt, std::size_t n) {
  // The receive thread hands the dispatcher at most 580 bytes; a copy of
  // exactly the bytes that arrived lets the address checker see any read
  // past them.
  std::vector<uint8_t> buf(static_cast<const uint8_t*>(pkt), static_cast<const uint8_t*>(pkt) + n);
  WIN32_enter_rx_exclusion();
  xlink_rx_process(from, buf.data(), 0, static_cast<UINT16>(n));
  WIN32_leave_rx_exclusion();
}

// Connects by answering the library's own connection attempt with an
// acceptance from the fake tracker.
void connect_to_fake_tracker() {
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
    std::fprintf(stderr, "fuzz_dispatch: could not connect (%d)\n", result.load());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!std::getenv("KX_TESTNET")) {
    std::fprintf(stderr, "fuzz_dispatch: run inside scripts/netns-run.sh\n");
    std::exit(2);
  }
  if (open_kestrix_system(30000, nullptr) != 0xFFFF) {
    std::fprintf(stderr, "fuzz_dispatch: cannot open the link\n");
    std::exit(2);
  }
  connect_to_fake_tracker();
  kestrix_data_switch(0x0C);  // link samples and events on
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size > KX_MAX_PACKET) size = KX_MAX_PACKET;
  deliver(tracker, data, size);
  deliver(stranger, data, size);
  // Keep the dispatcher's view of the connection: a close or busy notice in
  // one input must not turn later inputs into strangers' packets.
  if (is_connected == 0) {
    WIN32_enter_rx_exclusion();
    is_connected = 1;
    std::memcpy(connect_address, tracker, sizeof(KXADDR));
    WIN32_leave_rx_exclusion();
  }
  // Drain what the inputs left behind so the next input starts alike.
  kestrix_node_receive(nullptr, nullptr);
  static ALLF_DATA items[64];
  static FSAMPLE samples[64];
  INT32 before[64], n_others = 0;
  switch (size ? data[0] % 3 : 0) {
    case 0:
      for (int i = 0; i < 4096 && kestrix_get_next_data(nullptr) != 0; ++i) kestrix_get_float_data(&items[0]);
      break;
    case 1:
      while (kestrix_get_float_data_block(items, 64, KX_BLOCK_MISSING_NAN) == 64) {
      }
      break;
    default:
      while (kestrix_get_float_data_split(samples, 64, items, 64, before, &n_others, 0) == 64 || n_others == 64) {
      }
      break;
  }
  kestrix_reset_data(1);
  return 0;
}
