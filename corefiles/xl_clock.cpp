// xl_clock.cpp -- the clock model.
//
// What a round trip says.  A request leaves the display PC at local time s,
// the tracker stamps its answer with its clock reading T, and the answer
// arrives at local time r.  Whatever the delays on the way, the local time
// at which the tracker's clock read T lies in [s, r]: the offset
// o = local - tracker at T lies in [s - T, r - T].  Nothing finer can be
// known without assuming how the delay splits between the two directions.
//
// The model.  The clocks run at steady rates, so o is a line in T:
// o(T) = a + b (T - T_ref).  Every round trip in the window (the newest
// kKeep or a few more, none older than kWindowUsec) gives a bracket
// [lo_i, hi_i] that the line passes through.  For a slope b, the offsets
// that fit every bracket form a band from max_i(lo_i - b x_i) to
// min_i(hi_i - b x_i); its width g(b) is concave in b.  The model takes the
// slope with the widest band and the middle of that band.  Only the round
// trips with the smallest delay in each direction shape the band (the
// vertices of the upper hull of the lo points and of the lower hull of the
// hi points): a minimum filter per direction.  A late answer never
// tightens anything, so delay spikes and queueing do no harm; with delays
// that are as short in each direction often enough, the estimate improves
// with the number of round trips much faster than an average would.  The
// slope comes from the whole window (minutes once it is full), which makes
// it robust against single round trips.
//
// The bound.  Every line through all the brackets may be the truth.  At the
// newest round trip's time the bound is the distance from the model to the
// highest and the lowest of them (the band's top and bottom over every
// possible slope), and never more than one round trip alone allows (its
// bracket's half-width plus the model's distance from its middle); away
// from that time it grows by the largest possible slope difference per
// microsecond.  It holds as long as the clocks are linear over the window
// and differ in rate by less than kMaxSlope; brackets that no line fits (a
// clock was set, or the tracker restarted) drop the round trips that came
// in the older half of the window's time until the rest agrees again.
#include "xl_clock.hpp"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "be_reader.hpp"
#include "linkfmt.h"
#include "platform.hpp"
#include "xl_atomic.hpp"
#include "xl_link.h"

namespace {

constexpr int kKeep = 2048;            // round trips kept (100 s of probes)...
constexpr int kSlack = 512;            // ...and up to this many more, so the oldest go in batches
constexpr int kTrips = kKeep + kSlack;
constexpr double kWindowUsec = 300e6;  // none older than five minutes
constexpr double kMaxRttUsec = 5e6;    // longer ones say too little to keep
constexpr double kMaxSlope = 500e-6;   // the rates differ by less than 500 ppm
constexpr double kTickUsec = 1.0;      // both clocks are read to the microsecond
constexpr int kPending = 32;           // requests awaiting their answer
constexpr int kRecent = 64;            // newest round trips tried for the bound's base

struct Trip {
  double t;     // tracker time of the answer, us
  double lo;    // send time minus t, less a tick
  double hi;    // arrival time minus t, plus a tick
  double recv;  // arrival time
};

struct Pending {
  UINT32 sernum;
  double sent;  // 0: free
  bool echo;    // a probe whose answer is followed by one from the receive thread
};

// ---- written under the rx exclusion only (receive thread, and request
// senders noting their requests) ----
// The window, in tracker-time order, and its two hulls (indices into it):
// the upper hull of the (t, lo) points and the lower hull of the (t, hi)
// points.  A new round trip extends both at the right end; the oldest are
// dropped kSlack at a time, and only then are the hulls built again.
Trip trips[kTrips];
int trip_count = 0;
int hull_lo[kTrips], hull_hi[kTrips];
int n_lo = 0, n_hi = 0;
Pending pending[kPending];
int pending_next = 0;
// The request this thread is sending is a probe whose answer is to be
// echoed (set and read on the sending thread only).
thread_local bool probe_echo = false;
void send_probe(bool echo) noexcept;

// ---- the published model: written by the holder of the rx exclusion as a
// sequence lock, read by any thread without a lock.  seq is odd while a
// write is under way; every field is an atomic, so a reader that raced a
// write sees a changed seq and reads again. ----
std::atomic<std::uint32_t> seq{0};
std::atomic<int> m_valid{0};
std::atomic<int> m_trips{0};
std::atomic<double> m_a{0.0};      // offset at m_ref
std::atomic<double> m_b{0.0};      // d offset / d tracker time
std::atomic<double> m_ref{0.0};    // tracker time of the newest round trip
std::atomic<double> m_base{0.0};   // bound at m_ref
std::atomic<double> m_db{0.0};     // bound growth per tracker microsecond away from m_ref
std::atomic<double> m_newest{0.0}; // local arrival time of the newest round trip

struct Snapshot {
  int valid, trips;
  double a, b, ref, base, db, newest;
};

// Each field is stored with release and loaded with acquire: a reader that
// sees any value of a write under way also sees the odd count stored
// before it, and one that sees the even count after a write sees all of it.
Snapshot read_model() noexcept {
  constexpr auto acq = std::memory_order_acquire;
  Snapshot s;
  for (;;) {
    const std::uint32_t s1 = seq.load(acq);
    s.valid = m_valid.load(acq);
    s.trips = m_trips.load(acq);
    s.a = m_a.load(acq);
    s.b = m_b.load(acq);
    s.ref = m_ref.load(acq);
    s.base = m_base.load(acq);
    s.db = m_db.load(acq);
    s.newest = m_newest.load(acq);
    if (!(s1 & 1u) && seq.load(acq) == s1) return s;
    kx::cpu_relax();
  }
}

void publish(const Snapshot& s) noexcept {
  constexpr auto rel = std::memory_order_release;
  const std::uint32_t s0 = seq.load(std::memory_order_relaxed);
  seq.store(s0 + 1, std::memory_order_relaxed);
  m_valid.store(s.valid, rel);
  m_trips.store(s.trips, rel);
  m_a.store(s.a, rel);
  m_b.store(s.b, rel);
  m_ref.store(s.ref, rel);
  m_base.store(s.base, rel);
  m_db.store(s.db, rel);
  m_newest.store(s.newest, rel);
  seq.store(s0 + 2, rel);
}

// ---- the fit (rx exclusion held) ----

// > 0 when o, a, b turn left (counter-clockwise).
double cross(double ox, double oy, double ax, double ay, double bx, double by) {
  return (ax - ox) * (by - oy) - (ay - oy) * (bx - ox);
}

void hull_push(int i) {
  const Trip& p = trips[i];
  while (n_lo >= 2) {
    const Trip &o = trips[hull_lo[n_lo - 2]], &a = trips[hull_lo[n_lo - 1]];
    if (cross(o.t, o.lo, a.t, a.lo, p.t, p.lo) < 0) break;
    --n_lo;
  }
  hull_lo[n_lo++] = i;
  while (n_hi >= 2) {
    const Trip &o = trips[hull_hi[n_hi - 2]], &a = trips[hull_hi[n_hi - 1]];
    if (cross(o.t, o.hi, a.t, a.hi, p.t, p.hi) > 0) break;
    --n_hi;
  }
  hull_hi[n_hi++] = i;
}

void rebuild_hulls() {
  n_lo = n_hi = 0;
  for (int i = 0; i < trip_count; ++i) hull_push(i);
}

void drop_oldest(int k) {
  k = std::min(k, trip_count - 1);
  if (k <= 0) return;
  std::memmove(trips, trips + k, static_cast<std::size_t>(trip_count - k) * sizeof(Trip));
  trip_count -= k;
  rebuild_hulls();
}

// Keeps only the round trips that arrived at or after `cut`.
void drop_arrived_before(double cut) {
  int n = 0;
  for (int i = 0; i < trip_count; ++i)
    if (trips[i].recv >= cut) trips[n++] = trips[i];
  trip_count = n;
  rebuild_hulls();
}

// The band that slope b leaves, as offsets at tracker time t_ref.
double t_ref = 0.0;
double band_low(double b) {
  double m = -HUGE_VAL;
  for (int k = 0; k < n_lo; ++k) {
    const Trip& p = trips[hull_lo[k]];
    m = std::max(m, p.lo - b * (p.t - t_ref));
  }
  return m;
}
double band_high(double b) {
  double m = HUGE_VAL;
  for (int k = 0; k < n_hi; ++k) {
    const Trip& p = trips[hull_hi[k]];
    m = std::min(m, p.hi - b * (p.t - t_ref));
  }
  return m;
}
double band_width(double b) { return band_high(b) - band_low(b); }

// Where band_width falls below level between a slope inside (where it
// holds) and one outside (band_width is concave: one crossing at most).
double edge(double inside, double outside, double level) {
  if (band_width(outside) >= level) return outside;
  for (int k = 0; k < 48; ++k) {
    const double mid = 0.5 * (inside + outside);
    if (band_width(mid) >= level) inside = mid;
    else outside = mid;
  }
  return inside;
}

// Golden-section search for the slope in [l, r] where the concave f is
// largest.
template <class F>
double argmax(F f, double l, double r) {
  constexpr double kGold = 0.6180339887498949;
  double m1 = r - kGold * (r - l), m2 = l + kGold * (r - l);
  double g1 = f(m1), g2 = f(m2);
  for (int k = 0; k < 48; ++k) {
    if (g1 < g2) {
      l = m1;
      m1 = m2;
      g1 = g2;
      m2 = l + kGold * (r - l);
      g2 = f(m2);
    } else {
      r = m2;
      m2 = m1;
      g2 = g1;
      m1 = r - kGold * (r - l);
      g1 = f(m1);
    }
  }
  return 0.5 * (l + r);
}

// The widest band.
double widest(double& width) {
  const double b = argmax(band_width, -kMaxSlope, kMaxSlope);
  width = band_width(b);
  return b;
}

// Fits the window and publishes the model; `newest` is the round trip just
// taken in.
void refit(const Trip& newest) {
  t_ref = newest.t;
  double width = 0.0;
  double b = widest(width);
  while (width < 0.0 && trip_count > 1) {
    // No line fits every bracket: a clock jumped.  Keep those that arrived
    // in the newer half of the time the window spans.
    double first = newest.recv;
    for (int i = 0; i < trip_count; ++i) first = std::min(first, trips[i].recv);
    drop_arrived_before(first + 0.5 * (newest.recv - first) + 1.0);
    b = widest(width);
  }
  // A flat top (brackets that leave the slope open): take its middle.
  const double top = width - 1e-3;
  b = 0.5 * (edge(b, -kMaxSlope, top) + edge(b, kMaxSlope, top));
  const double a = 0.5 * (band_low(b) + band_high(b));
  // Every slope whose band is not empty is possible.
  double db = 2 * kMaxSlope, b_lo = -kMaxSlope, b_hi = kMaxSlope;
  if (band_width(b) >= 0.0) {
    b_lo = edge(b, -kMaxSlope, 0.0);
    b_hi = edge(b, kMaxSlope, 0.0);
    db = std::max(b - b_lo, b_hi - b);
  }
  // At the newest time the truth is on a line through every bracket: no
  // higher than the band's top and no lower than its bottom at any
  // possible slope.
  const double top_at = argmax(band_high, b_lo, b_hi);
  const double bottom_at = argmax([](double s) { return -band_low(s); }, b_lo, b_hi);
  double base = std::max(band_high(top_at) - a, a - band_low(bottom_at));
  // No wider than what one round trip alone says (among the hulls' and
  // the newest ones).
  auto consider = [&](const Trip& p) {
    const double x = p.t - t_ref, model = a + b * x;
    base = std::min(base, std::max(p.hi - model, model - p.lo) + db * std::fabs(x));
  };
  for (int k = 0; k < n_lo; ++k) consider(trips[hull_lo[k]]);
  for (int k = 0; k < n_hi; ++k) consider(trips[hull_hi[k]]);
  for (int i = std::max(0, trip_count - kRecent); i < trip_count; ++i) consider(trips[i]);
  publish(Snapshot{1, trip_count, a, b, t_ref, base, db, newest.recv});
}

std::uint64_t mono_ms() noexcept {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

// ---- the probe ----
std::atomic<bool> probing{false};               // a program asked for the model
std::atomic<std::uint64_t> next_probe_ms{0};    // monotonic ms when the next is due
std::atomic<bool> probe_sending{false};         // a probe is going out (its send may come back here)
std::atomic<std::uint64_t> burst_until_ms{0};   // probes come faster until then

void start_probing() noexcept {
  if (!probing.load(std::memory_order_relaxed) && !probing.exchange(true, std::memory_order_relaxed))
    burst_until_ms.store(mono_ms() + kx::kClockBurstSeconds * 1000u, std::memory_order_relaxed);
  kx::clock_probe();
}

// Tracker time to local time and back; without a model, with the header
// estimate of kestrix_time_offset.
double header_offset() noexcept {
  kx::RxLock lock;
  return trackertime_reset_at - trackertime;
}

}  // namespace

void kx::clock_round_trip(double sent, double recv, double tracker) noexcept {
  if (!(recv >= sent) || recv - sent > kMaxRttUsec || !std::isfinite(tracker)) return;
  kx::RxLock lock;
  const Trip tr{tracker, sent - tracker - kTickUsec, recv - tracker + kTickUsec, recv};
  // The oldest go in one batch: beyond the count kept, or out of the window.
  if (trip_count > 0) {
    int old = trip_count + 1 > kTrips ? kSlack + 1 : 0;
    if (recv - trips[0].recv > kWindowUsec + 30e6)
      while (old < trip_count && recv - trips[old].recv > kWindowUsec) ++old;
    drop_oldest(old);
  }
  if (trip_count > 0 && tr.t < trips[trip_count - 1].t) {
    // Answers come in tracker-time order unless the network reordered them.
    int at = trip_count;
    while (at > 0 && trips[at - 1].t > tr.t) --at;
    std::memmove(trips + at + 1, trips + at, static_cast<std::size_t>(trip_count - at) * sizeof(Trip));
    trips[at] = tr;
    ++trip_count;
    rebuild_hulls();
  } else {
    trips[trip_count] = tr;
    hull_push(trip_count++);
  }
  refit(tr);
}

void kx::clock_request_sent(UINT32 sernum) noexcept {
  kx::RxLock lock;
  pending[pending_next] = Pending{sernum, kx::clock::usec_fine(), probe_echo};
  pending_next = (pending_next + 1) % kPending;
}

void kx::clock_status_heard(const void* pkt, UINT16 len) noexcept {
  kx::BeReader r(pkt, len);
  if (!r.has(0, PHDR_SIZE)) return;
  const UINT32 sn = r.u32(PHDR_SERNUM);
  if (sn == 0) return;  // not an answer
  for (Pending& p : pending) {
    if (p.sent == 0.0 || p.sernum != sn) continue;
    const double sent = p.sent;
    p.sent = 0.0;  // one answer per request
    const double now = kx::clock::usec_fine();
    double recv = kx::rx_arrival_usec();
    if (recv < sent || recv > now) recv = now;  // not dispatched by the receive thread
    const double t = r.u32(PHDR_TX_MSEC) * 1000.0 + r.u16(PHDR_TX_USEC);
    clock_round_trip(sent, recv, t);
    if (p.echo) send_probe(false);
    return;
  }
}

void kx::clock_reset() noexcept {
  kx::RxLock lock;
  trip_count = n_lo = n_hi = 0;
  for (Pending& p : pending) p.sent = 0.0;
  burst_until_ms.store(mono_ms() + kx::kClockBurstSeconds * 1000u, std::memory_order_relaxed);
  publish(Snapshot{0, 0, 0, 0, 0, 0, 0, 0});
}

namespace {
void send_probe(bool echo) noexcept {
  // A time request like kestrix_request_time's, sent where time requests
  // may go, whose answer leaves the program's time reply alone (its serial
  // number is not the one on record).
  if (kx::load(kestrix_initialized) && kx::load(is_connected) != 0 && !kx::load(dummy_connected) &&
      kx::load(quiet_mode) <= 1) {
    byte p[64];
    probe_echo = echo;
    send_cmd_pkt(p, nullptr, 0, 40, 0, 0, connect_address);
    probe_echo = false;
  }
}
}  // namespace

void kx::clock_probe() noexcept {
  if (!probing.load(std::memory_order_relaxed)) return;
  const std::uint64_t now = mono_ms();
  if (now < next_probe_ms.load(std::memory_order_relaxed)) return;
  if (probe_sending.exchange(true, std::memory_order_acquire)) return;
  const bool burst = now < burst_until_ms.load(std::memory_order_relaxed);
  next_probe_ms.store(now + (burst ? kClockBurstProbeMs : kClockProbeMs), std::memory_order_relaxed);
  send_probe(true);
  probe_sending.store(false, std::memory_order_release);
}

extern "C" {

INT32 kestrix_clock_model(KX_CLOCK_MODEL* m) {
  start_probing();
  const Snapshot s = read_model();
  if (m) std::memset(m, 0, sizeof *m);
  if (!s.valid) return -1;
  if (m) {
    const double now = kx::clock::usec_fine();
    const double t_now = (now - s.a + s.b * s.ref) / (1.0 + s.b);
    m->offset_usec = s.a;
    m->drift_ppm = (1.0 / (1.0 + s.b) - 1.0) * 1e6;
    m->bound_usec = s.base + s.db * std::fabs(t_now - s.ref);
    m->ref_tracker_usec = s.ref;
    m->age_msec = (now - s.newest) / 1000.0;
    m->round_trips = s.trips;
    m->valid = 1;
  }
  return 0;
}

double kestrix_tracker_to_local_usec(double tracker_usec) {
  start_probing();
  const Snapshot s = read_model();
  if (!s.valid) return tracker_usec + header_offset();
  return tracker_usec + s.a + s.b * (tracker_usec - s.ref);
}

double kestrix_local_to_tracker_usec(double local_usec) {
  start_probing();
  const Snapshot s = read_model();
  if (!s.valid) return local_usec - header_offset();
  return (local_usec - s.a + s.b * s.ref) / (1.0 + s.b);
}

}  // extern "C"
