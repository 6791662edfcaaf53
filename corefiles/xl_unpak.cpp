// xl_unpak.cpp -- decoding of the sample and event items of the data stream.
//
// A sample item is a flag word followed by the field groups the flags name;
// an event item is a code word followed by tag/value entries and a 0 byte.
// Both decode into current_link_state.last_data_item, or (the _into forms)
// into a record of the caller's; block start/end items
// (codes 15..18) update the link state itself.  Every call runs under the
// rx exclusion: the decoder state below belongs to one path at a time.
#include <cstddef>
#include <cstring>

#include "be_reader.hpp"
#include "xl_atomic.hpp"
#include "xl_hot.hpp"
#include "xl_link.h"

extern "C" {
// The one link state of the library; the whole protocol core reads and
// updates it.
ILINKDATA current_link_state;

UINT32 last_sample_time;
UINT16 last_unpacked_type;
UINT16 last_unpacked_bsize;
UINT16 last_unpacked_btype;
}

namespace {

// Bound used when the caller vouches for a whole item (size <= 0): larger
// than any item a data packet can carry.
constexpr std::size_t kVouchedItemBound = 0x10000;

constexpr UINT16 kMissing = UVALUE_MISSING;
// A message record with an empty text: time, type, length and terminator.
constexpr int kEmptyMessageSize = 9;

// Big-endian reads over one item body.  A read that would cross the end of
// the item stores nothing and fails the reader; every later read fails too,
// so a decoder can read a group of fields and check ok() once.  Each read
// checks its range once and then loads the bytes directly.
class ItemReader {
 public:
  ItemReader(const byte* p, int size)
      : r_(p, size > 0 ? static_cast<std::size_t>(size) : kVouchedItemBound) {}

  bool ok() const { return ok_; }
  std::size_t pos() const { return pos_; }

  template <class T>
  bool word(T& out) {
    if (!need(2)) return false;
    out = static_cast<T>(kx::load16(at()));
    pos_ += 2;
    return true;
  }
  template <class T>
  bool words(T& a, T& b) {
    if (!need(4)) return false;
    a = static_cast<T>(kx::load16(at()));
    b = static_cast<T>(kx::load16(at() + 2));
    pos_ += 4;
    return true;
  }
  bool u8(std::uint8_t& out) {
    if (!need(1)) return false;
    out = *at();
    pos_ += 1;
    return true;
  }
  bool u32(UINT32& out) {
    if (!need(4)) return false;
    out = kx::load32(at());
    pos_ += 4;
    return true;
  }
  bool skip(std::size_t n) {
    if (!need(n)) return false;
    pos_ += n;
    return true;
  }
  bool copy(void* dst, std::size_t n) {
    if (!need(n)) return false;
    if (n) std::memcpy(dst, at(), n);
    pos_ += n;
    return true;
  }
  bool has(std::size_t n) const { return ok_ && r_.has(pos_, n); }

 private:
  const std::uint8_t* at() const { return r_.data() + pos_; }
  bool need(std::size_t n) {
    if (ok_ && r_.has(pos_, n)) return true;
    ok_ = false;
    return false;
  }

  kx::BeReader r_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// A tagged extension block: entries of {non-zero type byte, count n,
// n words}, ended by a 0 byte.  Nothing is kept.
bool skip_type_tagged(ItemReader& c) {
  for (;;) {
    std::uint8_t type = 0;
    if (!c.u8(type)) return false;
    if (type == 0) return true;
    std::uint8_t n = 0;
    if (!c.u8(n) || !c.skip(2u * n)) return false;
  }
}

// Width of a tag's value when it is passed over: one word when bit 4 of the
// tag is set, two words otherwise.
constexpr std::size_t generic_width(std::uint8_t tag) { return (tag & 0x10) ? 2 : 4; }

// The body of a sample after its flag word.  Returns false when a field
// would cross the end of the item.
bool decode_sample_fields(ItemReader& c, ISAMPLE& s, UINT16 flags, ILINKDATA& ls) {
  const bool left = flags & SF_LEFT;
  const bool right = flags & SF_RIGHT;

  if (flags & SF_TIMESTAMP) {
    UINT32 t = 0;
    if (!c.u32(t)) return false;
    s.time = t;
  } else {
    std::uint8_t inc = 0;
    if (!c.u8(inc)) return false;
    s.time = last_sample_time + inc;
  }
  last_sample_time = s.time;

  auto pair_group = [&](INT16* x, INT16* y) {
    if (left) c.words(x[0], y[0]);
    if (right) c.words(x[1], y[1]);
  };

  for (int i = 0; i < 2; ++i) s.px[i] = s.py[i] = s.hx[i] = s.hy[i] = VALUE_MISSING;
  if (flags & SF_PUPIL_XY) pair_group(s.px, s.py);
  if (flags & SF_HEADREF_XY) pair_group(s.hx, s.hy);
  if (!c.ok()) return false;

  for (int i = 0; i < 2; ++i) s.gx[i] = s.gy[i] = VALUE_MISSING;
  if (flags & SF_GAZE_XY) pair_group(s.gx, s.gy);
  if (!c.ok()) return false;

  if (flags & SF_RESOLUTION) {
    if (!c.words(s.rx, s.ry)) return false;
    ls.last_resx = static_cast<UINT16>(s.rx);
    ls.last_resy = static_cast<UINT16>(s.ry);
  } else {
    s.rx = s.ry = VALUE_MISSING;
  }

  // A sample without pupil sizes reads as missing sizes rather than
  // whatever the record held before.
  s.pa[0] = s.pa[1] = kMissing;
  if (flags & SF_PUPIL_SIZE) {
    if (left) {
      if (!c.word(s.pa[0])) return false;
      ls.last_pupil[0] = s.pa[0];
    }
    if (right) {
      if (!c.word(s.pa[1])) return false;
      ls.last_pupil[1] = s.pa[1];
    }
  }

  if (flags & SF_STATUS) {
    if (!c.word(s.status)) return false;
    ls.last_status = s.status;
  } else {
    s.status = kMissing;
  }
  if (flags & SF_INPUTS) {
    if (!c.word(s.input)) return false;
  } else {
    s.input = kMissing;
  }
  if (flags & SF_BUTTONS) {
    if (!c.word(s.buttons)) return false;
  } else {
    s.buttons = 0;
  }

  if (flags & SF_HEAD) {
    std::uint8_t htype = 0;
    if (!c.u8(htype)) return false;
    s.htype = htype;
    int n = htype & 0x0F;
    if (n > 8) n = 8;  // surplus words stay in the item and fail the length check
    for (int i = 0; i < n; ++i)
      if (!c.word(s.hdata[i])) return false;
  } else {
    s.htype = 0;
  }

  if ((flags & SF_TAGGED_A) && !skip_type_tagged(c)) return false;
  if ((flags & SF_TAGGED_B) && !skip_type_tagged(c)) return false;
  return true;
}

constexpr UINT16 kVariableSampleParts = SF_HEAD | SF_TAGGED_A | SF_TAGGED_B;

// The length of a sample body whose flags name neither head data nor
// tagged blocks: then the whole layout follows from the flag word.
constexpr std::size_t fixed_sample_length(UINT16 flags) {
  const std::size_t eyes = ((flags & SF_LEFT) ? 1u : 0u) + ((flags & SF_RIGHT) ? 1u : 0u);
  std::size_t n = 2 + ((flags & SF_TIMESTAMP) ? 4 : 1);
  if (flags & SF_PUPIL_XY) n += 4 * eyes;
  if (flags & SF_HEADREF_XY) n += 4 * eyes;
  if (flags & SF_GAZE_XY) n += 4 * eyes;
  if (flags & SF_RESOLUTION) n += 4;
  if (flags & SF_PUPIL_SIZE) n += 2 * eyes;
  if (flags & SF_STATUS) n += 2;
  if (flags & SF_INPUTS) n += 2;
  if (flags & SF_BUTTONS) n += 2;
  return n;
}

// fixed_sample_length for every combination of flag bits 15..5 (the bits
// below take no room in such a sample), worked out at compile time.
constexpr unsigned kFixedFlagShift = 5;
struct FixedLengths {
  std::uint8_t n[1u << (16 - kFixedFlagShift)];
  constexpr FixedLengths() : n() {
    for (unsigned i = 0; i < sizeof n; ++i)
      n[i] = static_cast<std::uint8_t>(fixed_sample_length(static_cast<UINT16>(i << kFixedFlagShift)));
  }
};
constexpr FixedLengths kFixedLengths;

// True for a sample whose item length is exactly its fixed layout.
inline bool is_fixed_sample(UINT16 flags, int size) {
  return (flags & (SF_IS_SAMPLE | kVariableSampleParts)) == SF_IS_SAMPLE &&
         kFixedLengths.n[flags >> kFixedFlagShift] == size;
}

// The common case, and the decoder's one speed trick: a sample whose item
// length is exactly its fixed layout (what trackers stream).  The caller has
// checked once that the item holds all of it, so the fields are loaded at
// their offsets with no failure path; this takes about half the time of the
// decode that checks every field (bench/bench_tricks).  Same results as
// decode_sample_fields, for every fixed layout (test_unpak).
class FixedSample {
 public:
  explicit FixedSample(const byte* p) : q_(p) {}
  UINT16 u16() {
    const UINT16 v = kx::load16(q_);
    q_ += 2;
    return v;
  }
  INT16 s16() { return static_cast<INT16>(u16()); }
  UINT32 u32() {
    const UINT32 v = kx::load32(q_);
    q_ += 4;
    return v;
  }
  std::uint8_t u8() { return *q_++; }

 private:
  const byte* q_;
};

inline void decode_fixed_sample(const byte* p, ISAMPLE& s, UINT16 flags, ILINKDATA& ls) {
  const bool left = flags & SF_LEFT;
  const bool right = flags & SF_RIGHT;
  FixedSample f(p + 2);  // after the flag word
  s.time = (flags & SF_TIMESTAMP) ? f.u32() : last_sample_time + f.u8();
  last_sample_time = s.time;

  // Each x, y pair of a group: read when the group and the eye are sent,
  // missing otherwise.
  auto pair_group = [&](UINT16 group, INT16* x, INT16* y) {
    const bool sent = flags & group;
    if (sent && left) {
      x[0] = f.s16();
      y[0] = f.s16();
    } else {
      x[0] = y[0] = VALUE_MISSING;
    }
    if (sent && right) {
      x[1] = f.s16();
      y[1] = f.s16();
    } else {
      x[1] = y[1] = VALUE_MISSING;
    }
  };
  pair_group(SF_PUPIL_XY, s.px, s.py);
  pair_group(SF_HEADREF_XY, s.hx, s.hy);
  pair_group(SF_GAZE_XY, s.gx, s.gy);

  if (flags & SF_RESOLUTION) {
    s.rx = f.s16();
    s.ry = f.s16();
    ls.last_resx = static_cast<UINT16>(s.rx);
    ls.last_resy = static_cast<UINT16>(s.ry);
  } else {
    s.rx = s.ry = VALUE_MISSING;
  }

  const bool sizes = flags & SF_PUPIL_SIZE;
  if (sizes && left)
    ls.last_pupil[0] = s.pa[0] = f.u16();
  else
    s.pa[0] = kMissing;
  if (sizes && right)
    ls.last_pupil[1] = s.pa[1] = f.u16();
  else
    s.pa[1] = kMissing;
  if (flags & SF_STATUS)
    ls.last_status = s.status = f.u16();
  else
    s.status = kMissing;
  s.input = (flags & SF_INPUTS) ? f.u16() : kMissing;
  s.buttons = (flags & SF_BUTTONS) ? f.u16() : 0;
  s.htype = 0;
}


bool files_under_end_time(int type) {
  return type == 2 || type == 4 || type == 6 || type == 8 || type == 9;
}

// The tag entries of an eye event, up to and including the end tag.
bool decode_eye_tags(ItemReader& c, IEVENT& e, int type, UINT16& rd, ILINKDATA& ls) {
  for (;;) {
    std::uint8_t tag = 0;
    if (!c.u8(tag)) return false;
    UINT32 v32 = 0;
    switch (tag) {
      case 0x00:
        return true;
      case 0x21:  // '!' start time
        if (!c.u32(v32)) return false;
        e.time = e.sttime = v32;
        rd |= 0x0001;
        break;
      case 0x41:  // 'A' end time
        if (!c.u32(v32)) return false;
        e.entime = v32;
        if (files_under_end_time(type)) e.time = v32;
        rd |= 0x0040;
        break;
      case 0x30:  // '0' pupil size at start
        if (!c.word(e.sta)) return false;
        rd |= 0x0081;
        break;
      case 0x51:  // 'Q' pupil size at end
        if (!c.word(e.ena)) return false;
        rd |= 0x0082;
        break;
      case 0x72:  // 'r' average pupil size
        if (!c.word(e.ava)) return false;
        rd |= 0x0084;
        break;
      case 0xB4:  // status word
        if (!c.word(e.status)) return false;
        ls.last_status = e.status;
        rd |= 0x2000;
        break;
      case 0x55: {  // 'U' not used by eye events
        UINT16 ignored;
        if (!c.word(ignored)) return false;
        break;
      }
      case 0x93:  // peak velocity
        if (!c.word(e.pvel)) return false;
        rd |= 0x0104;
        break;
      case 0x2B:  // '+' resolution at start
        if (!c.words(e.supd_x, e.supd_y)) return false;
        rd |= 0x0201;
        break;
      case 0x4B:  // 'K' resolution at end
        if (!c.words(e.eupd_x, e.eupd_y)) return false;
        rd |= 0x0202;
        break;
      case 0x28:  // '(' pupil position at start
        if (!c.words(e.gstx, e.gsty)) return false;
        rd |= 0x0408;
        break;
      case 0x48:  // 'H' pupil position at end
        if (!c.words(e.genx, e.geny)) return false;
        rd |= 0x0410;
        break;
      case 0x68:  // 'h' average pupil position
        if (!c.words(e.gavx, e.gavy)) return false;
        rd |= 0x0420;
        break;
      case 0x2A:  // '*' gaze position at start
        if (!c.words(e.gstx, e.gsty)) return false;
        rd |= 0x1008;
        break;
      case 0x4A:  // 'J' gaze position at end
        if (!c.words(e.genx, e.geny)) return false;
        rd |= 0x1010;
        break;
      case 0x6A:  // 'j' average gaze position
        if (!c.words(e.gavx, e.gavy)) return false;
        rd |= 0x1020;
        break;
      case 0x29:  // ')' head-referenced position at start
        if (!c.words(e.hstx, e.hsty)) return false;
        rd |= 0x0808;
        break;
      case 0x49:  // 'I' head-referenced position at end
        if (!c.words(e.henx, e.heny)) return false;
        rd |= 0x0810;
        break;
      case 0x69:  // 'i' average head-referenced position
        if (!c.words(e.havx, e.havy)) return false;
        rd |= 0x0820;
        break;
      case 0x33:  // '3' velocity at start
        if (!c.word(e.svel)) return false;
        rd |= 0x0101;
        break;
      case 0x53:  // 'S' velocity at end
        if (!c.word(e.evel)) return false;
        rd |= 0x0102;
        break;
      case 0x73:  // 's' average velocity
        if (!c.word(e.avel)) return false;
        rd |= 0x0104;
        break;
      default:  // passed over by width, '^' and 'V' included
        if (!c.skip(generic_width(tag))) return false;
        break;
    }
  }
}

// The tag entries of a block start/end item, which go into the link state.
bool decode_control_tags(ItemReader& c, int type, ILINKDATA& ls) {
  for (;;) {
    std::uint8_t tag = 0;
    if (!c.u8(tag)) return false;
    UINT32 v32 = 0;
    UINT16 v = 0;
    switch (tag) {
      case 0x00:
        return true;
      case 0x21:
        if (!c.u32(v32)) return false;
        ls.time = v32;
        break;
      case 0x41:
        if (!c.u32(v32)) return false;
        if (type == DT_SAMPLES_START)
          kx::store(ls.samrate, static_cast<UINT16>(v32 / 6553u));
        else if (type == DT_SAMPLES_END || type == DT_EVENTS_END)
          ls.time = v32;
        break;
      case 0x30:
        if (!c.word(v)) return false;
        kx::store(ls.prescaler, kx::usable_prescaler(v));
        break;
      case 0x51:
        if (!c.word(v)) return false;
        kx::store(ls.vprescaler, kx::usable_prescaler(v));
        break;
      case 0x72:
        if (!c.word(v)) return false;
        if (type == DT_SAMPLES_START) ls.samdiv = v;
        break;
      case 0xB4:
        if (!c.word(v)) return false;
        if (type == DT_SAMPLES_START) {
          ls.sample_data = v;
          ls.have_left_eye = (v & 0x8000) ? 1 : 0;
          ls.have_right_eye = (v & 0x4000) ? 1 : 0;
        } else if (type == DT_EVENTS_START) {
          ls.event_data = v;
        }
        break;
      case 0x55:
        if (!c.word(v)) return false;
        if (type == DT_EVENTS_START) {
          // Bits 14 and 15 arrive exchanged relative to the eye bits the
          // link state keeps.
          ls.event_types = static_cast<UINT16>((v & 0x3FFF) | ((v & 0x4000) << 1) |
                                               ((v & 0x8000) >> 1));
          ls.have_left_eye = (v & 0x4000) ? 1 : 0;
          ls.have_right_eye = (v & 0x8000) ? 1 : 0;
        }
        break;
      case 0x93:
        if (!c.word(v)) return false;
        ls.hprescaler = (v == 0 || v > 10000) ? 1 : v;
        break;
      case 0x4B: {
        UINT16 mode = 0, second = 0;
        if (!c.words(mode, second)) return false;
        if (type == DT_SAMPLES_START || type == DT_EVENTS_START)
          ls.reserved = static_cast<UINT16>(mode | 0x8000);
        break;
      }
      case 0x56:
        if (!c.word(ls.pprescaler)) return false;
        break;
      case 0x5E:
        if (!c.word(v) || !c.skip(v)) return false;
        break;
      default:
        if (!c.skip(generic_width(tag))) return false;
        break;
    }
  }
}

// The tag entries of a message (code 24) or another short event.  Returns
// false when a value would cross the end; bsize grows with a message text.
bool decode_short_tags(ItemReader& c, ALL_DATA& d, int type, int& bsize) {
  for (;;) {
    std::uint8_t tag = 0;
    if (!c.u8(tag)) return false;
    UINT32 v32 = 0;
    UINT16 v = 0;
    switch (tag) {
      case 0x00:
        return true;
      case 0x21:
        if (!c.u32(v32)) return false;
        d.io.time = v32;
        break;
      case 0x55:
        if (!c.word(v)) return false;
        if (type == DT_INPUTS) d.io.data = v;
        break;
      case 0x56:
        if (!c.word(v)) return false;
        if (type == DT_BUTTONS) d.io.data = v;
        break;
      case 0x5E:
        if (!c.word(v)) return false;
        if (type == DT_MESSAGE) {
          if (!c.has(v)) return false;  // the text would cross the end
          const std::size_t n = v < 255 ? v : 255;
          c.copy(d.im.text, n);
          c.skip(v - n);
          d.im.text[n] = 0;
          d.im.length = static_cast<UINT16>(n);
          // The record holds one text; its size follows the text kept.
          bsize = 8 + static_cast<int>(n) + 1;
        } else if (!c.skip(v)) {
          return false;
        }
        break;
      default:
        if (!c.skip(generic_width(tag))) return false;
        break;
    }
  }
}

}  // namespace

// A sample that is passed over (discarded from a full queue) still moves
// the base of the 1-byte time increments, so that the samples after it keep
// their true times.
void kx_follow_sample_time(const byte* p, unsigned long size) {
  kx::BeReader r(p, size);
  const UINT16 flags = r.u16(0);
  if (!r.ok() || !(flags & SF_IS_SAMPLE)) return;
  if (flags & SF_TIMESTAMP) {
    const UINT32 t = r.u32(2);
    if (r.ok()) last_sample_time = t;
  } else {
    const std::uint8_t inc = r.u8(2);
    if (r.ok()) last_sample_time += inc;
  }
}

namespace {

// Head data, tagged blocks, a vouched-for item or one of the wrong length:
// every field is checked against the end of the item as it is read.
[[gnu::noinline]] int unpack_sample_checked(byte* p, int size, ISAMPLE& s) {
  ILINKDATA& ls = current_link_state;
  ItemReader c(p, size);

  s.type = DT_SAMPLE;
  UINT16 flags = 0;
  bool whole = c.word(flags);
  if (whole) {
    s.flags = flags;
    if (!(flags & SF_IS_SAMPLE)) return -1;
    whole = decode_sample_fields(c, s, flags, ls);
  }

  last_unpacked_type = DT_SAMPLE;
  last_unpacked_bsize = ISAMPLE_BUFFER_SIZE;
  last_unpacked_btype = BUF_SAMPLE;

  if (!whole) return -2;
  if (size > 0 && c.pos() != static_cast<std::size_t>(size)) return -2;
  ls.block_sample++;
  return ISAMPLE_BUFFER_SIZE;
}

}  // namespace

// A sample of fixed layout read at its offsets, the item checked first.
[[gnu::noinline]] int unpack_fixed_sample(const byte* p, UINT16 flags, ISAMPLE& s) {
  ILINKDATA& ls = current_link_state;
  s.type = DT_SAMPLE;
  s.flags = flags;
  decode_fixed_sample(p, s, flags, ls);
  last_unpacked_type = DT_SAMPLE;
  last_unpacked_bsize = ISAMPLE_BUFFER_SIZE;
  last_unpacked_btype = BUF_SAMPLE;
  ls.block_sample++;
  return ISAMPLE_BUFFER_SIZE;
}

int kx::decode_sample(byte* p, int size) noexcept {
  return decode_sample_into(p, size, current_link_state.last_data_item.is);
}

int kx::decode_sample_into(byte* p, int size, ISAMPLE& out) noexcept {
  // A sample of fixed layout is checked once, as a whole, against its
  // length, and then read without further checks.
  const kx::BeReader item(p, size > 0 ? static_cast<std::size_t>(size) : 0);
  if (item.has(0, 2)) {
    const UINT16 flags = kx::load16(item.data());
    if (is_fixed_sample(flags, size) && item.has(0, kFixedLengths.n[flags >> kFixedFlagShift])) {
      return unpack_fixed_sample(item.data(), flags, out);
    }
  }
  return unpack_sample_checked(p, size, out);
}

bool kx::fixed_sample_item(const byte* p, int size, UINT16& flags) noexcept {
  const kx::BeReader item(p, size > 0 ? static_cast<std::size_t>(size) : 0);
  if (!item.has(0, 2)) return false;
  flags = kx::load16(item.data());
  return is_fixed_sample(flags, size) && item.has(0, kFixedLengths.n[flags >> kFixedFlagShift]);
}

extern "C" int unpack_sample(byte* p, int size) { return kx::decode_sample(p, size); }

extern "C" int unpack_event(byte* p, int size) { return kx::decode_event(p, size); }

int kx::decode_event(byte* p, int size) noexcept {
  return decode_event_into(p, size, current_link_state.last_data_item);
}

int kx::decode_event_into(byte* p, int size, ALL_DATA& d) noexcept {
  ILINKDATA& ls = current_link_state;
  const bool old_state = ls.in_sample_block || ls.in_event_block;
  ItemReader c(p, size);

  UINT16 code = 0;
  if (!c.word(code)) return -2;  // not even a code word: nothing decoded
  if (code & 0x0001) return -1;

  const int type = (code >> 8) & 0x3F;
  d.io.type = static_cast<INT16>(type);
  d.io.time = 0;

  int bsize = 0;
  int btype = 0;
  bool whole = false;
  bool control = false;

  if (type >= 1 && type <= 10) {
    IEVENT& e = d.ie;
    e.eye = (code & 0x8000) ? EYE_LEFT : (code & 0x4000) ? EYE_RIGHT : -1;
    UINT16 rd = code & 0x00C0;
    bsize = IEVENT_BUFFER_SIZE;
    btype = BUF_EYE_EVENT;
    e.sttime = e.entime = 0;
    e.hstx = e.hsty = e.gstx = e.gsty = VALUE_MISSING;
    e.sta = kMissing;
    e.henx = e.heny = e.genx = e.geny = VALUE_MISSING;
    e.ena = kMissing;
    e.havx = e.havy = e.gavx = e.gavy = VALUE_MISSING;
    e.ava = kMissing;
    e.avel = e.pvel = e.svel = e.evel = VALUE_MISSING;
    e.supd_x = e.eupd_x = e.supd_y = e.eupd_y = VALUE_MISSING;
    e.status = kMissing;
    whole = decode_eye_tags(c, e, type, rd, ls);
    e.read = rd;
    if (e.sttime == 0 && e.entime != 0) e.sttime = e.entime;
  } else if (type >= DT_SAMPLES_START && type <= DT_EVENTS_END) {
    control = true;
    switch (type) {
      case DT_SAMPLES_START:
        ls.in_sample_block = 1;
        ls.reserved = 0;
        break;
      case DT_EVENTS_START:
        ls.in_event_block = 1;
        ls.reserved = 0;
        break;
      case DT_SAMPLES_END:
        ls.in_sample_block = 0;
        break;
      default:
        ls.in_event_block = 0;
        break;
    }
    bsize = ILINKDATA_BUFFER_SIZE;
    btype = BUF_LINK_STATE;
    whole = decode_control_tags(c, type, ls);
  } else {
    bsize = IOEVENT_BUFFER_SIZE;
    if (type == DT_MESSAGE) {
      btype = BUF_MESSAGE;
      // A message without a text reads as an empty text, its terminator
      // part of the record delivered.
      d.im.length = 0;
      d.im.text[0] = 0;
      bsize = kEmptyMessageSize;
    } else {
      btype = BUF_IO_EVENT;
      d.io.data = (type == DT_INPUTS) ? kMissing : 0;
    }
    whole = decode_short_tags(c, d, type, bsize);
    if (!whole && type == DT_MESSAGE) {
      // A text that runs past the item is not delivered in part.
      d.im.length = 0;
      d.im.text[0] = 0;
      bsize = kEmptyMessageSize;
    }
  }

  last_unpacked_type = static_cast<UINT16>(type);
  last_unpacked_bsize = static_cast<UINT16>(bsize);
  last_unpacked_btype = static_cast<UINT16>(btype);

  if (!whole) return -2;
  if (size > 0 && c.pos() != static_cast<std::size_t>(size)) return -2;

  if (control) {
    if (!old_state && (ls.in_sample_block || ls.in_event_block)) {
      ls.block_number++;
      ls.block_sample = 0;
      ls.block_event = 0;
      ls.first_in_block = 1;
    } else {
      ls.first_in_block = 0;
    }
  } else {
    ls.block_event++;
  }
  return bsize;
}
