// rx_mutex.hpp -- the rx exclusion as the library takes it (internal; not
// installed).
//
// What it protects.  The receive thread holds it for the whole dispatch of
// each datagram, and every handler writes under it.  An application call
// holds it while it copies, takes or resets what the receive thread writes,
// and while it sends a request and records the serial number the answer
// will be matched against; never while it waits.  Held this way:
//   - the tracker key and button queue and the fields of the item read last;
//   - the data queue (ring, counters, vqueue_read_*), the decoder state and
//     the item fields of current_link_state, the newest sample, the packet
//     sequence and lost-data state, the tracker time base;
//   - the reply texts (last_reply_message, last_sysvread_message,
//     driftcorr_message), the node names, the poll list, the node-to-node
//     slot and the serial numbers;
//   - the camera image slots and decoder, the file block and the transfer
//     state (file_xfer_active, file_xfer_offset);
//   - the clock model's window of round trips and its requests awaiting an
//     answer (the model it publishes is read without the lock, through a
//     sequence counter: xl_clock.cpp).
//
// What is read without it.  Single words that waiting loops and status
// calls poll: the connection state (kestrix_initialized, is_connected,
// dummy_connected, broadcast_mode, quiet_mode, have_connect, in_rx_process),
// the reply slots and the serial numbers recorded for them, the mode and
// calibration words, the header words of current_link_state (link_flags,
// state_flags, link_dstatus, link_pendcmd) with poll_responses, prescaler,
// vprescaler and samrate, the button words, the image flags and slot sizes,
// and file_xfer_dsize.  Each is one aligned word, and inside the library it
// is touched only through kx::load and kx::store (xl_atomic.hpp), locked or
// not: a reader sees the old or the new value whole, and with it everything
// the writer wrote before it.  Where two words must agree (a reply and its
// text, a target's position and visibility) the reader takes the lock.
//
// Checking.  A leave by a thread that does not hold the lock is a
// programming error; debug and sanitizer builds stop there, release builds
// leave the lock as it is.  The compiler's thread-safety analysis (clang
// -Wthread-safety) is not used: the lock is entered again by the handlers
// the dispatch calls, which the analysis takes for a double lock, and the
// state it guards is the plain C variables of the public headers, which
// would have to carry the annotations.  The sanitizer builds run the tests
// under ThreadSanitizer instead.
#ifndef KESTRIX_RX_MUTEX_HPP
#define KESTRIX_RX_MUTEX_HPP

#include <atomic>
#include <cstdint>

#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KX_RX_CHECKS 1
#else
#define KX_RX_CHECKS 0
#endif

namespace kx {

// A hint to the processor inside a busy-polling loop.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The rx exclusion: a recursive lock between the receive thread and the
// application's threads, and a speed trick.  Taking it when it is free, or
// again by the thread that holds it, costs one atomic exchange and no call;
// a thread that finds it taken tries again for a little while and then
// sleeps on it (rx_mutex.cpp).  It needs no construction, so it works from
// load time on and for the whole process.  What it buys: the data calls
// that programs poll in tight loops take it inline (RxHold) for about half
// what a POSIX recursive mutex costs, alone or with the receive thread
// taking it too (bench/bench_tricks).  Its tests (test_threads) hold it to
// what a recursive mutex does: re-entry, exclusion, every sleeper woken.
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

  // A thread that does not hold the lock leaves it as it is (and is
  // stopped in a checking build).
  void leave() noexcept {
    if (owner_.load(std::memory_order_relaxed) != thread_tag()) {
      if (KX_RX_CHECKS) left_by_non_holder();
      return;
    }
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
  [[noreturn, gnu::cold, gnu::noinline]] static void left_by_non_holder() noexcept;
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
