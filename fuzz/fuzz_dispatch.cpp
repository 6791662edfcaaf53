// fuzz_dispatch.cpp -- feeds arbitrary datagrams to the packet dispatcher,
// once as if sent by the connected tracker and once as if sent by a
// stranger, with the library open and connected.
#include <cstdint>
#include <vector>

#include "be_reader.hpp"
#include "fuzz_link.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kxfuzz::open_and_connect("fuzz_dispatch");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  kxfuzz::deliver(kxfuzz::tracker, data, size);
  kxfuzz::deliver(kxfuzz::stranger, data, size);
  // A status packet once more as the answer to a request just sent: a
  // round trip for the clock model, with whatever times the input holds.
  if (size >= 8 && data[0] == 3 && kestrix_request_time() == 0) {
    std::vector<uint8_t> answer(data, data + (size > KX_MAX_PACKET ? KX_MAX_PACKET : size));
    const UINT32 sn = last_status_request_sernum;
    for (int k = 0; k < 4; ++k) answer[4 + k] = static_cast<uint8_t>(sn >> (24 - 8 * k));
    kxfuzz::deliver(kxfuzz::tracker, answer.data(), answer.size());
  }
  kxfuzz::stay_connected();
  // Drain what the inputs left behind so the next input starts alike.
  kestrix_node_receive(nullptr, nullptr);
  return 0;
}
