// xl_atomic.hpp -- reads and writes of single library words that one thread
// writes and another polls without the rx exclusion.
//
// The words stay plain exported variables (programs read them by name);
// inside the library every unlocked access to such a word goes through these
// helpers so that a waiting loop always sees the receive thread's writes.
#ifndef KESTRIX_XL_ATOMIC_HPP
#define KESTRIX_XL_ATOMIC_HPP

#include <atomic>

#include "platform.hpp"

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

// The same for the words that the interface declares volatile (the key and
// button state); volatile alone would order nothing between the threads.
template <class T>
inline T load(volatile T& v) noexcept {
  return __atomic_load_n(&v, __ATOMIC_ACQUIRE);
}

template <class T, class U>
inline void store(volatile T& v, U x) noexcept {
  __atomic_store_n(&v, static_cast<T>(x), __ATOMIC_RELEASE);
}

}  // namespace kx

#endif  // KESTRIX_XL_ATOMIC_HPP
