// fuzz_dispatch.cpp -- feeds arbitrary datagrams to the packet dispatcher,
// once as if sent by the connected tracker and once as if sent by a
// stranger, with the library open and connected.
#include <cstdint>

#include "be_reader.hpp"
#include "fuzz_link.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kxfuzz::open_and_connect("fuzz_dispatch");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  kxfuzz::deliver(kxfuzz::tracker, data, size);
  kxfuzz::deliver(kxfuzz::stranger, data, size);
  kxfuzz::stay_connected();
  // Drain what the inputs left behind so the next input starts alike.
  kestrix_node_receive(nullptr, nullptr);
  return 0;
}
