// xl_atomic.hpp -- reads and writes of single library words that one thread
// writes and another polls without the rx exclusion.
//
// The words stay plain exported variables (programs read them by name);
// inside the library every unlocked access to such a word goes through these
// helpers so that a waiting loop always sees the receive thread's writes.
#ifndef KESTRIX_XL_ATOMIC_HPP
#define KESTRIX_XL_ATOMIC_HPP

#include <atomic>

namespace kx {

template <class T>
inline T load(T& v) noexcept {
  return std::atomic_ref<T>(v).load(std::memory_order_acquire);
}

template <class T, class U>
inline void store(T& v, U x) noexcept {
  std::atomic_ref<T>(v).store(static_cast<T>(x), std::memory_order_release);
}

template <class T, class U>
inline T exchange(T& v, U x) noexcept {
  return std::atomic_ref<T>(v).exchange(static_cast<T>(x), std::memory_order_acq_rel);
}

template <class T, class U>
inline T fetch_add(T& v, U x) noexcept {
  return std::atomic_ref<T>(v).fetch_add(static_cast<T>(x), std::memory_order_acq_rel);
}

// A hint to the processor inside a busy-polling loop.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The rx exclusion as WIN32_enter_rx_exclusion and WIN32_leave_rx_exclusion
// take and leave it, for the library's own code: not exported, so calls to
// them bind inside the library.
[[gnu::visibility("hidden")]] void rx_enter() noexcept;
[[gnu::visibility("hidden")]] void rx_leave() noexcept;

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
  RxHold() noexcept { rx_enter(); }
  ~RxHold() { rx_leave(); }
  RxHold(const RxHold&) = delete;
  RxHold& operator=(const RxHold&) = delete;
};

}  // namespace kx

#endif  // KESTRIX_XL_ATOMIC_HPP
