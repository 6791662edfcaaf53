// fuzz_float.cpp -- the floating-point forms of stream items: one data
// packet built from the input (any prescalers, any sample flag word, any
// event tags) is queued three times and read three ways.  The block read
// must give exactly what kestrix_get_next_data followed by
// kestrix_get_float_data gives, item by item; with KX_BLOCK_MISSING_NAN
// every missing-value marker must read as NaN and every other value stay as
// it was (or be NaN, for a group the sample's flags do not carry).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "eye_data.h"
#include "fuzz_link.hpp"
#include "linkfmt.h"

namespace {

struct Item {
  INT16 type;
  ALLF_DATA f;
};

[[noreturn]] void fail(const char* what, std::size_t index, int type) {
  std::fprintf(stderr, "fuzz_float: item %zu (type %d): %s\n", index, type, what);
  std::abort();
}

std::vector<uint8_t> packet;

// The input as a data packet: prescalers from its first bytes, then items
// (the top bit of an item's first byte makes it an event).
void build(const uint8_t* data, std::size_t size) {
  packet.assign(44, 0);
  packet[0] = DATA_PKT_TYPE;
  packet[1] = PHDR_SIZE;
  packet[7] = 1;  // sequence number 1
  for (std::size_t i = 0; i < 4 && i < size; ++i) packet[30 + i] = data[i];  // prescalers, 0 included
  packet[36] = 0xC0;                                                     // samples and events
  packet[39] = 0x10;
  // A sample with its full time first: the 1-byte time increments of the
  // items after it count from the same time in each of the three reads.
  static const uint8_t first[] = {0x00, 0x0A, 0xA4, 0x01, 0x00, 0x00, 0x03, 0xE8, 0x00, 0x01, 0x00, 0x02};
  packet.insert(packet.end(), first, first + sizeof first);
  kxfuzz::Packets in{size > 4 ? data + 4 : data, size > 4 ? size - 4 : 0};
  const uint8_t* at;
  std::size_t n;
  while (in.next(at, n) && packet.size() + 2 + n < KX_MAX_PACKET) {
    const bool event = (at[0] & 0x80) != 0;
    const std::size_t body = n - 1;
    packet.push_back(static_cast<uint8_t>(((event ? 0x40 : 0) | (body >> 8)) & 0x7F));
    packet.push_back(static_cast<uint8_t>(body));
    packet.insert(packet.end(), at + 1, at + n);
  }
  const std::size_t dlen = packet.size() - 44;
  packet[20] = static_cast<uint8_t>(dlen >> 8);
  packet[21] = static_cast<uint8_t>(dlen);
}

void queue_again() {
  kestrix_reset_data(1);
  kxfuzz::deliver(kxfuzz::tracker, packet.data(), packet.size());
}

// The floats of a sample or an eye event and how many there are.
const float* floats(const Item& it, int& n) {
  if (it.type == DT_SAMPLE) {
    n = 16;
    return it.f.fs.px;
  }
  n = 23;
  return &it.f.fe.hstx;
}

bool marker(float v) { return v == -32768.0f || v == 32768.0f; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kxfuzz::open_and_connect("fuzz_float");
  kestrix_data_switch(0x0C);  // link samples and events on
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  kxfuzz::stay_connected();
  build(data, size);

  std::vector<Item> one;
  queue_again();
  for (int guard = 0; guard < 400; ++guard) {
    ALL_DATA d;
    const INT16 t = kestrix_get_next_data(&d);
    if (t == 0) break;
    Item it{t, {}};
    std::memset(&it.f, 0, sizeof it.f);
    if (t == DT_SAMPLE || (t >= DT_EYE_EVENT_FIRST && t <= DT_EYE_EVENT_LAST))
      kestrix_get_float_data(&it.f);
    else
      std::memcpy(&it.f, &d, 8);
    one.push_back(it);
  }

  static ALLF_DATA block[400];
  for (UINT16 options : {UINT16{0}, UINT16{KX_BLOCK_MISSING_NAN}}) {
    queue_again();
    std::memset(block, 0, sizeof block);
    const INT32 got = kestrix_get_float_data_block(block, 400, options);
    if (got < 0 || static_cast<std::size_t>(got) != one.size()) fail("the block read took another number of items", 0, 0);
    for (std::size_t i = 0; i < one.size(); ++i) {
      const Item& a = one[i];
      Item b{static_cast<INT16>(block[i].fs.type), block[i]};
      if (b.type != a.type) fail("another item type", i, a.type);
      if (a.type != DT_SAMPLE && !(a.type >= DT_EYE_EVENT_FIRST && a.type <= DT_EYE_EVENT_LAST)) {
        if (std::memcmp(&a.f, &b.f, 8) != 0) fail("another record", i, a.type);
        continue;
      }
      if (a.f.fs.time != b.f.fs.time) fail("another time", i, a.type);
      int n = 0;
      const float* fa = floats(a, n);
      const float* fb = floats(b, n);
      for (int k = 0; k < n; ++k) {
        if (options == 0) {
          if (std::memcmp(&fa[k], &fb[k], sizeof(float)) != 0) {
            std::fprintf(stderr, "fuzz_float: value %d is %g one at a time, %g in the block\n", k, fa[k], fb[k]);
            fail("another value", i, a.type);
          }
        } else if (marker(fa[k]) || std::isnan(fa[k])) {
          if (!std::isnan(fb[k])) fail("a missing value that is not NaN", i, a.type);
        } else if (!std::isnan(fb[k]) && std::memcmp(&fa[k], &fb[k], sizeof(float)) != 0) {
          fail("a value changed by the NaN read", i, a.type);
        }
      }
    }
  }
  return 0;
}
