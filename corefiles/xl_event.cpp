// xl_event.cpp -- the link-change event: the receive thread counts every
// packet it has dispatched to the library's state, and a thread that waits
// for the tracker sleeps on that count (a futex) instead of spinning.
//
// The receive thread only increments the count and, when a thread may be
// asleep on it, wakes the sleepers: no allocation, no lock, never blocks.
// Each waiting thread remembers the count it saw last, so a change that
// came between two waits is reported by the next one.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

#include "xl_event.hpp"
#include "xl_link.h"

namespace kx {
namespace {

alignas(64) std::atomic<std::uint32_t> event_count{0};
alignas(64) std::atomic<std::uint32_t> event_sleepers{0};

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the event count is a plain futex word");

std::uint32_t* futex_word() { return reinterpret_cast<std::uint32_t*>(&event_count); }

void futex_wake_all() {
  syscall(SYS_futex, futex_word(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Sleeps while the count still reads `seen`, at most `ns` nanoseconds.
void futex_sleep(std::uint32_t seen, long long ns) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000LL);
  ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
  syscall(SYS_futex, futex_word(), FUTEX_WAIT_PRIVATE, seen, &ts, nullptr, 0);
}

long long monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The count this thread saw at its last wait.
thread_local std::uint32_t seen_count = 0;

}  // namespace

void signal_link_event() noexcept {
  event_count.fetch_add(1, std::memory_order_seq_cst);
  if (event_sleepers.load(std::memory_order_seq_cst) != 0) futex_wake_all();
}

bool wait_link_event(std::uint32_t& seen, UINT32 msec, UINT32 spin_us) noexcept {
  std::uint32_t now = event_count.load(std::memory_order_acquire);
  if (now != seen) {
    seen = now;
    return true;
  }
  if (msec == 0) return false;
  const long long start = monotonic_ns();
  const long long deadline = start + static_cast<long long>(msec) * 1000000LL;
  if (spin_us) {
    const long long spin_end = start + static_cast<long long>(spin_us) * 1000LL;
    for (unsigned i = 1;; ++i) {
      now = event_count.load(std::memory_order_acquire);
      if (now != seen) {
        seen = now;
        return true;
      }
      if ((i & 63) == 0 && monotonic_ns() >= spin_end) break;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }
  event_sleepers.fetch_add(1, std::memory_order_seq_cst);
  for (;;) {
    now = event_count.load(std::memory_order_seq_cst);
    if (now != seen) break;
    const long long left = deadline - monotonic_ns();
    if (left <= 0) break;
    futex_sleep(seen, left);
  }
  event_sleepers.fetch_sub(1, std::memory_order_seq_cst);
  now = event_count.load(std::memory_order_acquire);
  if (now == seen) return false;
  seen = now;
  return true;
}

std::uint32_t link_event_count() noexcept { return event_count.load(std::memory_order_acquire); }

}  // namespace kx

extern "C" INT32 kestrix_wait_for_link_event(UINT32 msec) {
  return kx::wait_link_event(kx::seen_count, msec) ? 1 : 0;
}
