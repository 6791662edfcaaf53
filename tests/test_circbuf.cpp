// The element ring and the input event history built on it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "circularbuffer.h"
#include "exptsppt.h"

namespace {

// Rings are never freed by the library; a test releases its own.
struct RingFree {
  // The ring is two heap blocks, and buffer is reached through cb, so buffer has to be freed
  // first. unique_ptr skips its deleter for a null pointer, so cb is not null here even when the
  // constructor call failed.
  void operator()(CircularBuffer* cb) const {
    std::free(cb->buffer);
    std::free(cb);
  }
};
using Ring = std::unique_ptr<CircularBuffer, RingFree>;

int add(CircularBuffer* cb, int v) { return CircularBuffer_addElement(cb, &v); }
// An empty ring gives -1, so a test that uses this helper must not store -1 as a value.
int take(CircularBuffer* cb) {
  auto* p = static_cast<int*>(CircularBuffer_getNextElement(cb));
  return p ? *p : -1;
}
// Positions start at 1 for the oldest element, and reading them removes nothing, so a test can
// compare the contents and go on using the ring.
std::vector<int> contents(CircularBuffer* cb) {
  std::vector<int> v;
  for (int i = 1; i <= CircularBuffer_length(cb); ++i)
    v.push_back(*static_cast<int*>(CircularBuffer_getElementAt(cb, i)));
  return v;
}

TEST(CircularBuffer, HoldsOneLessThanItsSlotsAndRefusesWhenFull) {
  Ring ring(newCircularBuffer(sizeof(int), 4));
  CircularBuffer* cb = ring.get();
  ASSERT_NE(cb, nullptr);
  // In the empty state read stands on the last slot, 4 - 1 = 3, right behind write at 0. One slot
  // stays unused, which is why the fourth add below is refused.
  EXPECT_EQ(cb->read, 3);
  EXPECT_EQ(cb->write, 0);
  EXPECT_EQ(cb->overwriteOnFull, 0);
  EXPECT_EQ(CircularBuffer_length(cb), 0);
  for (int v : {1, 2, 3}) EXPECT_EQ(add(cb, v), 1);
  EXPECT_EQ(CircularBuffer_length(cb), 3);
  EXPECT_EQ(add(cb, 4), 0);
  EXPECT_EQ(contents(cb), (std::vector<int>{1, 2, 3}));
}

TEST(CircularBuffer, OverwritingDropsTheOldestAndSurvivesWrapping) {
  Ring ring(newCircularBuffer(sizeof(int), 4));
  CircularBuffer* cb = ring.get();
  ASSERT_NE(cb, nullptr);
  cb->overwriteOnFull = 1;
  for (int v : {1, 2, 3, 4}) EXPECT_EQ(add(cb, v), 1);
  EXPECT_EQ(contents(cb), (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(add(cb, 5), 1);  // write has wrapped past the end of the slots
  // The 4 pushed out 1 and the 5 pushed out 2, so 3 is the oldest value left and 4, 5 remain after
  // it.
  EXPECT_EQ(take(cb), 3);
  EXPECT_EQ(CircularBuffer_length(cb), 2);
  EXPECT_EQ(contents(cb), (std::vector<int>{4, 5}));
  EXPECT_EQ(take(cb), 4);
  EXPECT_EQ(take(cb), 5);
  EXPECT_EQ(CircularBuffer_getNextElement(cb), nullptr);  // empty: null, no assertion
}

TEST(CircularBuffer, PositionsOutsideTheStoredRangeGiveNull) {
  Ring ring(newCircularBuffer(sizeof(int), 4));
  CircularBuffer* cb = ring.get();
  ASSERT_NE(cb, nullptr);
  add(cb, 7);
  // With one element stored, 1 is the sole valid position; 0 and 2 are its neighbours on either
  // side.
  EXPECT_EQ(CircularBuffer_getElementAt(cb, 0), nullptr);
  EXPECT_EQ(CircularBuffer_getElementAt(cb, 2), nullptr);
  EXPECT_NE(CircularBuffer_getElementAt(cb, 1), nullptr);
  EXPECT_EQ(newCircularBuffer(0, 4), nullptr);
  EXPECT_EQ(newCircularBuffer(4, 0), nullptr);
}

// ---- the input event history ----

InputEvent ev(byte type, short key) {
  InputEvent e{};
  e.key.type = type;
  e.key.key = key;
  return e;
}

void fill(std::initializer_list<byte> kinds) {
  kestrix_flush_input_event();
  short n = 0;
  for (byte k : kinds) {
    InputEvent e = ev(k, ++n);
    processMouseEvents(&e);
  }
}

TEST(InputHistory, DoesNothingBeforeTheFirstFlush) {
  // Runs first in this binary: the history does not exist yet.
  InputEvent e = ev(1, 1);
  EXPECT_EQ(processMouseEvents(&e), 0);
  EXPECT_EQ(kestrix_peep_input_event(&e, 0xFF), 0);
  EXPECT_EQ(kestrix_peep_last_input_event(&e, 0xFF), 0);
  EXPECT_EQ(kestrix_get_input_event(&e, 0xFF), 0);
  kestrix_flush_input_event();
  EXPECT_EQ(kestrix_get_input_event(&e, 0xFF), 0);  // flushed and empty
}

TEST(InputHistory, TakingDropsNonMatchingEventsOnTheWay) {
  InputEvent out{};
  fill({4, 6, 4});
  // The second argument is a bit mask over the event type. Types 4 and 6 both have bit 1 clear, so
  // nothing matches and the search uses up the whole history.
  EXPECT_EQ(kestrix_get_input_event(&out, 1), 0);
  EXPECT_EQ(kestrix_peep_input_event(&out, 0xFF), 0);  // all three gone

  fill({4, 1, 4});
  EXPECT_EQ(kestrix_get_input_event(&out, 1), 1);
  EXPECT_EQ(out.key.key, 2);
  EXPECT_EQ(kestrix_peep_input_event(&out, 0xFF), 1);
  EXPECT_EQ(out.key.key, 3);  // the third stays

  fill({4, 1});
  // A null destination gives 0 just as a failed search does, so the result alone does not tell
  // that the matching event is gone.
  EXPECT_EQ(kestrix_get_input_event(nullptr, 1), 0);  // removed all the same
  EXPECT_EQ(kestrix_peep_input_event(&out, 1), 0);
}

TEST(InputHistory, PeepingFindsOldestOrNewestAndRemovesNothing) {
  InputEvent out{};
  fill({1, 4, 1});
  EXPECT_EQ(kestrix_peep_last_input_event(&out, 1), 1);
  EXPECT_EQ(out.key.key, 3);
  EXPECT_EQ(kestrix_peep_input_event(&out, 1), 1);
  EXPECT_EQ(out.key.key, 1);
  EXPECT_EQ(kestrix_peep_input_event(&out, 4), 1);
  EXPECT_EQ(out.key.key, 2);
  EXPECT_EQ(kestrix_peep_input_event(nullptr, 1), 0);
  EXPECT_EQ(kestrix_peep_input_event(&out, 8), 0);
}

TEST(InputHistory, KeepsTheLast31Events) {
  kestrix_flush_input_event();
  for (short k = 1; k <= 40; ++k) {
    InputEvent e = ev(2, k);
    processMouseEvents(&e);
  }
  InputEvent out{};
  ASSERT_EQ(kestrix_peep_input_event(&out, 2), 1);
  // Of 40 events the last 31 stay, so the oldest is 40 - 31 + 1 = 10.
  EXPECT_EQ(out.key.key, 10);
  ASSERT_EQ(kestrix_peep_last_input_event(&out, 2), 1);
  EXPECT_EQ(out.key.key, 40);
  // Each stored event has type 2 and matches the mask, so none is dropped uncounted on the way.
  int n = 0;
  while (kestrix_get_input_event(&out, 2)) ++n;
  EXPECT_EQ(n, 31);
}

TEST(InputHistory, EventRecordsHaveTheirNaturalLayout) {
  EXPECT_EQ(sizeof(KeyInput), 4u);
  EXPECT_EQ(sizeof(MouseMotionEvent), 12u);
  EXPECT_EQ(sizeof(MouseButtonEvent), 8u);
  EXPECT_EQ(sizeof(InputEvent), 12u);
}

}  // namespace
