// relay_wire.hpp -- the messages that kestrix relay publishes on its
// ZeroMQ socket, as docs/relay.md describes them for subscribers in any
// language.  Everything is little-endian.
//
// Each message has three frames:
//   1. the topic, "kestrix/<tracker name>/samples", ".../events" or ".../status";
//   2. the header below (kHeaderBytes);
//   3. the records: samples (kSampleBytes each), events (type, length,
//      payload), or for status one UTF-8 JSON object.
#ifndef KESTRIX_TOOLS_RELAY_WIRE_HPP
#define KESTRIX_TOOLS_RELAY_WIRE_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kestrix.h"
#include "kx_data.h"

namespace kxrelay {

inline constexpr uint8_t kSchemaVersion = 1;

enum Kind : uint8_t { kSamples = 1, kEvents = 2, kStatus = 3 };

// Header flags.
enum : uint32_t {
  kClockValid = 1u << 0,   // clock_offset_usec holds an estimate
  kLostBefore = 1u << 1,   // the link lost data just before this batch
};

// Header, frame 2.
//   0 u8  version (kSchemaVersion)
//   1 u8  kind
//   2 u16 header bytes (a later version may append fields; readers skip them)
//   4 u32 records in frame 3
//   8 u32 run id: chosen at random when the relay starts
//  12 u32 flags
//  16 u64 sequence number of this message among the relay's messages of its kind, from 0
//  24 f64 relay-host time minus tracker time, microseconds (NaN when unknown)
//  32 f64 relay-host time when the message left, microseconds
//  40 u32 tracker time of the first record, ms (0 when none)
//  44 u32 lost-data reports the relay has seen from the link so far
inline constexpr size_t kHeaderBytes = 48;

struct Header {
  uint8_t version = kSchemaVersion;
  uint8_t kind = 0;
  uint32_t count = 0;
  uint32_t run_id = 0;
  uint32_t flags = 0;
  uint64_t seq = 0;
  double clock_offset_usec = 0;
  double sent_usec = 0;
  uint32_t first_time_ms = 0;
  uint32_t lost_total = 0;
};

// The records are the data vocabulary's record form (docs/data-format.md):
// a sample record of 104 bytes, an event record of 344 bytes, little-endian,
// NaN for a missing value in a float field and -1 in a whole-number field.
// Lost-data records are event records of type 63 whose loss is kLossGap or
// kLossOverflow; a subscriber that misses messages of the relay makes its own
// with kLossRelay.
inline constexpr size_t kSampleBytes = 104;
inline constexpr size_t kEventBytes = 344;
enum : int32_t { kLossGap = KX_LOST_GAP, kLossOverflow = KX_LOST_OVERFLOW, kLossRelay = 2 };

// The records are the data vocabulary's binary form, written by its one
// writer (data/kx_data.h).
using SampleRecord = kxd_sample;
using EventRecord = kxd_event;
static_assert(sizeof(SampleRecord) == kSampleBytes);  // its layout is pinned in kx_data.c
// The records are written with the host's byte order, which must be little-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the record form is little-endian");

template <typename T>
inline void put_le(uint8_t* p, T v) {
  static_assert(sizeof(T) <= 8);
  uint64_t u = 0;
  std::memcpy(&u, &v, sizeof v);
  for (size_t i = 0; i < sizeof v; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

inline void write_header(uint8_t* p, const Header& h) {
  std::memset(p, 0, kHeaderBytes);
  p[0] = h.version;
  p[1] = h.kind;
  put_le<uint16_t>(p + 2, static_cast<uint16_t>(kHeaderBytes));
  put_le(p + 4, h.count);
  put_le(p + 8, h.run_id);
  put_le(p + 12, h.flags);
  put_le(p + 16, h.seq);
  put_le(p + 24, h.clock_offset_usec);
  put_le(p + 32, h.sent_usec);
  put_le(p + 40, h.first_time_ms);
  put_le(p + 44, h.lost_total);
}

}  // namespace kxrelay

#endif  // KESTRIX_TOOLS_RELAY_WIRE_HPP
