// The setup loops: how soon a target the tracker shows is drawn, what the
// target loop costs while a target stands still, and how many camera
// images per second the image display draws.
//
//   target latency: from the send of the status packet that shows a target
//     to the draw-target hook, p50 and p99 over 1,000 targets, against the
//     one-way latency of the same packets sent by the same simulator to a
//     plain UDP socket in the same run (alternating rounds);
//   CPU of target_mode_display while a target stands still, in ms of
//     processor per second, against a loop that polls the same calls
//     without waiting;
//   camera images per second reaching the line hook of image_mode_display,
//     against requesting and decoding the same images with
//     kestrix_request_image and kestrix_get_line alone (alternating rounds).
//
// A plain program that prints its figures.  Sends only on loopback: run it
// inside the private test network
//   scripts/netns-run.sh BUILD/bench/bench_setup
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "camera.hpp"
#include "exptsppt.h"
#include "kestrix.h"
#include "trackersim.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kxbench::percentile;

std::unique_ptr<kxsim::TrackerSim> sim;
std::unique_ptr<kxsim::SimCamera> camera;

// ---- target latency ----

std::atomic<int64_t> sent_ns{0};
std::atomic<int> drawn{0};
std::vector<double> lib_us, raw_us;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void on_draw(INT16, INT16) {
  const int64_t t = now_ns();
  lib_us.push_back(static_cast<double>(t - sent_ns.load()) / 1000.0);
  drawn.fetch_add(1);
}

void set_mode(int mode) {
  sim->set_mode(mode);
  sim->send_header_update();
}

bool wait_mode(INT16 flag, bool on) {
  const auto end = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < end)
    if (((kestrix_current_mode() & flag) != 0) == on) return true;
  return false;
}

// One round of n targets through target_mode_display.
void library_round(int n) {
  set_mode(11);
  wait_mode(MODE_FLAG_TARGET, true);
  std::thread tracker([n] {
    for (int i = 0; i < n; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(300 + (i * 137) % 700));
      const int before = drawn.load();
      sent_ns = now_ns();
      sim->send_status(kxsim::STAT_SHOW_TARGET, {static_cast<int16_t>(100 + i % 50), 200, 0, 0});
      const auto end = Clock::now() + std::chrono::seconds(1);
      while (drawn.load() == before && Clock::now() < end) std::this_thread::yield();
    }
    set_mode(3);
  });
  target_mode_display();
  tracker.join();
}

// The same packets to a plain socket that blocks in recv.
void raw_round(int n) {
  kxbench::UdpSocket s = kxbench::UdpSocket::bound(kxbench::inet_address("127.0.0.3", 5000),
                                                   std::chrono::seconds(1));
  std::atomic<bool> ready{false};
  std::atomic<int> got{0};
  std::thread rx([&] {
    uint8_t buf[600];
    ready = true;
    for (int i = 0; i < n; ++i) {
      if (s.receive(buf, sizeof buf) < 0) break;
      raw_us.push_back(static_cast<double>(now_ns() - sent_ns.load()) / 1000.0);
      got.fetch_add(1);
    }
  });
  while (!ready) std::this_thread::yield();
  for (int i = 0; i < n; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(300 + (i * 137) % 700));
    const int before = got.load();
    sent_ns = now_ns();
    sim->send_status_to(0x7F000003, 5000, kxsim::STAT_SHOW_TARGET, {static_cast<int16_t>(i), 200, 0, 0});
    const auto end = Clock::now() + std::chrono::seconds(1);
    while (got.load() == before && Clock::now() < end)
      std::this_thread::yield();
  }
  rx.join();
}

double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// CPU of the process per second of wall time while the loop runs and a
// target stands still.
double standing_cpu(bool spinning) {
  set_mode(11);
  wait_mode(MODE_FLAG_TARGET, true);
  sim->send_status(kxsim::STAT_SHOW_TARGET, {400, 300, 0, 0});
  double per_s = 0;
  std::atomic<bool> stop{false};
  std::thread meter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double c0 = cpu_ms();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    per_s = (cpu_ms() - c0) / std::chrono::duration<double>(Clock::now() - t0).count();
    stop = true;
    set_mode(3);
  });
  if (spinning) {
    // What the loop did without waiting between passes.
    while (!stop) {
      getkey();
      kestrix_cal_result();
      INT16 x, y;
      kestrix_target_check(&x, &y);
      kestrix_current_mode();
      kestrix_is_connected();
    }
  } else {
    target_mode_display();
  }
  meter.join();
  return per_s;
}

// ---- camera images ----

std::atomic<int> images_drawn{0};
int image_goal = 0;

void on_line(INT16, INT16 line, INT16 tot, byte*) {
  if (line == tot && images_drawn.fetch_add(1) + 1 == image_goal) {
    set_mode(3);
    wait_mode(MODE_FLAG_IMAGE, false);
  }
}

double display_round(int n) {
  images_drawn = 0;
  image_goal = n;
  set_mode(2);
  wait_mode(MODE_FLAG_IMAGE, true);
  const auto t0 = Clock::now();
  image_mode_display();
  return n / std::chrono::duration<double>(Clock::now() - t0).count();
}

double transfer_round(int n) {
  byte line[256];
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    kestrix_request_image(3, 192, 160);
    const auto end = Clock::now() + std::chrono::seconds(2);
    while (kestrix_image_status() == 0 && Clock::now() < end) {
    }
    int last = 0;
    while (last < 160 && Clock::now() < end) {
      INT16 k = kestrix_get_line(line);
      if (k < 0) break;
      if (k > 0) last = k;
    }
  }
  return n / std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  if (!kxbench::require_testnet("bench_setup")) return 2;
  kxsim::SimConfig cfg;
  cfg.history_limit = 16;
  cfg.model = 2;
  sim = std::make_unique<kxsim::TrackerSim>(cfg);
  if (!sim->start()) {
    std::fprintf(stderr, "bench_setup: cannot start the simulator\n");
    return 1;
  }
  camera = std::make_unique<kxsim::SimCamera>(*sim);
  if (!kxbench::open_library_on_sim(*sim, 30000)) {
    std::fprintf(stderr, "bench_setup: cannot connect to the simulator\n");
    return 1;
  }
  HOOKFCNS hooks{};
  hooks.draw_cal_target_hook = on_draw;
  hooks.draw_image_line_hook = on_line;
  setup_graphic_hook_functions(&hooks);

  constexpr int kRounds = 5, kTargets = 250;
  lib_us.reserve(kRounds * kTargets);
  raw_us.reserve(kRounds * kTargets);
  for (int r = 0; r < kRounds; ++r) {
    library_round(kTargets);
    raw_round(kTargets);
  }
  std::printf("target shown -> draw-target hook, %zu targets (raw: %zu packets)\n", lib_us.size(), raw_us.size());
  std::printf("  raw UDP one-way      p50 %8.1f us   p99 %8.1f us\n", percentile(raw_us, 0.5),
              percentile(raw_us, 0.99));
  std::printf("  target_mode_display  p50 %8.1f us   p99 %8.1f us\n", percentile(lib_us, 0.5),
              percentile(lib_us, 0.99));
  std::printf("  p99 over raw p99     %8.1f us (target: at most 200)\n",
              percentile(lib_us, 0.99) - percentile(raw_us, 0.99));

  const double waiting = standing_cpu(false);
  const double spinning = standing_cpu(true);
  std::printf("CPU while a target stands still\n");
  std::printf("  target_mode_display  %8.1f ms/s (target: at most 50)\n", waiting);
  std::printf("  polling without wait %8.1f ms/s\n", spinning);

  constexpr int kImages = 40;
  std::vector<double> disp, xfer;
  for (int r = 0; r < kRounds; ++r) {
    disp.push_back(display_round(kImages));
    xfer.push_back(transfer_round(kImages));
  }
  const double d = kxbench::median(disp), x = kxbench::median(xfer);
  std::printf("camera images 192x160\n");
  std::printf("  request + get_line alone   %8.1f images/s\n", x);
  std::printf("  image_mode_display hooks   %8.1f images/s\n", d);
  std::printf("  ratio                      %8.2f (target: at least 0.9)\n", x > 0 ? d / x : 0.0);

  close_kestrix_system();
  camera.reset();
  sim.reset();
  return 0;
}
