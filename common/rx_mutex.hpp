// rx_mutex.hpp -- the rx exclusion as the library takes it (internal; not
// installed).
#ifndef KESTRIX_RX_MUTEX_HPP
#define KESTRIX_RX_MUTEX_HPP

#include <atomic>
#include <cstdint>

namespace kx {

// A hint to the processor inside a busy-polling loop.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The rx exclusion: a recursive lock between the receive thread and the
// application's threads.  Taking it when it is free, or again by the
// thread that holds it, costs one atomic exchange and no call; a thread
// that finds it taken tries again for a little while and then sleeps on it
// (w32_link.cpp).  It needs no construction, so it works from load time on
// and for the whole process.
// Kept on a cache line of its own, so that writes to words next to it do
// not take the line from a thread entering it.
class alignas(64) RxMutex {
 public:
  constexpr RxMutex() noexcept = default;
  RxMutex(const RxMutex&) = delete;
  RxMutex& operator=(const RxMutex&) = delete;

  void enter() noexcept {
    const std::uintptr_t self = thread_tag();
    if (owner_.load(std::memory_order_relaxed) == self) {
      ++depth_;
      return;
    }
    int expected = kFree;
    if (!state_.compare_exchange_strong(expected, kTaken, std::memory_order_acquire,
                                        std::memory_order_relaxed))
      enter_contended();
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
  }

  // A thread that does not hold the lock leaves it as it is.
  void leave() noexcept {
    if (owner_.load(std::memory_order_relaxed) != thread_tag()) return;
    if (--depth_ != 0) return;
    owner_.store(0, std::memory_order_relaxed);
    if (state_.exchange(kFree, std::memory_order_release) != kTaken) wake_one();
  }

 private:
  // Free; taken with no thread asleep on it; taken, and a thread may sleep.
  enum : int { kFree = 0, kTaken = 1, kWaited = 2 };

  // Tells the running thread from every other live thread.
  static std::uintptr_t thread_tag() noexcept {
    return reinterpret_cast<std::uintptr_t>(__builtin_thread_pointer());
  }

  [[gnu::noinline]] void enter_contended() noexcept;
  [[gnu::noinline]] void wake_one() noexcept;

  std::atomic<int> state_{kFree};
  std::atomic<std::uintptr_t> owner_{0};  // thread_tag of the holder, 0 when free
  unsigned depth_ = 0;                    // written by the holder only
};

[[gnu::visibility("hidden")]] extern RxMutex rx_mutex;

// Holds the rx exclusion for the life of the object.
class [[gnu::visibility("hidden")]] RxLock {
 public:
  RxLock() noexcept;
  ~RxLock();
  RxLock(const RxLock&) = delete;
  RxLock& operator=(const RxLock&) = delete;
};

// The same, entering and leaving the lock inline: for the data calls that
// programs poll in tight loops.
class RxHold {
 public:
  RxHold() noexcept { rx_mutex.enter(); }
  ~RxHold() { rx_mutex.leave(); }
  RxHold(const RxHold&) = delete;
  RxHold& operator=(const RxHold&) = delete;
};

}  // namespace kx

#endif  // KESTRIX_RX_MUTEX_HPP
