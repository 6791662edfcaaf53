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
// kTrips, at most kWindowUsec old) gives a bracket [lo_i, hi_i] that the
// line passes through.  For a slope b, the offsets that fit every bracket
// form a band from max_i(lo_i - b x_i) to min_i(hi_i - b x_i); its width
// g(b) is concave in b.  The model takes the slope with the widest band and
// the middle of that band.  Only the round trips with the smallest delay in
// each direction shape the band (the vertices of the upper hull of the lo
// points and of the lower hull of the hi points): a minimum filter per
// direction.  A late answer never tightens anything, so delay spikes and
// queueing do no harm; with delays that are as short in each direction
// often enough, the estimate improves with the number of round trips much
// faster than an average would.  The slope comes from the whole window
// (a minute or more), which makes it robust against single round trips.
//
// The bound.  At round trip i the truth lies in [lo_i, hi_i], so the model
// is off there by at most the bracket's half-width plus the model's
// distance from its middle; every slope with g(b) >= 0 is possible, so away
// from x_i the bound grows by the largest such slope difference per
// microsecond.  The best round trip for the newest time gives the bound's
// base.  The bound holds as long as the clocks are linear over the window
// and differ in rate by less than kMaxSlope; a set of brackets that no line
// fits (a clock was set, or the tracker restarted) drops the older half of
// the window until the rest agrees again.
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

constexpr int kTrips = 1024;                 // round trips kept
constexpr double kWindowUsec = 300e6;        // and at most this old
constexpr double kMaxRttUsec = 5e6;          // longer ones say too little to keep
constexpr double kMaxSlope = 500e-6;         // the rates differ by less than 500 ppm
constexpr double kTickUsec = 1.0;            // both clocks are read to the microsecond
constexpr int kPending = 32;                 // requests awaiting their answer

struct Trip {
  double t;     // tracker time of the answer, us
  double lo;    // send time minus t
  double hi;    // arrival time minus t
  double recv;  // arrival time
};

struct Pending {
  UINT32 sernum;
  double sent;  // 0: free
};

// ---- written under the rx exclusion only (receive thread, and request
// senders noting their requests) ----
Trip trips[kTrips];
int trip_head = 0;   // where the next one goes
int trip_count = 0;
Pending pending[kPending];
int pending_next = 0;
// Scratch of the fit: the window in tracker-time order, then the hulls.
Trip work[kTrips];
double hx_lo[kTrips], hy_lo[kTrips], hx_hi[kTrips], hy_hi[kTrips];
int n_lo = 0, n_hi = 0;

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

// A sequence lock over the fields: every access is sequentially consistent,
// so no separate fences are needed (which ThreadSanitizer cannot follow).
Snapshot read_model() noexcept {
  Snapshot s;
  for (;;) {
    const std::uint32_t s1 = seq.load(std::memory_order_seq_cst);
    s.valid = m_valid.load(std::memory_order_seq_cst);
    s.trips = m_trips.load(std::memory_order_seq_cst);
    s.a = m_a.load(std::memory_order_seq_cst);
    s.b = m_b.load(std::memory_order_seq_cst);
    s.ref = m_ref.load(std::memory_order_seq_cst);
    s.base = m_base.load(std::memory_order_seq_cst);
    s.db = m_db.load(std::memory_order_seq_cst);
    s.newest = m_newest.load(std::memory_order_seq_cst);
    if (!(s1 & 1u) && seq.load(std::memory_order_seq_cst) == s1) return s;
    kx::cpu_relax();
  }
}

void publish(const Snapshot& s) noexcept {
  const std::uint32_t s0 = seq.load(std::memory_order_seq_cst);
  seq.store(s0 + 1, std::memory_order_seq_cst);
  m_valid.store(s.valid, std::memory_order_seq_cst);
  m_trips.store(s.trips, std::memory_order_seq_cst);
  m_a.store(s.a, std::memory_order_seq_cst);
  m_b.store(s.b, std::memory_order_seq_cst);
  m_ref.store(s.ref, std::memory_order_seq_cst);
  m_base.store(s.base, std::memory_order_seq_cst);
  m_db.store(s.db, std::memory_order_seq_cst);
  m_newest.store(s.newest, std::memory_order_seq_cst);
  seq.store(s0 + 2, std::memory_order_seq_cst);
}

// ---- the fit (rx exclusion held) ----

double cross(double ox, double oy, double ax, double ay, double bx, double by) {
  return (ax - ox) * (by - oy) - (ay - oy) * (bx - ox);
}

// The hulls of work[first, n): upper hull of the lo points, lower hull of
// the hi points (x = t - t_ref, y relative to y0).
void build_hulls(int first, int n, double t_ref, double y0) {
  n_lo = n_hi = 0;
  for (int i = first; i < n; ++i) {
    const double x = work[i].t - t_ref;
    const double lo = work[i].lo - kTickUsec - y0;
    const double hi = work[i].hi + kTickUsec - y0;
    while (n_lo >= 2 && cross(hx_lo[n_lo - 2], hy_lo[n_lo - 2], hx_lo[n_lo - 1], hy_lo[n_lo - 1], x, lo) >= 0) --n_lo;
    hx_lo[n_lo] = x;
    hy_lo[n_lo++] = lo;
    while (n_hi >= 2 && cross(hx_hi[n_hi - 2], hy_hi[n_hi - 2], hx_hi[n_hi - 1], hy_hi[n_hi - 1], x, hi) <= 0) --n_hi;
    hx_hi[n_hi] = x;
    hy_hi[n_hi++] = hi;
  }
}

double band_low(double b) {
  double m = -HUGE_VAL;
  for (int i = 0; i < n_lo; ++i) m = std::max(m, hy_lo[i] - b * hx_lo[i]);
  return m;
}
double band_high(double b) {
  double m = HUGE_VAL;
  for (int i = 0; i < n_hi; ++i) m = std::min(m, hy_hi[i] - b * hx_hi[i]);
  return m;
}
double band_width(double b) { return band_high(b) - band_low(b); }

// The largest b in [lo, hi] with band_width(b) >= level, given that it
// holds at lo (band_width is concave: one crossing at most).
double edge(double inside, double outside, double level) {
  if (band_width(outside) >= level) return outside;
  for (int k = 0; k < 60; ++k) {
    const double mid = 0.5 * (inside + outside);
    if (band_width(mid) >= level) inside = mid;
    else outside = mid;
  }
  return inside;
}

// Fits the window and publishes the model.
void refit() {
  int first = 0;
  const int n = trip_count;
  for (int k = 0; k < n; ++k) work[k] = trips[(trip_head - n + k + kTrips) % kTrips];
  // Answers come in tracker-time order unless the network reordered them.
  if (!std::is_sorted(work, work + n, [](const Trip& p, const Trip& q) { return p.t < q.t; }))
    std::sort(work, work + n, [](const Trip& p, const Trip& q) { return p.t < q.t; });
  const Trip& newest = trips[(trip_head - 1 + kTrips) % kTrips];
  const double t_ref = newest.t;
  const double y0 = newest.lo;
  double b = 0.0, width = 0.0;
  for (;;) {
    build_hulls(first, n, t_ref, y0);
    // Golden-section search for the widest band.
    constexpr double kGold = 0.6180339887498949;
    double l = -kMaxSlope, r = kMaxSlope;
    double m1 = r - kGold * (r - l), m2 = l + kGold * (r - l);
    double g1 = band_width(m1), g2 = band_width(m2);
    for (int k = 0; k < 70; ++k) {
      if (g1 < g2) {
        l = m1;
        m1 = m2;
        g1 = g2;
        m2 = l + kGold * (r - l);
        g2 = band_width(m2);
      } else {
        r = m2;
        m2 = m1;
        g2 = g1;
        m1 = r - kGold * (r - l);
        g1 = band_width(m1);
      }
    }
    b = 0.5 * (l + r);
    width = band_width(b);
    if (width >= 0.0 || n - first <= 1) break;
    // No line fits every bracket: a clock jumped.  Keep the newer half.
    first += (n - first + 1) / 2;
  }
  if (first > 0) {  // forget what was dropped for good
    trip_count = n - first;
  }
  // A flat top (brackets that leave the slope open): take its middle.
  const double top = width - 1e-3;
  const double top_l = edge(b, -kMaxSlope, top), top_r = edge(b, kMaxSlope, top);
  b = 0.5 * (top_l + top_r);
  const double lo_b = band_low(b), hi_b = band_high(b);
  const double a = 0.5 * (lo_b + hi_b);
  // Every slope whose band is not empty is possible.
  double db = kMaxSlope * 2;
  if (band_width(b) >= 0.0) db = std::max(b - edge(b, -kMaxSlope, 0.0), edge(b, kMaxSlope, 0.0) - b);
  // The round trip that bounds the newest time best.
  double base = HUGE_VAL;
  for (int i = first; i < n; ++i) {
    const double x = work[i].t - t_ref;
    const double model = a + b * x;
    const double lo = work[i].lo - kTickUsec - y0, hi = work[i].hi + kTickUsec - y0;
    base = std::min(base, std::max(hi - model, model - lo) + db * std::fabs(x));
  }
  Snapshot s{1, n - first, a + y0, b, t_ref, base, db, newest.recv};
  publish(s);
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

void start_probing() noexcept {
  if (!probing.load(std::memory_order_relaxed)) probing.store(true, std::memory_order_relaxed);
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
  trips[trip_head] = Trip{tracker, sent - tracker, recv - tracker, recv};
  trip_head = (trip_head + 1) % kTrips;
  if (trip_count < kTrips) ++trip_count;
  // Older than the window (by arrival): dropped.
  while (trip_count > 1 && recv - trips[(trip_head - trip_count + kTrips) % kTrips].recv > kWindowUsec)
    --trip_count;
  refit();
}

void kx::clock_request_sent(UINT32 sernum) noexcept {
  kx::RxLock lock;
  pending[pending_next] = Pending{sernum, kx::clock::usec_fine()};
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
    return;
  }
}

void kx::clock_reset() noexcept {
  kx::RxLock lock;
  trip_count = 0;
  for (Pending& p : pending) p.sent = 0.0;
  publish(Snapshot{0, 0, 0, 0, 0, 0, 0, 0});
}

void kx::clock_probe() noexcept {
  if (!probing.load(std::memory_order_relaxed)) return;
  const std::uint64_t now = mono_ms();
  if (now < next_probe_ms.load(std::memory_order_relaxed)) return;
  if (probe_sending.exchange(true, std::memory_order_acquire)) return;
  next_probe_ms.store(now + kClockProbeMs, std::memory_order_relaxed);
  // A time request like kestrix_request_time's, sent where time requests
  // may go, whose answer leaves the program's time reply alone (its serial
  // number is not the one on record).
  if (kx::load(kestrix_initialized) && kx::load(is_connected) != 0 && !kx::load(dummy_connected) &&
      kx::load(quiet_mode) <= 1) {
    byte p[64];
    send_cmd_pkt(p, nullptr, 0, 40, 0, 0, connect_address);
  }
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
