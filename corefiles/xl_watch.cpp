// xl_watch.cpp -- noticing a tracker that has gone away.
//
// The link is UDP: a tracker that dies, or whose cable is pulled, sends no
// close packet, and without this watch the library would go on reporting a
// connected tracker for ever.  A live tracker is silent for long stretches
// (idle, in its menus, calibrating while the operator thinks), so silence
// alone proves nothing: after a quarter of the link time-out without a
// packet the watch sends the tracker a probe, with a serial number of its
// own, and asks again each further quarter; only when nothing at all
// has come for the whole time-out, and the probes have had at least three
// quarters of it to be answered, is the connection taken as closed.
//
// The probe is a read request of "link_update_interval", the link's own
// setting: the tracker answers read requests in every state, reading
// changes nothing on it, and the reply is matched by the probe's own serial
// number, so it can neither complete nor spoil a command, read or time
// request that the program is waiting for (the program's slots are keyed to
// the serial numbers of its own requests).  Unlike a time request, which a
// tracker answers to any node, a read request needs a connection: a tracker
// that restarted does not know this display PC and answers the probe with
// its close packet.  The receive thread closes the connection on that
// packet and the watch reports it like a silence.  Its header carries the
// tracker's clock, so each answered probe is also a round trip measured.
//
// Where the library may not ask (listening in broadcast mode, or quiet
// mode above 1), the watch falls back on silence while link data is due: a
// recording with a link stream, or a mode switch under way.
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "diagnostics.hpp"
#include "exptsppt.h"
#include "linklayout.hpp"
#include "xl_atomic.hpp"
#include "xl_link.h"
#include "xl_watch.hpp"

namespace {

constexpr UINT32 kDefaultLinkTimeout = 2000;

std::atomic<UINT32> link_timeout_ms{kDefaultLinkTimeout};
// Monotonic milliseconds of the last datagram from the connected tracker
// (written by the receive thread).
std::atomic<std::uint32_t> last_heard_ms{0};
// Datagrams heard from the connected tracker, counted: a silence is the
// stretch in which the count stands still.
std::atomic<std::uint32_t> heard_count{0};
// A packet with the tracker's state in its header has come on this
// connection: before that, the mode and switch state are those of an
// earlier connection and say nothing about this one.
std::atomic<bool> state_heard{false};

// The probes of the present silence: the heard count it began with, when
// the first and the latest probe went out; `probing` is false while no
// silence is being probed.
std::atomic<bool> probing{false};
std::atomic<std::uint32_t> probed_count{0};
std::atomic<std::uint32_t> first_probe_ms{0};
std::atomic<std::uint32_t> last_probe_ms{0};
// The latest probe: its serial number and when it left (current_usec).
std::atomic<UINT32> probe_sernum{0};
std::atomic<UINT32> probe_sent_usec{0};

// The fallback watch, without probes: when link data was first seen due.
std::atomic<std::uint32_t> expected_since_ms{0};
std::atomic<bool> was_expected{false};

// A loss not yet reported: 0 none, 1 silence, 2 closed by the tracker;
// with the tracker's IPv4 address (network order, as in a KXADDR) and the
// time-out that ran out.
enum : int { kNoLoss = 0, kLostSilent = 1, kLostClosed = 2 };
std::atomic<int> loss_pending{kNoLoss};
std::atomic<std::uint32_t> lost_ip{0};
std::atomic<UINT32> lost_after_ms{0};

// A coarse monotonic clock: a few nanoseconds to read, never set back, and
// fine enough for a time-out of milliseconds to seconds.
std::uint32_t mono_ms() noexcept {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                                    static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u);
}

// The tracker's IPv4 address as it stands in connect_address; the rx
// exclusion is held.
std::uint32_t tracker_ip() noexcept {
  std::uint32_t ip = 0;
  for (int i = 0; i < 4; ++i) ip = (ip << 8) | connect_address[i];
  return ip;
}

void report_loss() noexcept {
  const int what = loss_pending.exchange(kNoLoss, std::memory_order_acq_rel);
  if (what == kNoLoss) return;
  const std::uint32_t ip = lost_ip.load(std::memory_order_relaxed);
  char text[160];
  const unsigned a = ip >> 24, b = (ip >> 16) & 0xFF, c = (ip >> 8) & 0xFF, d = ip & 0xFF;
  if (what == kLostSilent) {
    const unsigned after = lost_after_ms.load(std::memory_order_relaxed);
    kx::set_last_error("the tracker at %u.%u.%u.%u stopped answering %u ms ago (is it still on, and is the "
                       "network cable in?)",
                       a, b, c, d, after);
    std::snprintf(text, sizeof text, "Tracker link lost: nothing received from %u.%u.%u.%u for %u ms\n", a, b,
                  c, d, after);
  } else {
    kx::set_last_error("the tracker at %u.%u.%u.%u ended the connection (it closed it, or it restarted and "
                       "no longer knows this display PC): reconnect",
                       a, b, c, d);
    std::snprintf(text, sizeof text, "Tracker link lost: %u.%u.%u.%u closed the connection\n", a, b, c, d);
  }
  call_alert_printf_hook(text);
}

bool link_data_expected() noexcept {
  if (!state_heard.load(std::memory_order_relaxed)) return false;
  if (kx::load(mode_switch_pending) != 0) return true;
  if (!kx::mode::is_recording(kx::load(current_kestrix_mode))) return false;
  return kx::load(current_link_state.samples_on) != 0 || kx::load(current_link_state.events_on) != 0;
}

// Ends the connection when nothing has come for `limit` ms; true when this
// call ended it.
bool declare_lost(UINT32 limit) noexcept {
  kx::RxLock lock;  // no datagram is dispatched meanwhile
  if (kx::load(is_connected) == 0 || mono_ms() - last_heard_ms.load(std::memory_order_relaxed) < limit)
    return false;
  kx::store(is_connected, 0);
  kx::store(current_kestrix_mode, kx::mode::kClosed);
  lost_ip.store(tracker_ip(), std::memory_order_relaxed);
  lost_after_ms.store(limit, std::memory_order_relaxed);
  loss_pending.store(kLostSilent, std::memory_order_release);
  return true;
}

// The silence rule where no probe may be sent.
void watch_without_probes(UINT32 limit, std::uint32_t now) noexcept {
  if (!link_data_expected()) {
    was_expected.store(false, std::memory_order_relaxed);
    return;
  }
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
  declare_lost(limit);
  was_expected.store(false, std::memory_order_relaxed);
}

void send_probe(std::uint32_t now) noexcept {
  last_probe_ms.store(now, std::memory_order_relaxed);
  UINT32 sn = 0;
  const UINT32 sent = current_usec();
  // The serial number is stored under the rx exclusion, before the reply
  // can be dispatched.
  kx::RxLock lock;
  if (kx::send_probe_request(&sn) == 0) {
    probe_sent_usec.store(sent, std::memory_order_relaxed);
    probe_sernum.store(sn, std::memory_order_relaxed);
  }
}

}  // namespace

void kx::link_heard(bool with_state) noexcept {
  last_heard_ms.store(mono_ms(), std::memory_order_relaxed);
  heard_count.fetch_add(1, std::memory_order_release);
  if (state_heard.load(std::memory_order_relaxed) != with_state) state_heard.store(with_state, std::memory_order_relaxed);
}

void kx::link_closed_by_tracker() noexcept {
  // Called with the rx exclusion held, just before the connection is
  // marked closed.
  lost_ip.store(tracker_ip(), std::memory_order_relaxed);
  loss_pending.store(kLostClosed, std::memory_order_release);
}

void kx::read_reply_heard(UINT32 sernum, UINT32 tx_msec, UINT16 tx_usec) noexcept {
  if (sernum != probe_sernum.load(std::memory_order_relaxed) || sernum == 0) return;
  probe_answered(probe_sent_usec.load(std::memory_order_relaxed), current_usec(),
                 static_cast<std::uint64_t>(tx_msec) * 1000u + tx_usec);
}

void kx::probe_answered(UINT32 sent_local_usec, UINT32 recv_local_usec,
                        std::uint64_t tracker_usec) noexcept {
  // The answer itself has already counted as heard.  A model of the
  // tracker's clock takes its round trips from here.
  (void)sent_local_usec;
  (void)recv_local_usec;
  (void)tracker_usec;
}

UINT32 kx::watch_pass_ms() noexcept {
  const UINT32 limit = link_timeout_ms.load(std::memory_order_relaxed);
  const UINT32 quarter = limit / 4;
  if (limit == 0 || quarter > 50) return 50;
  return quarter ? quarter : 1;
}

void kx::link_watch() noexcept {
  if (loss_pending.load(std::memory_order_relaxed) != kNoLoss) report_loss();
  const UINT32 limit = link_timeout_ms.load(std::memory_order_relaxed);
  const INT16 conn = kx::load(is_connected);
  if (limit == 0 || kx::load(dummy_connected) || conn == 0) {
    probing.store(false, std::memory_order_relaxed);
    was_expected.store(false, std::memory_order_relaxed);
    return;
  }
  const std::uint32_t now = mono_ms();
  if (conn != 1 || kx::load(broadcast_mode) || kx::load(quiet_mode) > 1) {
    watch_without_probes(limit, now);
    if (loss_pending.load(std::memory_order_relaxed) != kNoLoss) report_loss();
    return;
  }
  const std::uint32_t count = heard_count.load(std::memory_order_acquire);
  const std::uint32_t heard = last_heard_ms.load(std::memory_order_relaxed);
  const std::uint32_t silent_for = now - heard;
  const UINT32 gap = limit / 4 ? limit / 4 : 1;
  if (silent_for < gap) {
    if (probing.load(std::memory_order_relaxed)) probing.store(false, std::memory_order_relaxed);
    return;
  }
  // A packet that came after the first probe began a new silence.
  const std::uint32_t first = first_probe_ms.load(std::memory_order_relaxed);
  if (!probing.load(std::memory_order_relaxed) || probed_count.load(std::memory_order_relaxed) != count) {
    probed_count.store(count, std::memory_order_relaxed);
    first_probe_ms.store(now, std::memory_order_relaxed);
    probing.store(true, std::memory_order_relaxed);
    send_probe(now);
    return;
  }
  if (now - last_probe_ms.load(std::memory_order_relaxed) >= gap) send_probe(now);
  if (silent_for < limit || now - first < limit - gap) return;
  if (declare_lost(limit)) probing.store(false, std::memory_order_relaxed);
  report_loss();
}

extern "C" void kestrix_set_link_timeout(UINT32 msec) {
  link_timeout_ms.store(msec, std::memory_order_relaxed);
}
