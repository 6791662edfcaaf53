// fuzz_dispatch.cpp -- feeds arbitrary datagrams to the packet dispatcher,
// once as if sent by the connected tracker and once as if sent by a
// stranger, with the library open and connected; then reads what the data
// queue took in (the decoders read the items' bytes there), one item at a
// time, as a block or split by kind.
#include <cstdint>
#include <vector>

#include "be_reader.hpp"
#include "fuzz_link.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kxfuzz::open_and_connect("fuzz_dispatch");
  kestrix_data_switch(0x0C);  // link samples and events on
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
