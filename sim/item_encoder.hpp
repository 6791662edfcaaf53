// item_encoder.hpp -- the tracker's compact item coding: samples, eye events,
// messages, button/input events and the block start/end control items, as
// they travel inside data packets.
//
// Each encoder writes one item body (without the 2-byte item header that the
// packetizer puts in front) into a caller's buffer and returns its length,
// or 0 when the item is invalid or does not fit.  Next to the bytes, the
// encoders give the record that a receiver decoding the item must arrive at
// (missing fields as missing values, read flags as the tags imply), so the
// simulator can say exactly what it sent.
#ifndef KESTRIX_SIM_ITEM_ENCODER_HPP
#define KESTRIX_SIM_ITEM_ENCODER_HPP

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "eye_data.h"

namespace kxsim {

// ---- eye event codes ----
enum EyeEventCode : uint16_t {
  EV_START_PARSE = 1,
  EV_END_PARSE = 2,
  EV_START_BLINK = 3,
  EV_END_BLINK = 4,
  EV_START_SACC = 5,
  EV_END_SACC = 6,
  EV_START_FIX = 7,
  EV_END_FIX = 8,
  EV_FIX_UPDATE = 9,
};

// True for the eye event codes whose record is filed under the end time.
constexpr bool filed_under_end(uint16_t code) {
  return code == 2 || code == 4 || code == 6 || code == 8 || code == 9;
}
constexpr bool is_eye_event(uint16_t code) { return code >= 1 && code <= 10; }
constexpr bool is_control(uint16_t code) { return code >= 15 && code <= 18; }

// ---- tag bytes ----
enum Tag : uint8_t {
  TAG_END = 0x00,
  TAG_START_TIME = 0x21,   // '!'
  TAG_END_TIME = 0x41,     // 'A'
  TAG_START_PUPIL = 0x30,  // '0'
  TAG_END_PUPIL = 0x51,    // 'Q'
  TAG_AVG_PUPIL = 0x72,    // 'r'
  TAG_STATUS = 0xB4,
  TAG_WORD_U = 0x55,       // 'U': input word of an input event
  TAG_PEAK_VEL = 0x93,
  TAG_START_RES = 0x2B,    // '+'
  TAG_END_RES = 0x4B,      // 'K'
  TAG_START_PPOS = 0x28,   // '(' pupil positions
  TAG_END_PPOS = 0x48,     // 'H'
  TAG_AVG_PPOS = 0x68,     // 'h'
  TAG_START_GAZE = 0x2A,   // '*' gaze positions
  TAG_END_GAZE = 0x4A,     // 'J'
  TAG_AVG_GAZE = 0x6A,     // 'j'
  TAG_START_HREF = 0x29,   // ')' head-referenced positions
  TAG_END_HREF = 0x49,     // 'I'
  TAG_AVG_HREF = 0x69,     // 'i'
  TAG_START_VEL = 0x33,    // '3'
  TAG_END_VEL = 0x53,      // 'S'
  TAG_AVG_VEL = 0x73,      // 's'
  TAG_WORD_V = 0x56,       // 'V': button word of a button event
  TAG_TEXT = 0x5E,         // '^': length word, then the bytes
};

// Largest item body the encoders produce (a data packet carries at most
// 536 bytes of items, each behind a 2-byte header).
inline constexpr size_t kMaxItemBody = 534;

// ---- samples ----

// One entry of a tagged extension block: a non-zero type byte and up to 255
// words.  The receiver skips such blocks.
struct TaggedEntry {
  uint8_t type = 1;
  std::vector<int16_t> words;
};

// Encodes s as a sample item.  s.flags is the flag word sent and must have
// SF_IS_SAMPLE.  Without SF_TIMESTAMP the time goes as a 1-byte increment
// over prev_time; s.time - prev_time must then be 0..255.  With SF_HEAD,
// htype & 0x0F words of hdata follow (at most 8).  tagged_a / tagged_b are
// written when SF_TAGGED_A / SF_TAGGED_B are set.
size_t encode_sample(const ISAMPLE& s, uint32_t prev_time, uint8_t* out, size_t cap,
                     std::span<const TaggedEntry> tagged_a = {},
                     std::span<const TaggedEntry> tagged_b = {});

// The record a receiver decodes from encode_sample(s): fields whose group
// is not sent become missing (0x8000 for the unsigned ones, 0 for buttons
// and htype), hdata beyond the words sent is zero.
ISAMPLE decoded_sample(const ISAMPLE& s);

// ---- eye events ----

// Which values of an eye event are sent; each is one tag.
enum EventField : uint32_t {
  EF_START_TIME = 1u << 0,   // '!'  sttime (and time)
  EF_END_TIME = 1u << 1,     // 'A'  entime (and time for end events)
  EF_START_POS = 1u << 2,    // '*' or '('
  EF_END_POS = 1u << 3,      // 'J' or 'H'
  EF_AVG_POS = 1u << 4,      // 'j' or 'h'
  EF_START_HREF = 1u << 5,   // ')'
  EF_END_HREF = 1u << 6,     // 'I'
  EF_AVG_HREF = 1u << 7,     // 'i'
  EF_START_PUPIL = 1u << 8,  // '0'  sta
  EF_END_PUPIL = 1u << 9,    // 'Q'  ena
  EF_AVG_PUPIL = 1u << 10,   // 'r'  ava
  EF_START_VEL = 1u << 11,   // '3'  svel
  EF_END_VEL = 1u << 12,     // 'S'  evel
  EF_AVG_VEL = 1u << 13,     // 's'  avel
  EF_PEAK_VEL = 1u << 14,    // 0x93 pvel
  EF_START_RES = 1u << 15,   // '+'  supd_x, supd_y
  EF_END_RES = 1u << 16,     // 'K'  eupd_x, eupd_y
  EF_STATUS = 1u << 17,      // 0xB4 status
  // Not a tag: the g-position fields hold unscaled pupil positions (tags
  // '(' 'H' 'h') instead of gaze positions ('*' 'J' 'j').
  EF_PUPIL_POSITIONS = 1u << 31,
  EF_ALL_VALUES = (1u << 18) - 1,
};

// Encodes the eye event e (codes 1..10; e.eye 0 left, 1 right, -1 neither)
// with the values that `fields` selects, start time first and end time
// second so that an end event is filed under its end time.  When `decoded`
// is given it receives the record a receiver decodes.
size_t encode_eye_event(const IEVENT& e, uint32_t fields, uint8_t* out, size_t cap,
                        IEVENT* decoded = nullptr);

// ---- messages, buttons, inputs and other events ----

// A message event (code 24) with its time and text.  `decoded` receives the
// record a receiver decodes (text cut to 255 bytes) and `reported` the size
// it reports (9 + kept length).
size_t encode_message(uint32_t time, std::string_view text, uint8_t* out, size_t cap,
                      IMESSAGE* decoded = nullptr, uint16_t* reported = nullptr);

// A button (25), input (28) or other short event (any other code 0..63
// outside the eye events, the control items and messages).  `data` is sent
// for buttons and inputs only, and only when send_data is set.
size_t encode_io_event(uint16_t code, uint32_t time, uint16_t data, uint8_t* out, size_t cap,
                       IOEVENT* decoded = nullptr, bool send_data = true);

// ---- block start/end control items ----

// The values a block start or end item carries (codes 15..18).
struct ControlItem {
  uint16_t code = DT_SAMPLES_START;
  uint32_t time = 0;
  uint32_t rate_hz = 1000;     // sample block start: sent as rate x 65536
  uint16_t samdiv = 1;         // sample block start
  uint16_t prescaler = 10;
  uint16_t vprescaler = 10;
  uint16_t pprescaler = 1;
  uint16_t hprescaler = 1;     // sample block start
  uint16_t sample_data = 0;    // sample block start: sample flags carried
  uint16_t event_data = 0;     // event block start: event data flags
  uint16_t event_types = 0;    // event block start: bit 15 left, bit 14 right, bits 0..13 as set
  uint16_t mode_word = 0;      // block starts: bits 8..11 crmode, 4..7 file filter, 0..3 link filter
};

// Encodes a control item.  Starts carry time, rates, prescalers, flags and
// the mode word; ends carry time and prescalers.
size_t encode_control(const ControlItem& c, uint8_t* out, size_t cap);

// The sample rate, in tenths of a hertz, a receiver derives from the rate
// that a sample block start carries.
inline uint16_t decoded_samrate(uint32_t rate_hz) {
  return static_cast<uint16_t>((rate_hz * 65536u) / 6553u);
}

// ---- comparing what was sent with what a receiver decoded ----
// Each returns an empty string when `got` holds what `want` describes,
// otherwise a description of the first difference.  Samples: pa is compared
// only when SF_PUPIL_SIZE was sent and hdata only for the words sent.
std::string compare_sample(const ISAMPLE& want, const ISAMPLE& got);
std::string compare_event(const IEVENT& want, const IEVENT& got);
std::string compare_message(const IMESSAGE& want, const IMESSAGE& got);
std::string compare_io_event(const IOEVENT& want, const IOEVENT& got);

}  // namespace kxsim

#endif  // KESTRIX_SIM_ITEM_ENCODER_HPP
