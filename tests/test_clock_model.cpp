// The clock model: the tracker's clock mapped onto the display PC's from
// round trips, checked against the truth.
//
// The filter alone is fed made-up round trips whose truth the test knows;
// the whole chain runs against the simulated tracker, whose clock drifts
// and whose link delays each direction, and which tells the exact reading
// of its clock at any wall-clock moment.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "kestrix.h"
#include "link_helpers.hpp"
#include "w32_time_internal.hpp"
#include "xl_clock.hpp"

namespace {

using kxlink::SimLink;

// Under the sanitizers every step takes many times longer, and so do the
// delays the figures are made of: there only the bound's honesty and the
// gain over the header estimate are held to, not the figures themselves.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

double wall_usec() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec * 1e6 + tv.tv_usec;
}
double zero_usec() { return clock_zero_time.tv_sec * 1e6 + clock_zero_time.tv_usec; }

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// ---- the filter alone ----

// A made-up tracker: its clock reads t0 + (local - l0) * (1 + drift) at local
// time local; requests and answers take a delay drawn from [d - j, d + j].
struct MadeUpLink {
  double drift_ppm, up_us, up_jitter, down_us, down_jitter;
  double t0 = 5e8, l0 = 0;
  std::mt19937_64 rng{7};
  double tracker_at(double local) const { return t0 + (local - l0) * (1.0 + drift_ppm * 1e-6); }
  double local_at(double tracker) const { return l0 + (tracker - t0) / (1.0 + drift_ppm * 1e-6); }
  double draw(double d, double j) {
    return std::max(0.0, d + std::uniform_real_distribution<double>(-j, j)(rng));
  }
  // Round trips every `every_us`, the last one ending now.  Tracker times
  // are cut to whole microseconds, as the packet header carries them.
  // Returns the arrival time of the last.
  double feed(int n, double every_us) {
    if (clock_zero_time.tv_sec == 0) xlink_init_clock();  // local times of a few seconds
    const double now = kx::clock::usec_fine();
    double recv = 0;
    for (int i = 0; i < n; ++i) {
      const double sent = now - (n - i) * every_us;
      const double up = draw(up_us, up_jitter), down = draw(down_us, down_jitter);
      recv = sent + up + down;
      kx::clock_round_trip(sent, recv, std::floor(tracker_at(sent + up)));
    }
    return recv;
  }
};

TEST(ClockFilter, NoModelBeforeTheFirstRoundTrip) {
  kx::clock_reset();
  KX_CLOCK_MODEL m;
  m.valid = 7;
  EXPECT_EQ(kestrix_clock_model(&m), -1);
  EXPECT_EQ(m.valid, 0);
  EXPECT_EQ(kestrix_clock_model(nullptr), -1);
  // Without a model the mappings use the header estimate, and the two are
  // each other's inverse.
  const double t = 123456789.0;
  EXPECT_DOUBLE_EQ(kestrix_local_to_tracker_usec(kestrix_tracker_to_local_usec(t)), t);
}

struct FilterCase {
  const char* what;
  double drift_ppm, up_us, up_jitter, down_us, down_jitter;
  int trips;
  double max_error_us;  // at the newest time
};

TEST(ClockFilter, RecoversTheMappingWithinItsBound) {
  const FilterCase cases[] = {
      {"no jitter", 100, 40, 0, 40, 0, 200, 2},
      {"1 ms +- 0.5 ms each way", 100, 1000, 500, 1000, 500, 200, 50},
      {"slow tracker, 5 ms +- 5 ms", -80, 5000, 5000, 5000, 5000, 400, 150},
      // A lasting asymmetry cannot be seen from round trips; the bound
      // still covers it.
      {"asymmetric 3 ms up, 1 ms down", 20, 3000, 300, 1000, 300, 200, 1100},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.what);
    kx::clock_reset();
    MadeUpLink link{c.drift_ppm, c.up_us, c.up_jitter, c.down_us, c.down_jitter};
    const double last = link.feed(c.trips, 50000);
    KX_CLOCK_MODEL m{};
    ASSERT_EQ(kestrix_clock_model(&m), 0);
    const double age_ms = (kx::clock::usec_fine() - last) / 1000;
    EXPECT_EQ(m.valid, 1);
    EXPECT_EQ(m.round_trips, c.trips);
    EXPECT_NEAR(m.drift_ppm, c.drift_ppm, 5.0);
    EXPECT_GT(m.age_msec, 0.0);
    EXPECT_LE(m.age_msec, age_ms);
    // Across the window and a second beyond, every mapped time is within
    // the bound (which grows away from the newest round trip).
    const double now = kx::clock::usec_fine();
    double worst = 0;
    for (double local = now - c.trips * 50000.0; local < now + 1e6; local += 10000) {
      const double t = link.tracker_at(local);
      const double err = kestrix_tracker_to_local_usec(t) - local;
      const double bound = m.bound_usec + std::fabs(t - link.tracker_at(now)) * 1e-3;  // db <= 1000 ppm
      EXPECT_LE(std::fabs(err), bound) << "at " << (local - now) / 1000 << " ms";
      if (local >= now - 100000 && local <= now) worst = std::max(worst, std::fabs(err));
      EXPECT_NEAR(kestrix_local_to_tracker_usec(kestrix_tracker_to_local_usec(t)), t, 1e-3);
    }
    EXPECT_LE(worst, c.max_error_us);
    // The bound is the width the round trips leave, never less than the
    // error and no wider than the slowest case needs.
    EXPECT_GE(m.bound_usec, std::fabs(kestrix_tracker_to_local_usec(link.tracker_at(now)) - now));
    EXPECT_LT(m.bound_usec, (c.up_us + c.up_jitter + c.down_us + c.down_jitter) / 2 + 50);
  }
}

TEST(ClockFilter, StartsAgainWhenTheTrackerClockJumps) {
  kx::clock_reset();
  MadeUpLink link{50, 500, 100, 500, 100};
  link.feed(100, 50000);
  // The tracker restarts with its clock ten seconds back.
  link.t0 -= 10e6;
  link.feed(20, 10000);
  KX_CLOCK_MODEL m{};
  ASSERT_EQ(kestrix_clock_model(&m), 0);
  EXPECT_LE(m.round_trips, 40) << "the older round trips no longer fit and are dropped";
  const double now = kx::clock::usec_fine();
  EXPECT_LE(std::fabs(kestrix_tracker_to_local_usec(link.tracker_at(now)) - now), m.bound_usec);
}

TEST(ClockFilter, RoundTripsThatCannotBeAreIgnored) {
  kx::clock_reset();
  kx::clock_round_trip(1000.0, 900.0, 5e8);  // answered before it was sent
  kx::clock_round_trip(1000.0, 1000.0 + 60e6, 5e8);  // a minute on the way
  kx::clock_round_trip(1000.0, 2000.0, NAN);
  EXPECT_EQ(kestrix_clock_model(nullptr), -1);
}

// ---- against the simulated tracker ----

struct LinkCase {
  const char* what;
  kxsim::LinkDelay up, down;
  double max_p99_us;
};

struct Figures {
  double p99_error, honest_fraction, bound, header_p99;
  int round_trips;
};

class ClockModelSim : public SimLink {
 protected:
  // Connects to a simulator with 100 ppm drift and the given link, lets the
  // model settle for `settle_s` seconds, then checks it 300 times.
  Figures run(const LinkCase& c, double settle_s) {
    kxsim::SimConfig cfg;
    cfg.clock_drift_ppm = 100;
    cfg.delay_up = c.up;
    cfg.delay_down = c.down;
    cfg.link_seed = 11;
    cfg.clock_base_ms = 3000000;
    Figures f{};
    connect(cfg);
    if (HasFatalFailure()) return f;
    const auto settle_until = std::chrono::steady_clock::now() + std::chrono::duration<double>(settle_s);
    KX_CLOCK_MODEL m{};
    while (std::chrono::steady_clock::now() < settle_until) {
      kestrix_clock_model(&m);  // the program asks: the probes go out
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(kestrix_clock_model(&m), 0) << "no round trip in " << settle_s << " s";
    std::vector<double> errors, header_errors, signed_errors;
    int honest = 0;
    double bound_sum = 0;
    for (int i = 0; i < 300; ++i) {
      kestrix_clock_model(&m);
      const double wall = wall_usec();
      const double truth = sim->tracker_usec_at_wall(wall);
      const double err = kestrix_tracker_to_local_usec(truth) - (wall - zero_usec());
      errors.push_back(std::fabs(err));
      signed_errors.push_back(err);
      honest += std::fabs(err) <= m.bound_usec;
      bound_sum += m.bound_usec;
      const double header = kestrix_tracker_time() - sim->tracker_usec_at_wall(wall_usec());
      header_errors.push_back(std::fabs(header));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    f.p99_error = quantile(errors, 0.99);
    f.honest_fraction = honest / 300.0;
    f.bound = bound_sum / 300.0;
    f.header_p99 = quantile(header_errors, 0.99);
    f.round_trips = m.round_trips;
    std::printf("[ figures  ] %s: model p99 error %.1f us, bound %.1f us (holds at %.1f%% of checks), "
                "%d round trips; header estimate p99 error %.1f us; median signed %.1f\n",
                c.what, f.p99_error, f.bound, 100 * f.honest_fraction, f.round_trips, f.header_p99, quantile(signed_errors, 0.5));
    return f;
  }
};

TEST_F(ClockModelSim, MeetsItsFiguresAndStaysHonest) {
  const LinkCase cases[] = {
      {"no jitter", {}, {}, 10},
      {"1 ms +- 0.5 ms each way", {1000, 500}, {1000, 500}, 50},
      {"1 to 11 ms each way (6 ms +- 5 ms)", {6000, 5000}, {6000, 5000}, 200},
  };
  double last_bound = 0;
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Figures f = run(c, 10.0);
    if (HasFatalFailure()) return;
    EXPECT_GE(f.honest_fraction, 0.99) << "the error exceeds the bound too often";
    if (!kSanitized) {
      EXPECT_LE(f.p99_error, c.max_p99_us);
    }
    EXPECT_LT(f.p99_error, f.header_p99) << "no better than the header estimate";
    EXPECT_GT(f.bound, last_bound) << "a worse link must widen the bound";
    last_bound = f.bound;
    close_kestrix_system();
    sim.reset();
  }
}

}  // namespace
