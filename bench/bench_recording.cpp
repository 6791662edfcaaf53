// Trial loop costs.
//
// check_recording is called once per frame or per sample in trial loops:
// its cost per call against kestrix_current_mode alone, both while the
// tracker records with a link stream asked for (ratio of the medians, target
// at most 1.5).
//
// The operator's break-off: from the datagram that shows the record-abort
// menu leaving the simulated tracker to check_recording handing the trial
// to the menu (the record-abort hide hook), against the raw one-way latency
// of a datagram from the same simulator socket to a plain socket on the
// display PC port (target: p99 at most the raw p99 + 200 us).
//
// Sends only on loopback: run it inside the private test network
//   scripts/netns-run.sh BUILD/bench/bench_recording
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "exptsppt.h"
#include "kestrix.h"
#include "trackersim.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBreakOffs = 2000;
constexpr int kRecordMode = 14, kMenuMode = 7;

std::unique_ptr<kxsim::TrackerSim> sim;
std::vector<double> lib_us, raw_us;

double us_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

// ---- per-call cost ----

bool recording_with_link_stream() {
  if (!kxbench::open_library_on_sim(*sim, 30000)) return false;
  // The simulator streams nothing here; the watch on a silent tracker must
  // not end the benchmark, but it still runs in full on every call.
  kestrix_set_link_timeout(3600u * 1000u);
  if (kestrix_data_start(0x0F, 1) != 0 || kestrix_wait_for_mode_ready(1000) != 1) return false;
  return (kestrix_current_mode() & MODE_FLAG_RECORD) != 0;
}

void BM_CurrentMode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kestrix_current_mode());
}

void BM_CheckRecording(benchmark::State& state) {
  for (auto _ : state) {
    const INT16 r = check_recording();
    if (r != 0) {
      state.SkipWithError("recording ended");
      break;
    }
  }
}

// ---- break-off latency ----

std::atomic<bool> hidden{false};
Clock::time_point hidden_at;
void on_hide() {
  hidden_at = Clock::now();
  hidden.store(true, std::memory_order_release);
}

void BM_BreakOffToMenu(benchmark::State& state) {
  HOOKFCNS h{};
  h.record_abort_hide_hook = on_hide;
  setup_graphic_hook_functions(&h);
  for (auto _ : state) {
    sim->set_mode(kRecordMode);
    sim->send_header_update();
    while (!(kestrix_current_mode() & MODE_FLAG_RECORD)) {
    }
    hidden = false;
    Clock::time_point sent_at;
    std::thread op([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      sim->set_mode(kMenuMode);
      sent_at = Clock::now();
      sim->send_header_update();
      while (!hidden.load(std::memory_order_acquire)) std::this_thread::yield();
      sim->send_status(kxsim::STAT_MENU_SELECTION, {1, 2, 0, 0});
    });
    INT16 r;
    while ((r = check_recording()) == 0) {
    }
    op.join();
    if (r != 1) {
      state.SkipWithError("the menu choice did not arrive");
      break;
    }
    const double us = us_between(sent_at, hidden_at);
    lib_us.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  setup_graphic_hook_functions(nullptr);
  close_kestrix_system();  // frees the display PC port for the plain socket
}

// The same kind of datagram from the simulator's socket to a plain socket
// on the display PC port, received by a thread blocked in recv.
void BM_RawOneWay(benchmark::State& state) {
  const kxbench::UdpSocket s = kxbench::display_pc_socket();
  if (!s.valid()) {
    state.SkipWithError("cannot bind the display PC port");
    return;
  }
  std::vector<uint8_t> pkt(32, 0);
  pkt[0] = kxsim::PKT_STATUS;
  sim->stamp_header(pkt);
  const uint32_t to = 0x7F000001;  // 127.0.0.1
  for (auto _ : state) {
    std::atomic<bool> ready{false};
    Clock::time_point got_at;
    std::thread rx([&] {
      uint8_t buf[600];
      ready = true;
      if (s.receive(buf, sizeof buf) > 0) got_at = Clock::now();
    });
    while (!ready) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    const Clock::time_point sent_at = Clock::now();
    sim->send_raw(pkt.data(), pkt.size(), to, kxbench::kDisplayPort);
    rx.join();
    const double us = us_between(sent_at, got_at);
    raw_us.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!kxbench::require_testnet("bench_recording")) return 2;
  benchmark::Initialize(&argc, argv);
  kxsim::SimConfig cfg;
  cfg.history_limit = 16;
  cfg.log = false;
  sim = std::make_unique<kxsim::TrackerSim>(cfg);
  if (!sim->start()) {
    std::fprintf(stderr, "bench_recording: cannot start the simulator\n");
    return 1;
  }
  if (!recording_with_link_stream()) {
    std::fprintf(stderr, "bench_recording: the simulator did not start recording\n");
    return 1;
  }
  kxbench::MedianReporter reporter;
  benchmark::RegisterBenchmark("kestrix_current_mode", BM_CurrentMode)->Repetitions(5);
  benchmark::RegisterBenchmark("check_recording", BM_CheckRecording)->Repetitions(5);
  lib_us.reserve(kBreakOffs);
  raw_us.reserve(kBreakOffs);
  benchmark::RegisterBenchmark("break_off_to_menu", BM_BreakOffToMenu)
      ->Iterations(kBreakOffs)->UseManualTime()->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("raw_udp_one_way", BM_RawOneWay)
      ->Iterations(kBreakOffs)->UseManualTime()->Unit(benchmark::kMicrosecond);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  sim.reset();

  const double mode_ns = reporter.median("kestrix_current_mode"), check_ns = reporter.median("check_recording");
  std::printf("\nper call (ns, median of 5)   kestrix_current_mode %.1f   check_recording %.1f\n", mode_ns, check_ns);
  std::printf("  ratio %.2f   (target <= 1.5)\n", mode_ns > 0 ? check_ns / mode_ns : 0.0);
  using kxbench::percentile;
  const double l50 = percentile(lib_us, 0.50), l99 = percentile(lib_us, 0.99);
  const double r50 = percentile(raw_us, 0.50), r99 = percentile(raw_us, 0.99);
  std::printf("\nbreak-off to menu (us)     p50       p99\n");
  std::printf("  check_recording       %8.1f  %8.1f\n", l50, l99);
  std::printf("  raw UDP one way       %8.1f  %8.1f\n", r50, r99);
  std::printf("  p99 difference        %8.1f            (target <= 200)\n", l99 - r99);
  return 0;
}
