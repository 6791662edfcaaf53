// The link event wait: a dispatch wakes a waiting thread, each thread
// counts from its own previous call, the time-out, and the data stream's
// arrival.
#include <thread>

#include "datastream.hpp"
#include "link_helpers.hpp"

using namespace kxlink;

namespace {

class LinkEvent : public SimLink {};

TEST_F(LinkEvent, ADispatchWakesTheWaiterAndIsReportedOnce) {
  ASSERT_NO_FATAL_FAILURE(open_system());
  Addr tracker = fake_tracker();
  ASSERT_EQ(fake_connect(tracker, connect_pkt(129, "faketracker", "", "VANTORELLIX KESTRIX II 5.0")), 0);
  while (kestrix_wait_for_link_event(0)) {
  }
  EXPECT_EQ(kestrix_wait_for_link_event(0), 0);
  EXPECT_EQ(kestrix_wait_for_link_event(20), 0);  // nothing came

  // A target shown while this thread waits wakes it; the target is in
  // place when the wait returns.
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    inject(tracker, status(100, {123, 45, 0, 0}, {}, Hdr{}));
  });
  EXPECT_EQ(kestrix_wait_for_link_event(10000), 1);
  t.join();
  INT16 x = 0, y = 0;
  EXPECT_EQ(kestrix_target_check(&x, &y), 1);
  EXPECT_EQ(x, 123);
  EXPECT_EQ(kestrix_wait_for_link_event(0), 0);  // reported once

  // What arrived between two calls is reported by the next one, in every
  // thread that waits, each counting from its own previous call.
  std::atomic<int> other{-1};
  std::thread o([&] {
    while (kestrix_wait_for_link_event(0)) {
    }
    inject(tracker, status(101, {}, {}, Hdr{}));
    other = kestrix_wait_for_link_event(0);
  });
  o.join();
  EXPECT_EQ(other.load(), 1);
  EXPECT_EQ(kestrix_wait_for_link_event(0), 1);
}

TEST_F(LinkEvent, TheDataStreamWakesTheWaiter) {
  ASSERT_NO_FATAL_FAILURE(connect());
  kxsim::StreamConfig sc;
  sc.rate_hz = 250;
  kxsim::DataStream stream(*sim, sc);
  ASSERT_EQ(kestrix_data_start(0x0C, 0), 0);
  // Once the stream runs, every wake brings data sooner or later: wait
  // without looking at anything else until a sample is queued.
  bool got = false;
  for (int i = 0; i < 5000 && !got; ++i) {
    if (kestrix_wait_for_link_event(1000) == 0) break;
    ALL_DATA d;
    for (INT16 t; (t = kestrix_get_next_data(&d)) != 0;) got = got || t == DT_SAMPLE;
  }
  EXPECT_TRUE(got);
  kestrix_data_stop();
}

}  // namespace
