// xl_watch.cpp -- noticing a tracker that has gone silent.
//
// The link is UDP: a tracker that dies, or whose cable is pulled, sends no
// close packet, and without this watch the library would go on reporting a
// connected tracker in record mode for ever.  While the tracker should be
// sending (it reports recording and a link stream was asked for, or it
// reports a mode switch under way), a silence longer than the link time-out
// ends the connection exactly as the tracker's own close packet does.  An
// idle tracker may stay silent as long as it likes.
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "diagnostics.hpp"
#include "exptsppt.h"
#include "xl_atomic.hpp"
#include "xl_link.h"
#include "xl_watch.hpp"

namespace {

constexpr UINT32 kDefaultLinkTimeout = 2000;

std::atomic<UINT32> link_timeout_ms{kDefaultLinkTimeout};
// Monotonic milliseconds of the last datagram from the connected tracker,
// and of the moment the watch first saw link data expected.
std::atomic<std::uint32_t> last_heard_ms{0};
std::atomic<std::uint32_t> expected_since_ms{0};
std::atomic<bool> was_expected{false};
// A packet with the tracker's state in its header has come on this
// connection: before that, the mode and switch state are those of an
// earlier connection and say nothing about this one.
std::atomic<bool> state_heard{false};

// A coarse monotonic clock: a few nanoseconds to read, never set back, and
// fine enough for a time-out of milliseconds to seconds.
std::uint32_t mono_ms() noexcept {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                                    static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u);
}

bool link_data_expected() noexcept {
  if (!state_heard.load(std::memory_order_relaxed)) return false;
  if (kx::load(mode_switch_pending) != 0) return true;
  const INT16 mode = kx::load(current_kestrix_mode);
  if (mode != 10 && mode != 14) return false;  // the recording modes
  return kx::load(current_link_state.samples_on) != 0 || kx::load(current_link_state.events_on) != 0;
}

}  // namespace

void kx::link_heard(bool with_state) noexcept {
  last_heard_ms.store(mono_ms(), std::memory_order_relaxed);
  if (state_heard.load(std::memory_order_relaxed) != with_state) state_heard.store(with_state, std::memory_order_relaxed);
}

void kx::link_watch() noexcept {
  const UINT32 limit = link_timeout_ms.load(std::memory_order_relaxed);
  if (limit == 0 || kx::load(dummy_connected) || kx::load(is_connected) == 0 || !link_data_expected()) {
    if (was_expected.load(std::memory_order_relaxed)) was_expected.store(false, std::memory_order_relaxed);
    return;
  }
  const std::uint32_t now = mono_ms();
  if (!was_expected.load(std::memory_order_relaxed)) {
    // The silence counts from now at the earliest: the tracker may have
    // been idle, and rightly silent, until a moment ago.
    expected_since_ms.store(now, std::memory_order_relaxed);
    was_expected.store(true, std::memory_order_relaxed);
    return;
  }
  const std::uint32_t heard = now - last_heard_ms.load(std::memory_order_relaxed);
  const std::uint32_t expected = now - expected_since_ms.load(std::memory_order_relaxed);
  if (heard < limit || expected < limit) return;
  bool lost = false;
  {
    kx::RxLock lock;  // no datagram is dispatched meanwhile
    if (kx::load(is_connected) != 0 && mono_ms() - last_heard_ms.load(std::memory_order_relaxed) >= limit) {
      kx::store(is_connected, 0);
      kx::store(current_kestrix_mode, -1);
      lost = true;
    }
  }
  was_expected.store(false, std::memory_order_relaxed);
  if (lost) {
    kx::set_last_error("the tracker stopped answering %u ms ago (is it still on, and is the network cable in?)",
                       static_cast<unsigned>(heard));
    char text[120];
    std::snprintf(text, sizeof text, "Tracker link lost: nothing received for %u ms\n",
                  static_cast<unsigned>(limit));
    call_alert_printf_hook(text);
  }
}

extern "C" void kestrix_set_link_timeout(UINT32 msec) {
  link_timeout_ms.store(msec, std::memory_order_relaxed);
}
