// Decoding of sample and event items into the integer records and the link
// state.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "data_helpers.hpp"
#include "xl_hot.hpp"

namespace {

using kxdata::Bytes;
using kxdata::Item;

// Decodes from an exact-size heap copy, so that a read past the item is
// caught by the address sanitizer.
int sample(const Item& it, int size) {
  std::vector<byte> copy(it.b);
  return unpack_sample(copy.empty() ? nullptr : copy.data(), size);
}
int sample(const Item& it) { return sample(it, it.size()); }
int event(const Item& it, int size) {
  std::vector<byte> copy(it.b);
  return unpack_event(copy.empty() ? nullptr : copy.data(), size);
}
int event(const Item& it) { return event(it, it.size()); }

ILINKDATA& ls = current_link_state;
ISAMPLE& S = current_link_state.last_data_item.is;
IEVENT& E = current_link_state.last_data_item.ie;

class Unpack : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(&current_link_state, 0, sizeof current_link_state);
    std::memset(&current_link_state.last_data_item, 0x55, sizeof(ALL_DATA));
    last_sample_time = 0;
  }
};

void expect_event_fields_missing_except(std::initializer_list<const void*> set) {
  const IEVENT& e = E;
  const void* fields[] = {&e.hstx, &e.hsty, &e.gstx, &e.gsty, &e.sta, &e.henx, &e.heny,
                          &e.genx, &e.geny, &e.ena, &e.havx, &e.havy, &e.gavx, &e.gavy,
                          &e.ava, &e.avel, &e.pvel, &e.svel, &e.evel, &e.supd_x, &e.eupd_x,
                          &e.supd_y, &e.eupd_y, &e.status};
  for (const void* f : fields) {
    bool skip = false;
    for (const void* s : set) skip |= (s == f);
    if (skip) continue;
    UINT16 v;
    std::memcpy(&v, f, 2);
    EXPECT_EQ(v, 0x8000) << "field at offset "
                         << (static_cast<const byte*>(f) - reinterpret_cast<const byte*>(&e));
  }
}

TEST_F(Unpack, WorkedSample) {
  Item it;
  it.w(0xA401).l(1000).w(500).w(250);
  ASSERT_EQ(it.size(), 10);
  ls.block_sample = 7;
  EXPECT_EQ(sample(it), 64);
  EXPECT_EQ(S.type, DT_SAMPLE);
  EXPECT_EQ(S.flags, 0xA401);
  EXPECT_EQ(S.time, 1000u);
  EXPECT_EQ(S.gx[0], 500);
  EXPECT_EQ(S.gy[0], 250);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(S.px[i], VALUE_MISSING);
    EXPECT_EQ(S.py[i], VALUE_MISSING);
    EXPECT_EQ(S.hx[i], VALUE_MISSING);
    EXPECT_EQ(S.hy[i], VALUE_MISSING);
    EXPECT_EQ(S.pa[i], 0x8000);
  }
  EXPECT_EQ(S.gx[1], VALUE_MISSING);
  EXPECT_EQ(S.gy[1], VALUE_MISSING);
  EXPECT_EQ(S.rx, VALUE_MISSING);
  EXPECT_EQ(S.ry, VALUE_MISSING);
  EXPECT_EQ(S.status, 0x8000);
  EXPECT_EQ(S.input, 0x8000);
  EXPECT_EQ(S.buttons, 0);
  EXPECT_EQ(S.htype, 0);
  EXPECT_EQ(last_sample_time, 1000u);
  EXPECT_EQ(last_unpacked_type, 200);
  EXPECT_EQ(last_unpacked_bsize, 64);
  EXPECT_EQ(last_unpacked_btype, BUF_SAMPLE);
  EXPECT_EQ(ls.block_sample, 8u);
}

TEST_F(Unpack, WorkedEvent) {
  Item it;
  it.w(0x8800).tagl(0x21, 1000).tagl(0x41, 1200).tag2(0x28, 100, 200).u8(0);
  ASSERT_EQ(it.size(), 18);
  ls.block_event = 3;
  EXPECT_EQ(event(it), 68);
  EXPECT_EQ(E.type, 8);
  EXPECT_EQ(E.eye, EYE_LEFT);
  EXPECT_EQ(E.sttime, 1000u);
  EXPECT_EQ(E.entime, 1200u);
  EXPECT_EQ(E.time, 1200u);
  EXPECT_EQ(E.gstx, 100);
  EXPECT_EQ(E.gsty, 200);
  EXPECT_EQ(E.read, 0x0449);
  expect_event_fields_missing_except({&E.gstx, &E.gsty});
  EXPECT_EQ(last_unpacked_btype, BUF_EYE_EVENT);
  EXPECT_EQ(ls.block_event, 4u);
}

TEST_F(Unpack, SampleWithEveryGroupAndTimeIncrements) {
  // Both eyes, every group, head data with three words, both tagged blocks.
  const UINT16 flags = 0xFFFD;  // every flag but bit 1
  Item it;
  it.w(flags).l(50000);
  it.w(1).w(2).w(3).w(4);          // pupil L, R
  it.w(5).w(6).w(7).w(8);          // head-referenced L, R
  it.w(9).w(10).w(11).w(0xFFFF);   // gaze L, R (-1)
  it.w(300).w(310);                // resolution
  it.w(1200).w(0x9000);            // pupil sizes (the second above 0x7FFF)
  it.w(0x00AB).w(0x1234).w(0x0003);  // status, input, buttons
  it.u8(0x23).w(101).w(102).w(103);  // htype 0x23: three words
  it.u8(1).u8(2).w(0).w(0).u8(0);    // tagged block A: one entry of two words
  it.u8(0);                          // tagged block B: empty
  EXPECT_EQ(sample(it), 64);
  EXPECT_EQ(S.time, 50000u);
  EXPECT_EQ(S.px[0], 1);
  EXPECT_EQ(S.py[0], 2);
  EXPECT_EQ(S.px[1], 3);
  EXPECT_EQ(S.py[1], 4);
  EXPECT_EQ(S.hx[0], 5);
  EXPECT_EQ(S.hy[1], 8);
  EXPECT_EQ(S.gx[0], 9);
  EXPECT_EQ(S.gy[1], -1);
  EXPECT_EQ(S.rx, 300);
  EXPECT_EQ(S.ry, 310);
  EXPECT_EQ(S.pa[0], 1200);
  EXPECT_EQ(S.pa[1], 0x9000);
  EXPECT_EQ(S.status, 0xAB);
  EXPECT_EQ(S.input, 0x1234);
  EXPECT_EQ(S.buttons, 3);
  EXPECT_EQ(S.htype, 0x23);
  EXPECT_EQ(S.hdata[0], 101);
  EXPECT_EQ(S.hdata[2], 103);
  EXPECT_EQ(ls.last_resx, 300);
  EXPECT_EQ(ls.last_resy, 310);
  EXPECT_EQ(ls.last_pupil[0], 1200);
  EXPECT_EQ(ls.last_pupil[1], 0x9000);
  EXPECT_EQ(ls.last_status, 0xAB);

  // The next sample carries a 1-byte increment and only the right eye.
  Item next;
  next.w(SF_RIGHT | SF_GAZE_XY | SF_IS_SAMPLE).u8(250).w(70).w(80);
  EXPECT_EQ(sample(next), 64);
  EXPECT_EQ(S.time, 50250u);
  EXPECT_EQ(S.gx[0], VALUE_MISSING);
  EXPECT_EQ(S.gx[1], 70);
  EXPECT_EQ(S.gy[1], 80);

  // A flag word of 0x0001 leaves everything missing.
  Item bare;
  bare.w(0x0001).u8(4);
  EXPECT_EQ(sample(bare), 64);
  EXPECT_EQ(S.time, 50254u);
  EXPECT_EQ(S.gx[1], VALUE_MISSING);
  EXPECT_EQ(S.px[0], VALUE_MISSING);
  EXPECT_EQ(S.rx, VALUE_MISSING);
  EXPECT_EQ(S.pa[0], 0x8000);
  EXPECT_EQ(S.pa[1], 0x8000);
  EXPECT_EQ(S.status, 0x8000);
  EXPECT_EQ(S.input, 0x8000);
  EXPECT_EQ(S.buttons, 0);
  EXPECT_EQ(S.htype, 0);
}

// Every sample of fixed layout (no head data, no tagged blocks) decodes the
// same through the whole-item path as through the path that checks each
// field: the record, the parts of it never sent, and the link state.
TEST_F(Unpack, FixedLayoutsMatchTheCheckedDecodeForEveryFlagWord) {
  struct Result {
    int rc;
    ALL_DATA item;
    UINT32 time;
    UINT16 resx, resy, pupil0, pupil1, status;
    UINT16 block_sample;
  };
  auto decode = [](const Bytes& b, int size) {
    std::memset(&current_link_state, 0, sizeof current_link_state);
    std::memset(&current_link_state.last_data_item, 0x55, sizeof(ALL_DATA));
    last_sample_time = 1000;
    std::vector<byte> copy(b);
    Result r;
    std::memset(&r, 0, sizeof r);
    r.rc = unpack_sample(copy.data(), size);
    std::memcpy(&r.item, &current_link_state.last_data_item, sizeof r.item);
    r.time = last_sample_time;
    r.resx = ls.last_resx;
    r.resy = ls.last_resy;
    r.pupil0 = ls.last_pupil[0];
    r.pupil1 = ls.last_pupil[1];
    r.status = ls.last_status;
    r.block_sample = static_cast<UINT16>(ls.block_sample);
    return r;
  };
  for (unsigned i = 0; i < 2048; ++i) {
    const UINT16 flags = static_cast<UINT16>((i << 5) | SF_IS_SAMPLE);
    const int eyes = ((flags & SF_LEFT) ? 1 : 0) + ((flags & SF_RIGHT) ? 1 : 0);
    int words = 0;
    for (UINT16 g : {SF_PUPIL_XY, SF_HEADREF_XY, SF_GAZE_XY})
      if (flags & g) words += 2 * eyes;
    if (flags & SF_RESOLUTION) words += 2;
    if (flags & SF_PUPIL_SIZE) words += eyes;
    for (UINT16 g : {SF_STATUS, SF_INPUTS, SF_BUTTONS})
      if (flags & g) words += 1;
    Item it;
    it.w(flags);
    if (flags & SF_TIMESTAMP)
      it.l(0x81234567u + i);
    else
      it.u8(0x9A);
    for (int k = 0; k < words; ++k) it.w((0x8001u + 0x1357u * static_cast<unsigned>(k) + 7 * i) & 0xFFFF);

    const Result whole = decode(it.b, it.size());
    const Result checked = decode(it.b, 0);  // vouched for: every field checked as read
    ASSERT_EQ(whole.rc, ISAMPLE_BUFFER_SIZE) << "flags " << std::hex << flags;
    ASSERT_EQ(checked.rc, ISAMPLE_BUFFER_SIZE) << "flags " << std::hex << flags;
    ASSERT_EQ(std::memcmp(&whole.item, &checked.item, sizeof(ALL_DATA)), 0)
        << "flags " << std::hex << flags;
    EXPECT_EQ(whole.time, checked.time);
    EXPECT_EQ(whole.resx, checked.resx);
    EXPECT_EQ(whole.resy, checked.resy);
    EXPECT_EQ(whole.pupil0, checked.pupil0);
    EXPECT_EQ(whole.pupil1, checked.pupil1);
    EXPECT_EQ(whole.status, checked.status);
    EXPECT_EQ(whole.block_sample, checked.block_sample);
    // One byte short is never taken as whole.
    EXPECT_EQ(decode(Bytes(it.b.begin(), it.b.end() - 1), it.size() - 1).rc, -2)
        << "flags " << std::hex << flags;
  }
}

// The block read's one-pass decode into a float record against the plain
// way (decode, convert, NaN pass): the same record and decoder state for
// every fixed layout, with values that are the missing markers, both
// missing forms and two prescalers; and a sample with head data, which
// takes the plain way.  The integer record made back from the float one is
// the decoded one.
TEST_F(Unpack, FloatDecodeInOnePassMatchesThePlainWay) {
  struct State {
    UINT32 time;
    UINT16 resx, resy, pupil0, pupil1, status, type, bsize, btype;
    UINT32 block_sample;
    bool operator==(const State&) const = default;
  };
  auto state = [] {
    return State{last_sample_time, ls.last_resx,       ls.last_resy,       ls.last_pupil[0],
                 ls.last_pupil[1], ls.last_status,     last_unpacked_type, last_unpacked_bsize,
                 last_unpacked_btype, static_cast<UINT32>(ls.block_sample)};
  };
  auto reset = [] {
    std::memset(&current_link_state, 0, sizeof current_link_state);
    last_sample_time = 1000;
    last_unpacked_type = last_unpacked_bsize = last_unpacked_btype = 0;
  };
  const UINT16 values[] = {0x8000, 0x1234, 0xFFFF, 0x7FFF, 0x0000, 0x8001, 0x0457};
  auto check = [&](const Bytes& b, UINT16 flags) {
    for (UINT16 p : {1, 10})
      for (bool nan : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "flags " << std::hex << flags << std::dec << " prescaler " << p
                                          << " nan " << nan);
        std::vector<byte> copy(b);
        reset();
        ISAMPLE is;
        std::memset(&is, 0, sizeof is);
        FSAMPLE plain;
        std::memset(&plain, 0x55, sizeof plain);
        const int rc_plain = kx::decode_sample_into(copy.data(), static_cast<int>(copy.size()), is);
        kx::float_sample(is, plain, p);
        if (nan) kx::sample_missing_as_nan(plain);
        const State after_plain = state();
        reset();
        FSAMPLE fused;
        std::memset(&fused, 0x55, sizeof fused);
        const int rc_fused = kx::decode_sample_float(copy.data(), static_cast<int>(copy.size()), fused, p, nan);
        ASSERT_EQ(rc_fused, rc_plain);
        ASSERT_EQ(rc_fused, ISAMPLE_BUFFER_SIZE);
        ASSERT_EQ(std::memcmp(&fused, &plain, sizeof fused), 0);
        EXPECT_TRUE(state() == after_plain);
        ISAMPLE back;
        kx::sample_from_float(fused, back, p);
        EXPECT_EQ(std::memcmp(&back, &is, sizeof back), 0);
      }
  };
  for (unsigned i = 0; i < 2048; ++i) {
    const UINT16 flags = static_cast<UINT16>((i << 5) | SF_IS_SAMPLE);
    Item it;
    it.w(flags);
    if (flags & SF_TIMESTAMP)
      it.l(0x81234567u + i);
    else
      it.u8(0x9A);
    // as many words as the layout takes (the length of the item tells)
    const int eyes = ((flags & SF_LEFT) ? 1 : 0) + ((flags & SF_RIGHT) ? 1 : 0);
    int words = 0;
    for (UINT16 g : {SF_PUPIL_XY, SF_HEADREF_XY, SF_GAZE_XY})
      if (flags & g) words += 2 * eyes;
    if (flags & SF_RESOLUTION) words += 2;
    if (flags & SF_PUPIL_SIZE) words += eyes;
    for (UINT16 g : {SF_STATUS, SF_INPUTS, SF_BUTTONS})
      if (flags & g) words += 1;
    for (int k = 0; k < words; ++k) it.w(values[(static_cast<unsigned>(k) + i) % 7]);
    check(it.b, flags);
    if (HasFatalFailure()) return;
  }
  // Head data: the plain way, inside the one-pass call.
  const UINT16 head = SF_IS_SAMPLE | SF_LEFT | SF_TIMESTAMP | SF_GAZE_XY | SF_HEAD;
  Item it;
  it.w(head).l(5000).w(0x8000).w(1234).u8(0x02).w(7).w(0x8000);
  check(it.b, head);
}

TEST_F(Unpack, SampleFailures) {
  struct Case {
    const char* what;
    Item item;
    int size;  // -1: the item's length
    int result;
  };
  Item worked;
  worked.w(0xA401).l(1000).w(500).w(250);
  Item head9;  // a head-data count above 8 stores 8 words, the rest is surplus
  head9.w(SF_HEAD | SF_IS_SAMPLE).u8(0);
  head9.u8(0x09);
  for (int i = 0; i < 9; ++i) head9.w(i);
  Item longer = worked;
  longer.u8(0);
  Case cases[] = {
      {"not a sample", Item().w(0x8800).u8(0), -1, -1},
      {"one byte more than decoded", longer, -1, -2},
      {"head count above 8", head9, -1, -2},
      {"item shorter than its fields", worked, 8, -2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sample(c.item, c.size < 0 ? c.item.size() : c.size), c.result);
  }
  EXPECT_EQ(S.hdata[7], 7);  // the ninth word was not stored
}

// Every cut of a valid item fails with -2 without reading past the cut.
TEST_F(Unpack, TruncatedItemsNeverReadPastTheirEnd) {
  Item s;
  s.w(0xFFFD).l(1).w(1).w(2).w(3).w(4).w(5).w(6).w(7).w(8).w(9).w(10).w(11).w(12);
  s.w(1).w(2).w(3).w(4).w(5).w(6).w(7).u8(0x12).w(1).w(2).u8(3).u8(1).w(9).u8(0).u8(0);
  ASSERT_EQ(sample(s), 64);
  for (int n = 1; n < s.size(); ++n) {
    Item cut;
    cut.b.assign(s.b.begin(), s.b.begin() + n);
    EXPECT_EQ(sample(cut, n), -2) << n;
  }
  Item m;
  m.w(0x1800).tagl(0x21, 5).tag(0x5E, 4).u8('a').u8('b').u8('c').u8('d').tag2(0x28, 1, 2).u8(0);
  Item e;
  e.w(0x4100).tagl(0x21, 5).tag2(0x2A, 1, 2).tag(0x93, 3).u8(0x5E).w(7).u8(0);
  for (const Item* it : {&m, &e}) {
    ASSERT_GT(event(*it), 0);
    for (int n = 1; n < it->size(); ++n) {
      Item cut;
      cut.b.assign(it->b.begin(), it->b.begin() + n);
      EXPECT_EQ(event(cut, n), -2) << n;
    }
  }
}

// One tag at a time in an eye event (code 1, right eye): what it sets and
// which read bits it adds.
TEST_F(Unpack, EyeEventTags) {
  struct Case {
    Item tags;
    UINT16 read;
    std::function<void()> check;
  };
  Case cases[] = {
      {Item().tagl(0x21, 77), 0x0001, [] { EXPECT_EQ(E.time, 77u); EXPECT_EQ(E.sttime, 77u); }},
      // code 1 is filed under its start time: 'A' leaves time alone
      {Item().tagl(0x41, 88), 0x0040,
       [] { EXPECT_EQ(E.entime, 88u); EXPECT_EQ(E.sttime, 88u); EXPECT_EQ(E.time, 0u); }},
      {Item().tag(0x30, 11), 0x0081, [] { EXPECT_EQ(E.sta, 11); }},
      {Item().tag(0x51, 12), 0x0082, [] { EXPECT_EQ(E.ena, 12); }},
      {Item().tag(0x72, 13), 0x0084, [] { EXPECT_EQ(E.ava, 13); }},
      {Item().tag(0xB4, 14), 0x2000,
       [] { EXPECT_EQ(E.status, 14); EXPECT_EQ(ls.last_status, 14); }},
      {Item().tag(0x55, 15), 0x0000, [] {}},
      {Item().tag(0x93, 16), 0x0104, [] { EXPECT_EQ(E.pvel, 16); }},
      {Item().tag2(0x2B, 1, 2), 0x0201, [] { EXPECT_EQ(E.supd_x, 1); EXPECT_EQ(E.supd_y, 2); }},
      {Item().tag2(0x4B, 3, 4), 0x0202, [] { EXPECT_EQ(E.eupd_x, 3); EXPECT_EQ(E.eupd_y, 4); }},
      {Item().tag2(0x28, 5, 6), 0x0408, [] { EXPECT_EQ(E.gstx, 5); EXPECT_EQ(E.gsty, 6); }},
      {Item().tag2(0x48, 7, 8), 0x0410, [] { EXPECT_EQ(E.genx, 7); EXPECT_EQ(E.geny, 8); }},
      {Item().tag2(0x68, 9, 10), 0x0420, [] { EXPECT_EQ(E.gavx, 9); EXPECT_EQ(E.gavy, 10); }},
      {Item().tag2(0x2A, 5, 6), 0x1008, [] { EXPECT_EQ(E.gstx, 5); EXPECT_EQ(E.gsty, 6); }},
      {Item().tag2(0x4A, 7, 8), 0x1010, [] { EXPECT_EQ(E.genx, 7); EXPECT_EQ(E.geny, 8); }},
      {Item().tag2(0x6A, 9, 10), 0x1020, [] { EXPECT_EQ(E.gavx, 9); EXPECT_EQ(E.gavy, 10); }},
      {Item().tag2(0x29, 1, 2), 0x0808, [] { EXPECT_EQ(E.hstx, 1); EXPECT_EQ(E.hsty, 2); }},
      {Item().tag2(0x49, 3, 4), 0x0810, [] { EXPECT_EQ(E.henx, 3); EXPECT_EQ(E.heny, 4); }},
      {Item().tag2(0x69, 5, 6), 0x0820, [] { EXPECT_EQ(E.havx, 5); EXPECT_EQ(E.havy, 6); }},
      {Item().tag(0x33, 21), 0x0101, [] { EXPECT_EQ(E.svel, 21); }},
      {Item().tag(0x53, 22), 0x0102, [] { EXPECT_EQ(E.evel, 22); }},
      {Item().tag(0x73, 23), 0x0104, [] { EXPECT_EQ(E.avel, 23); }},
      {Item().tag(0x56, 24), 0x0000, [] {}},
      // '^' is passed over as one word in an eye event
      {Item().tag(0x5E, 0x0102), 0x0000, [] {}},
      // unknown tags: one word with bit 4 set, two words without
      {Item().tag(0x17, 1).tag2(0x07, 1, 2), 0x0000, [] {}},
  };
  for (auto& c : cases) {
    Item it;
    it.w(0x4100);
    it.b.insert(it.b.end(), c.tags.b.begin(), c.tags.b.end());
    it.u8(0);
    SCOPED_TRACE(::testing::PrintToString(c.tags.b));
    ASSERT_EQ(event(it), 68);
    EXPECT_EQ(E.type, 1);
    EXPECT_EQ(E.eye, EYE_RIGHT);
    EXPECT_EQ(E.read, c.read);
    c.check();
  }
}

TEST_F(Unpack, EyeCodesReadBitsAndNoLeakBetweenEvents) {
  // Both eye bits: left wins; bits 7..6 start the read flags.
  EXPECT_EQ(event(Item().w(0xC2C0).tagl(0x21, 10).tag(0x93, 5).u8(0)), 68);
  EXPECT_EQ(E.eye, EYE_LEFT);
  EXPECT_EQ(E.type, 2);
  EXPECT_EQ(E.read, 0x00C0 | 0x0001 | 0x0104);
  // Code 2 is filed under its end time when 'A' comes last.
  EXPECT_EQ(event(Item().w(0x0200).tagl(0x21, 10).tagl(0x41, 30).u8(0)), 68);
  EXPECT_EQ(E.eye, -1);
  EXPECT_EQ(E.time, 30u);
  // ...and under the start time when '!' comes last.
  EXPECT_EQ(event(Item().w(0x0200).tagl(0x41, 30).tagl(0x21, 10).u8(0)), 68);
  EXPECT_EQ(E.time, 10u);
  // Nothing of the previous event stays.
  EXPECT_EQ(event(Item().w(0x0500).u8(0)), 68);
  EXPECT_EQ(E.sttime, 0u);
  EXPECT_EQ(E.entime, 0u);
  EXPECT_EQ(E.time, 0u);
  EXPECT_EQ(E.read, 0);
  expect_event_fields_missing_except({});
  // An event code word with bit 0 set is refused and changes nothing.
  E.type = 99;
  EXPECT_EQ(event(Item().w(0x0501).u8(0)), -1);
  EXPECT_EQ(E.type, 99);
}

TEST_F(Unpack, MessagesAndShortEvents) {
  const std::string text(300, 'x');
  Item m;
  m.w(0x1800).tagl(0x21, 4242).tag(0x5E, 300);
  m.b.insert(m.b.end(), text.begin(), text.end());
  m.u8(0);
  EXPECT_EQ(event(m), 264);
  const IMESSAGE& im = current_link_state.last_data_item.im;
  EXPECT_EQ(im.type, DT_MESSAGE);
  EXPECT_EQ(im.time, 4242u);
  EXPECT_EQ(im.length, 255);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(im.text)), std::string(255, 'x'));
  EXPECT_EQ(last_unpacked_btype, BUF_MESSAGE);
  EXPECT_EQ(last_unpacked_bsize, 264);

  // A message without a text tag reads as an empty message, its
  // terminator counted like that of any text (9 + length).
  EXPECT_EQ(event(Item().w(0x1800).tagl(0x21, 1).u8(0)), 9);
  EXPECT_EQ(im.length, 0);
  EXPECT_EQ(im.text[0], 0);
  // Two text tags: the record holds the last text and its size.
  EXPECT_EQ(event(Item().w(0x1800).tag(0x5E, 2).u8('a').u8('b').tag(0x5E, 1).u8('c').u8(0)), 10);
  EXPECT_STREQ(reinterpret_cast<const char*>(im.text), "c");

  const IOEVENT& io = current_link_state.last_data_item.io;
  struct Case {
    Item item;
    INT16 type;
    UINT16 data;
  } cases[] = {
      {Item().w(0x1900).tagl(0x21, 9).tag(0x56, 0x0F0F).tag(0x55, 1).u8(0), DT_BUTTONS, 0x0F0F},
      {Item().w(0x1900).u8(0), DT_BUTTONS, 0},
      {Item().w(0x1C00).tag(0x55, 0x00F0).tag(0x56, 1).u8(0), DT_INPUTS, 0x00F0},
      {Item().w(0x1C00).u8(0), DT_INPUTS, 0x8000},
      // other codes: data 0; '^' bytes skipped; 'K' passed over as two words
      {Item().w(0x0C00).tag(0x5E, 3).u8(0).u8(0).u8(0).tag2(0x4B, 0, 0).tag(0x55, 7).u8(0), 12, 0},
      // the lost-data marker
      {Item().u8(0x3F).u8(0).u8(0), DT_LOST_DATA, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(event(c.item), 8);
    EXPECT_EQ(io.type, c.type);
    EXPECT_EQ(io.data, c.data);
    EXPECT_EQ(last_unpacked_btype, BUF_IO_EVENT);
  }
  EXPECT_EQ(io.time, 0u);
}

TEST_F(Unpack, ControlItemsGoIntoTheLinkState) {
  // Sample block start: rate, divisor, prescalers, sample data and eyes,
  // mode word.
  Item s;
  s.w(0x0F00).tagl(0x21, 900).tagl(0x41, 65536u * 500).tag(0x72, 2).tag(0x30, 100)
      .tag(0x51, 20).tag(0x56, 3).tag(0x93, 0).tag(0xB4, 0xC000 | SF_GAZE_XY)
      .tag2(0x4B, 0x0121, 0x7777).tag2(0x2A, 1, 1).u8(0);
  EXPECT_EQ(event(s), 736);
  EXPECT_EQ(last_unpacked_btype, BUF_LINK_STATE);
  EXPECT_EQ(ls.in_sample_block, 1);
  EXPECT_EQ(ls.time, 900u);
  EXPECT_EQ(ls.samrate, 5000);
  EXPECT_EQ(ls.samdiv, 2);
  EXPECT_EQ(ls.prescaler, 100);
  EXPECT_EQ(ls.vprescaler, 20);
  EXPECT_EQ(ls.pprescaler, 3);
  EXPECT_EQ(ls.hprescaler, 1);
  EXPECT_EQ(ls.sample_data, 0xC000 | SF_GAZE_XY);
  EXPECT_EQ(ls.have_left_eye, 1);
  EXPECT_EQ(ls.have_right_eye, 1);
  EXPECT_EQ(ls.reserved, 0x8121);
  EXPECT_EQ(current_link_state.last_data_item.io.type, DT_SAMPLES_START);

  // Event block start: event data, event types with bits 14 and 15
  // exchanged, eyes from those bits.
  Item e;
  e.w(0x1100).tag(0xB4, 0x0033).tag(0x55, 0x4005).tag(0x93, 10001).tag(0x5E, 2).w(0).u8(0);
  EXPECT_EQ(event(e), 736);
  EXPECT_EQ(ls.in_event_block, 1);
  EXPECT_EQ(ls.event_data, 0x0033);
  EXPECT_EQ(ls.event_types, 0x8005);
  EXPECT_EQ(ls.have_left_eye, 1);
  EXPECT_EQ(ls.have_right_eye, 0);
  EXPECT_EQ(ls.hprescaler, 1);
  EXPECT_EQ(ls.reserved, 0);  // cleared by the block start, no mode word

  // Sample block end: 'A' is its time; 'K' is passed over as two words.
  Item end;
  end.w(0x1000).tagl(0x41, 1234).tag(0x93, 10000).tag2(0x4B, 1, 2).tag(0x72, 9).u8(0);
  EXPECT_EQ(event(end), 736);
  EXPECT_EQ(ls.in_sample_block, 0);
  EXPECT_EQ(ls.time, 1234u);
  EXPECT_EQ(ls.hprescaler, 10000);
  EXPECT_EQ(ls.samdiv, 2);  // 'r' counts only at a sample block start
  EXPECT_EQ(event(Item().w(0x1200).u8(0)), 736);
  EXPECT_EQ(ls.in_event_block, 0);
}

TEST_F(Unpack, BlockAccounting) {
  auto item = [](unsigned code) { return Item().w(code << 8).u8(0); };
  Item smp;
  smp.w(0x0001).u8(1);
  struct Step {
    Item item;
    UINT32 block_number, block_sample, block_event;
    UINT16 first_in_block;
  } steps[] = {
      {item(17), 1, 0, 0, 1},   // an event block opens a block on its own
      {item(15), 1, 0, 0, 0},   // a sample block inside it does not
      {smp, 1, 1, 0, 0},
      {item(24), 1, 1, 1, 0},   // messages count as events
      {item(16), 1, 1, 1, 0},
      {item(18), 1, 1, 1, 0},
      {item(15), 2, 0, 0, 1},   // nothing open: a new block
  };
  int n = 0;
  for (auto& s : steps) {
    SCOPED_TRACE(n++);
    const bool is_sample = s.item.b[1] & 1;
    EXPECT_GT(is_sample ? sample(s.item) : event(s.item), 0);
    EXPECT_EQ(ls.block_number, s.block_number);
    EXPECT_EQ(ls.block_sample, s.block_sample);
    EXPECT_EQ(ls.block_event, s.block_event);
    EXPECT_EQ(ls.first_in_block, s.first_in_block);
  }
  // A control item that fails its length check keeps its link-state
  // changes but skips the accounting.
  Item bad = item(16);
  bad.u8(0);
  EXPECT_EQ(event(bad), -2);
  EXPECT_EQ(ls.in_sample_block, 0);
  EXPECT_EQ(ls.first_in_block, 1);
  EXPECT_EQ(last_unpacked_type, 16);
}

}  // namespace
