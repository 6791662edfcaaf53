// The library's own additions for programs: the texts of the result codes,
// the queue read many items at a time, and the wait for queued data.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "data_helpers.hpp"
#include "link_helpers.hpp"

using namespace kxdata;

TEST(ResultText, EveryCodeTheLibraryReturns) {
  const struct {
    INT32 code;
    const char* text;
  } cases[] = {
      {0, "success"},
      {-1, "failed"},
      {-3, "text or name too long"},
      {-4, "error writing the local file"},
      {-100, "not connected to a tracker"},
      {-110, "file transfer not active"},
      {-112, "no answer from the tracker within 1000 ms"},
      {-113, "file block for another offset or too large"},
      {-200, "link not open"},
      {-201, "connection timed out"},
      {-202, "link version mismatch"},
      {-203, "tracker busy"},
      {27, "aborted"},
      {1000, "no reply from the tracker yet"},
      {0x7FFF, "terminated by the user"},
      {0xFFFF, "link open"},
      // Other negative values: the tracker's negated result codes, and the
      // sizes with which it ends a file transfer.
      {-5, "error -5 reported by the tracker"},
      {-23, "error -23 reported by the tracker"},
      {5000, "result 5000"},
  };
  for (const auto& c : cases) EXPECT_STREQ(kestrix_result_text(c.code), c.text) << c.code;
}

TEST(ResultText, SystemErrorNumbers) {
  for (int e : {ENETUNREACH, EAGAIN, EPERM}) {
    const std::string want = "system error " + std::to_string(e) + ": " + std::strerror(e);
    EXPECT_EQ(kestrix_result_text(e), want);
  }
}

namespace {

class DataBlock : public ::testing::Test {
 protected:
  void SetUp() override { KX_REQUIRE_TESTNET(); }
  void TearDown() override { close_kestrix_system(); }
  void open(UINT16 bytes = 30000) {
    ASSERT_EQ(open_kestrix_system(bytes, nullptr), 0xFFFF);
    kestrix_data_switch(0x0C);
    kestrix_reset_data(1);
  }
  // A stream with every kind of item and a gap in the packet sequence.
  static void feed_stream() {
    DataPacket a;
    a.sernum = 1;
    a.vprescaler = 20;
    feed(a.sample(binocular_sample(100, 7))
             .event(eye_event(DT_START_FIX, 100, 0))
             .event(message_item(101, "TRIALID 1"))
             .sample(gaze_sample(102, 5120, -32768)));
    DataPacket b;
    b.sernum = 4;
    feed(b.sample(gaze_sample(110, 100, 200)).event(eye_event(DT_END_FIX, 100, 110, 3000, 2000)));
  }
};

// The block read gives what one kestrix_get_next_data and
// kestrix_get_float_data each gives, item for item.
TEST_F(DataBlock, SameItemsAsOneAtATime) {
  ASSERT_NO_FATAL_FAILURE(open());
  feed_stream();
  std::vector<ALLF_DATA> one;
  for (int i = 0; i < 7; ++i) {
    ALLF_DATA f;
    std::memset(&f, 0, sizeof f);
    ASSERT_NE(kestrix_get_next_data(nullptr), 0) << i;
    kestrix_get_float_data(&f);
    one.push_back(f);
  }
  // What the link state says of the last item delivered.
  const ILINKDATA& ls = *static_cast<const ILINKDATA*>(kestrix_data_status());
  const ILINKDATA after_one = ls;
  EXPECT_EQ(kestrix_get_next_data(nullptr), 0);

  kestrix_reset_data(1);
  feed_stream();
  std::vector<ALLF_DATA> block(16);
  for (auto& f : block) std::memset(&f, 0, sizeof f);
  // Taken in two calls: the first stops at max.
  ASSERT_EQ(kestrix_get_float_data_block(block.data(), 3, 0), 3);
  ASSERT_EQ(kestrix_get_float_data_block(block.data() + 3, 13, 0), 4);
  const ILINKDATA after_block = ls;
  EXPECT_EQ(kestrix_get_float_data_block(block.data(), 16, 0), 0);

  const INT16 types[] = {DT_SAMPLE, DT_START_FIX, DT_MESSAGE, DT_SAMPLE, DT_LOST_DATA, DT_SAMPLE,
                         DT_END_FIX};
  for (size_t i = 0; i < one.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(block[i].io.type, types[i]);
    // Of a sample without head data, htype and hdata hold whatever the item
    // before left there.
    const size_t n = types[i] == DT_SAMPLE      ? offsetof(FSAMPLE, htype)
                     : types[i] == DT_MESSAGE   ? 9 + std::strlen("TRIALID 1")
                     : types[i] == DT_LOST_DATA ? sizeof(IOEVENT)
                                                : sizeof(FEVENT);
    EXPECT_EQ(std::memcmp(&block[i], &one[i], n), 0);
  }
  EXPECT_EQ(block[4].io.data, KX_LOST_GAP);
  // The block's last item is the link state's last item, as if read alone.
  EXPECT_EQ(after_block.last_data_item_type, after_one.last_data_item_type);
  EXPECT_EQ(after_block.last_data_item_time, after_one.last_data_item_time);
  EXPECT_EQ(after_block.last_data_item_contents, after_one.last_data_item_contents);
  EXPECT_EQ(after_block.last_data_buffer_type, after_one.last_data_buffer_type);
  EXPECT_EQ(after_block.last_data_buffer_size, after_one.last_data_buffer_size);
  const IEVENT& a = after_block.last_data_item.ie;
  const IEVENT& b = after_one.last_data_item.ie;
  EXPECT_EQ(std::tie(a.time, a.type, a.read, a.eye, a.sttime, a.entime, a.status),
            std::tie(b.time, b.type, b.read, b.eye, b.sttime, b.entime, b.status));
  EXPECT_EQ(std::memcmp(&a.hstx, &b.hstx, offsetof(IEVENT, status) - offsetof(IEVENT, hstx)), 0);
  ALLF_DATA last;
  std::memset(&last, 0, sizeof last);
  ASSERT_EQ(kestrix_get_float_data(&last), DT_END_FIX);
  EXPECT_EQ(std::memcmp(&last, &one.back(), sizeof(FEVENT)), 0);
  EXPECT_FLOAT_EQ(block[3].fs.gx[0], 512.0f);
  EXPECT_FLOAT_EQ(block[3].fs.gy[0], -32768.0f);
  EXPECT_FLOAT_EQ(block[6].fe.gstx, 300.0f);
}

// A block that ends with a sample, with both missing forms: the link
// state's last item is that sample as the one-at-a-time read leaves it,
// and the float read of it gives the block's record.
TEST_F(DataBlock, BlockEndingWithASampleLeavesItAsTheLastItem) {
  ASSERT_NO_FATAL_FAILURE(open());
  auto feed_samples = [] {
    DataPacket a;
    a.sernum = 1;
    feed(a.sample(binocular_sample(100, 7)).sample(gaze_sample(102, 5123, -32768)));
  };
  feed_samples();
  ASSERT_EQ(kestrix_get_next_data(nullptr), DT_SAMPLE);
  ASSERT_EQ(kestrix_get_next_data(nullptr), DT_SAMPLE);
  const ILINKDATA& ls = *static_cast<const ILINKDATA*>(kestrix_data_status());
  const ILINKDATA after_one = ls;
  for (UINT16 options : {UINT16{0}, UINT16{KX_BLOCK_MISSING_NAN}}) {
    SCOPED_TRACE(options);
    kestrix_reset_data(1);
    feed_samples();
    std::vector<ALLF_DATA> block(4);
    ASSERT_EQ(kestrix_get_float_data_block(block.data(), 4, options), 2);
    const ILINKDATA& after = ls;
    EXPECT_EQ(after.last_data_item_type, DT_SAMPLE);
    EXPECT_EQ(after.last_data_item_time, after_one.last_data_item_time);
    EXPECT_EQ(after.last_data_item_contents, after_one.last_data_item_contents);
    EXPECT_EQ(after.last_data_buffer_type, after_one.last_data_buffer_type);
    EXPECT_EQ(after.last_data_buffer_size, after_one.last_data_buffer_size);
    EXPECT_EQ(std::memcmp(&after.last_data_item.is, &after_one.last_data_item.is, offsetof(ISAMPLE, htype)), 0);
    ALLF_DATA last;
    ASSERT_EQ(kestrix_get_float_data(&last), DT_SAMPLE);
    EXPECT_FLOAT_EQ(last.fs.gx[0], 512.3f);
    EXPECT_FLOAT_EQ(last.fs.gy[0], -32768.0f);
    if (options)
      EXPECT_TRUE(std::isnan(block[1].fs.gy[0]));
    else
      EXPECT_EQ(std::memcmp(&last.fs, &block[1].fs, offsetof(FSAMPLE, htype)), 0);
  }
}

// The split read: the same samples and other items, each kind in its own
// array, with the place of every other item among the samples.
TEST_F(DataBlock, SplitKeepsSamplesApart) {
  ASSERT_NO_FATAL_FAILURE(open());
  feed_stream();
  std::vector<ALLF_DATA> block(16);
  ASSERT_EQ(kestrix_get_float_data_block(block.data(), 16, KX_BLOCK_MISSING_NAN), 7);

  kestrix_reset_data(1);
  feed_stream();
  std::vector<FSAMPLE> samples(8);
  std::vector<ALLF_DATA> others(8);
  INT32 before[8] = {}, nothers = -1;
  // Stops when one array is full: two samples fit, the others wait.
  ASSERT_EQ(kestrix_get_float_data_split(samples.data(), 2, others.data(), 8, before, &nothers,
                                         KX_BLOCK_MISSING_NAN),
            2);
  EXPECT_EQ(nothers, 2);
  INT32 more = -1;
  ASSERT_EQ(kestrix_get_float_data_split(samples.data() + 2, 6, others.data() + 2, 6, before + 2, &more,
                                         KX_BLOCK_MISSING_NAN),
            1);
  ASSERT_EQ(more, 2);
  EXPECT_EQ(kestrix_get_float_data_split(samples.data(), 8, others.data(), 8, nullptr, &more, 0), 0);
  EXPECT_EQ(more, 0);

  // Stream order: S, start fix, message, S | lost, S, end fix.
  const INT32 want_before[] = {1, 1, 0, 1};
  size_t s = 0, o = 0;
  for (size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    if (block[i].fs.type == DT_SAMPLE) {
      EXPECT_EQ(std::memcmp(&samples[s++], &block[i].fs, offsetof(FSAMPLE, htype)), 0);
    } else {
      EXPECT_EQ(others[o].io.type, block[i].io.type);
      EXPECT_EQ(before[o], want_before[o]);
      const size_t n = block[i].io.type == DT_MESSAGE ? 9 + std::strlen("TRIALID 1") : sizeof(IOEVENT);
      EXPECT_EQ(std::memcmp(&others[o++], &block[i], block[i].io.type >= 1 && block[i].io.type <= 10
                                                         ? sizeof(FEVENT) : n), 0);
    }
  }
  EXPECT_EQ(s, 3u);
  EXPECT_EQ(o, 4u);
  EXPECT_EQ(kestrix_get_float_data_split(nullptr, 8, others.data(), 8, before, &more, 0), 0);
  EXPECT_EQ(kestrix_get_float_data_split(samples.data(), 8, others.data(), 0, before, &more, 0), 0);
}

// An overflow is reported in its place, marked as such, before the items
// that came after it.
TEST_F(DataBlock, OverflowReportedInPlace) {
  ASSERT_NO_FATAL_FAILURE(open(1000));
  for (UINT32 sn = 1; sn < 30; ++sn) {
    DataPacket q;
    q.sernum = sn;
    for (int k = 0; k < 4; ++k) q.sample(binocular_sample(100 + sn * 4 + k, 0));
    feed(q);
  }
  std::vector<ALLF_DATA> block(200);
  const INT32 n = kestrix_get_float_data_block(block.data(), 200, 0);
  ASSERT_GT(n, 1);
  EXPECT_EQ(block[0].io.type, DT_LOST_DATA);
  EXPECT_EQ(block[0].io.data, KX_LOST_OVERFLOW);
  // What follows are the newest samples, in order, up to the last one sent.
  for (INT32 i = 1; i < n; ++i) {
    ASSERT_EQ(block[i].fs.type, DT_SAMPLE) << i;
    if (i > 1) {
      EXPECT_EQ(block[i].fs.time, block[i - 1].fs.time + 1) << i;
    }
  }
  EXPECT_EQ(block[n - 1].fs.time, 100u + 29 * 4 + 3);
}

// Asked for, every missing value is NaN: the markers, and what a sample
// does not carry at all.
TEST_F(DataBlock, MissingValuesAsNaN) {
  ASSERT_NO_FATAL_FAILURE(open());
  feed_stream();
  std::vector<ALLF_DATA> b(16);
  ASSERT_EQ(kestrix_get_float_data_block(b.data(), 16, KX_BLOCK_MISSING_NAN), 7);
  const FSAMPLE& bino = b[0].fs;  // both eyes, every field group
  EXPECT_FLOAT_EQ(bino.px[0], 7.0f);
  EXPECT_FLOAT_EQ(bino.pa[1], 910.0f);
  EXPECT_FLOAT_EQ(bino.rx, 22.0f);
  const FSAMPLE& mono = b[3].fs;   // left gaze only, y missing
  EXPECT_FLOAT_EQ(mono.gx[0], 512.0f);
  for (float v : {mono.gy[0], mono.gx[1], mono.gy[1], mono.px[0], mono.pa[0], mono.pa[1], mono.rx})
    EXPECT_TRUE(std::isnan(v));
  const FEVENT& start = b[1].fe;   // a start: start position only
  EXPECT_FLOAT_EQ(start.gstx, 10.0f);
  EXPECT_TRUE(std::isnan(start.genx));
  EXPECT_TRUE(std::isnan(start.ava));
  EXPECT_TRUE(std::isnan(start.pvel));
}

TEST_F(DataBlock, NothingWhenClosedOrDummy) {
  std::vector<ALLF_DATA> block(4);
  EXPECT_EQ(kestrix_get_float_data_block(block.data(), 4, 0), 0);
  ASSERT_NO_FATAL_FAILURE(open());
  feed_stream();
  EXPECT_EQ(kestrix_get_float_data_block(nullptr, 4, 0), 0);
  EXPECT_EQ(kestrix_get_float_data_block(block.data(), 0, 0), 0);
  ASSERT_EQ(kestrix_dummy_open(), 0);
  EXPECT_EQ(kestrix_get_float_data_block(block.data(), 4, 0), 0);
}

}  // namespace

namespace {

class QueuedDataWait : public ::testing::Test {
 protected:
  void SetUp() override { KX_REQUIRE_TESTNET(); }
  void TearDown() override { close_kestrix_system(); }
  void connect() {
    ASSERT_EQ(open_kestrix_system(30000, nullptr), 0xFFFF);
    ASSERT_EQ(kxlink::fake_connect(kxlink::fake_tracker(),
                                   kxlink::connect_pkt(129, "faketracker", "", "VANTORELLIX KESTRIX II 5.0")),
              0);
    kestrix_data_switch(0x0C);
    kestrix_reset_data(1);
  }
  static void send_data(UINT32 sernum, UINT32 time) {
    DataPacket p;
    p.sernum = sernum;
    kxlink::inject(kxlink::fake_tracker(), p.sample(gaze_sample(time, 5120, 100)).build());
  }
  static void send_status() {
    kxlink::inject(kxlink::fake_tracker(), kxlink::status(101));  // hide the calibration target
  }
};

TEST_F(QueuedDataWait, NotOpenAndDummy) {
  EXPECT_EQ(kestrix_wait_for_queued_data(10), KX_ERR_NOT_CONNECTED);
  ASSERT_EQ(open_kestrix_system(30000, nullptr), 0xFFFF);
  EXPECT_EQ(kestrix_wait_for_queued_data(0), KX_ERR_NOT_CONNECTED);  // open, no tracker
  ASSERT_EQ(kestrix_dummy_open(), 0);
  EXPECT_EQ(kestrix_wait_for_queued_data(10), 0);
}

// The wait sleeps through packets that queue nothing and returns once a
// sample is queued; data already queued returns at once.
TEST_F(QueuedDataWait, ReturnsWhenDataIsQueued) {
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_EQ(kestrix_wait_for_queued_data(0), 0);
  EXPECT_EQ(kestrix_wait_for_queued_data(5), 0);

  std::atomic<bool> data_sent{false};
  std::thread tracker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    send_status();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    send_status();
    data_sent = true;
    send_data(1, 500);
  });
  const INT32 r = kestrix_wait_for_queued_data(60000);
  const bool sent_before_return = data_sent;
  tracker.join();
  EXPECT_EQ(r, 1);
  EXPECT_TRUE(sent_before_return);
  // It is still there, so the wait returns at once; reading it takes it.
  EXPECT_EQ(kestrix_wait_for_queued_data(60000), 1);
  ALL_DATA d;
  ASSERT_EQ(kestrix_get_next_data(&d), DT_SAMPLE);
  EXPECT_EQ(d.is.time, 500u);
  EXPECT_EQ(kestrix_wait_for_queued_data(0), 0);
}

// The two waits on the link event do not take each other's events: data
// that wakes a program's link-event wait is still reported by the data
// wait.
TEST_F(QueuedDataWait, LinkEventWaitKeepsItsOwnEvents) {
  ASSERT_NO_FATAL_FAILURE(connect());
  while (kestrix_wait_for_link_event(0) == 1) {
  }
  send_data(1, 700);
  EXPECT_EQ(kestrix_wait_for_link_event(0), 1);
  EXPECT_EQ(kestrix_wait_for_queued_data(0), 1);
  EXPECT_EQ(kestrix_wait_for_link_event(0), 0);
}

}  // namespace
