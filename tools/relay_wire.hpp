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

// A sample record is the first 80 bytes of the library's FSAMPLE (floats in
// pixels, NaN for every missing value), whose type field is replaced by
// lost_before (u8 at offset 4: 1 for the first sample after lost data) and a
// zero byte.
inline constexpr size_t kSampleBytes = 80;
inline constexpr size_t kLostBeforeOffset = 4;

// An event record: u16 type, u16 payload bytes, payload.
//   eye events (1..10): the library's FEVENT, 116 bytes, NaN for missing values
//   message (24): u32 time, the text (at most 255 bytes, no terminator)
//   buttons (25), inputs (28), other codes: u32 time, u16 data
//   lost data (63): u32 tracker time of the last item before it, u8 cause
//       (kLostLink, kLostOverflow), 3 zero bytes, u32 samples the relay had
//       published before it
inline constexpr size_t kEventPrefix = 4;
inline constexpr size_t kLostPayload = 12;
enum : uint8_t { kLostLink = 0, kLostOverflow = 1 };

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
