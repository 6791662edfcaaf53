// The clock model against the truth, and what it costs.
//
// 1. Accuracy: the simulated tracker's clock runs 100 ppm fast, and its
//    link delays each direction by three amounts of jitter.  After 10 s of
//    settling, 300 checks compare the model's mapping of the tracker's
//    clock with the truth (the simulator knows its own clock exactly), and
//    the header estimate of kestrix_tracker_time with the same truth, in
//    the same run: the ratio says how much better the model maps.
// 2. Cost: a full window of round trips, then a minute of a 2000 Hz
//    recording simulated as fast as it runs: per second 2000 mapped sample
//    times, 2000 passes through a polling call's probe check and the round
//    trips of the probes (two a probe, every 50 ms).  The baseline is 2000
//    calls of the header estimate, measured the same way; the target is
//    under 1 ms of processor time per second.
#include <sys/time.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "kestrix.h"
#include "trackersim.hpp"
#include "w32_time_internal.hpp"
#include "xl_clock.hpp"

namespace {

double wall_usec() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec * 1e6 + tv.tv_usec;
}

double thread_cpu_ms() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct Level {
  const char* what;
  kxsim::LinkDelay delay;
};

bool accuracy(const Level& lv) {
  kxsim::SimConfig cfg;
  cfg.listen = "127.0.0.2";
  cfg.port = kxbench::kTrackerPort;
  cfg.clock_drift_ppm = 100;
  cfg.delay_up = cfg.delay_down = lv.delay;
  cfg.link_seed = 5;
  kxsim::TrackerSim sim(cfg);
  if (!sim.start() || !kxbench::open_library_on_sim(sim, 30000)) {
    std::fprintf(stderr, "cannot connect to the simulated tracker\n");
    return false;
  }
  KX_CLOCK_MODEL m{};
  const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < settle) {
    kestrix_clock_model(&m);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double zero = clock_zero_time.tv_sec * 1e6 + clock_zero_time.tv_usec;
  std::vector<double> model, header;
  double bound = 0;
  int honest = 0;
  for (int i = 0; i < 300; ++i) {
    kestrix_clock_model(&m);
    double w = wall_usec();
    const double e = std::fabs(kestrix_tracker_to_local_usec(sim.tracker_usec_at_wall(w)) - (w - zero));
    model.push_back(e);
    honest += e <= m.bound_usec;
    bound += m.bound_usec / 300;
    const double est = kestrix_tracker_time();
    w = wall_usec();
    header.push_back(std::fabs(est - sim.tracker_usec_at_wall(w)));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  close_kestrix_system();
  const double pm = kxbench::percentile(model, 0.99), ph = kxbench::percentile(header, 0.99);
  std::printf("%-28s model p99 %8.1f us (bound %7.1f us, holds at %5.1f%%)   header estimate p99 %8.1f us   "
              "ratio %6.1f\n",
              lv.what, pm, bound, honest / 3.0, ph, ph / std::max(pm, 0.1));
  return true;
}

void cost() {
  xlink_init_clock();
  kx::clock_reset();
  // A full window: 2048 round trips of 0.2 ms +- 0.1 ms, 25 ms apart.
  const double now = kx::clock::usec_fine();
  auto trip = [](double sent, double up, double down) {
    kx::clock_round_trip(sent, sent + up + down, std::floor(4e8 + (sent + up) * 1.0001));
  };
  for (int i = 0; i < 2048; ++i) trip(now - (2048 - i) * 25000.0, 100 + (i * 37) % 200, 100 + (i * 53) % 200);
  constexpr int kSeconds = 60;
  double sink = 0;
  double t0 = thread_cpu_ms();
  for (int s = 0; s < kSeconds; ++s)
    for (int k = 0; k < 2000; ++k) sink += kestrix_tracker_time();
  const double base = (thread_cpu_ms() - t0) / kSeconds;
  t0 = thread_cpu_ms();
  double sent = now;
  for (int s = 0; s < kSeconds; ++s) {
    for (int k = 0; k < 2000; ++k) {
      if (k % 100 == 0) {  // a probe every 50 ms, and its echo
        sent += 25000;
        trip(sent, 100 + (k * 37) % 200, 100 + (k * 53) % 200);
        trip(sent + 300, 100 + (k * 53) % 200, 100 + (k * 37) % 200);
      }
      kx::clock_probe();
      sink += kestrix_tracker_to_local_usec(4e8 + k * 500.0);
    }
  }
  const double model = (thread_cpu_ms() - t0) / kSeconds;
  t0 = thread_cpu_ms();
  for (int k = 0; k < 4000; ++k) {
    sent += 25000;
    trip(sent, 100 + (k * 37) % 200, 100 + (k * 53) % 200);
  }
  std::printf("one round trip into a full window: %.2f us\n", (thread_cpu_ms() - t0) * 1000 / 4000);
  std::printf("cost at 2000 Hz: model %.4f ms/s of processor time (target < 1 ms/s: %s), header estimate %.4f ms/s, "
              "ratio %.2f%s\n",
              model, model < 1.0 ? "met" : "MISSED", base, model / base, sink == 0 ? " " : "");
}

}  // namespace

int main() {
  if (!kxbench::require_testnet("bench_clock_model")) return 1;
  const Level levels[] = {
      {"loopback, no jitter", {}},
      {"1 ms +- 0.5 ms each way", {1000, 500}},
      {"6 ms +- 5 ms each way", {6000, 5000}},
  };
  for (const Level& lv : levels)
    if (!accuracy(lv)) return 1;
  cost();
  return 0;
}
