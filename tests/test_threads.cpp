// The Win32-style thread and lock layer, real-time mode and alerts.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>

#include "kestrix.h"
#include "rx_mutex.hpp"
#include "w32_link_internal.hpp"

namespace {

using namespace std::chrono_literals;

// This test file never opens the network, so the first test that takes the
// rx exclusion also shows that it works from load.
TEST(RxExclusion, IsRecursiveAndExcludesOtherThreads) {
  std::atomic<bool> other_inside{false};
  WIN32_enter_rx_exclusion();
  WIN32_enter_rx_exclusion();  // does not block
  std::thread other([&] {
    WIN32_enter_rx_exclusion();
    other_inside = true;
    WIN32_leave_rx_exclusion();
  });
  WIN32_leave_rx_exclusion();  // inner leave: still held
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(other_inside.load()) << "the lock was released by the inner leave";
  WIN32_leave_rx_exclusion();  // outer leave
  other.join();
  EXPECT_TRUE(other_inside.load());
}

TEST(RxExclusion, TwoThreadsNeverInsideTogether) {
  constexpr int kRounds = 20000;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  long counter = 0;  // guarded by the exclusion only
  auto work = [&] {
    for (int i = 0; i < kRounds; ++i) {
      WIN32_enter_rx_exclusion();
      if (inside.fetch_add(1) != 0) overlap = true;
      WIN32_enter_rx_exclusion();  // handlers enter again while dispatching
      ++counter;
      WIN32_leave_rx_exclusion();
      inside.fetch_sub(1);
      WIN32_leave_rx_exclusion();
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(counter, 2L * kRounds);
}

// Holders that stay inside now and then push the others past their short
// spin into sleeping on the lock: every sleeper must be woken, and the
// exclusion must hold across the hand-overs.
TEST(RxExclusion, SleepingWaitersAreAllWoken) {
  constexpr int kThreads = 4, kRounds = 3000;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  long counter = 0;  // guarded by the exclusion only
  auto work = [&](int id) {
    for (int i = 0; i < kRounds; ++i) {
      WIN32_enter_rx_exclusion();
      if (inside.fetch_add(1) != 0) overlap = true;
      ++counter;
      if ((i + id) % 97 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      inside.fetch_sub(1);
      WIN32_leave_rx_exclusion();
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

// Leaving the lock without holding it is a programming error: checking
// builds stop at once; release builds leave the lock to its holder.
TEST(RxExclusionDeathTest, LeaveByAThreadThatDoesNotHoldIt) {
  std::atomic<bool> held{false}, release{false}, third_inside{false};
  if (KX_RX_CHECKS) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(WIN32_leave_rx_exclusion(), "does not hold it");
    return;
  }
  std::thread holder([&] {
    WIN32_enter_rx_exclusion();
    held = true;
    while (!release) std::this_thread::yield();
    WIN32_leave_rx_exclusion();
  });
  while (!held) std::this_thread::yield();
  WIN32_leave_rx_exclusion();  // not held here: nothing happens
  std::thread third([&] {
    WIN32_enter_rx_exclusion();
    third_inside = true;
    WIN32_leave_rx_exclusion();
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(third_inside.load()) << "a leave by a non-holder released the lock";
  release = true;
  holder.join();
  third.join();
  EXPECT_TRUE(third_inside.load());
}

TEST(CriticalSection, OwnSectionIsRecursive) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);
  std::atomic<bool> got{false};
  std::thread t([&] {
    EnterCriticalSection(&cs);
    got = true;
    LeaveCriticalSection(&cs);
  });
  LeaveCriticalSection(&cs);
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(got.load());
  LeaveCriticalSection(&cs);
  t.join();
  EXPECT_TRUE(got.load());
  DeleteCriticalSection(&cs);
}

// ---- threads ----

std::atomic<int> ran{0};
std::atomic<pthread_t> ran_as{};

unsigned int record_and_return(void* arg) {
  ran_as = pthread_self();
  ran.fetch_add(1);
  return static_cast<unsigned int>(reinterpret_cast<std::uintptr_t>(arg));
}

unsigned int end_with_seven(void*) {
  _endthreadex(7);
  return 0;  // not reached
}

TEST(BeginThreadEx, StartsAtOnceEvenWhenAskedForSuspended) {
  ran = 0;
  pthread_t tid{};
  const unsigned int kSuspended = 4;
  HANDLE h = static_cast<HANDLE>(_beginthreadex(nullptr, 0, record_and_return,
                                                reinterpret_cast<void*>(42), kSuspended, &tid));
  ASSERT_NE(h, 0u);
  // Without ResumeThread the thread still runs.
  for (int i = 0; i < 500 && ran.load() == 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(ResumeThread(h), 1);
  EXPECT_EQ(SetThreadPriority(h, 99), 0);
  EXPECT_EQ(SetThreadPriority(0, -5), 0);

  unsigned int rv = 0;
  ASSERT_EQ(kx_thread_join(h, &rv), 0);
  EXPECT_EQ(rv, 42u);
  EXPECT_TRUE(pthread_equal(tid, ran_as.load()));
  // The record is released: the handle names nothing any more.
  EXPECT_EQ(kx_thread_join(h, nullptr), -1);
  EXPECT_EQ(kx_thread_join(0, nullptr), -1);
}

TEST(BeginThreadEx, EndThreadExGivesItsExitValue) {
  pthread_t tid{};
  HANDLE h = static_cast<HANDLE>(_beginthreadex(nullptr, 0, end_with_seven, nullptr, 0, &tid));
  ASSERT_NE(h, 0u);
  unsigned int rv = 0;
  ASSERT_EQ(kx_thread_join(h, &rv), 0);
  EXPECT_EQ(rv, 7u);
}

TEST(BeginThreadEx, HandlesAreDistinctAndNotReusedAfterRelease) {
  constexpr int kThreads = 20;
  std::set<HANDLE> live;
  HANDLE handles[kThreads];
  for (auto& h : handles) {
    pthread_t tid{};
    h = static_cast<HANDLE>(_beginthreadex(nullptr, 0, record_and_return, nullptr, 0, &tid));
    ASSERT_NE(h, 0u);
    live.insert(h);
  }
  EXPECT_EQ(live.size(), static_cast<size_t>(kThreads));
  for (HANDLE h : handles) EXPECT_EQ(kx_thread_join(h, nullptr), 0);
  // A new thread may take a released slot, but never an old handle value.
  pthread_t tid{};
  HANDLE again = static_cast<HANDLE>(_beginthreadex(nullptr, 0, record_and_return, nullptr, 0, &tid));
  ASSERT_NE(again, 0u);
  EXPECT_EQ(live.count(again), 0u);
  EXPECT_EQ(kx_thread_join(again, nullptr), 0);
}

TEST(Win32Stubs, ReturnFixedValues) { EXPECT_EQ(WSACleanup(), 0); }

// ---- scheduling ----

std::string captured_stdout(void (*fn)()) {
  testing::internal::CaptureStdout();
  fn();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

TEST(Priority, CallsThatOnlyClearTheFlag) {
  realtime_mode_set = 1;
  EXPECT_EQ(captured_stdout([] { set_high_priority(); }), "set_high_priority  not implemented \n");
  EXPECT_EQ(in_realtime_mode(), 0);
  realtime_mode_set = 1;
  EXPECT_EQ(captured_stdout([] { set_normal_priority(); }), "set_normal_priority  not implemented \n");
  EXPECT_EQ(in_realtime_mode(), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(set_application_priority(5), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "set_application_priority not implemented yet \n");
}

TEST(Alert, TextToStderrBellToStdout) {
  // A text longer than any buffer an alert is formatted in comes out whole.
  const std::string long_name(3000, 'x');
  const struct {
    const char* what;
    const char* detail;
  } cases[] = {{"Connection", "failed"}, {"Cannot transfer", long_name.c_str()}};
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    alert_printf(const_cast<char*>("%s %s"), c.what, c.detail);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, std::string(c.what) + " " + c.detail) << c.what;
    EXPECT_EQ(out, "\a") << c.what;
  }
}

// Real-time mode changes the whole process, so each case runs in a child.
// The child sends its standard output to standard error, where the death
// test can read it.
class RealtimeMode : public testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (getuid() != 0) GTEST_SKIP() << "needs root to set up the permission cases";
  }
};

// Drops to an unprivileged user, who may neither use real-time scheduling
// nor lower the nice value.
void become_unprivileged() {
  dup2(2, 1);
  if (setgid(65534) != 0 || setuid(65534) != 0) {
    fprintf(stderr, "could not drop privileges\n");
    _exit(3);
  }
}

// Makes the given system calls fail with the given error numbers from now
// on, for this process only.
void fail_syscalls(std::initializer_list<std::pair<int, int>> calls) {
  dup2(2, 1);
  std::vector<sock_filter> f;
  f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  for (auto [nr, err] : calls) {
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)));
  }
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    fprintf(stderr, "could not install the filter\n");
    _exit(3);
  }
}

TEST_F(RealtimeMode, EntersAndLeaves) {
  EXPECT_EXIT(
      {
        dup2(2, 1);
        begin_realtime_mode(0);
        if (in_realtime_mode() != 1) _exit(2);
        end_realtime_mode();
        if (in_realtime_mode() != 0) _exit(4);
        if (sched_getscheduler(0) != SCHED_OTHER) _exit(5);
        fflush(stdout);
        _exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(RealtimeMode, RefusedRealtimeFallsBackToNice) {
  EXPECT_EXIT(
      {
        fail_syscalls({{__NR_sched_setscheduler, EPERM}});
        begin_realtime_mode(0);
        fflush(stdout);
        if (in_realtime_mode() != 1) _exit(2);
        if (getpriority(PRIO_PROCESS, 0) != -19) _exit(4);
        if (sched_getscheduler(0) != SCHED_OTHER) _exit(5);
        _exit(0);
      },
      testing::ExitedWithCode(0),
      "Cannot run the application as real-time process. running as high priority process \n");
}

TEST_F(RealtimeMode, EndsTheProcessWhenNiceCannotBeLowered) {
  EXPECT_EXIT(
      {
        become_unprivileged();
        begin_realtime_mode(0);
        _exit(0);  // not reached
      },
      testing::ExitedWithCode(1),
      "Cannot run the application as real-time process. running as high priority process \n"
      "realtime mode failed \\.\\.\\. \n");
}

struct SchedFailure {
  bool ending;  // end_realtime_mode instead of begin_realtime_mode
  int err;
  int code;  // exit status, or -1: ended by a failed assertion
  const char* text;
};

TEST_F(RealtimeMode, SchedulingFailuresEndTheProcess) {
  const SchedFailure cases[] = {
      {false, ESRCH, 255, "Bad pid \n"},
      {false, EIO, 255, "Unknown error in set_application_priority \n"},
      {false, EINVAL, -1,
       "The given priority does not make sense for the current scheduling policy\n"
       "(.|\n)*linux_connect(.|\n)*begin_realtime_mode"},
      {true, EPERM, 1, "faild to switch to normal mode. \n"},
      {true, ESRCH, 255, "Bad pid \n"},
      {true, EIO, 255, "Unknown error in set_application_priority \n"},
      {true, EINVAL, -1,
       "The given priority does not make sense for the current scheduling policy\n"
       "(.|\n)*linux_connect(.|\n)*end_realtime_mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ending ? "end " : "begin ") + strerror(c.err));
    auto run = [&] {
      fail_syscalls({{__NR_sched_setscheduler, c.err}});
      if (c.ending)
        end_realtime_mode();
      else
        begin_realtime_mode(0);
      _exit(0);  // not reached
    };
    if (c.code >= 0)
      EXPECT_EXIT(run(), testing::ExitedWithCode(c.code), c.text);
    else
      EXPECT_EXIT(run(), testing::KilledBySignal(SIGABRT), c.text);
  }
}

}  // namespace
