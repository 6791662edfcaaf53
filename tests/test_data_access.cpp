// The data queries and conveniences: switching link data, counting,
// waiting, eye availability, the last item again and the floating-point
// forms.
#include <gtest/gtest.h>

#include <cstring>

#include "data_helpers.hpp"
#include "link_helpers.hpp"

using namespace kxdata;

namespace {

// A reference rather than a copy: writes made here change the scaling the conversions use, and
// reads after a call show the state that call left behind.
ILINKDATA& ls = current_link_state;

// Both divisors change inside one exclusion section, so code holding the same exclusion cannot see
// one new value beside one old.
void set_prescalers(UINT16 p, UINT16 vp) {
  WIN32_enter_rx_exclusion();
  ls.prescaler = p;
  ls.vprescaler = vp;
  WIN32_leave_rx_exclusion();
}

// SetUp does not open the system, because the conversion tests run without it and
// ClosedAndDummyResults must begin closed. Tests call open() and, where a live link matters,
// connect(). TearDown closes in either case.
class DataAccess : public ::testing::Test {
 protected:
  void SetUp() override { KX_REQUIRE_TESTNET(); }
  void TearDown() override { close_kestrix_system(); }
  // A failed ASSERT here returns from this helper only, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well. A small size makes the queue easy to
  // overflow.
  void open(UINT16 bytes = 30000) {
    ASSERT_EQ(open_kestrix_system(bytes, nullptr), 0xFFFF);
    // 0x0C is 0x04 | 0x08, samples and events together; with either bit missing, that class would
    // not be counted or delivered.
    kestrix_data_switch(0x0C);
    kestrix_reset_data(1);
  }
  void connect() {
    ASSERT_EQ(kxlink::fake_connect(kxlink::fake_tracker(),
                                   kxlink::connect_pkt(129, "faketracker", "", "VANTORELLIX KESTRIX II 5.0")),
              0);
  }
};

// Kept first: the remembered answer lives for the process.
TEST_F(DataAccess, EyeAvailabilityKeepsItsLastAnswer) {
  ASSERT_NO_FATAL_FAILURE(open());
  // Bit 0x8000 gives left, 0x4000 right, and 0xC000 both. 0x0000 and 0x1234 have neither bit, so
  // they repeat the previous answer; -1 appears only while there is none yet.
  struct Step {
    UINT16 flags;
    INT16 eye;
  } steps[] = {{0x0000, -1}, {0x8000, EYE_LEFT}, {0x0000, EYE_LEFT},
               {0x4000, EYE_RIGHT}, {0xC000, EYE_BOTH}, {0x1234, EYE_BOTH}};
  // Each packet needs a new number, since a repeated one is dropped as a duplicate and its flags
  // would not be tested.
  UINT32 sn = 1;
  for (auto& s : steps) {
    SCOPED_TRACE(s.flags);
    DataPacket p;
    p.sernum = sn++;
    p.flags = s.flags;
    feed(p);
    EXPECT_EQ(kestrix_eye_available(), s.eye);
  }
}

TEST_F(DataAccess, ClosedAndDummyResults) {
  ALL_DATA d;
  // Not open.
  EXPECT_EQ(kestrix_get_last_data(&d), -1);
  EXPECT_EQ(kestrix_data_count(1, 1), 0);
  EXPECT_EQ(kestrix_eye_available(), -1);
  EXPECT_EQ(kestrix_sample_data_flags(), 0);
  EXPECT_EQ(kestrix_event_data_flags(), 0);
  EXPECT_EQ(kestrix_event_type_flags(), 0);
  EXPECT_EQ(kestrix_in_data_block(1, 1), 0);
  EXPECT_EQ(kestrix_wait_for_block_start(20, 1, 1), 0);
  // With nothing open this wait reports -100, while the block-start wait above reports a plain 0,
  // so callers cannot test the two alike.
  EXPECT_EQ(kestrix_wait_for_data(20, 1, 1), -100);
  EXPECT_EQ(kestrix_get_sample(&d), 0);
  EXPECT_EQ(kestrix_get_next_data(&d), 0);
  EXPECT_EQ(kestrix_newest_sample(&d), -1);
  EXPECT_EQ(kestrix_reset_data(1), 0);
  EXPECT_EQ(kestrix_data_switch(0x0C), 0);

  ASSERT_NO_FATAL_FAILURE(open());
  // In dummy mode the status queries and timed waits answer positively, yet no data is ever
  // delivered: the data wait returns 1 and kestrix_get_next_data still returns 0.
  ASSERT_EQ(kestrix_dummy_open(), 0);
  EXPECT_EQ(kestrix_get_last_data(&d), 1000);
  EXPECT_EQ(kestrix_data_count(1, 1), 0);
  EXPECT_EQ(kestrix_eye_available(), EYE_BOTH);
  EXPECT_EQ(kestrix_sample_data_flags(), 0xFFFF);
  EXPECT_EQ(kestrix_event_data_flags(), 0xFFFF);
  EXPECT_EQ(kestrix_event_type_flags(), 0xFFFF);
  EXPECT_EQ(kestrix_in_data_block(0, 0), 1);
  EXPECT_EQ(kestrix_wait_for_block_start(20, 1, 1), 1);
  // A zero timeout gives 0 even in dummy mode.
  EXPECT_EQ(kestrix_wait_for_block_start(0, 1, 1), 0);
  EXPECT_EQ(kestrix_wait_for_data(20, 1, 1), 1);
  EXPECT_EQ(kestrix_get_sample(&d), 0);
  EXPECT_EQ(kestrix_get_next_data(&d), 0);
  EXPECT_EQ(kestrix_newest_sample(&d), -1);
}

TEST_F(DataAccess, SampleConversion) {
  // The two divisors differ so that a mix-up shows: gx 5120 / 10 is 512, whereas dividing by 5
  // would give 1024.
  set_prescalers(10, 5);
  ALL_DATA in;
  std::memset(&in, 0, sizeof in);
  ISAMPLE& s = in.is;
  s.time = 777;
  s.type = DT_SAMPLE;
  s.flags = 0xC401;
  s.px[0] = 12;
  s.px[1] = VALUE_MISSING;
  s.hy[1] = -40;
  // Pupil size is unsigned. Read as signed, 0x8000 would become -32768 and look like a missing
  // value.
  s.pa[0] = 0x8000;
  s.pa[1] = 900;
  s.gx[0] = 5120;
  // The missing marker must skip the scaling; divided by 10 it would become -3276.8 and pass for a
  // real position.
  s.gx[1] = VALUE_MISSING;
  s.gy[0] = -25;
  s.rx = 215;
  s.ry = VALUE_MISSING;
  s.status = 0x8000;
  s.input = 3;
  s.buttons = 4;
  s.htype = 0x13;
  s.hdata[2] = 99;
  ALLF_DATA out;
  ASSERT_EQ(kestrix_int_to_float(&in, &out), 1);
  const FSAMPLE& f = out.fs;
  EXPECT_EQ(f.time, 777u);
  EXPECT_EQ(f.type, DT_SAMPLE);
  EXPECT_EQ(f.flags, 0xC401);
  EXPECT_FLOAT_EQ(f.px[0], 12.0f);
  EXPECT_FLOAT_EQ(f.px[1], -32768.0f);
  EXPECT_FLOAT_EQ(f.hy[1], -40.0f);
  EXPECT_FLOAT_EQ(f.pa[0], 32768.0f);
  EXPECT_FLOAT_EQ(f.pa[1], 900.0f);
  EXPECT_FLOAT_EQ(f.gx[0], 512.0f);
  EXPECT_FLOAT_EQ(f.gx[1], -32768.0f);
  EXPECT_FLOAT_EQ(f.gy[0], -2.5f);
  EXPECT_FLOAT_EQ(f.rx, 21.5f);
  EXPECT_FLOAT_EQ(f.ry, -32768.0f);
  EXPECT_EQ(f.status, 0x8000);
  EXPECT_EQ(f.input, 3);
  EXPECT_EQ(f.buttons, 4);
  EXPECT_EQ(f.htype, 0x13);
  EXPECT_EQ(f.hdata[2], 99);
}

TEST_F(DataAccess, EventConversion) {
  struct Case {
    UINT16 read;
    UINT16 prescaler, vprescaler;
    // From gstx 300, pvel 2500 and supd_x 100: the second case gives 300/10, 2500/10 and 100/10,
    // the third 300/20, 2500/5 and 100/20. In the first case only gstx is left undivided; supd_x
    // is still scaled.
    float gstx, pvel, supd_x;
  } cases[] = {
      {0x0408, 10, 10, 300.0f, 250.0f, 10.0f},  // pupil positions stay unscaled
      {0x1008, 10, 10, 30.0f, 250.0f, 10.0f},   // gaze positions are scaled
      {0x1008, 20, 5, 15.0f, 500.0f, 5.0f},     // velocities use vprescaler
  };
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.read << " " << c.prescaler << "/" << c.vprescaler);
    // The divisors come from the link state at conversion time, not from the record, so they must
    // be set before each conversion.
    set_prescalers(c.prescaler, c.vprescaler);
    ALL_DATA in;
    IEVENT& e = in.ie;
    std::memset(&in, 0, sizeof in);
    e.time = 5;
    e.type = 8;
    e.read = c.read;
    e.eye = EYE_RIGHT;
    e.sttime = 1;
    e.entime = 9;
    e.gstx = 300;
    e.gsty = VALUE_MISSING;
    e.hstx = -7;
    e.sta = 0x8000;
    e.pvel = 2500;
    e.avel = VALUE_MISSING;
    e.supd_x = 100;
    e.status = 0x00AB;
    ALLF_DATA out;
    ASSERT_EQ(kestrix_int_to_float(&in, &out), 1);
    const FEVENT& f = out.fe;
    EXPECT_EQ(f.time, 5u);
    EXPECT_EQ(f.type, 8);
    EXPECT_EQ(f.read, c.read);
    EXPECT_EQ(f.eye, EYE_RIGHT);
    EXPECT_EQ(f.sttime, 1u);
    EXPECT_EQ(f.entime, 9u);
    EXPECT_FLOAT_EQ(f.gstx, c.gstx);
    EXPECT_FLOAT_EQ(f.gsty, -32768.0f);
    EXPECT_FLOAT_EQ(f.hstx, -7.0f);
    EXPECT_FLOAT_EQ(f.sta, 32768.0f);
    EXPECT_FLOAT_EQ(f.pvel, c.pvel);
    EXPECT_FLOAT_EQ(f.avel, -32768.0f);
    EXPECT_FLOAT_EQ(f.supd_x, c.supd_x);
    EXPECT_EQ(f.status, 0x00AB);
  }
  // Records without a floating-point form are left alone.
  for (INT16 type : {0, 15, 18, 24, 25, 28, 63, 11}) {
    ALL_DATA in{};
    in.io.type = type;
    ALLF_DATA out;
    // A fill pattern shows whether a refused conversion wrote to the output.
    std::memset(&out, 0x3C, sizeof out);
    EXPECT_EQ(kestrix_int_to_float(&in, &out), 0) << type;
    EXPECT_EQ(reinterpret_cast<byte*>(&out)[0], 0x3C);
  }
}

TEST_F(DataAccess, CountsSwitchesAndNextSample) {
  ASSERT_NO_FATAL_FAILURE(open());
  DataPacket p;
  p.event(control_item(DT_EVENTS_START)).event(eye_event(8, 1, 2));
  p.event(message_item(3, "hello")).sample(gaze_sample(4, 5120, 10));
  feed(p);
  EXPECT_EQ(kestrix_data_count(1, 0), 1);
  EXPECT_EQ(kestrix_data_count(0, 1), 3);  // event and control items together
  EXPECT_EQ(kestrix_data_count(1, 1), 4);
  EXPECT_EQ(kestrix_data_count(0, 0), 0);

  // The next sample: the events before it are passed over.
  ALL_DATA d;
  // One call empties all four items, as the sample was last in the queue.
  EXPECT_EQ(kestrix_get_sample(&d), 1);
  EXPECT_EQ(d.is.time, 4u);
  EXPECT_EQ(kestrix_data_count(1, 1), 0);
  EXPECT_EQ(kestrix_get_sample(&d), 0);
  // The start item passed over on the way to the sample was still processed, so the event block
  // counts as open.
  EXPECT_EQ(kestrix_in_data_block(0, 1), 1);
  EXPECT_EQ(kestrix_in_data_block(1, 0), 0);

  ALLF_DATA f;
  // This converts the item last delivered and takes nothing from the queue; 5120 / 10 gives 512.
  EXPECT_EQ(kestrix_get_float_data(&f), DT_SAMPLE);
  EXPECT_FLOAT_EQ(f.fs.gx[0], 512.0f);
  FSAMPLE fs;
  // The newest sample is tracked apart from the queue, so it can be read once more after
  // kestrix_get_sample took it. A second read finds nothing new.
  EXPECT_EQ(kestrix_newest_float_sample(&fs), 1);
  EXPECT_FLOAT_EQ(fs.gx[0], 512.0f);
  EXPECT_EQ(kestrix_newest_float_sample(&fs), 0);
  EXPECT_EQ(kestrix_newest_float_sample(nullptr), 0);

  // The switch takes bits 0x04 and 0x08 only and resets the data state,
  // keeping the queue.
  struct Case {
    // 0xF3 contains neither 0x04 nor 0x08, so it turns both classes off.
    UINT16 flags;
    byte samples, events;
  } cases[] = {{0x04, 1, 0}, {0x08, 0, 1}, {0xF3, 0, 0}, {0x0C, 1, 1}};
  for (auto& c : cases) {
    EXPECT_EQ(kestrix_data_switch(c.flags), 0);
    EXPECT_EQ(ls.samples_on, c.samples) << c.flags;
    EXPECT_EQ(ls.events_on, c.events) << c.flags;
  }
  EXPECT_EQ(ls.in_event_block, 0);
  EXPECT_EQ(ls.block_number, 0u);
  p.sernum = 2;
  feed(p);
  // The packet arrived with both classes on. With samples now off, its sample is neither counted
  // nor returned, and the failed kestrix_get_sample leaves the three event items queued.
  kestrix_data_switch(0x08);
  EXPECT_EQ(kestrix_data_count(1, 0), 0);
  EXPECT_EQ(kestrix_get_sample(&d), 0);
  EXPECT_EQ(kestrix_data_count(0, 1), 3);
}

// After an overflow report the last item's record is still the item before
// it: the copy takes nothing, the conversion converts that record.
TEST_F(DataAccess, LastDataAfterAnOverflowReport) {
  ASSERT_NO_FATAL_FAILURE(open(1000));
  DataPacket p;
  feed(p.sample(gaze_sample(42, 5120, 0)));
  ALL_DATA d;
  // Taking sample 42 makes it the last record, which the checks at the end expect to find again.
  ASSERT_EQ(kestrix_get_next_data(&d), DT_SAMPLE);
  // 28 packets of 4 samples, 112 in all, far exceed the 1000-byte queue. Their numbers run on
  // without a gap, so the loss reported is the overflow and not a sequence gap.
  for (UINT32 sn = 2; sn < 30; ++sn) {
    DataPacket q;
    q.sernum = sn;
    for (int k = 0; k < 4; ++k) q.sample(binocular_sample(100 + sn * 4 + k, 0));
    feed(q);
  }
  ASSERT_EQ(kestrix_get_next_data(&d), DT_LOST_DATA);
  std::memset(&d, 0x11, sizeof d);
  EXPECT_EQ(kestrix_get_last_data(&d), DT_LOST_DATA);
  EXPECT_EQ(reinterpret_cast<byte*>(&d)[0], 0x11);
  ALLF_DATA f;
  // The return code describes the loss while the contents are still sample 42, so a caller must
  // check the code before using the record.
  EXPECT_EQ(kestrix_get_float_data(&f), DT_LOST_DATA);
  EXPECT_EQ(f.fs.time, 42u);
  EXPECT_FLOAT_EQ(f.fs.gx[0], 512.0f);
}

TEST_F(DataAccess, BlockStartWaitsAndStreamFlags) {
  ASSERT_NO_FATAL_FAILURE(open());
  // Without a connection both waits return -100, so the results below need one.
  ASSERT_NO_FATAL_FAILURE(connect());
  DataPacket p;
  p.sample(gaze_sample(1, 0, 0));  // before the block: taken by the wait
  p.event(Item().w(DT_SAMPLES_START << 8).tag(0xB4, 0xC000 | SF_GAZE_XY).u8(0));
  p.event(Item().w(DT_EVENTS_START << 8).tag(0xB4, 0x0011).tag(0x55, 0x8007).u8(0));
  feed(p);
  // Both start items are already queued, but a zero timeout still returns 0; the same request with
  // 500 succeeds below.
  EXPECT_EQ(kestrix_wait_for_block_start(0, 1, 1), 0);
  EXPECT_EQ(kestrix_wait_for_block_start(500, 0, 0), 1);
  EXPECT_EQ(kestrix_wait_for_block_start(500, 1, 1), 1);
  EXPECT_EQ(kestrix_in_data_block(1, 1), 1);
  // These flags were carried by the start items that the wait consumed.
  EXPECT_EQ(kestrix_sample_data_flags(), 0xC000 | SF_GAZE_XY);
  EXPECT_EQ(kestrix_event_data_flags(), 0x0011);
  EXPECT_EQ(kestrix_event_type_flags(), 0x4007);
  // The wait used up everything queued, so this one times out with 0, distinct from the -100 of a
  // lost connection.
  EXPECT_EQ(kestrix_wait_for_data(30, 1, 1), 0);
  DataPacket q;
  q.sernum = 2;
  feed(q.sample(gaze_sample(2, 0, 0)));
  // Waiting does not take the sample: the next read still delivers it, with time 2.
  EXPECT_EQ(kestrix_wait_for_data(500, 1, 0), 1);
  ALL_DATA d;
  ASSERT_EQ(kestrix_get_next_data(&d), DT_SAMPLE);
  EXPECT_EQ(d.is.time, 2u);

  // The connection gone: both waits say so.
  kestrix_close(0);
  EXPECT_EQ(kestrix_wait_for_block_start(30, 1, 1), -100);
  EXPECT_EQ(kestrix_wait_for_data(30, 1, 1), -100);
}

}  // namespace
