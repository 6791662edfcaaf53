// Command round trip: kestrix_timed_command against the simulated tracker
// answering at once, against a plain UDP request/response between the same
// two endpoints (display PC port 4000, the simulator on 127.0.0.1:589) with
// the same command packet and the same answering simulator.  Prints p50 and
// p99 of both and their ratio after the run.
//
// Sends only on loopback: run it inside the private test network
//   scripts/netns-run.sh BUILD/bench/bench_command
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bench_support.hpp"
#include "kestrix.h"
#include "trackersim.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRoundTrips = 20000;
constexpr char kCommand[] = "bench_probe = 1";

std::unique_ptr<kxsim::TrackerSim> sim;
std::vector<double> lib_us, raw_us;

double since_us(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

void BM_TimedCommand(benchmark::State& state) {
  if (!kxbench::open_library_on_sim(*sim, 30000)) {
    state.SkipWithError("cannot connect to the simulator");
    return;
  }
  for (int i = 0; i < 500; ++i) kestrix_timed_command(1000, const_cast<char*>(kCommand));  // warm up
  for (auto _ : state) {
    auto t0 = Clock::now();
    INT16 r = kestrix_timed_command(1000, const_cast<char*>(kCommand));
    double us = since_us(t0);
    if (r != 0) {
      state.SkipWithError("command failed");
      break;
    }
    lib_us.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  close_kestrix_system();  // frees the display PC port for the plain socket
}

// The same command packet sent from a plain socket on the display PC port;
// the reply is the status packet carrying its serial number.
void BM_RawRequestResponse(benchmark::State& state) {
  const kxbench::UdpSocket s = kxbench::display_pc_socket();
  if (!s.valid()) {
    state.SkipWithError("cannot bind the display PC port");
    return;
  }
  const sockaddr_in to = kxbench::address_of(*sim);
  // Connect first, as the library did, so the simulator is in the same state.
  if (!kxbench::connect_to_sim(s, to)) {
    state.SkipWithError("the simulator did not accept the connection");
    return;
  }
  const size_t len = sizeof kCommand;
  uint8_t pkt[30 + sizeof kCommand] = {};
  pkt[0] = 1;
  pkt[25] = 22;
  pkt[26] = 0;
  pkt[27] = static_cast<uint8_t>(len);
  std::memcpy(pkt + 28, kCommand, len);
  uint32_t sn = 1;
  uint8_t buf[600];
  for (auto _ : state) {
    ++sn;
    for (int i = 0; i < 4; ++i) pkt[4 + i] = static_cast<uint8_t>(sn >> (24 - 8 * i));
    auto t0 = Clock::now();
    s.send_to(pkt, 30 + len, to);
    for (;;) {
      ssize_t n = s.receive(buf, sizeof buf);
      if (n >= 32 && buf[0] == 3 &&
          (uint32_t{buf[4]} << 24 | uint32_t{buf[5]} << 16 | uint32_t{buf[6]} << 8 | buf[7]) == sn)
        break;
      if (n < 0) {
        state.SkipWithError("receive failed");
        return;
      }
    }
    double us = since_us(t0);
    raw_us.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!kxbench::require_testnet("bench_command")) return 2;
  benchmark::Initialize(&argc, argv);
  kxsim::SimConfig cfg;
  cfg.history_limit = 16;
  sim = std::make_unique<kxsim::TrackerSim>(cfg);
  if (!sim->start()) {
    std::fprintf(stderr, "bench_command: cannot start the simulator\n");
    return 1;
  }
  sim->add_rule({"bench_probe", 0, "", 0, false});
  lib_us.reserve(kRoundTrips);
  raw_us.reserve(kRoundTrips);
  benchmark::RegisterBenchmark("timed_command", BM_TimedCommand)
      ->Iterations(kRoundTrips)->UseManualTime()->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("raw_udp_request_response", BM_RawRequestResponse)
      ->Iterations(kRoundTrips)->UseManualTime()->Unit(benchmark::kMicrosecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  sim.reset();

  using kxbench::percentile;
  const double l50 = percentile(lib_us, 0.50), l99 = percentile(lib_us, 0.99);
  const double r50 = percentile(raw_us, 0.50), r99 = percentile(raw_us, 0.99);
  std::printf("\ncommand round trip (us)   p50       p99\n");
  std::printf("  kestrix_timed_command  %8.1f  %8.1f\n", l50, l99);
  std::printf("  raw UDP               %8.1f  %8.1f\n", r50, r99);
  std::printf("  ratio                 %8.2f  %8.2f   (target p50 <= 1.3)\n",
              r50 > 0 ? l50 / r50 : 0.0, r99 > 0 ? l99 / r99 : 0.0);
  return 0;
}
