// The simulated tracker's data stream on its own: the item encoder against
// byte fixtures and, in a round trip, against the library's decoder; the
// packetizer's packets read byte by byte; the participant model; fault
// injection.  No sockets here.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "datastream.hpp"
#include "item_encoder.hpp"
#include "kestrix.h"
#include "participant.hpp"
#include "xl_link.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace kxsim;

// Joins two bytes with the high one first: 0x01 then 0xF4 gives 0x01F4, or 500.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Each byte is widened to uint32_t before its shift. A plain uint8_t would promote to signed int,
// and a top byte of 0x80 or more shifted by 24 would not fit. The wrapping sequence numbers near
// 0xFFFFFFF0 have such a byte.
uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

Bytes encoded(size_t n, const uint8_t* buf) { return Bytes(buf, buf + n); }

// Starts from all zero bytes, so a field that a test leaves unset has a known value when encoder
// and decoder results are compared.
ISAMPLE blank_sample() {
  ISAMPLE s;
  std::memset(&s, 0, sizeof s);
  s.type = DT_SAMPLE;
  return s;
}
IEVENT blank_event(int type, int eye) {
  IEVENT e;
  std::memset(&e, 0, sizeof e);
  e.type = static_cast<INT16>(type);
  e.eye = static_cast<INT16>(eye);
  return e;
}

// ------------------------------------------------------------ fixtures

TEST(SimEncoder, WorkedSampleBytes) {
  // Ten bytes are expected: the flag word 0xA401, the four-byte time 1000 (0x000003E8), then the
  // left gaze 500 (0x01F4) and 250 (0x00FA), high byte first.
  ISAMPLE s = blank_sample();
  s.flags = SF_LEFT | SF_TIMESTAMP | SF_GAZE_XY | SF_IS_SAMPLE;
  s.time = 1000;
  s.gx[0] = 500;
  s.gy[0] = 250;
  // Set to a real value on purpose. Without SF_RIGHT it must leave no bytes behind, and it must
  // read as VALUE_MISSING in the decoded form.
  s.gx[1] = 77;  // right eye not sent
  uint8_t buf[64];
  const size_t n = encode_sample(s, 0, buf, sizeof buf);
  EXPECT_EQ(encoded(n, buf), (Bytes{0xA4, 0x01, 0x00, 0x00, 0x03, 0xE8, 0x01, 0xF4, 0x00, 0xFA}));
  // decoded_sample predicts what a receiver ends up with. Fields that were not sent do not keep
  // the values from s: positions become VALUE_MISSING, status and input become 0x8000, and buttons
  // becomes 0.
  const ISAMPLE d = decoded_sample(s);
  EXPECT_EQ(d.gx[1], VALUE_MISSING);
  EXPECT_EQ(d.rx, VALUE_MISSING);
  EXPECT_EQ(d.status, 0x8000);
  EXPECT_EQ(d.input, 0x8000);
  EXPECT_EQ(d.buttons, 0);
}

TEST(SimEncoder, WorkedEventBytes) {
  // The expected 18 bytes are a two-byte head, then tagged fields: 0x21 with the four-byte start
  // time 1000, 0x41 with the end time 1200 (0x04B0), 0x28 with the two words 100 and 200, and a
  // closing zero byte.
  IEVENT e = blank_event(8, EYE_LEFT);
  e.sttime = 1000;
  e.entime = 1200;
  e.gstx = 100;
  e.gsty = 200;
  uint8_t buf[64];
  // Filled by the encoder through its last argument with the event as the decoder should deliver
  // it, so one call gives both the bytes and the expected result.
  IEVENT d;
  const size_t n = encode_eye_event(e, EF_START_TIME | EF_END_TIME | EF_START_POS | EF_PUPIL_POSITIONS,
                                    buf, sizeof buf, &d);
  EXPECT_EQ(encoded(n, buf), (Bytes{0x88, 0x00, 0x21, 0x00, 0x00, 0x03, 0xE8, 0x41, 0x00, 0x00, 0x04,
                                    0xB0, 0x28, 0x00, 0x64, 0x00, 0xC8, 0x00}));
  EXPECT_EQ(d.time, 1200u);  // filed under its end time
  EXPECT_EQ(d.read, 0x0449);
  EXPECT_EQ(d.genx, VALUE_MISSING);
}

// A return of 0 is the encoder's refusal, which is why the tests below check for n > 0 before they
// decode.
TEST(SimEncoder, RejectsWhatCannotBeCoded) {
  ISAMPLE s = blank_sample();
  uint8_t buf[kMaxItemBody];
  s.flags = SF_LEFT;  // no SF_IS_SAMPLE
  EXPECT_EQ(encode_sample(s, 0, buf, sizeof buf), 0u);
  s.flags = SF_IS_SAMPLE;  // increment over 255
  // With 1000 as the previous time the increment would be 256, one more than the single byte can
  // carry. A sample with SF_TIMESTAMP has no such limit.
  s.time = 1256;
  EXPECT_EQ(encode_sample(s, 1000, buf, sizeof buf), 0u);
  s.flags = SF_IS_SAMPLE | SF_TIMESTAMP | SF_HEAD;  // more head words than a record holds
  // The low four bits of htype give the number of head words. Nine is refused and eight, tried
  // next, is the most that passes.
  s.htype = 0x09;
  EXPECT_EQ(encode_sample(s, 0, buf, sizeof buf), 0u);
  s.htype = 0x08;
  EXPECT_EQ(encode_sample(s, 0, buf, 8), 0u);  // does not fit
  // Two bytes of flags, four of time, one for htype and eight head words of two bytes make 23,
  // which also explains the refusal with a capacity of 8.
  EXPECT_EQ(encode_sample(s, 0, buf, sizeof buf), 2u + 4 + 1 + 16);
  // Eye event codes run from 1 to 10 in the round trip below, so 11 is the first one past that
  // range.
  EXPECT_EQ(encode_eye_event(blank_event(11, 0), EF_START_TIME, buf, sizeof buf), 0u);
  // Messages go through encode_message, so the short-event encoder must turn their code away.
  EXPECT_EQ(encode_io_event(DT_MESSAGE, 0, 0, buf, sizeof buf), 0u);
  EXPECT_EQ(encode_io_event(64, 0, 0, buf, sizeof buf), 0u);
}

// --------------------------------------------- round trip through the library

class SimRoundTrip : public ::testing::Test {
 protected:
  // The fixed seed makes each run draw the same values, so a failing index from an assertion
  // message can be reproduced.
  std::mt19937 rng{20240611};
  int16_t any16() { return static_cast<int16_t>(rng()); }
  uint8_t buf[kMaxItemBody];
  // A reference into the library's global link state, which the unpack functions overwrite.
  // Compare right after unpacking, before another item is decoded.
  const ALL_DATA& got() const { return current_link_state.last_data_item; }
};

TEST_F(SimRoundTrip, RandomSamples) {
  const uint16_t groups[] = {SF_PUPIL_XY, SF_HEADREF_XY, SF_GAZE_XY, SF_RESOLUTION, SF_PUPIL_SIZE,
                             SF_STATUS,   SF_INPUTS,     SF_BUTTONS, SF_HEAD,       SF_TAGGED_A,
                             SF_TAGGED_B};
  // Block a includes an entry with no data words and block b one with 40, so both an empty and a
  // long entry have to be coded and passed over correctly.
  const std::vector<TaggedEntry> block_a = {{3, {1, 2, 3}}, {9, {}}};
  const std::vector<TaggedEntry> block_b = {{1, std::vector<int16_t>(40, -7)}};
  uint32_t prev = 0;
  for (int i = 0; i < 3000; ++i) {
    ISAMPLE s = blank_sample();
    s.flags = SF_IS_SAMPLE;
    if (rng() & 1) s.flags |= SF_LEFT;
    if (rng() & 1) s.flags |= SF_RIGHT;
    for (uint16_t g : groups)
      if (rng() % 3) s.flags |= g;
    // The first sample needs the full time because no earlier sample exists to count from. Later
    // ones take it about one time in four and otherwise send an increment.
    const bool full = i == 0 || rng() % 4 == 0;
    if (full) s.flags |= SF_TIMESTAMP;
    // The remainder is 0 to 255, exactly what the one-byte increment holds. A larger step without
    // SF_TIMESTAMP would make encode_sample return 0.
    s.time = full ? static_cast<uint32_t>(rng()) : prev + rng() % 256;
    for (int e = 0; e < 2; ++e) {
      s.px[e] = any16(); s.py[e] = any16(); s.hx[e] = any16(); s.hy[e] = any16();
      s.gx[e] = any16(); s.gy[e] = any16(); s.pa[e] = static_cast<UINT16>(any16());
    }
    s.rx = any16(); s.ry = any16();
    s.status = static_cast<UINT16>(any16());
    s.input = static_cast<UINT16>(any16());
    s.buttons = static_cast<UINT16>(any16());
    // The high four bits are random and the low four stay within 0 to 8, the accepted count of
    // head words.
    s.htype = static_cast<INT16>((rng() & 0xF0) | rng() % 9);
    for (auto& h : s.hdata) h = any16();
    const size_t n = encode_sample(s, prev, buf, sizeof buf, block_a, block_b);
    ASSERT_GT(n, 0u) << "sample " << i;
    ASSERT_EQ(unpack_sample(buf, static_cast<int>(n)), 64) << "sample " << i;
    ASSERT_EQ(compare_sample(decoded_sample(s), got().is), "") << "sample " << i << " flags " << s.flags;
    // The encoder and the decoder must count increments from the same sample, so this moves on
    // after each one, whether or not it carried a full time.
    prev = s.time;
  }
}

TEST_F(SimRoundTrip, RandomEyeEvents) {
  for (int i = 0; i < 3000; ++i) {
    // Types run from 1 to 10 and the eye from -1 to 1, so values outside left and right are
    // encoded too.
    IEVENT e = blank_event(1 + static_cast<int>(rng() % 10), static_cast<int>(rng() % 3) - 1);
    e.sttime = rng();
    // About one event in eight gets an end time of zero, to try the case where a time is absent.
    e.entime = rng() % 8 ? static_cast<uint32_t>(rng()) : 0;
    if (rng() % 8 == 0) e.sttime = 0;  // no start time: the decoder takes the end time
    INT16* fields[] = {&e.hstx, &e.hsty, &e.gstx, &e.gsty, &e.henx, &e.heny, &e.genx, &e.geny,
                       &e.havx, &e.havy, &e.gavx, &e.gavy, &e.avel, &e.pvel, &e.svel, &e.evel,
                       &e.supd_x, &e.eupd_x, &e.supd_y, &e.eupd_y};
    for (INT16* f : fields) *f = any16();
    e.sta = static_cast<UINT16>(any16());
    e.ena = static_cast<UINT16>(any16());
    e.ava = static_cast<UINT16>(any16());
    e.status = static_cast<UINT16>(any16());
    // Any subset of the value fields may be sent. The encoder fills want to match the subset, so
    // the comparison also covers the fields left out.
    uint32_t mask = rng() & EF_ALL_VALUES;
    if (rng() & 1) mask |= EF_PUPIL_POSITIONS;
    IEVENT want;
    const size_t n = encode_eye_event(e, mask, buf, sizeof buf, &want);
    ASSERT_GT(n, 0u);
    ASSERT_EQ(unpack_event(buf, static_cast<int>(n)), 68) << "event " << i;
    ASSERT_EQ(compare_event(want, got().ie), "") << "event " << i << " fields " << mask;
  }
}

TEST_F(SimRoundTrip, MessagesAndShortEvents) {
  // The lengths surround the limit of 255 characters: 254 and 255 fit whole, while 256 and 300 are
  // cut to 255.
  for (size_t len : {0, 1, 219, 254, 255, 256, 300}) {
    std::string text(len, 'm');
    // A repeating alphabet instead of one letter, so text that is shifted or cut at the wrong
    // place does not compare equal.
    for (size_t k = 0; k < len; ++k) text[k] = static_cast<char>('a' + k % 26);
    IMESSAGE want;
    uint16_t size = 0;
    const size_t n = encode_message(4242, text, buf, sizeof buf, &want, &size);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(unpack_event(buf, static_cast<int>(n)), size) << len;
    // The decoded size is nine plus the kept text: 9 for an empty message, 228 for 219 characters
    // and 264 for 300.
    EXPECT_EQ(size, 9 + std::min<size_t>(len, 255));
    EXPECT_EQ(compare_message(want, got().im), "") << len;
  }
  struct Case {
    uint16_t code;
    bool send_data;
    // Buttons and inputs keep their data word. When it is not sent they decode to 0 and 0x8000,
    // and the other codes listed give 0 even though data was passed in.
    uint16_t data_decoded;
  } cases[] = {{DT_BUTTONS, true, 0x0201}, {DT_BUTTONS, false, 0},   {DT_INPUTS, true, 0x0201},
               {DT_INPUTS, false, 0x8000}, {0, true, 0},             {13, true, 0},
               {DT_LOST_DATA, true, 0},    {40, true, 0}};
  for (const Case& c : cases) {
    IOEVENT want;
    const size_t n = encode_io_event(c.code, 777, 0x0201, buf, sizeof buf, &want, c.send_data);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(want.data, c.data_decoded);
    EXPECT_EQ(unpack_event(buf, static_cast<int>(n)), 8) << c.code;
    EXPECT_EQ(compare_io_event(want, got().io), "") << c.code;
  }
}

TEST_F(SimRoundTrip, BlockStartsSetTheLinkState) {
  // The link state is global and outlives each decoded item, so every pass of the loop below uses
  // a different time to show that the block start really updated it.
  ILINKDATA& ls = current_link_state;
  struct Case {
    uint32_t rate;
    // Ten times the rate in Hz, except that 2000 Hz is stored as 20001. The packet header tested
    // further down uses plain rate times ten.
    uint16_t samrate;
  } rates[] = {{250, 2500}, {500, 5000}, {1000, 10000}, {2000, 20001}};
  for (const Case& r : rates) {
    ControlItem c;
    c.code = DT_SAMPLES_START;
    c.time = 5000 + r.rate;
    c.rate_hz = r.rate;
    c.samdiv = 3;
    c.prescaler = 20;
    c.vprescaler = 30;
    c.pprescaler = 4;
    c.hprescaler = 0;  // stored as 1
    c.sample_data = SF_LEFT | SF_GAZE_XY;
    // Read back as 0x8123: the top bit is set in addition to the word that was given.
    c.mode_word = 0x0123;
    const size_t n = encode_control(c, buf, sizeof buf);
    EXPECT_EQ(decoded_samrate(r.rate), r.samrate);
    ASSERT_EQ(unpack_event(buf, static_cast<int>(n)), 736);
    EXPECT_EQ(ls.samrate, r.samrate);
    EXPECT_EQ(ls.time, c.time);
    EXPECT_EQ(ls.samdiv, 3);
    EXPECT_EQ(ls.prescaler, 20);
    EXPECT_EQ(ls.vprescaler, 30);
    EXPECT_EQ(ls.pprescaler, 4);
    EXPECT_EQ(ls.hprescaler, 1);
    EXPECT_EQ(ls.sample_data, SF_LEFT | SF_GAZE_XY);
    EXPECT_EQ(ls.have_left_eye, 1);
    EXPECT_EQ(ls.have_right_eye, 0);
    EXPECT_EQ(ls.reserved, 0x8123);
    EXPECT_EQ(ls.in_sample_block, 1);
  }
  ControlItem c;
  c.code = DT_EVENTS_START;
  c.time = 9000;
  c.event_data = ED_GAZE | ED_AREA;
  // In an event block the eyes come from event_types, so ET_RIGHT alone must clear the left-eye
  // flag that the sample blocks above had set.
  c.event_types = ET_RIGHT | ET_FIXATION | ET_SACCADE;
  c.mode_word = 0x0321;
  size_t n = encode_control(c, buf, sizeof buf);
  ASSERT_EQ(unpack_event(buf, static_cast<int>(n)), 736);
  EXPECT_EQ(ls.event_data, ED_GAZE | ED_AREA);
  EXPECT_EQ(ls.event_types, ET_RIGHT | ET_FIXATION | ET_SACCADE);
  EXPECT_EQ(ls.have_left_eye, 0);
  EXPECT_EQ(ls.have_right_eye, 1);
  EXPECT_EQ(ls.in_event_block, 1);
  EXPECT_EQ(ls.reserved, 0x8321);
  // Both blocks are still open here. Each end item gets its own time, 9500 plus its code, so that
  // the second cannot pass on the first one's value.
  for (uint16_t code : {DT_SAMPLES_END, DT_EVENTS_END}) {
    c.code = code;
    c.time = 9500u + code;
    n = encode_control(c, buf, sizeof buf);
    ASSERT_EQ(unpack_event(buf, static_cast<int>(n)), 736);
    EXPECT_EQ(ls.time, c.time);
  }
  EXPECT_EQ(ls.in_sample_block, 0);
  EXPECT_EQ(ls.in_event_block, 0);
}

// ------------------------------------------------------------ packetizer

// One item read back from a data packet.
struct Item {
  // Taken from bit 0x4000 of the item header. The body leaves out the two header bytes.
  bool event;
  Bytes body;
};
struct Packet {
  uint32_t sernum;
  // lsoff and lslen locate the newest sample in the packet, with its item header included; lslen
  // is 0 when the packet has no sample.
  uint16_t lsoff, lslen, prescaler, vprescaler, pupil, flags, samrate;
  std::vector<Item> items;
  std::vector<size_t> offsets;  // of each item header, from the start of the item data
};

// Reads a data packet as the display PC sees it; fails the test on any
// layout fault.
Packet read_packet(const Bytes& d) {
  // The checks here are EXPECT rather than ASSERT because the fatal form needs a function that
  // returns void.
  Packet p{};
  EXPECT_GE(d.size(), 44u);
  EXPECT_LE(d.size(), 580u);
  EXPECT_EQ(d[0], 4);
  p.sernum = be32(&d[4]);
  // Counts the item data alone, without the 44 header bytes, so at most 536 of the 580 bytes are
  // items.
  const uint16_t dlen = be16(&d[20]);
  EXPECT_EQ(d[22], 0);  // no extension header
  EXPECT_EQ(dlen + 44u, d.size());
  p.lsoff = be16(&d[26]);
  p.lslen = be16(&d[28]);
  p.prescaler = be16(&d[30]);
  p.vprescaler = be16(&d[32]);
  p.pupil = be16(&d[34]);
  p.flags = be16(&d[36]);
  p.samrate = be16(&d[38]);
  size_t at = 0;
  while (at < dlen) {
    EXPECT_LE(at + 2, dlen);
    const uint16_t h = be16(&d[44 + at]);
    // The low 14 bits are the body length, 0x4000 marks an event and 0x8000 the last item. For
    // example, 0xC012 is a final event with an 18-byte body, and reading moves on by 20.
    const size_t len = h & 0x3FFF;
    EXPECT_LE(at + 2 + len, dlen);
    p.offsets.push_back(at);
    p.items.push_back({(h & 0x4000) != 0, Bytes(d.begin() + 44 + at + 2, d.begin() + 44 + at + 2 + len)});
    const bool last = h & 0x8000;
    at += 2 + len;
    // The last-item bit must be set on the item that ends exactly at dlen and clear on those
    // before it, so both a missing and an early mark fail.
    EXPECT_EQ(last, at == dlen) << "last-item bit at " << at << " of " << dlen;
    if (last) break;
  }
  EXPECT_EQ(at, dlen);
  return p;
}

struct StreamCase {
  const char* name;
  int rate;
  Eyes eyes;
  // Bit 0x04 asks for samples and 0x08 for events, so 0x0C records both.
  uint16_t flags;
  uint16_t sample_fields;
  bool increments;
};

class SimPacketizer : public ::testing::TestWithParam<StreamCase> {};

// Runs a whole recording, decodes its packets and matches each item in order with the generator's
// own list of sent items. Header fields, time coding and block order are checked along the way.
TEST_P(SimPacketizer, PacketsCarryWhatWasRecorded) {
  const StreamCase& sc = GetParam();
  StreamConfig cfg;
  cfg.rate_hz = sc.rate;
  cfg.eyes = sc.eyes;
  cfg.sample_fields = sc.sample_fields;
  cfg.time_increments = sc.increments;
  cfg.sample_limit = 3000;
  // Sixteen packets after this start the number passes from 0xFFFFFFFF to 0.
  cfg.first_sernum = 0xFFFFFFF0u;  // the sequence number wraps on the way
  cfg.participant.seed = 7;
  cfg.event_types |= ET_FIXUPDATE;
  StreamGenerator gen(cfg, sc.flags, 100000);
  gen.add_message("TRIALID 1");
  gen.add_io_event(DT_BUTTONS, 0x0101);

  std::vector<SentItem> sent;
  std::vector<Packet> packets;
  BuiltPacket bp;
  // Bounds the loop, so a generator that does not reach Done cannot hang the test.
  for (int guard = 0; guard < 100000; ++guard) {
    const auto st = gen.next(bp, sent);
    if (st == StreamGenerator::Step::Done) break;
    if (st == StreamGenerator::Step::Packet) packets.push_back(read_packet(bp.bytes));
  }
  ASSERT_FALSE(packets.empty());

  const bool samples = sc.flags & 0x04, events = sc.flags & 0x08;
  // The left eye is 0x8000 and the right 0x4000, so recording both gives 0xC000.
  const uint16_t eye_bits = (sc.eyes == Eyes::Right ? 0 : 0x8000) | (sc.eyes == Eyes::Left ? 0 : 0x4000);
  const uint16_t chosen = sc.sample_fields & 0xC000;
  // With no eye bit in sample_fields, all tracked eyes are sent. LeftOfBoth tracks 0xC000 but
  // picks 0x8000, so its samples carry the left eye alone while the packet header still shows
  // both.
  const uint16_t sample_eyes = eye_bits & (chosen ? chosen : 0xC000);
  size_t k = 0, nsamples = 0, with_increment = 0;
  uint32_t prev_sample_time = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    const Packet& p = packets[i];
    SCOPED_TRACE("packet " + std::to_string(i));
    // The sum with a size_t may be wider than 32 bits, so the cast brings back the wrap that the
    // sequence number makes.
    EXPECT_EQ(p.sernum, static_cast<uint32_t>(0xFFFFFFF0u + i));
    EXPECT_EQ(p.prescaler, 10);
    EXPECT_EQ(p.vprescaler, 10);
    EXPECT_EQ(p.pupil, 1);
    EXPECT_EQ(p.flags, eye_bits);
    EXPECT_EQ(p.samrate, sc.rate * 10);
    int last_sample = -1, first_sample = -1;
    for (size_t j = 0; j < p.items.size(); ++j) {
      const Item& it = p.items[j];
      ASSERT_LT(k, sent.size());
      const SentItem& want = sent[k++];
      EXPECT_EQ(want.sernum, p.sernum);
      EXPECT_EQ(want.packet, i);
      // The low bit of the flag word, in the body's second byte, marks a sample. It must agree
      // with the event bit of the item header.
      const bool is_sample = !it.body.empty() && (it.body[1] & 1);
      EXPECT_EQ(it.event, !is_sample);
      const int n = static_cast<int>(it.body.size());
      Bytes body = it.body;
      if (is_sample) {
        if (first_sample < 0) first_sample = static_cast<int>(j);
        last_sample = static_cast<int>(j);
        const uint16_t f = be16(body.data());
        EXPECT_EQ(f & 0xC000, sample_eyes);
        if (!(f & SF_TIMESTAMP)) ++with_increment;
        // A full time on the first sample restarts the chain of increments in each packet, so its
        // times can be decoded without the packet before it.
        if (j == static_cast<size_t>(first_sample)) {
          EXPECT_TRUE(f & SF_TIMESTAMP) << "first sample";
        }
        ASSERT_EQ(unpack_sample(body.data(), n), 64);
        EXPECT_EQ(compare_item(want, DT_SAMPLE, current_link_state.last_data_item), "");
        if (nsamples) {
          // Four milliseconds is the sample period at 250 Hz, the slowest case. The subtraction is
          // unsigned, so a time that runs backwards becomes a huge number and fails too.
          EXPECT_LE(current_link_state.last_data_item.is.time - prev_sample_time, 4u);
        }
        prev_sample_time = current_link_state.last_data_item.is.time;
        ++nsamples;
      } else {
        const int r = unpack_event(body.data(), n);
        ASSERT_GT(r, 0);
        if (want.kind == ItemKind::Control) {
          EXPECT_EQ(r, 736);
          EXPECT_EQ(current_link_state.prescaler, 10);
        } else {
          EXPECT_EQ(r, want.size);
          EXPECT_EQ(compare_item(want, current_link_state.last_data_item.ie.type,
                                 current_link_state.last_data_item),
                    "");
        }
      }
    }
    if (last_sample >= 0) {
      // The offset points at the item header, and the length below therefore adds its two bytes to
      // the body.
      EXPECT_EQ(p.lsoff, p.offsets[static_cast<size_t>(last_sample)]);
      EXPECT_EQ(p.lslen, p.items[static_cast<size_t>(last_sample)].body.size() + 2);
      EXPECT_TRUE(be16(p.items[static_cast<size_t>(last_sample)].body.data()) & SF_TIMESTAMP)
          << "newest sample carries the full time";
    } else {
      EXPECT_EQ(p.lslen, 0);
    }
  }
  // Nothing in the sent list may be left over; the check inside the loop covers the opposite case,
  // an item in a packet that was not listed.
  EXPECT_EQ(k, sent.size());
  EXPECT_EQ(nsamples, samples ? 3000u : 0u);
  // Increments need three samples in a packet: the first and the newest go
  // with the full time.
  if (samples) {
    // At 250 and 500 Hz a packet has no sample between its first and its newest, so no increment
    // can appear there even when increments are enabled.
    EXPECT_EQ(with_increment > 0, sc.increments && sc.rate >= 1000);
  }

  // Blocks open first and close last; events in between.
  std::map<uint16_t, int> types;
  for (const SentItem& s : sent) types[s.type]++;
  if (samples) {
    EXPECT_EQ(sent.front().type, DT_SAMPLES_START);
    EXPECT_EQ(types[DT_SAMPLES_END], 1);
  }
  if (events) {
    EXPECT_EQ(sent.back().type, DT_EVENTS_END);
    EXPECT_EQ(types[DT_MESSAGE], 1);
    EXPECT_EQ(types[DT_BUTTONS], 1);
    EXPECT_GT(types[EV_END_FIX], 0);
    EXPECT_GT(types[EV_FIX_UPDATE], 0);
    // Episodes still open when the recording ends must be closed, or the starts would outnumber
    // the ends.
    EXPECT_EQ(types[EV_START_FIX], types[EV_END_FIX]);
    EXPECT_EQ(types[EV_START_SACC], types[EV_END_SACC]);
  } else {
    // The message queued before the run must be left out when events were not asked for.
    EXPECT_EQ(types[DT_MESSAGE] + types[EV_END_FIX], 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, SimPacketizer,
    ::testing::Values(
        StreamCase{"Left250", 250, Eyes::Left, 0x0C, StreamConfig{}.sample_fields, true},
        StreamCase{"Right500", 500, Eyes::Right, 0x0C, StreamConfig{}.sample_fields, true},
        StreamCase{"Both1000", 1000, Eyes::Both, 0x0C, StreamConfig{}.sample_fields, true},
        StreamCase{"Both2000AllFields", 2000, Eyes::Both, 0x0C,
                   0x3FFC & ~SF_TIMESTAMP, true},
        StreamCase{"FullTimes", 1000, Eyes::Both, 0x0C, StreamConfig{}.sample_fields, false},
        StreamCase{"LeftOfBoth", 1000, Eyes::Both, 0x0C, SF_LEFT | SF_GAZE_XY, true},
        StreamCase{"SamplesOnly", 1000, Eyes::Both, 0x04, StreamConfig{}.sample_fields, true},
        StreamCase{"EventsOnly", 1000, Eyes::Both, 0x08, StreamConfig{}.sample_fields, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ participant

TEST(SimParticipant, FixatesSaccadesAndBlinksLikeAnEye) {
  ParticipantConfig pc;
  pc.seed = 11;
  Participant p(pc);
  Frame f;
  std::vector<EyeEventInfo> ev;
  p.begin(0);
  int invalid = 0;
  double max_speed = 0;
  for (int i = 0; i < 120000; ++i) {  // two minutes at 1000 Hz
    p.step(i, f, ev);
    if (!f.eye[0].valid) {
      ++invalid;
      EXPECT_EQ(f.phase, Phase::Blink);
    }
    max_speed = std::max(max_speed, f.eye[0].vel);
  }
  // Closes the episode still in progress; the equal counts of starts and ends checked below depend
  // on it.
  p.finish(ev);

  std::map<uint16_t, int> count;
  uint16_t last_left = 0;
  for (const EyeEventInfo& e : ev) {
    count[e.code]++;
    if (e.eye != 0) continue;
    // Left-eye events alternate start/end of the same kind.
    if (e.has_end) {
      // An end code is its start code plus one, with starts odd and ends even. A start is
      // therefore accepted after an even code or as the first event, when last_left is still 0.
      EXPECT_EQ(last_left, e.code - 1) << "end without its start";
    } else if (last_left) {
      EXPECT_EQ(last_left % 2, 0) << "start inside an episode";
    }
    last_left = e.code;
    if (e.entime > 119000) continue;  // the last episode is cut short
    if (e.code == EV_END_FIX) {
      // Start and end times are both part of the episode, hence the plus one: 100 to 179 is 80 ms.
      EXPECT_GE(e.entime - e.sttime + 1, 80u);
      EXPECT_LE(e.entime - e.sttime, 1500u);
      EXPECT_LT(e.pvel, 30.0);
      EXPECT_NEAR(e.ava, pc.pupil_area, pc.pupil_area * 0.1);
    }
    if (e.code == EV_END_SACC) {
      // Gaze positions are in pixels; dividing the distance by ppd gives degrees.
      const double amp = std::hypot(e.gen[0] - e.gst[0], e.gen[1] - e.gst[1]) / pc.ppd;
      const double dur = e.entime - e.sttime + 1;
      // Main sequence: duration about 2.2 ms/deg + 21 ms, peak velocity
      // 1.875 amplitude / duration for the minimum-jerk profile.
      EXPECT_NEAR(dur, 2.2 * amp + 21, 4.0) << amp;
      // For a 5 degree saccade the duration is about 32 ms and the peak 1.875 * 5 / 0.032, or
      // about 293 degrees a second, with some 83 allowed either way.
      EXPECT_NEAR(e.pvel, 1.875 * amp / (dur / 1000.0), 0.25 * e.pvel + 10) << amp;
      EXPECT_GT(e.pvel, e.avel);
    }
    if (e.code == EV_END_BLINK) {
      EXPECT_GE(e.entime - e.sttime + 1, 60u);
    }
  }
  // These counts take in events of either eye, because they are made before the loop skips all but
  // eye 0.
  EXPECT_GT(count[EV_END_FIX], 200);   // about 3 to 4 fixations a second
  EXPECT_LT(count[EV_END_FIX], 1000);
  EXPECT_GT(count[EV_END_BLINK], 5);
  EXPECT_EQ(count[EV_START_FIX], count[EV_END_FIX]);
  EXPECT_EQ(count[EV_START_BLINK], count[EV_END_BLINK]);
  EXPECT_GT(invalid, 0);
  EXPECT_GT(max_speed, 200.0);
  EXPECT_LT(max_speed, 900.0);

  // The same seed gives the same participant.
  Participant q(pc);
  std::vector<EyeEventInfo> ev2;
  q.begin(0);
  for (int i = 0; i < 120000; ++i) q.step(i, f, ev2);
  q.finish(ev2);
  ASSERT_EQ(ev2.size(), ev.size());
  for (size_t i = 0; i < ev.size(); ++i) EXPECT_EQ(ev2[i].sttime, ev[i].sttime);
}

// ------------------------------------------------------------ settings

TEST(SimSettings, CommandsChooseTheStream) {
  // One configuration takes all the commands in turn, so the checks after the loop also show that
  // a refused value leaves the earlier setting in place: the rate stays 500 after 333.
  StreamConfig c;
  std::string err;
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"sample_rate = 500", true},          {"sample_rate = 333", false},
      {"link_sample_data = LEFT,GAZE,AREA", true},
      {"link_event_data = GAZE,VELOCITY", true},
      {"link_event_filter = right,FIXATION,MESSAGE", true},
      {"link_event_filter = FIXATION,NOPE", false},
      {"binocular_enabled = NO", true},     {"active_eye = RIGHT", true},
      {"active_eye = BOTH", false},
  };
  for (const Case& k : cases) {
    // True means the setting's name was recognised, even if its value is bad; a bad value is
    // reported through err. As err is shared by the cases, a good command after a bad one must
    // leave it empty.
    EXPECT_TRUE(apply_stream_setting(c, k.text, err)) << k.text;
    EXPECT_EQ(err.empty(), k.ok) << k.text << ": " << err;
  }
  EXPECT_EQ(c.rate_hz, 500);
  EXPECT_EQ(c.sample_fields, SF_LEFT | SF_GAZE_XY | SF_PUPIL_SIZE);
  EXPECT_EQ(c.event_data, ED_GAZE | ED_VELOCITY);
  EXPECT_EQ(c.event_types, ET_RIGHT | ET_FIXATION | ET_MESSAGE);
  EXPECT_EQ(c.eyes, Eyes::Right);
  EXPECT_FALSE(apply_stream_setting(c, "set_idle_mode", err));
  // The name begins with a known setting but is not one, so names must match whole.
  EXPECT_FALSE(apply_stream_setting(c, "sample_rate_limit = 3", err));
}

// ------------------------------------------------------------ fault injection

TEST(SimFaults, ChosenAndRandomFaults) {
  std::mutex mu;
  std::vector<uint32_t> seen;
  // Stands in for the network: it notes the sequence number at byte 4 of each packet that would go
  // out, in order of sending.
  auto sink = [&](std::vector<uint8_t>& pkt) {
    std::lock_guard<std::mutex> lk(mu);
    seen.push_back(be32(pkt.data() + 4));
    return true;
  };
  StreamConfig cfg;
  cfg.unthrottled = true;
  cfg.sample_limit = 400;  // 100 packets of 4 samples, and the block ends
  cfg.first_sernum = 100;
  // The lists name packets by index from zero, so with first_sernum 100 they affect 103, 105 and
  // 107.
  cfg.drop_packets = {3};
  cfg.duplicate_packets = {5};
  cfg.reorder_packets = {7};
  {
    DataStream ds(sink, cfg);
    ds.start_recording(0x0C);
    ASSERT_TRUE(ds.wait_done(5000));
    const std::vector<uint32_t> head(seen.begin(), seen.begin() + 10);
    // 103 is missing, 105 comes twice and 107 follows 108, one place late.
    EXPECT_EQ(head, (std::vector<uint32_t>{100, 101, 102, 104, 105, 105, 106, 108, 107, 109}));
    const auto pk = ds.sent_packets();
    ASSERT_GT(pk.size(), 9u);
    EXPECT_EQ(pk[3].fate, PacketFate::Dropped);
    EXPECT_EQ(pk[5].fate, PacketFate::Duplicated);
    EXPECT_EQ(pk[7].fate, PacketFate::Late);
    EXPECT_EQ(ds.samples_sent(), 400u);
    // A late packet counts as not reaching the receiver, just like a dropped one.
    for (const SentItem& it : ds.sent_items())
      EXPECT_EQ(it.reaches_receiver(), it.packet != 3 && it.packet != 7);

    // A second recording continues the sequence numbers.
    ds.clear_sent();
    {
      std::lock_guard<std::mutex> lk(mu);
      seen.clear();
    }
    ds.start_recording(0x0C);
    ASSERT_TRUE(ds.wait_done(5000));
    std::lock_guard<std::mutex> lk(mu);
    ASSERT_FALSE(seen.empty());
    // Each packet uses up one number whatever its fate: the dropped one leaves a gap and the
    // duplicate repeats its own. If the first recording made 101 packets, this one starts at 201.
    EXPECT_EQ(seen[0], 100 + pk.size());
  }

  // A random fraction repeats for its seed.
  auto dropped = [&](uint64_t seed) {
    // Copies the settings above and clears the chosen faults, so that random drops are the only
    // ones left to count.
    StreamConfig c = cfg;
    c.drop_packets.clear();
    c.duplicate_packets.clear();
    c.reorder_packets.clear();
    c.sample_limit = 8000;
    c.drop_fraction = 0.1;
    c.seed = seed;
    DataStream ds([](std::vector<uint8_t>&) { return true; }, c);
    ds.start_recording(0x0C);
    EXPECT_TRUE(ds.wait_done(10000));
    std::vector<uint64_t> out;
    for (const SentPacket& p : ds.sent_packets())
      if (p.fate == PacketFate::Dropped) out.push_back(p.index);
    return out;
  };
  const auto a = dropped(5), b = dropped(5), c = dropped(6);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // A tenth of 2000 packets is about 200; the limits leave wide room on both sides because the
  // number depends on the seed.
  EXPECT_GT(a.size(), 100u);  // of about 2000 packets
  EXPECT_LT(a.size(), 300u);
}

TEST(SimFaults, StopFlushesTheBlockEnds) {
  // Atomic because the sink adds to it while the stream is running and the test reads it from
  // outside.
  std::atomic<int> packets{0};
  StreamConfig cfg;  // throttled, 1000 Hz
  DataStream ds([&](std::vector<uint8_t>&) { ++packets; return true; }, cfg);
  ds.start_recording(0x0C);
  ASSERT_TRUE(ds.wait_samples(100, 2000));
  ds.stop_recording();
  // Stopping does not finish the stream at once. Waiting here lets the closing block items go out
  // before the list is read.
  ASSERT_TRUE(ds.wait_done(2000));
  const auto items = ds.sent_items();
  // Two block starts and two block ends are the least a recording of both kinds holds, and the
  // indexing below relies on it.
  ASSERT_GE(items.size(), 4u);
  EXPECT_EQ(items[0].type, DT_SAMPLES_START);
  EXPECT_EQ(items[1].type, DT_EVENTS_START);
  EXPECT_EQ(items[items.size() - 2].type, DT_SAMPLES_END);
  EXPECT_EQ(items.back().type, DT_EVENTS_END);
  // No faults are configured, so the sink must have been called once for each recorded packet.
  EXPECT_EQ(static_cast<size_t>(packets.load()), ds.sent_packets().size());
  // Sample times follow the sample rate.
  std::vector<uint32_t> times;
  for (const SentItem& it : items)
    if (it.kind == ItemKind::Sample) times.push_back(it.data.is.time);
  for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], 1u);
}

}  // namespace
