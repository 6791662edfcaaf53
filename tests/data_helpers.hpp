// data_helpers.hpp -- building sample and event items and data packets for
// the data stream tests and benchmarks, and handing packets to the data
// packet handler as the receive thread does.
#ifndef KESTRIX_TESTS_DATA_HELPERS_HPP
#define KESTRIX_TESTS_DATA_HELPERS_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

#include "wire.hpp"
#include "xl_link.h"

namespace kxdata {

using Bytes = std::vector<byte>;

// An item body, built byte by byte, big-endian.
struct Item {
  Bytes b;
  Item& u8(unsigned v) {
    b.push_back(static_cast<byte>(v));
    return *this;
  }
  Item& w(unsigned v) { return u8(v >> 8).u8(v); }
  Item& l(UINT32 v) { return w(v >> 16).w(v & 0xFFFF); }
  Item& tag(unsigned t, unsigned v) { return u8(t).w(v); }
  Item& tag2(unsigned t, unsigned a, unsigned c) { return u8(t).w(a).w(c); }
  Item& tagl(unsigned t, UINT32 v) { return u8(t).l(v); }
  int size() const { return static_cast<int>(b.size()); }
  operator const Bytes&() const { return b; }
};

// A left-eye gaze sample with its full time.
inline Bytes gaze_sample(UINT32 time, int gx, int gy) {
  return Item().w(SF_LEFT | SF_TIMESTAMP | SF_GAZE_XY | SF_IS_SAMPLE).l(time).w(gx).w(gy).b;
}
// The same with a 1-byte time increment.
inline Bytes gaze_sample_inc(unsigned inc, int gx, int gy) {
  return Item().w(SF_LEFT | SF_GAZE_XY | SF_IS_SAMPLE).u8(inc).w(gx).w(gy).b;
}
// A binocular sample with the usual field groups: 44 bytes.
inline Bytes binocular_sample(UINT32 time, int v) {
  Item it;
  it.w(SF_LEFT | SF_RIGHT | SF_TIMESTAMP | SF_PUPIL_XY | SF_HEADREF_XY | SF_GAZE_XY |
       SF_RESOLUTION | SF_PUPIL_SIZE | SF_STATUS | SF_INPUTS | SF_BUTTONS | SF_IS_SAMPLE)
      .l(time);
  for (int i = 0; i < 12; ++i) it.w(v + i);  // pupil, head-referenced, gaze: both eyes
  it.w(220).w(230).w(900).w(910).w(0).w(0x8000).w(0);
  return it.b;
}
// An eye event: code, eye bits, start and end time, start gaze position.
inline Bytes eye_event(unsigned code, UINT32 st, UINT32 en, int x = 100, int y = 200) {
  return Item().w(0x8000 | (code << 8)).tagl(0x21, st).tagl(0x41, en).tag2(0x2A, x, y).u8(0).b;
}
inline Bytes control_item(unsigned code) { return Item().w(code << 8).u8(0).b; }
inline Bytes message_item(UINT32 time, const char* text) {
  Item it;
  unsigned n = 0;
  while (text[n]) ++n;
  it.w(DT_MESSAGE << 8).tagl(0x21, time).tag(0x5E, n);
  for (unsigned i = 0; i < n; ++i) it.u8(static_cast<byte>(text[i]));
  return it.u8(0).b;
}

struct PacketItem {
  bool event;
  Bytes body;
};

// A data packet.  The newest-sample reference points at the last sample
// item unless set otherwise; the last item carries the end-of-packet bit.
struct DataPacket {
  UINT32 sernum = 1;
  UINT32 tx_msec = 1000;
  UINT16 tx_usec = 0;
  byte dstatus = 0;
  UINT16 prescaler = 10, vprescaler = 10, pupil = 1, flags = 0xC000, samrate = 10000;
  Bytes exhdr;
  std::vector<PacketItem> items;
  int lsoff = -1, lslen = -1, dlen = -1;  // -1: computed

  DataPacket& sample(const Bytes& b) {
    items.push_back({false, b});
    return *this;
  }
  DataPacket& event(const Bytes& b) {
    items.push_back({true, b});
    return *this;
  }

  Bytes build() const {
    size_t total = 44 + exhdr.size();
    for (const auto& it : items) total += 2 + it.body.size();
    Bytes p(total, 0);
    auto put16 = [&](size_t off, unsigned v) {
      p[off] = static_cast<byte>(v >> 8);
      p[off + 1] = static_cast<byte>(v);
    };
    auto put = [&](size_t off, const Bytes& b) {
      for (size_t i = 0; i < b.size(); ++i) p[off + i] = b[i];
    };
    kxsim::wire::Header h;
    h.type = DATA_PKT_TYPE;
    h.hdrsize = PHDR_SIZE;
    h.sernum = sernum;
    h.tx_msec = tx_msec;
    h.tx_usec = tx_usec;
    h.dstatus = dstatus;
    kxsim::wire::write_header(p.data(), h);
    p[22] = static_cast<byte>(exhdr.size());
    put16(30, prescaler);
    put16(32, vprescaler);
    put16(34, pupil);
    put16(36, flags);
    put16(38, samrate);
    put(44, exhdr);
    const size_t start = 44 + exhdr.size();
    size_t at = start, newest_off = 0, newest_len = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      const auto& it = items[i];
      unsigned h = static_cast<unsigned>(it.body.size()) & 0x3FFF;
      if (it.event) h |= 0x4000;
      if (i + 1 == items.size()) h |= 0x8000;
      put16(at, h);
      put(at + 2, it.body);
      if (!it.event) {
        newest_off = at - start;
        newest_len = it.body.size() + 2;
      }
      at += 2 + it.body.size();
    }
    put16(20, dlen >= 0 ? static_cast<unsigned>(dlen) : static_cast<unsigned>(at - start));
    put16(26, lsoff >= 0 ? static_cast<unsigned>(lsoff) : static_cast<unsigned>(newest_off));
    put16(28, lslen >= 0 ? static_cast<unsigned>(lslen) : static_cast<unsigned>(newest_len));
    return p;
  }
};

// Hands a packet to the data packet handler as the receive thread does:
// under the rx exclusion, from a copy of exactly len bytes.
inline void feed(const Bytes& pkt, size_t len) {
  Bytes copy(pkt.begin(), pkt.begin() + static_cast<std::ptrdiff_t>(len));
  WIN32_enter_rx_exclusion();
  kestrix_data_proc(copy.data(), static_cast<UINT16>(len));
  WIN32_leave_rx_exclusion();
}
inline void feed(const Bytes& pkt) { feed(pkt, pkt.size()); }
inline void feed(const DataPacket& p) { feed(p.build()); }

}  // namespace kxdata

#endif  // KESTRIX_TESTS_DATA_HELPERS_HPP
