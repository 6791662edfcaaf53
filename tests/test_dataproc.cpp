// Data packets in, items out: sequence checks, the newest sample, queue
// overflow reports, link data switched off, playback pacing and the tracker
// clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "data_helpers.hpp"
#include "link_helpers.hpp"
#include "testnet.hpp"

using namespace kxdata;

namespace {

ILINKDATA& ls = current_link_state;

class DataProc : public ::testing::Test {
 protected:
  void SetUp() override {
    KX_REQUIRE_TESTNET();
    ASSERT_EQ(open_kestrix_system(queue_bytes(), nullptr), 0xFFFF);
    kestrix_data_switch(0x0C);  // link samples and events on
    kestrix_reset_data(1);
  }
  void TearDown() override { close_kestrix_system(); }
  virtual UINT16 queue_bytes() const { return 30000; }

  // Everything queued, as (type, time).
  std::vector<std::pair<int, UINT32>> drain() {
    std::vector<std::pair<int, UINT32>> out;
    ALL_DATA d;
    for (int t; (t = kestrix_get_next_data(&d)) != 0;)
      out.push_back({t, t == DT_SAMPLE ? d.is.time : d.io.time});
    return out;
  }
};

using Seq = std::vector<std::pair<int, UINT32>>;

// The tracker clock before any packet header: both stored times are -1, so
// the estimate is the local clock.  Runs first, before any header arrives.
TEST_F(DataProc, TrackerClockBeforeAnyHeader) {
  if (trackertime != -1.0) GTEST_SKIP() << "a header has arrived already";
  const double before = current_double_usec();
  const double t = kestrix_tracker_time();
  EXPECT_GE(t, before);
  EXPECT_LE(t, current_double_usec());
  EXPECT_EQ(kestrix_time_offset(), 0.0);
}

TEST_F(DataProc, SequenceGapsDuplicatesAndLatePackets) {
  for (UINT32 sn : {10u, 11u, 11u, 12u, 9u, 12u, 16u}) {
    DataPacket p;
    p.sernum = sn;
    feed(p.sample(gaze_sample(sn * 10, 1, 2)));
  }
  EXPECT_EQ(drain(), (Seq{{200, 100}, {200, 110}, {200, 120}, {63, 0}, {200, 160}}));

  // The gap marker reads back as an 8-byte record of time 0 and data 0.
  DataPacket p;
  p.sernum = 18;
  feed(p.sample(gaze_sample(180, 1, 2)));
  ALL_DATA d;
  std::memset(&d, 0x77, sizeof d);
  ASSERT_EQ(kestrix_get_next_data(&d), DT_LOST_DATA);
  EXPECT_EQ(ls.last_data_buffer_type, BUF_IO_EVENT);
  EXPECT_EQ(ls.last_data_buffer_size, 8);
  EXPECT_EQ(d.io.time, 0u);
  EXPECT_EQ(d.io.type, DT_LOST_DATA);
  EXPECT_EQ(d.io.data, 0);
  EXPECT_EQ(reinterpret_cast<byte*>(&d)[8], 0x77);
  EXPECT_EQ(kestrix_get_next_data(nullptr), DT_SAMPLE);

  // After a data reset the first packet is accepted whatever its number.
  kestrix_reset_data(1);
  p.sernum = 3;
  feed(p);
  EXPECT_EQ(drain(), (Seq{{200, 180}}));
}

// The walk reads only what arrived and what dlen covers.
TEST_F(DataProc, PacketWalkStaysInsideTheDatagram) {
  DataPacket p;
  p.exhdr = {1, 2, 3, 4};
  p.sample(gaze_sample(1, 0, 0)).sample(gaze_sample(2, 0, 0)).event(eye_event(8, 1, 2));
  const Bytes full = p.build();
  struct Case {
    const char* what;
    size_t len;  // bytes that arrive
    int dlen;    // -1: as built
    Seq items;
  } cases[] = {
      {"whole", full.size(), -1, {{200, 1}, {200, 2}, {8, 2}}},
      {"cut inside the second sample", 48 + 12 + 6, -1, {{200, 1}}},
      {"cut inside the first header", 48 + 1, -1, {}},
      {"dlen ends inside the event", full.size(), 12 + 12 + 10, {{200, 1}, {200, 2}}},
      {"too short for a data packet", 43, -1, {}},
  };
  UINT32 sn = 1;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    kestrix_reset_data(1);
    p.sernum = sn++;
    p.dlen = c.dlen;
    feed(p.build(), c.len);
    EXPECT_EQ(drain(), c.items);
  }
}

TEST_F(DataProc, ShortPacketUpdatesTheLinkStateOnly) {
  DataPacket p;
  p.prescaler = 7;
  p.vprescaler = 8;
  p.pupil = 9;
  p.samrate = 5000;
  p.flags = 0x4000;
  p.tx_msec = 123456;
  p.sample(gaze_sample(77, 1, 2));
  p.dlen = 5;
  ls.queue_free = 1234;
  feed(p);
  EXPECT_EQ(ls.prescaler, 7);
  EXPECT_EQ(ls.vprescaler, 8);
  EXPECT_EQ(ls.pprescaler, 9);
  EXPECT_EQ(ls.samrate, 5000);
  EXPECT_EQ(ls.packet_flags, 0x4000);
  EXPECT_EQ(ls.last_rcve_time, 123456u);
  EXPECT_EQ(ls.queue_free, 1234);  // the queue figures are not refreshed
  EXPECT_EQ(kestrix_get_next_data(nullptr), 0);
  ISAMPLE s;
  EXPECT_EQ(kestrix_newest_sample(&s), 1);
  EXPECT_EQ(s.time, 77u);
}

TEST_F(DataProc, NewestSampleBounds) {
  EXPECT_EQ(kestrix_newest_sample(nullptr), -1);
  struct Case {
    int lslen;
    int lsoff;  // -1: the sample item
    INT16 result;
  } cases[] = {
      {7, -1, 1}, {6, -1, 0}, {105, -1, 1}, {106, -1, 0}, {0, -1, 0},
      {7, 200, 0},  // points past the datagram
      {7, 8, 0},    // body would end past the datagram
  };
  UINT32 sn = 1;
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.lslen << " at " << c.lsoff);
    DataPacket p;
    p.sernum = sn++;
    Bytes body = gaze_sample(5, 1, 2);
    body.resize(103, 0);
    p.sample(body);
    p.lslen = c.lslen;
    p.lsoff = c.lsoff;
    kestrix_newest_sample(nullptr);  // mark as seen
    const Bytes pkt = p.build();
    feed(pkt, c.lsoff == 8 ? 44 + 2 + 8 + 4 : pkt.size());
    EXPECT_EQ(kestrix_newest_sample(nullptr), c.result);
  }
  // A newest sample that does not decode is reported as none.
  DataPacket bad;
  bad.sernum = sn++;
  bad.sample(Item().w(0x8800).u8(0).u8(0).u8(0));
  feed(bad);
  ISAMPLE s;
  EXPECT_EQ(kestrix_newest_sample(&s), -1);
}

// The newest sample counts its time increment from the sample before it in
// the stream, and taking it leaves the queued samples and the last
// delivered item as they were.
TEST_F(DataProc, NewestSampleLeavesTheQueueAlone) {
  DataPacket p;
  p.sample(gaze_sample(1000, 1, 1)).sample(gaze_sample_inc(2, 2, 2)).sample(gaze_sample_inc(3, 3, 3));
  feed(p);
  ALL_DATA d;
  ASSERT_EQ(kestrix_get_next_data(&d), DT_SAMPLE);
  EXPECT_EQ(d.is.time, 1000u);
  ISAMPLE s;
  ASSERT_EQ(kestrix_newest_sample(&s), 1);
  EXPECT_EQ(s.time, 1005u);
  EXPECT_EQ(s.gx[0], 3);
  ASSERT_EQ(kestrix_get_last_data(&d), DT_SAMPLE);
  EXPECT_EQ(d.is.time, 1000u);
  EXPECT_EQ(d.is.gx[0], 1);
  EXPECT_EQ(kestrix_newest_sample(&s), 0);
  EXPECT_EQ(s.time, 1005u);
  EXPECT_EQ(drain(), (Seq{{200, 1002}, {200, 1005}}));
}

TEST_F(DataProc, SamplesOrEventsSwitchedOff) {
  DataPacket p;
  p.sample(gaze_sample(10, 1, 2)).event(eye_event(8, 5, 10)).sample(gaze_sample(11, 1, 2));

  kestrix_data_switch(0x08);  // events only
  feed(p);
  EXPECT_EQ(kestrix_data_count(1, 0), 0);
  EXPECT_EQ(kestrix_data_count(0, 1), 1);
  ISAMPLE s;
  EXPECT_EQ(kestrix_newest_sample(&s), 1);
  EXPECT_EQ(s.time, 11u);
  EXPECT_EQ(drain(), (Seq{{8, 10}}));

  kestrix_data_switch(0x04);  // samples only: a gap is still reported in its place
  p.sernum = 1;
  feed(p);
  p.sernum = 3;
  feed(p);
  EXPECT_EQ(kestrix_data_count(1, 1), 4);
  EXPECT_EQ(drain(), (Seq{{200, 10}, {200, 11}, {DT_LOST_DATA, 0}, {200, 10}, {200, 11}}));
}

// Block start/end items are consumed as they are read; events come with
// their contents word; an unreadable block item is delivered with its own
// code when events are on; an item that cannot even be identified (or is
// empty) is passed over; nothing larger than a record reaches the caller.
TEST_F(DataProc, ControlItemsAndEventDelivery) {
  Bytes bad_end = control_item(DT_SAMPLES_END);
  bad_end.push_back(0);  // one byte more than it decodes
  Bytes not_event = Item().w(0x0801).u8(0).b;
  DataPacket p;
  p.event(control_item(DT_SAMPLES_START)).event(control_item(DT_EVENTS_START));
  p.event(eye_event(7, 40, 60)).event(message_item(70, "TRIALID 3")).event(not_event);
  p.event(Item().w(0x0000).u8(0));
  // Bodies too short to hold a code or flag word are passed over.
  p.event(Bytes{}).sample(Bytes{}).event(Bytes{0x0F});
  p.event(bad_end);
  feed(p);
  EXPECT_EQ(kestrix_data_count(0, 1), 9);

  ALL_DATA d;
  ASSERT_EQ(kestrix_get_next_data(&d), 7);
  EXPECT_EQ(ls.in_sample_block, 1);
  EXPECT_EQ(ls.in_event_block, 1);
  EXPECT_EQ(ls.block_number, 1u);
  EXPECT_EQ(d.ie.sttime, 40u);
  EXPECT_EQ(ls.last_data_item_contents, 0x1049);
  EXPECT_EQ(ls.last_data_item_time, 40u);
  ASSERT_EQ(kestrix_get_next_data(&d), DT_MESSAGE);
  EXPECT_EQ(ls.last_data_item_contents, 9);
  EXPECT_EQ(ls.last_data_buffer_size, 18);
  EXPECT_STREQ(reinterpret_cast<char*>(d.im.text), "TRIALID 3");
  // Event code 0 reads as 0, like an empty queue.
  EXPECT_EQ(kestrix_get_next_data(&d), 0);
  EXPECT_EQ(ls.last_data_item_type, 0);

  // An empty body reads like an empty queue, although it was taken.
  EXPECT_EQ(kestrix_get_next_data(&d), 0);
  EXPECT_EQ(kestrix_get_next_data(&d), 0);
  // A block end that does not decode cleanly still ends the block, and is
  // consumed like any block item: the program never sees its type.
  std::vector<byte> big(400, 0xEE);
  EXPECT_EQ(kestrix_get_next_data(big.data()), 0);
  EXPECT_EQ(ls.control_read, 1);
  EXPECT_EQ(big[0], 0xEE);
  EXPECT_EQ(ls.in_sample_block, 0);
  EXPECT_EQ(kestrix_get_next_data(&d), 0);
  EXPECT_EQ(ls.control_read, 0);
}

// Block items whose tags are cut short, extended or malformed are consumed
// whatever their shape; the event after them is the first item read.
TEST_F(DataProc, DamagedBlockItemsNeverReachTheProgram) {
  const std::vector<Bytes> damaged = {
      Item().w(DT_SAMPLES_START << 8).u8(0x21).w(0x0001).b,  // time cut after 2 of 4 bytes
      Item().w(DT_EVENTS_START << 8).u8(0x55).b,              // data word missing
      Item().w(DT_SAMPLES_END << 8).b,                         // no end tag
      Item().w(DT_EVENTS_END << 8).u8(0x5E).w(40).u8(1).b,    // text runs past the item
      Item().w((DT_SAMPLES_START << 8) | 1).u8(0).b,           // not an event at all
  };
  UINT32 sn = 1;
  for (const Bytes& item : damaged) {
    kestrix_reset_data(1);
    DataPacket p;
    p.sernum = sn++;
    p.event(item).event(eye_event(7, 40, 60));
    feed(p);
    ALL_DATA d;
    EXPECT_EQ(kestrix_get_next_data(&d), 7) << "item of " << item.size() << " bytes, code " << int(item[0]);
    EXPECT_EQ(kestrix_get_next_data(&d), 0);
  }
}

// A message whose text tag is missing or runs past the item arrives as an
// empty, terminated text, whatever the record held before.
TEST_F(DataProc, MessagesWithoutAWholeTextReadAsEmpty) {
  const std::vector<Bytes> cases = {
      Item().w(DT_MESSAGE << 8).tagl(0x21, 90).u8(0).b,                        // no text tag
      Item().w(DT_MESSAGE << 8).tagl(0x21, 90).tag(0x5E, 30).u8('x').u8(0).b,  // text runs past
  };
  UINT32 sn = 1;
  for (const Bytes& item : cases) {
    kestrix_reset_data(1);
    DataPacket p;
    p.sernum = sn++;
    p.event(message_item(80, "STALE TEXT")).event(item);
    feed(p);
    ALL_DATA d;
    ASSERT_EQ(kestrix_get_next_data(&d), DT_MESSAGE);
    EXPECT_STREQ(reinterpret_cast<char*>(d.im.text), "STALE TEXT");
    std::memset(&d, 0x55, sizeof d);
    ASSERT_EQ(kestrix_get_next_data(&d), DT_MESSAGE);
    EXPECT_EQ(d.im.length, 0);
    EXPECT_EQ(d.im.text[0], 0) << "the text of the message before shows through";
    EXPECT_GE(ls.last_data_buffer_size, 9);
    EXPECT_EQ(kestrix_get_next_data(&d), 0);
  }
}

class SmallQueue : public DataProc {
  UINT16 queue_bytes() const override { return 1000; }
};

// Overflow is reported once per burst, before anything else and without a
// record; the next item carries the classes lost.
TEST_F(SmallQueue, OverflowReportedOncePerBurst) {
  UINT32 sn = 1, t = 0;
  auto burst = [&](int packets) {
    for (int i = 0; i < packets; ++i) {
      DataPacket p;
      p.sernum = sn++;
      for (int k = 0; k < 4; ++k) p.sample(binocular_sample(t++, k));
      p.event(eye_event(8, t - 4, t - 1));
      feed(p);
    }
  };
  burst(20);  // 20 x 4 x 49 bytes: far more than fits
  ALL_DATA d;
  std::memset(&d, 0x5A, sizeof d);
  ASSERT_EQ(kestrix_get_next_data(&d), DT_LOST_DATA);
  EXPECT_EQ(ls.last_data_buffer_type, 0);
  EXPECT_EQ(ls.last_data_buffer_size, 0);
  EXPECT_EQ(reinterpret_cast<byte*>(&d)[0], 0x5A);
  ALL_DATA again;
  std::memset(&again, 0x5A, sizeof again);
  EXPECT_EQ(kestrix_get_last_data(&again), DT_LOST_DATA);
  EXPECT_EQ(reinterpret_cast<byte*>(&again)[0], 0x5A);

  const int first = kestrix_get_next_data(&d);
  EXPECT_TRUE(first == DT_SAMPLE || first == 8);
  EXPECT_EQ(ls.last_data_gap_types, VQ_SAMPLE | VQ_EVENT);
  int lost = 0, n = 0;
  for (int r; (r = kestrix_get_next_data(&d)) != 0; ++n) lost += r == DT_LOST_DATA;
  EXPECT_EQ(lost, 0);
  EXPECT_GT(n, 10);
  EXPECT_EQ(ls.last_data_gap_types, 0);

  burst(20);  // a second burst: one more report
  burst(20);
  lost = 0;
  for (int r; (r = kestrix_get_next_data(&d)) != 0;) lost += r == DT_LOST_DATA;
  EXPECT_EQ(lost, 1);
}

// Samples sent with a 1-byte time increment keep their true times when the
// full queue discards the sample that carried the full time before them.
TEST_F(SmallQueue, DiscardedSamplesKeepTheTimeBaseOfTheRest) {
  UINT32 sn = 1;
  for (int i = 0; i < 60; ++i) {  // 60 x 4 samples of 9 or 12 bytes: overflows
    DataPacket p;
    p.sernum = sn++;
    const UINT32 t0 = 1000 + 4 * i;
    p.sample(gaze_sample(t0, i, 0));
    for (unsigned k = 1; k < 4; ++k) p.sample(gaze_sample_inc(1, i, static_cast<int>(k)));
    feed(p);
  }
  ALL_DATA d;
  ASSERT_EQ(kestrix_get_next_data(&d), DT_LOST_DATA);  // the overflow report
  int samples = 0;
  for (int r; (r = kestrix_get_next_data(&d)) != 0;) {
    ASSERT_EQ(r, DT_SAMPLE);
    // Sample k of packet i was sent with gx = i and gy = k: its time is
    // 1000 + 4i + k.
    const UINT32 want =
        1000 + 4 * static_cast<UINT32>(d.is.gx[0]) + static_cast<UINT32>(d.is.gy[0]);
    EXPECT_EQ(d.is.time, want) << "sample " << samples;
    ++samples;
  }
  EXPECT_GT(samples, 20);
}

// A discarded block item still moves the block flags, but the item last
// delivered stays as it was.
TEST_F(SmallQueue, DiscardedBlockItemsStillCount) {
  DataPacket p;
  feed(p.sample(gaze_sample(5, 1, 2)));
  ALL_DATA d;
  ASSERT_EQ(kestrix_get_next_data(&d), DT_SAMPLE);
  DataPacket q;
  q.sernum = 2;
  feed(q.event(control_item(DT_SAMPLES_START)).sample(gaze_sample(6, 1, 2)));
  for (UINT32 sn = 3; sn < 40; ++sn) {
    DataPacket r;
    r.sernum = sn;
    for (int k = 0; k < 4; ++k) r.sample(binocular_sample(sn * 10 + k, 0));
    feed(r);
  }
  EXPECT_EQ(ls.in_sample_block, 1);  // decoded as it was discarded
  EXPECT_EQ(ls.block_number, 1u);
  ASSERT_EQ(kestrix_get_last_data(&d), DT_SAMPLE);
  EXPECT_EQ(d.is.type, DT_SAMPLE);
  EXPECT_EQ(d.is.time, 5u);
  EXPECT_EQ(d.is.gx[0], 1);
}

class PlaybackPacing : public kxlink::SimLink {};

// With playback data flowing and few items queued, the first poll after a
// packet sends one playback request; further polls send one only every 256
// calls while no packet arrives.
TEST_F(PlaybackPacing, OneRequestPerPacketThenEvery256Polls) {
  ASSERT_NO_FATAL_FAILURE(connect());
  kestrix_reset_data(1);
  sim->set_dstatus(0x02);
  playback_enabled = 1;
  auto requests = [&] { return kxlink::sim_commands(*sim, 61).size(); };
  auto packet = [&](UINT32 sn) {
    DataPacket p;
    p.sernum = sn;
    p.dstatus = 0x02;
    kxlink::inject(sim_addr(), p.sample(gaze_sample(sn, 0, 0)).build());
  };
  packet(1);
  for (int i = 0; i < 256; ++i) kestrix_get_next_data(nullptr);
  EXPECT_TRUE(kxlink::eventually([&] { return requests() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(requests(), 1u);
  kestrix_get_next_data(nullptr);  // the 257th poll
  EXPECT_TRUE(kxlink::eventually([&] { return requests() >= 2; }));
  packet(2);
  kestrix_get_next_data(nullptr);
  kestrix_get_next_data(nullptr);
  EXPECT_TRUE(kxlink::eventually([&] { return requests() >= 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(requests(), 3u);
  playback_enabled = 0;
}

class TrackerClock : public kxlink::SimLink {};

// A header sets the tracker time base; once headers have stopped for more
// than 100 ms the library asks once for updates.
TEST_F(TrackerClock, FollowsHeadersAndAsksWhenTheyStop) {
  ASSERT_NO_FATAL_FAILURE(connect());
  DataPacket p;
  p.tx_msec = 5000;
  p.tx_usec = 250;
  const double sent = current_double_usec();
  kxlink::inject(sim_addr(), p.build());
  const double offset = kestrix_time_offset();
  const double seen = current_double_usec();
  // The header arrived between the two readings (each within a millisecond
  // of the link clock's resolution).
  EXPECT_LE(offset, 5000250.0 - sent + 1000.0);
  EXPECT_GE(offset, 5000250.0 - seen - 1000.0);
  const double asked = current_double_usec();
  const double tracker = kestrix_tracker_time();
  const double answered = current_double_usec();
  EXPECT_GE(tracker, asked + offset - 1000.0);
  EXPECT_LE(tracker, answered + offset + 1000.0);

  auto syncs = [&] {
    size_t n = 0;
    for (auto& c : sim->commands()) n += c == "link_update_interval = 100";
    return n;
  };
  const size_t before = syncs();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_EQ(syncs(), before);
  kestrix_time_offset();
  EXPECT_TRUE(kxlink::eventually([&] { return syncs() == before + 1; }));
  // The answer carries a fresh header: no further request.
  ASSERT_TRUE(kxlink::eventually([&] {
    WIN32_enter_rx_exclusion();
    const double at = trackertime_reset_at;
    WIN32_leave_rx_exclusion();
    return current_double_usec() - at < 50000;
  }));
  kestrix_time_offset();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(syncs(), before + 1);
}

// Any packet that goes out asks for the updates once headers have stopped:
// the request follows the packet.
TEST_F(TrackerClock, ASentPacketAsksWhenHeadersStop) {
  ASSERT_NO_FATAL_FAILURE(connect());
  DataPacket p;
  kxlink::inject(sim_addr(), p.build());
  ASSERT_TRUE(kxlink::eventually([&] {
    WIN32_enter_rx_exclusion();
    const double at = trackertime_reset_at;
    WIN32_leave_rx_exclusion();
    return current_double_usec() - at > 120000;
  }));
  char msg[] = "hello";
  ASSERT_EQ(kestrix_send_message(msg), 0);
  const std::string sync = "link_update_interval = 100";
  auto asked_after_message = [&] {
    bool message_seen = false;
    for (auto& d : sim->received()) {
      if (d.bytes.empty()) continue;
      if (d.bytes[0] == MSG_PKT_TYPE) message_seen = true;
      if (message_seen && d.bytes[0] == CMD_PKT_TYPE &&
          std::search(d.bytes.begin(), d.bytes.end(), sync.begin(), sync.end()) != d.bytes.end())
        return true;
    }
    return false;
  };
  EXPECT_TRUE(kxlink::eventually(asked_after_message));
}

}  // namespace

// A prescaler of 0, from a packet header or a block start, reads as 1:
// converted positions stay finite.
TEST(FaultyPrescaler, ZeroReadsAsOne) {
  KX_REQUIRE_TESTNET();
  struct Case {
    const char* what;
    UINT16 prescaler, vprescaler;  // in the packet header
    Bytes block;                   // a block start before the sample, or none
  } cases[] = {
      {"position prescaler 0 in the header", 0, 10, {}},
      {"velocity prescaler 0 in the header", 10, 0, {}},
      {"both 0 at block start", 10, 10, Item().w(DT_SAMPLES_START << 8).tag(0x30, 0).tag(0x51, 0).u8(0).b},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(open_kestrix_system(30000, nullptr), 0xFFFF);
    kestrix_data_switch(0x0C);
    kestrix_reset_data(1);
    DataPacket p;
    p.prescaler = c.prescaler;
    p.vprescaler = c.vprescaler;
    if (!c.block.empty()) p.event(c.block);
    p.sample(gaze_sample(500, 123, 456));
    feed(p);
    ALL_DATA d;
    ASSERT_EQ(kestrix_get_next_data(&d), DT_SAMPLE);
    EXPECT_NE(current_link_state.prescaler, 0);
    EXPECT_NE(current_link_state.vprescaler, 0);
    ALLF_DATA f;
    ASSERT_EQ(kestrix_get_float_data(&f), DT_SAMPLE);
    EXPECT_TRUE(std::isfinite(f.fs.gx[0])) << f.fs.gx[0];
    EXPECT_TRUE(std::isfinite(f.fs.gy[0])) << f.fs.gy[0];
    close_kestrix_system();
  }
}
