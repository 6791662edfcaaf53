// The simulator's timer queue: what falls due runs in order (ties in the
// order posted), what is not yet due waits, an action may post again, and a
// worker serving the queue returns when told to stop.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "timer_queue.hpp"

namespace {

using kxsim::TimerQueue;

TEST(SimTimerQueue, RunsWhatIsDueInOrderAndKeepsTheRest) {
  std::mutex mu;
  std::unique_lock<std::mutex> lk(mu);
  TimerQueue q;
  std::string ran;
  EXPECT_FALSE(q.next_due());
  const auto before = TimerQueue::Clock::now();
  q.post(60'000, [&] { ran += 'z'; });  // far in the future
  q.post(0, [&] { ran += 'a'; });
  q.post(-5, [&] { ran += 'b'; });      // a negative delay is none
  q.post(0, [&] {
    ran += 'c';
    EXPECT_FALSE(lk.owns_lock()) << "an action runs with the lock released";
    std::lock_guard<std::mutex> relock(mu);
    q.post(0, [&] { ran += 'd'; });     // posted from an action, due at once
  });
  ASSERT_TRUE(q.next_due());
  EXPECT_LE(*q.next_due() - before, std::chrono::seconds(1)) << "the earliest entry comes first";

  q.run_due(lk, [] { return false; });
  EXPECT_TRUE(lk.owns_lock());
  EXPECT_EQ(ran, "abcd");
  ASSERT_TRUE(q.next_due());
  EXPECT_GE(*q.next_due() - before, std::chrono::seconds(59)) << "only the far entry is left";
  q.clear();
  EXPECT_TRUE(q.empty());
}

TEST(SimTimerQueue, StopEndsRunningAndServing) {
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  TimerQueue q;
  int ran = 0;  // guarded by mu
  auto count = [&] {
    std::lock_guard<std::mutex> g(mu);
    ++ran;
  };
  {
    std::unique_lock<std::mutex> lk(mu);
    q.post(0, [&] {
      std::lock_guard<std::mutex> g(mu);
      ++ran;
      stopping = true;
    });
    q.post(0, count);
    q.run_due(lk, [&] { return stopping; });
    EXPECT_EQ(ran, 1) << "nothing runs once stop holds";
    stopping = false;
  }

  std::thread worker([&] {
    std::unique_lock<std::mutex> lk(mu);
    q.serve(lk, cv, [&] { return stopping; });
  });
  {
    std::lock_guard<std::mutex> g(mu);
    q.post(20, count);
  }
  cv.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    {
      std::lock_guard<std::mutex> g(mu);
      if (ran == 3 || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(ran, 3) << "waited 30 s for the worker to run the left and the delayed action";
    q.post(60'000, count);
    stopping = true;
  }
  cv.notify_all();
  worker.join();  // serve returns though an entry is still waiting
  EXPECT_EQ(ran, 3);
}

}  // namespace
