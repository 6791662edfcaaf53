// xl_fsample.cpp -- the block read's speed trick: a queued sample decoded
// straight into its floating-point record.
//
// The plain way decodes a sample item into an ISAMPLE, converts that into
// an FSAMPLE (gaze and resolution divided by the prescaler) and then, when
// asked, turns every missing value into NaN: three passes over the record.
// For a sample of fixed layout (what trackers stream) the pass here reads
// each value at its offset and writes its float, NaN or marker at once;
// every other sample takes the plain way.  Same records, the same decoder
// state afterwards, for every fixed layout and both missing forms
// (test_unpak); what it buys is printed by bench/bench_tricks.
#include <cmath>
#include <cstring>
#include <limits>

#include "be_reader.hpp"
#include "xl_hot.hpp"
#include "xl_link.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr UINT16 kMissing = UVALUE_MISSING;

// The sample flags a value of FSAMPLE needs, px[0] to ry in order.
constexpr UINT16 kSampleNeeds[16] = {
    SF_PUPIL_XY | SF_LEFT,   SF_PUPIL_XY | SF_RIGHT,   SF_PUPIL_XY | SF_LEFT,   SF_PUPIL_XY | SF_RIGHT,
    SF_HEADREF_XY | SF_LEFT, SF_HEADREF_XY | SF_RIGHT, SF_HEADREF_XY | SF_LEFT, SF_HEADREF_XY | SF_RIGHT,
    SF_PUPIL_SIZE | SF_LEFT, SF_PUPIL_SIZE | SF_RIGHT, SF_GAZE_XY | SF_LEFT,    SF_GAZE_XY | SF_RIGHT,
    SF_GAZE_XY | SF_LEFT,    SF_GAZE_XY | SF_RIGHT,    SF_RESOLUTION,           SF_RESOLUTION};

static_assert(offsetof(FSAMPLE, ry) - offsetof(FSAMPLE, px) == 15 * sizeof(float),
              "the values of an FSAMPLE are 16 floats in a row, px[0] to ry");

// The float of one value as the plain way ends with it.  Nan: missing
// values as NaN, else as the float record's markers (-32768.0, 32768.0 in
// a pupil size).
template <bool Nan>
struct Values {
  static float absent() { return Nan ? kNaN : -32768.0f; }
  static float absent_size() { return Nan ? kNaN : 32768.0f; }
  static float plain(INT16 v) { return Nan && v == VALUE_MISSING ? kNaN : static_cast<float>(v); }
  static float size(UINT16 v) { return Nan && v == kMissing ? kNaN : static_cast<float>(v); }
  static float scaled(INT16 v, float p) { return v == VALUE_MISSING ? absent() : static_cast<float>(v) / p; }
};

template <bool Nan>
void fixed_sample_float(const byte* item, UINT16 flags, FSAMPLE& f, UINT16 prescaler) {
  using V = Values<Nan>;
  ILINKDATA& ls = current_link_state;
  const float p = static_cast<float>(prescaler ? prescaler : 1);
  const bool left = flags & SF_LEFT;
  const bool right = flags & SF_RIGHT;
  const byte* q = item + 2;  // after the flag word
  auto s16 = [&q] {
    const INT16 v = static_cast<INT16>(kx::load16(q));
    q += 2;
    return v;
  };
  auto u16 = [&q] {
    const UINT16 v = kx::load16(q);
    q += 2;
    return v;
  };

  f.type = DT_SAMPLE;
  f.flags = flags;
  if (flags & SF_TIMESTAMP) {
    f.time = kx::load32(q);
    q += 4;
  } else {
    f.time = last_sample_time + *q++;
  }
  last_sample_time = f.time;

  auto pair_group = [&](UINT16 group, float* x, float* y, bool scale) {
    const bool sent = flags & group;
    for (int eye = 0; eye < 2; ++eye) {
      if (sent && (eye ? right : left)) {
        const INT16 a = s16(), b = s16();
        x[eye] = scale ? V::scaled(a, p) : V::plain(a);
        y[eye] = scale ? V::scaled(b, p) : V::plain(b);
      } else {
        x[eye] = y[eye] = V::absent();
      }
    }
  };
  pair_group(SF_PUPIL_XY, f.px, f.py, false);
  pair_group(SF_HEADREF_XY, f.hx, f.hy, false);
  pair_group(SF_GAZE_XY, f.gx, f.gy, true);

  if (flags & SF_RESOLUTION) {
    const INT16 rx = s16(), ry = s16();
    ls.last_resx = static_cast<UINT16>(rx);
    ls.last_resy = static_cast<UINT16>(ry);
    f.rx = V::scaled(rx, p);
    f.ry = V::scaled(ry, p);
  } else {
    f.rx = f.ry = V::absent();
  }

  const bool sizes = flags & SF_PUPIL_SIZE;
  for (int eye = 0; eye < 2; ++eye) {
    if (sizes && (eye ? right : left)) {
      const UINT16 v = u16();
      ls.last_pupil[eye] = v;
      f.pa[eye] = V::size(v);
    } else {
      f.pa[eye] = V::absent_size();
    }
  }
  if (flags & SF_STATUS)
    ls.last_status = f.status = u16();
  else
    f.status = kMissing;
  f.input = (flags & SF_INPUTS) ? u16() : kMissing;
  f.buttons = (flags & SF_BUTTONS) ? u16() : 0;
  f.htype = 0;
  std::memset(f.hdata, 0, sizeof f.hdata);

  last_unpacked_type = DT_SAMPLE;
  last_unpacked_bsize = ISAMPLE_BUFFER_SIZE;
  last_unpacked_btype = BUF_SAMPLE;
  ls.block_sample++;
}

}  // namespace

void kx::sample_missing_as_nan(FSAMPLE& s) noexcept {
  // Branch-free over the 16 values in a row, so that the compiler can do
  // them several at a time.
  float* v = &s.px[0];
  const UINT16 flags = s.flags;
  for (int i = 0; i < 16; ++i) {
    const bool pupil_size = i == 8 || i == 9;  // its marker is the unsigned 0x8000
    const bool gone = (flags & kSampleNeeds[i]) != kSampleNeeds[i] || v[i] == -32768.0f ||
                      (pupil_size && v[i] == 32768.0f);
    v[i] = gone ? kNaN : v[i];
  }
}

int kx::decode_sample_float(byte* p, int size, FSAMPLE& out, UINT16 prescaler, bool nan) noexcept {
  UINT16 flags = 0;
  if (kx::fixed_sample_item(p, size, flags)) {
    if (nan)
      fixed_sample_float<true>(p, flags, out, prescaler);
    else
      fixed_sample_float<false>(p, flags, out, prescaler);
    return ISAMPLE_BUFFER_SIZE;
  }
  ISAMPLE s{};  // head data words beyond those sent read as 0
  const int r = kx::decode_sample_into(p, size, s);
  if (r < 0) return r;
  kx::float_sample(s, out, prescaler);
  if (nan) kx::sample_missing_as_nan(out);
  return r;
}

void kx::sample_from_float(const FSAMPLE& f, ISAMPLE& s, UINT16 prescaler) noexcept {
  const double p = prescaler ? prescaler : 1;
  // NaN and the float markers are the integer marker; a value divided by
  // the prescaler comes back whole (the division is off by far less than
  // half a unit).
  auto plain = [](float v) {
    return std::isnan(v) || v == -32768.0f ? static_cast<INT16>(VALUE_MISSING) : static_cast<INT16>(v);
  };
  auto scaled = [p](float v) {
    return std::isnan(v) || v == -32768.0f ? static_cast<INT16>(VALUE_MISSING)
                                           : static_cast<INT16>(std::lround(static_cast<double>(v) * p));
  };
  auto size = [](float v) {
    return std::isnan(v) || v == 32768.0f ? static_cast<UINT16>(kMissing) : static_cast<UINT16>(v);
  };
  s.time = f.time;
  s.type = f.type;
  s.flags = f.flags;
  for (int i = 0; i < 2; ++i) {
    s.px[i] = plain(f.px[i]);
    s.py[i] = plain(f.py[i]);
    s.hx[i] = plain(f.hx[i]);
    s.hy[i] = plain(f.hy[i]);
    s.pa[i] = size(f.pa[i]);
    s.gx[i] = scaled(f.gx[i]);
    s.gy[i] = scaled(f.gy[i]);
  }
  s.rx = scaled(f.rx);
  s.ry = scaled(f.ry);
  s.status = f.status;
  s.input = f.input;
  s.buttons = f.buttons;
  s.htype = f.htype;
  std::memcpy(s.hdata, f.hdata, sizeof s.hdata);
}
