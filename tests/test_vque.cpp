// The variable-size data queue: placement, wrap-around, oldest-first
// discards and their reports.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "xl_link.h"

namespace {

struct Body {
  std::vector<byte> b;
  Body(UINT16 size, unsigned seed) : b(size) {
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<byte>(seed * 7 + i * 13);
  }
  bool matches(const byte* p, UINT16 size) const {
    return size == b.size() && (size == 0 || std::memcmp(p, b.data(), size) == 0);
  }
};

INT16 put(UINT16 size, UINT16 cls, unsigned seed = 0) {
  Body body(size, seed);
  byte dummy = 0;
  return vqueue_write(size ? body.b.data() : &dummy, size, cls);
}

class Queue : public ::testing::Test {
 protected:
  void TearDown() override { init_vqueue(0); }
  // The start of the block: where an empty queue puts its first item.
  byte* start() {
    vqueue_init();
    EXPECT_EQ(put(1, VQ_EVENT), 0);
    EXPECT_EQ(vqueue_read(), 1);
    return vqueue_read_ptr - 2;
  }
};

TEST_F(Queue, SetUpAndRelease) {
  struct Case {
    UINT16 size;
    INT16 result;
    UINT16 total;
  } cases[] = {{65535, 0, 60000}, {1000, 0, 1000}, {999, -1, 0}, {0, -1, 0}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.size);
    init_vqueue(0);
    EXPECT_EQ(init_vqueue(c.size), c.result);
    if (c.result == 0) {
      EXPECT_EQ(vqueue_total_size, c.total);
      EXPECT_EQ(vqueue_space(), c.total);
    } else {
      EXPECT_EQ(put(10, VQ_SAMPLE), -1);  // no memory held
    }
  }
  // A held block is reused and never grows.
  ASSERT_EQ(init_vqueue(5000), 0);
  ASSERT_EQ(init_vqueue(8000), 0);
  EXPECT_EQ(vqueue_total_size, 5000);
  ASSERT_EQ(init_vqueue(2000), 0);
  EXPECT_EQ(vqueue_total_size, 2000);
}

TEST_F(Queue, RefusedWrites) {
  ASSERT_EQ(init_vqueue(1000), 0);
  EXPECT_EQ(put(997, VQ_SAMPLE), 0);
  EXPECT_EQ(vqueue_read(), 997);
  EXPECT_EQ(put(998, VQ_SAMPLE), -1);
  EXPECT_EQ(vqueue_write(nullptr, 4, VQ_SAMPLE), -1);
  EXPECT_EQ(vqueue_count, 0);
  // The size field has 12 bits: a larger body cannot be stored whole.
  init_vqueue(0);
  ASSERT_EQ(init_vqueue(60000), 0);
  EXPECT_EQ(put(4095, VQ_EVENT), 0);
  EXPECT_EQ(put(4096, VQ_EVENT), -1);
  EXPECT_EQ(vqueue_count, 1);
}

TEST_F(Queue, PlacementWrapAndSpace) {
  ASSERT_EQ(init_vqueue(1000), 0);
  byte* const st = start();
  EXPECT_EQ(vqueue_space(), 1000);

  // A and B fill 800 bytes; C does not fit behind B and goes to the start,
  // in front of B, without discarding anything.
  EXPECT_EQ(put(398, VQ_SAMPLE, 1), 0);
  EXPECT_EQ(put(398, VQ_EVENT, 2), 0);
  EXPECT_EQ(vqueue_space(), 200);
  ASSERT_EQ(vqueue_read(), 398);
  EXPECT_EQ(vqueue_read_ptr, st + 2);
  EXPECT_EQ(vqueue_space(), 600);  // 200 at the end + 400 at the start
  EXPECT_EQ(put(298, VQ_CONTROL, 3), 0);
  EXPECT_EQ(vqueue_space(), 100);  // between C and B
  EXPECT_EQ(vqueue_count, 2);

  ASSERT_EQ(vqueue_read(), 398);
  EXPECT_EQ(vqueue_read_type, VQ_EVENT);
  EXPECT_TRUE(Body(398, 2).matches(vqueue_read_ptr, 398));
  EXPECT_EQ(vqueue_space(), 700);  // upper part used up: counted from C to the end
  // The reader jumps from the end of B back to the start: the 200 bytes
  // behind B are never read.
  ASSERT_EQ(vqueue_read(), 298);
  EXPECT_EQ(vqueue_read_ptr, st + 2);
  EXPECT_EQ(vqueue_read_type, VQ_CONTROL);
  EXPECT_TRUE(Body(298, 3).matches(vqueue_read_ptr, 298));
  EXPECT_EQ(vqueue_read(), 0);

  // A body of size 0 is stored and taken; the read reports 0 like an empty
  // queue does.
  EXPECT_EQ(put(0, VQ_EVENT), 0);
  EXPECT_EQ(vqueue_count, 1);
  EXPECT_EQ(vqueue_read(), 0);
  EXPECT_EQ(vqueue_count, 0);
}

TEST_F(Queue, OverflowDiscardsOldestAndReportsTheirClasses) {
  ASSERT_EQ(init_vqueue(1000), 0);
  int n = 0;
  while (put(48, VQ_SAMPLE, n) == 0) ++n;  // the write that fails to fit discards
  ++n;
  EXPECT_EQ(vqueue_discarded, VQ_SAMPLE);
  const UINT16 before = vqueue_count;
  const INT16 d = put(100, VQ_EVENT, 999);
  ASSERT_GE(d, 1);
  EXPECT_EQ(vqueue_count, before - d + 1);
  EXPECT_EQ(vqueue_sample_count, before - d);
  EXPECT_EQ(vqueue_event_count, 1);
  // The next read is the oldest sample left, carrying the classes lost;
  // the read after it carries none.
  ASSERT_EQ(vqueue_read(), 48);
  EXPECT_EQ(static_cast<UINT16>(vqueue_read_discard_flags), VQ_SAMPLE);
  EXPECT_TRUE(Body(48, n - before + d).matches(vqueue_read_ptr, 48));
  ASSERT_EQ(vqueue_read(), 48);
  EXPECT_EQ(vqueue_read_discard_flags, 0);
}

TEST_F(Queue, ReadingTheLastItemResetsTheQueueFirst) {
  ASSERT_EQ(init_vqueue(1000), 0);
  ASSERT_EQ(put(600, VQ_SAMPLE), 0);
  ASSERT_EQ(put(600, VQ_EVENT), 1);  // discards the sample
  EXPECT_EQ(vqueue_discarded, VQ_SAMPLE);
  ASSERT_EQ(vqueue_read(), 600);
  EXPECT_EQ(vqueue_read_discard_flags, 0);
  EXPECT_EQ(vqueue_space(), 1000);
}

// The writer has wrapped and its discards empty the queue from the top,
// leaving the reader above the writer with nothing left to discard.  The
// write still ends with the item stored and both discards reported.
TEST_F(Queue, WriteThatEmptiesAWrappedQueueStillStores) {
  ASSERT_EQ(init_vqueue(1000), 0);
  byte* const st = start();
  ASSERT_EQ(put(298, VQ_SAMPLE, 1), 0);  // [0, 300)
  ASSERT_EQ(put(198, VQ_EVENT, 2), 0);   // [300, 500)
  ASSERT_EQ(put(198, VQ_SAMPLE, 3), 0);  // [500, 700)
  ASSERT_EQ(vqueue_read(), 298);
  EXPECT_EQ(put(798, VQ_EVENT, 4), 2);
  EXPECT_EQ(vqueue_discarded, VQ_SAMPLE | VQ_EVENT);
  EXPECT_EQ(vqueue_count, 1);
  EXPECT_EQ(vqueue_event_count, 1);
  EXPECT_EQ(vqueue_sample_count, 0);
  ASSERT_EQ(vqueue_read(), 798);
  EXPECT_EQ(vqueue_read_ptr, st + 2);
  EXPECT_TRUE(Body(798, 4).matches(vqueue_read_ptr, 798));
  EXPECT_EQ(vqueue_read(), 0);
}

// Random traffic against a model of a FIFO that drops its oldest items:
// every read returns the model's oldest item intact, with the classes the
// model says were lost, and the counters agree.
TEST_F(Queue, AgreesWithAnOldestFirstFifo) {
  struct Case {
    UINT16 total;
    UINT16 min_item, max_item;
    double read_chance;
  } cases[] = {
      {1000, 0, 40, 0.3},   {1000, 0, 600, 0.5},  {1000, 300, 997, 0.4},
      {1003, 0, 997, 0.5},  {4096, 0, 580, 0.2},  {60000, 0, 580, 0.45},
      {60000, 2000, 4095, 0.3},
  };
  const UINT16 classes[] = {VQ_SAMPLE, VQ_EVENT, VQ_CONTROL};
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.total << " bytes, items " << c.min_item << ".."
                                      << c.max_item);
    init_vqueue(0);
    ASSERT_EQ(init_vqueue(c.total), 0);
    struct Stored {
      UINT16 size, cls;
      unsigned seed;
    };
    std::deque<Stored> model;
    UINT16 pending = 0;
    std::mt19937 rng(c.total + c.max_item);
    std::uniform_int_distribution<int> size(c.min_item, c.max_item);
    std::uniform_real_distribution<double> chance(0, 1);
    long discards = 0;
    for (unsigned step = 0; step < 20000; ++step) {
      if (chance(rng) < c.read_chance) {
        const int r = vqueue_read();
        if (model.empty()) {
          ASSERT_EQ(r, 0);
          continue;
        }
        const Stored s = model.front();
        model.pop_front();
        ASSERT_EQ(vqueue_read_size, s.size) << step;
        ASSERT_EQ(vqueue_read_type, s.cls);
        ASSERT_TRUE(Body(s.size, s.seed).matches(vqueue_read_ptr, s.size));
        ASSERT_EQ(static_cast<UINT16>(vqueue_read_discard_flags), model.empty() ? 0 : pending);
        pending = 0;
      } else {
        const Stored s{static_cast<UINT16>(size(rng)), classes[step % 3], step};
        const INT16 d = put(s.size, s.cls, s.seed);
        ASSERT_GE(d, 0);
        ASSERT_LE(static_cast<size_t>(d), model.size());
        discards += d;
        for (int i = 0; i < d; ++i) {
          pending |= model.front().cls;
          model.pop_front();
        }
        model.push_back(s);
        ASSERT_EQ(vqueue_discarded, pending);
      }
      ASSERT_EQ(vqueue_count, model.size());
      size_t per_class[3] = {};
      for (auto& s : model) per_class[s.cls == VQ_SAMPLE ? 0 : s.cls == VQ_EVENT ? 1 : 2]++;
      ASSERT_EQ(vqueue_sample_count, per_class[0]);
      ASSERT_EQ(vqueue_event_count, per_class[1]);
      ASSERT_EQ(vqueue_control_count, per_class[2]);
    }
    EXPECT_GT(discards, 0);
  }
}

}  // namespace
