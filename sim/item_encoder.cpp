// item_encoder.cpp -- writes sample, event and control items in the
// tracker's tagged coding, and models what a receiver decodes from them.
#include "item_encoder.hpp"

#include <cstdio>
#include <cstring>

#include "wire.hpp"

namespace kxsim {
namespace {

// A bounded big-endian writer over a caller's buffer.  A write that does
// not fit marks it failed and writes nothing more.
class Writer {
 public:
  // A null buffer counts as capacity 0, so the first write of any bytes fails and finish() returns
  // 0.
  Writer(uint8_t* out, size_t cap) : p_(out), cap_(out ? cap : 0) {}
  void u8(uint32_t v) {
    if (!room(1)) return;
    p_[n_++] = static_cast<uint8_t>(v);
  }
  void u16(uint32_t v) {
    if (!room(2)) return;
    wire::put16(p_ + n_, static_cast<uint16_t>(v));
    n_ += 2;
  }
  void u32(uint32_t v) {
    if (!room(4)) return;
    wire::put32(p_ + n_, v);
    n_ += 4;
  }
  void bytes(const void* d, size_t len) {
    if (!room(len)) return;
    if (len) std::memcpy(p_ + n_, d, len);
    n_ += len;
  }
  void tag16(uint8_t tag, uint32_t v) { u8(tag); u16(v); }
  void tag2x16(uint8_t tag, uint32_t a, uint32_t b) { u8(tag); u16(a); u16(b); }
  void tag32(uint8_t tag, uint32_t v) { u8(tag); u32(v); }
  // One check here covers every write before it, which is why the encoders don't test each call.
  // After a failure the buffer may still hold the bytes written so far.
  size_t finish() const { return ok_ ? n_ : 0; }

 private:
  // The test subtracts instead of adding, so a huge len cannot overflow. cap_ - n_ cannot wrap
  // either, since n_ grows only after this check passed. Failure is sticky: a shorter write after
  // a refused one is refused too, so no item is sent with a gap.
  bool room(size_t len) {
    if (!ok_ || len > cap_ - n_) {
      ok_ = false;
      return false;
    }
    return true;
  }
  uint8_t* p_;
  size_t cap_;
  size_t n_ = 0;
  bool ok_ = true;
};

constexpr INT16 kMissing = VALUE_MISSING;
constexpr UINT16 kUMissing = UVALUE_MISSING;

// Keeps the bit pattern of a negative value: -2 goes out as 0xFFFE.
uint16_t u16of(int v) { return static_cast<uint16_t>(v); }

// Writes each entry as type, word count and words, then a zero type byte that ends the block. With
// no entries only that zero goes out, so a sample whose flag is set still carries a complete
// block.
void write_tagged_block(Writer& w, std::span<const TaggedEntry> block, bool& ok) {
  for (const TaggedEntry& e : block) {
    // A zero type would read as the end of the block, and the count has to fit one byte. The
    // refusal goes through ok because the writer itself has not failed.
    if (e.type == 0 || e.words.size() > 255) {
      ok = false;
      return;
    }
    w.u8(e.type);
    w.u8(static_cast<uint32_t>(e.words.size()));
    for (int16_t word : e.words) w.u16(u16of(word));
  }
  w.u8(0);
}

// The part of an eye event that the decoder starts from: every value
// missing, no times.
void reset_event_values(IEVENT& d) {
  d.sttime = d.entime = 0;
  d.hstx = d.hsty = d.gstx = d.gsty = kMissing;
  d.sta = kUMissing;
  d.henx = d.heny = d.genx = d.geny = kMissing;
  d.ena = kUMissing;
  d.havx = d.havy = d.gavx = d.gavy = kMissing;
  d.ava = kUMissing;
  d.avel = d.pvel = d.svel = d.evel = kMissing;
  d.supd_x = d.eupd_x = d.supd_y = d.eupd_y = kMissing;
  d.status = kUMissing;
}

}  // namespace

// ---------------------------------------------------------------- samples

size_t encode_sample(const ISAMPLE& s, uint32_t prev_time, uint8_t* out, size_t cap,
                     std::span<const TaggedEntry> tagged_a, std::span<const TaggedEntry> tagged_b) {
  const uint16_t f = s.flags;
  if (!(f & SF_IS_SAMPLE)) return 0;
  const bool L = f & SF_LEFT, R = f & SF_RIGHT;
  Writer w(out, cap);
  w.u16(f);
  if (f & SF_TIMESTAMP) {
    w.u32(s.time);
  } else {
    // Unsigned subtraction keeps working when the clock wraps: time 5 after 0xFFFFFFFE gives 7. A
    // time before prev_time gives a huge number and is refused here.
    const uint32_t inc = s.time - prev_time;
    if (inc > 255) return 0;
    w.u8(inc);
  }
  // Within a group the left eye's x and y come first, then the right eye's. If neither eye flag is
  // set, the group adds no bytes even though its flag is sent.
  auto pairs = [&](uint16_t flag, const INT16* x, const INT16* y) {
    if (!(f & flag)) return;
    if (L) { w.u16(u16of(x[0])); w.u16(u16of(y[0])); }
    if (R) { w.u16(u16of(x[1])); w.u16(u16of(y[1])); }
  };
  pairs(SF_PUPIL_XY, s.px, s.py);
  pairs(SF_HEADREF_XY, s.hx, s.hy);
  pairs(SF_GAZE_XY, s.gx, s.gy);
  if (f & SF_RESOLUTION) { w.u16(u16of(s.rx)); w.u16(u16of(s.ry)); }
  if (f & SF_PUPIL_SIZE) {
    if (L) w.u16(s.pa[0]);
    if (R) w.u16(s.pa[1]);
  }
  if (f & SF_STATUS) w.u16(s.status);
  if (f & SF_INPUTS) w.u16(s.input);
  if (f & SF_BUTTONS) w.u16(s.buttons);
  if (f & SF_HEAD) {
    // The low nibble of htype is the word count: 0x13 sends three words. Counts 9 to 15 are
    // refused because the loop below would read past the eight words allowed.
    const unsigned n = static_cast<unsigned>(s.htype) & 0x0F;
    if (n > 8) return 0;
    w.u8(static_cast<uint32_t>(s.htype) & 0xFF);
    for (unsigned i = 0; i < n; ++i) w.u16(u16of(s.hdata[i]));
  }
  bool ok = true;
  // Block A must come before block B, as nothing in the blocks themselves tells them apart.
  if (f & SF_TAGGED_A) write_tagged_block(w, tagged_a, ok);
  if (f & SF_TAGGED_B) write_tagged_block(w, tagged_b, ok);
  return ok ? w.finish() : 0;
}

// Applies the same flag tests as encode_sample(), so a change to one needs the same change in the
// other. It checks nothing: a sample that encode_sample() refuses still gives a record here.
ISAMPLE decoded_sample(const ISAMPLE& s) {
  ISAMPLE d;
  std::memset(&d, 0, sizeof d);
  const uint16_t f = s.flags;
  const bool eye[2] = {(f & SF_LEFT) != 0, (f & SF_RIGHT) != 0};
  d.time = s.time;
  d.type = DT_SAMPLE;
  d.flags = f;
  for (int i = 0; i < 2; ++i) {
    d.px[i] = (f & SF_PUPIL_XY) && eye[i] ? s.px[i] : kMissing;
    d.py[i] = (f & SF_PUPIL_XY) && eye[i] ? s.py[i] : kMissing;
    d.hx[i] = (f & SF_HEADREF_XY) && eye[i] ? s.hx[i] : kMissing;
    d.hy[i] = (f & SF_HEADREF_XY) && eye[i] ? s.hy[i] : kMissing;
    d.gx[i] = (f & SF_GAZE_XY) && eye[i] ? s.gx[i] : kMissing;
    d.gy[i] = (f & SF_GAZE_XY) && eye[i] ? s.gy[i] : kMissing;
    d.pa[i] = (f & SF_PUPIL_SIZE) && eye[i] ? s.pa[i] : kUMissing;
  }
  d.rx = (f & SF_RESOLUTION) ? s.rx : kMissing;
  d.ry = (f & SF_RESOLUTION) ? s.ry : kMissing;
  d.status = (f & SF_STATUS) ? s.status : kUMissing;
  d.input = (f & SF_INPUTS) ? s.input : kUMissing;
  d.buttons = (f & SF_BUTTONS) ? s.buttons : 0;
  if (f & SF_HEAD) {
    // Only the low byte of htype is sent, so 0x0103 is expected back as 0x0003.
    d.htype = static_cast<INT16>(static_cast<uint16_t>(s.htype) & 0xFF);
    const unsigned n = static_cast<unsigned>(d.htype) & 0x0F;
    // The bound of 8 is needed because the count has not been checked on this path.
    for (unsigned i = 0; i < n && i < 8; ++i) d.hdata[i] = s.hdata[i];
  }
  return d;
}

// ------------------------------------------------------------- eye events

size_t encode_eye_event(const IEVENT& e, uint32_t fields, uint8_t* out, size_t cap,
                        IEVENT* decoded) {
  // Each selected value is written to the item and to d in the same step, together with its read
  // bits, so bytes and expected record stay in line. A new field needs all three.
  const uint16_t code = static_cast<uint16_t>(e.type);
  if (!is_eye_event(code)) return 0;
  const bool pupil_pos = fields & EF_PUPIL_POSITIONS;

  // The event code fills the high byte and the eye takes its top two bits. Code 8 for the right
  // eye gives 0x0800 | 0x4000 = 0x4800. Codes up to 10 never reach those bits.
  uint16_t word = static_cast<uint16_t>(code << 8);
  if (e.eye == EYE_LEFT) word |= 0x8000;
  else if (e.eye == EYE_RIGHT) word |= 0x4000;

  IEVENT d;
  std::memset(&d, 0, sizeof d);
  d.type = e.type;
  d.eye = e.eye == EYE_LEFT || e.eye == EYE_RIGHT ? e.eye : -1;
  reset_event_values(d);
  uint16_t read = 0;  // the code word carries no read bits

  Writer w(out, cap);
  w.u16(word);
  // Start time before end time: the later of the two decides which time an
  // end event is filed under.
  if (fields & EF_START_TIME) {
    w.tag32(TAG_START_TIME, e.sttime);
    d.time = d.sttime = e.sttime;
    read |= 0x0001;
  }
  if (fields & EF_END_TIME) {
    w.tag32(TAG_END_TIME, e.entime);
    d.entime = e.entime;
    // An end event with start 100 and end 300 gets time 300. For other codes an end time leaves
    // time as the start time set it, or 0 if none was sent.
    if (filed_under_end(code)) d.time = e.entime;
    read |= 0x0040;
  }
  // Both kinds of position land in the same g fields; only the tag and the RD_PUPIL_POS or
  // RD_GAZE_POS bit tell them apart.
  auto pos = [&](uint32_t bit, uint8_t gaze_tag, uint8_t pupil_tag, INT16 x, INT16 y, INT16& dx,
                 INT16& dy, uint16_t rd) {
    if (!(fields & bit)) return;
    w.tag2x16(pupil_pos ? pupil_tag : gaze_tag, u16of(x), u16of(y));
    dx = x;
    dy = y;
    read |= rd | (pupil_pos ? RD_PUPIL_POS : RD_GAZE_POS);
  };
  pos(EF_START_POS, TAG_START_GAZE, TAG_START_PPOS, e.gstx, e.gsty, d.gstx, d.gsty, RD_START_POS);
  pos(EF_END_POS, TAG_END_GAZE, TAG_END_PPOS, e.genx, e.geny, d.genx, d.geny, RD_END_POS);
  pos(EF_AVG_POS, TAG_AVG_GAZE, TAG_AVG_PPOS, e.gavx, e.gavy, d.gavx, d.gavy, RD_AVG_POS);
  // Sets the same start, end or average bit as pos() does, so RD_HEADREF_POS is what shows that
  // head-referenced values came too.
  auto href = [&](uint32_t bit, uint8_t tag, INT16 x, INT16 y, INT16& dx, INT16& dy, uint16_t rd) {
    if (!(fields & bit)) return;
    w.tag2x16(tag, u16of(x), u16of(y));
    dx = x;
    dy = y;
    read |= rd | RD_HEADREF_POS;
  };
  href(EF_START_HREF, TAG_START_HREF, e.hstx, e.hsty, d.hstx, d.hsty, RD_START_POS);
  href(EF_END_HREF, TAG_END_HREF, e.henx, e.heny, d.henx, d.heny, RD_END_POS);
  href(EF_AVG_HREF, TAG_AVG_HREF, e.havx, e.havy, d.havx, d.havy, RD_AVG_POS);
  // The field may be signed or unsigned, so the cast to its own type restores the sign: 0xFFFF
  // becomes -1 in a signed field.
  auto word_tag = [&](uint32_t bit, uint8_t tag, uint16_t v, auto& field, uint16_t rd) {
    if (!(fields & bit)) return;
    w.tag16(tag, v);
    field = static_cast<std::remove_reference_t<decltype(field)>>(v);
    read |= rd;
  };
  word_tag(EF_START_PUPIL, TAG_START_PUPIL, e.sta, d.sta, 0x0081);
  word_tag(EF_END_PUPIL, TAG_END_PUPIL, e.ena, d.ena, 0x0082);
  word_tag(EF_AVG_PUPIL, TAG_AVG_PUPIL, e.ava, d.ava, 0x0084);
  word_tag(EF_START_VEL, TAG_START_VEL, u16of(e.svel), d.svel, 0x0101);
  word_tag(EF_END_VEL, TAG_END_VEL, u16of(e.evel), d.evel, 0x0102);
  word_tag(EF_AVG_VEL, TAG_AVG_VEL, u16of(e.avel), d.avel, 0x0104);
  // Peak and average velocity set the same read bits, so read alone does not show which of them
  // was sent.
  word_tag(EF_PEAK_VEL, TAG_PEAK_VEL, u16of(e.pvel), d.pvel, 0x0104);
  if (fields & EF_START_RES) {
    w.tag2x16(TAG_START_RES, u16of(e.supd_x), u16of(e.supd_y));
    d.supd_x = e.supd_x;
    d.supd_y = e.supd_y;
    read |= 0x0201;
  }
  if (fields & EF_END_RES) {
    w.tag2x16(TAG_END_RES, u16of(e.eupd_x), u16of(e.eupd_y));
    d.eupd_x = e.eupd_x;
    d.eupd_y = e.eupd_y;
    read |= 0x0202;
  }
  word_tag(EF_STATUS, TAG_STATUS, e.status, d.status, RD_STATUS);
  w.u8(TAG_END);

  // With only an end time of 500 sent, sttime becomes 500 as well. The test looks at the value, so
  // a start time sent as 0 is replaced too.
  if (d.sttime == 0 && d.entime != 0) d.sttime = d.entime;
  d.read = read;
  const size_t n = w.finish();
  // On failure the caller's record is left untouched.
  if (n && decoded) *decoded = d;
  return n;
}

// ------------------------------------------------ messages and I/O events

size_t encode_message(uint32_t time, std::string_view text, uint8_t* out, size_t cap,
                      IMESSAGE* decoded, uint16_t* reported) {
  // The length travels as a 16-bit word.
  if (text.size() > 0xFFFF) return 0;
  Writer w(out, cap);
  w.u16(static_cast<uint16_t>(DT_MESSAGE << 8));
  w.tag32(TAG_START_TIME, time);
  w.tag16(TAG_TEXT, static_cast<uint32_t>(text.size()));
  w.bytes(text.data(), text.size());
  w.u8(TAG_END);
  const size_t n = w.finish();
  if (!n) return 0;
  // The item carries the whole text; only the expected record is cut. A text of 300 bytes is sent
  // with length 300, kept as 255 and reported as 9 + 255 = 264.
  const size_t kept = text.size() < 255 ? text.size() : 255;
  if (decoded) {
    std::memset(decoded, 0, sizeof *decoded);
    decoded->time = time;
    decoded->type = DT_MESSAGE;
    decoded->length = static_cast<UINT16>(kept);
    std::memcpy(decoded->text, text.data(), kept);
  }
  if (reported) *reported = static_cast<uint16_t>(9 + kept);
  return n;
}

size_t encode_io_event(uint16_t code, uint32_t time, uint16_t data, uint8_t* out, size_t cap,
                       IOEVENT* decoded, bool send_data) {
  // A code above 63 would, once shifted, spill into the top two bits, which mark the eye in eye
  // events.
  if (code > 63 || is_eye_event(code) || is_control(code) || code == DT_MESSAGE) return 0;
  Writer w(out, cap);
  w.u16(static_cast<uint16_t>(code << 8));
  w.tag32(TAG_START_TIME, time);
  // What the record holds when no data word is sent: missing for an input event, 0 for the others.
  UINT16 got = code == DT_INPUTS ? kUMissing : 0;
  if (send_data && code == DT_BUTTONS) {
    w.tag16(TAG_WORD_V, data);
    got = data;
  } else if (send_data && code == DT_INPUTS) {
    w.tag16(TAG_WORD_U, data);
    got = data;
  }
  w.u8(TAG_END);
  const size_t n = w.finish();
  if (n && decoded) {
    decoded->time = time;
    decoded->type = static_cast<INT16>(code);
    decoded->data = got;
  }
  return n;
}

// ---------------------------------------------------------- control items

size_t encode_control(const ControlItem& c, uint8_t* out, size_t cap) {
  // Control items reuse the tags of eye events for other values, such as TAG_AVG_PUPIL for samdiv,
  // so a tag's meaning depends on the item's code.
  if (!is_control(c.code)) return 0;
  Writer w(out, cap);
  w.u16(static_cast<uint16_t>(c.code << 8));
  w.tag32(TAG_START_TIME, c.time);
  if (c.code == DT_SAMPLES_START) {
    // The rate goes out as 16.16 fixed point: 1000 becomes 65536000. It must stay below 65536 for
    // the product to fit in 32 bits.
    w.tag32(TAG_END_TIME, c.rate_hz * 65536u);
    w.tag16(TAG_AVG_PUPIL, c.samdiv);
    w.tag16(TAG_PEAK_VEL, c.hprescaler);
    w.tag16(TAG_STATUS, c.sample_data);
  } else if (c.code == DT_EVENTS_START) {
    w.tag16(TAG_STATUS, c.event_data);
    // On the wire bit 14 names the left eye and bit 15 the right.
    const uint16_t t = c.event_types;
    // Swaps the top two bits and keeps the rest: 0x8005 becomes 0x4005.
    const uint16_t swapped =
        static_cast<uint16_t>((t & 0x3FFF) | ((t & 0x8000) >> 1) | ((t & 0x4000) << 1));
    w.tag16(TAG_WORD_U, swapped);
  }
  w.tag16(TAG_START_PUPIL, c.prescaler);
  w.tag16(TAG_END_PUPIL, c.vprescaler);
  w.tag16(TAG_WORD_V, c.pprescaler);
  // Bit 15 of the mode word is cleared, and the second word of the pair is 0 only to fill the
  // tag's two-word form.
  if (c.code == DT_SAMPLES_START || c.code == DT_EVENTS_START)
    w.tag2x16(TAG_END_RES, c.mode_word & 0x7FFF, 0);
  w.u8(TAG_END);
  return w.finish();
}

// ---------------------------------------------------------------- compare

namespace {

// Returns true on a difference and puts its description in why. A negative idx means the field is
// not an array.
template <typename T>
bool differ(std::string& why, const char* name, int idx, T want, T got) {
  if (want == got) return false;
  char b[128];
  if (idx >= 0)
    std::snprintf(b, sizeof b, "%s[%d]: sent %ld, decoded %ld", name, idx, static_cast<long>(want),
                  static_cast<long>(got));
  else
    std::snprintf(b, sizeof b, "%s: sent %ld, decoded %ld", name, static_cast<long>(want),
                  static_cast<long>(got));
  why = b;
  return true;
}

}  // namespace

// Returns from the function it is used in, which must have want, got and why in scope.
#define KX_CMP(f) \
  if (differ(why, #f, -1, want.f, got.f)) return why
#define KX_CMP2(f) \
  for (int i = 0; i < 2; ++i) \
    if (differ(why, #f, i, want.f[i], got.f[i])) return why

// The checks stop at the first difference. By the time hdata is reached htype has matched, so
// want's word count holds for both samples.
std::string compare_sample(const ISAMPLE& want, const ISAMPLE& got) {
  std::string why;
  KX_CMP(time);
  KX_CMP(type);
  KX_CMP(flags);
  KX_CMP2(px);
  KX_CMP2(py);
  KX_CMP2(hx);
  KX_CMP2(hy);
  KX_CMP2(gx);
  KX_CMP2(gy);
  KX_CMP(rx);
  KX_CMP(ry);
  if (want.flags & SF_PUPIL_SIZE) KX_CMP2(pa);
  KX_CMP(status);
  KX_CMP(input);
  KX_CMP(buttons);
  KX_CMP(htype);
  if (want.flags & SF_HEAD) {
    const int n = want.htype & 0x0F;
    for (int i = 0; i < n && i < 8; ++i)
      if (differ(why, "hdata", i, want.hdata[i], got.hdata[i])) return why;
  }
  return why;
}

// want should be the record that encode_eye_event() put in decoded, not the event passed to it:
// values that were not selected are missing there and would differ.
std::string compare_event(const IEVENT& want, const IEVENT& got) {
  std::string why;
  KX_CMP(time);
  KX_CMP(type);
  KX_CMP(read);
  KX_CMP(eye);
  KX_CMP(sttime);
  KX_CMP(entime);
  KX_CMP(hstx);
  KX_CMP(hsty);
  KX_CMP(gstx);
  KX_CMP(gsty);
  KX_CMP(sta);
  KX_CMP(henx);
  KX_CMP(heny);
  KX_CMP(genx);
  KX_CMP(geny);
  KX_CMP(ena);
  KX_CMP(havx);
  KX_CMP(havy);
  KX_CMP(gavx);
  KX_CMP(gavy);
  KX_CMP(ava);
  KX_CMP(avel);
  KX_CMP(pvel);
  KX_CMP(svel);
  KX_CMP(evel);
  KX_CMP(supd_x);
  KX_CMP(eupd_x);
  KX_CMP(supd_y);
  KX_CMP(eupd_y);
  KX_CMP(status);
  return why;
}

std::string compare_message(const IMESSAGE& want, const IMESSAGE& got) {
  std::string why;
  KX_CMP(time);
  KX_CMP(type);
  KX_CMP(length);
  // Runs one byte past the text, so the zero after it is compared too. The bound of 260 limits the
  // loop if length is out of range.
  for (int i = 0; i <= want.length && i < 260; ++i)
    if (differ(why, "text", i, want.text[i], got.text[i])) return why;
  return why;
}

// Here too want is the decoded record, since an event sent without its data word holds a default
// there.
std::string compare_io_event(const IOEVENT& want, const IOEVENT& got) {
  std::string why;
  KX_CMP(time);
  KX_CMP(type);
  KX_CMP(data);
  return why;
}

#undef KX_CMP
#undef KX_CMP2

}  // namespace kxsim
