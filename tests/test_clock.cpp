// The link clock and the public clocks and delay.
#include <gtest/gtest.h>
#include <sys/time.h>
#include <time.h>

#include <cmath>
#include <cstdint>

#include "kestrix.h"
#include "w32_time_internal.hpp"

namespace {

// A wall clock that the test sets, optionally advancing on every read.
struct FakeClock {
  static inline timeval now{};
  static inline long step_usec = 0;
  static void read(timeval* tv) {
    *tv = now;
    now.tv_usec += step_usec;
    while (now.tv_usec >= 1000000) {
      now.tv_usec -= 1000000;
      ++now.tv_sec;
    }
  }
};

class ClockTest : public testing::Test {
 protected:
  void SetUp() override { saved_zero_ = clock_zero_time; }
  void TearDown() override {
    kx_set_time_source(nullptr);
    clock_zero_time = saved_zero_;
  }
  static void fake(timeval zero, timeval now, long step_usec = 0) {
    clock_zero_time = zero;
    FakeClock::now = now;
    FakeClock::step_usec = step_usec;
    kx_set_time_source(FakeClock::read);
  }
  timeval saved_zero_{};
};

struct Reading {
  const char* what;
  timeval zero, now;
  UINT32 msec, usec;
};

TEST_F(ClockTest, ReadingsFromZeroPoint) {
  constexpr std::uint64_t k32 = 1ull << 32;
  const Reading cases[] = {
      {"same instant", {500, 250}, {500, 250}, 0, 0},
      {"across a second boundary", {100, 999999}, {101, 500}, 1, 501},
      {"whole seconds", {10, 0}, {12, 345678}, 2345, 2345678},
      // Negative sub-second parts truncate toward zero.
      {"sub-second part -999999", {100, 999999}, {101, 0}, 1, 1},
      // The microsecond clock wraps after 4294.967296 s.
      {"microsecond wrap", {0, 0}, {4294, 967296}, 4294967, 0},
      {"just past the wrap", {0, 0}, {4294, 967306}, 4294967, 10},
      // A clock set back yields the wrapped difference and nothing worse.
      {"set back 1.5 s", {1000, 500000}, {999, 0}, static_cast<UINT32>(k32 - 1500),
       static_cast<UINT32>(k32 - 1500000)},
      {"set back to the epoch", {1700000000, 0}, {0, 0},
       static_cast<UINT32>(k32 - (1700000000ull * 1000) % k32),
       static_cast<UINT32>(k32 - (1700000000ull * 1000000) % k32)},
      // Before the clock is started the zero point is the epoch.
      {"never started", {0, 0}, {1700000000, 123456},
       static_cast<UINT32>((1700000000ull * 1000 + 123) % k32),
       static_cast<UINT32>((1700000000ull * 1000000 + 123456) % k32)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake(c.zero, c.now);
    EXPECT_EQ(xlink_msec_time(), c.msec);
    EXPECT_EQ(current_time(), c.msec);
    EXPECT_EQ(xlink_usec_time(), c.usec);
    EXPECT_EQ(current_usec(), c.usec);
    EXPECT_EQ(current_double_usec(), c.msec * 1000.0);
    UINT16 us = 7;
    EXPECT_EQ(xlink_fine_time(&us), c.msec);
    EXPECT_EQ(us, 0);
    MICRO m{-1, -1};
    EXPECT_EQ(current_micro(&m), c.msec);
    EXPECT_EQ(static_cast<UINT32>(m.msec), c.msec);
    EXPECT_EQ(m.usec, 0);
    EXPECT_EQ(current_micro(nullptr), c.msec);
    timeval tv{};
    EXPECT_EQ(clockgettime(0, &tv), 1);
    EXPECT_EQ(tv.tv_sec, c.now.tv_sec);
    EXPECT_EQ(tv.tv_usec, c.now.tv_usec);
  }
}

TEST_F(ClockTest, DifferencesAcrossTheMicrosecondWrapStayCorrect) {
  fake({0, 0}, {4294, 967000});
  UINT32 before = current_usec();
  FakeClock::now = {4294, 968500};  // 1500 us later, past the wrap
  UINT32 after = current_usec();
  EXPECT_LT(after, before);
  EXPECT_EQ(after - before, 1500u);
}

TEST_F(ClockTest, DelayCountsAcrossTheMillisecondWrap) {
  // Zero point chosen so that the millisecond clock is 3 ms short of 2^32,
  // and every wall-clock read moves on by 100 us.
  const std::uint64_t ms = (1ull << 32) - 3;
  fake({0, 0}, {static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)}, 100);
  msec_delay(0);
  timeval start = FakeClock::now;
  msec_delay(10);
  long waited = (FakeClock::now.tv_sec - start.tv_sec) * 1000000L + (FakeClock::now.tv_usec - start.tv_usec);
  // The start reading counts whole milliseconds, so the wait may be short
  // of 10 ms by the part of a millisecond that had gone by at the start.
  EXPECT_GE(waited, 9000);
  EXPECT_LE(waited, 10100);
}

TEST_F(ClockTest, StartingTheClockZeroesIt) {
  xlink_init_clock();
  UINT32 ms = current_time();
  UINT32 us = current_usec();
  EXPECT_LE(ms, 1u);
  EXPECT_LT(us, 100000u);
  xlink_reset_clock();  // leaves the zero point
  EXPECT_LT(current_usec() - us, 100000u);
  double d = current_double_usec();
  EXPECT_EQ(std::fmod(d, 1000.0), 0.0);
}

TEST_F(ClockTest, MsecDelayWaitsTheTime) {
  xlink_init_clock();
  timespec a{}, b{};
  clock_gettime(CLOCK_MONOTONIC, &a);
  msec_delay(20);
  clock_gettime(CLOCK_MONOTONIC, &b);
  double elapsed_ms = (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
  // The millisecond clock may read up to 1 ms ahead just after a second
  // boundary, so the wait can be a little short of 20 ms (and the two
  // clocks' readings are not taken at the same instant).
  EXPECT_GE(elapsed_ms, 18.9);
  EXPECT_LT(elapsed_ms, 1000.0);  // loose: only a wait that never ends fails
}

}  // namespace
