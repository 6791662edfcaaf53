// rx_mutex.cpp -- the rx exclusion's lock: the one instance, and the slow
// paths of rx_mutex.hpp (waiting for the lock, waking a waiter, a leave by
// a thread that does not hold it).
#include "rx_mutex.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace kx {

constinit RxMutex rx_mutex;

namespace {

// The rx exclusion is only ever held for short stretches: one datagram's
// dispatch, or one call that copies or resets what the receive thread
// writes.  A thread that finds it taken therefore tries again for a little
// while before it sleeps on it: a sleeping thread waits for the scheduler
// to wake it, which can take far longer than the holder needs, and the
// receive thread would pass that delay on to every datagram behind it.
constexpr int kRxSpinTries = 100;
constexpr int kRxSpinPauses = 4;

int* futex_word(std::atomic<int>& a) { return reinterpret_cast<int*>(&a); }

}  // namespace

void RxMutex::enter_contended() noexcept {
  for (int i = 0; i < kRxSpinTries; ++i) {
    for (int k = 0; k < kRxSpinPauses; ++k) cpu_relax();
    int expected = kFree;
    if (state_.load(std::memory_order_relaxed) == kFree &&
        state_.compare_exchange_weak(expected, kTaken, std::memory_order_acquire,
                                     std::memory_order_relaxed))
      return;
  }
  // Mark the lock as waited for, then sleep until the holder leaves it.
  // Whoever takes it this way leaves it marked, so its own leave wakes the
  // next sleeper, if any.
  while (state_.exchange(kWaited, std::memory_order_acquire) != kFree)
    syscall(SYS_futex, futex_word(state_), FUTEX_WAIT_PRIVATE, kWaited, nullptr, nullptr, 0);
}

void RxMutex::left_by_non_holder() noexcept {
  fprintf(stderr, "the rx exclusion was left by a thread that does not hold it\n");
  abort();
}

void RxMutex::wake_one() noexcept {
  syscall(SYS_futex, futex_word(state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace kx

kx::RxLock::RxLock() noexcept { kx::rx_mutex.enter(); }
kx::RxLock::~RxLock() { kx::rx_mutex.leave(); }

