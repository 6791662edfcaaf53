// Throughput of receive_data_file for a 4 MB file from the simulated tracker
// on loopback, against the bound set by one 512-byte block per request round
// trip.  Measured in the same run, trial by trial in turn so that the
// machine's load hits all alike:
//   raw    a plain UDP request/response loop (30-byte request, 540-byte
//          answer) between two loopback addresses: the bound;
//   sim    the same loop of block requests sent by hand to a second
//          simulated tracker: the bound the simulator itself allows;
//   call   receive_data_file as a whole (it includes a fixed half-second
//          pause for window events and the tracker's switch to off-line);
//   blocks its block phase alone (first to last block request, as the
//          simulator saw them).
// Prints the medians and the ratios against raw (target >= 0.7 for the
// block phase).
//
// Sends only on loopback: run it inside the private test network
//   scripts/netns-run.sh BUILD/bench/bench_file
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "datafile.hpp"
#include "kestrix.h"
#include "trackersim.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr size_t kFileSize = 4u << 20;
constexpr uint32_t kBlocks = kFileSize / 512;
constexpr uint16_t kRawPort = 5900;
constexpr uint16_t kSecondSimPort = 5901;
constexpr int kTrials = 5;

using kxbench::inet_address;
using kxbench::UdpSocket;
using kxsim::wire::encode_command;
using kxsim::wire::put32;

// A socket bound to ip:port with a 2 s receive time-out.
UdpSocket bound_socket(const char* ip, uint16_t port) {
  return UdpSocket::bound(inet_address(ip, port), std::chrono::seconds(2));
}

// Waits for the next file packet on the socket; false on time-out.
bool next_file_packet(const UdpSocket& s) {
  uint8_t buf[600];
  for (;;) {
    ssize_t n = s.receive(buf, sizeof buf);
    if (n < 0) return false;
    if (n > 0 && buf[0] == 7) return true;
  }
}

// One request in flight at a time, as in the file transfer; seconds.
double raw_loop(const UdpSocket& cli, const sockaddr_in& to) {
  std::vector<uint8_t> req = encode_command(0, kxsim::CMD_FILE_BLOCK, "");
  uint8_t ans[600];
  const auto t0 = Clock::now();
  for (uint32_t i = 0; i < kBlocks; ++i) {
    put32(&req[20], i * 512);
    cli.send_to(req.data(), req.size(), to);
    if (cli.receive(ans, sizeof ans) < 0) return -1;
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double sim_loop(const UdpSocket& cli, const sockaddr_in& to) {
  std::vector<uint8_t> start = encode_command(0, kxsim::CMD_COMMAND, "start_file_transfer BENCH.DAT");
  cli.send_to(start.data(), start.size(), to);
  if (!next_file_packet(cli)) return -1;
  std::vector<uint8_t> req = encode_command(0, kxsim::CMD_FILE_BLOCK, "");
  const auto t0 = Clock::now();
  for (uint32_t i = 0; i < kBlocks; ++i) {
    put32(&req[20], i * 512);
    cli.send_to(req.data(), req.size(), to);
    if (!next_file_packet(cli)) return -1;
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::map<std::string, std::vector<double>> g_secs;

void BM_file_transfer(benchmark::State& state) {
  char tmpl[] = "/tmp/kx-bench-file-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  std::vector<uint8_t> bytes(kFileSize);
  std::mt19937 g(1);
  for (auto& b : bytes) b = static_cast<uint8_t>(g());

  // The tracker the library talks to, and a second one for the hand-made loop.
  kxsim::SimConfig cfg;
  cfg.port = 589;
  kxsim::TrackerSim sim(cfg);
  kxsim::DataFiles files(sim, root + "/tracker");
  kxsim::SimConfig cfg2;
  cfg2.listen = "127.0.0.2";
  cfg2.port = kSecondSimPort;
  kxsim::TrackerSim sim2(cfg2);
  kxsim::DataFiles files2(sim2, root + "/tracker2");

  const UdpSocket srv = bound_socket("127.0.0.2", kRawPort);
  const UdpSocket cli = bound_socket("127.0.0.1", 0);
  if (!srv.valid() || !cli.valid() || !sim.start() || !sim2.start() || !files.put_file("BENCH.DAT", bytes) ||
      !files2.put_file("BENCH.DAT", bytes) || open_kestrix_system(0, const_cast<char*>("")) != 0xFFFF ||
      set_kestrix_address(const_cast<char*>("127.0.0.1")) != 0 || kestrix_open() != 0) {
    state.SkipWithError("cannot set up the simulated trackers, sockets and link");
    return;
  }
  // The hand-made client connects to the second tracker.
  const sockaddr_in sim2_at = kxbench::address_of(sim2);
  if (!kxbench::connect_to_sim(cli, sim2_at, "")) {
    state.SkipWithError("the second simulated tracker did not accept");
    return;
  }
  std::atomic<bool> done{false};
  std::thread server([&] {
    uint8_t in[600], out[28 + 512] = {7};
    while (!done.load(std::memory_order_relaxed)) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(srv.fd(), in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 24) continue;
      std::memcpy(out + 20, in + 20, 4);  // echo the offset
      srv.send_to(out, sizeof out, from);
    }
  });
  const sockaddr_in raw_at = inet_address("127.0.0.2", kRawPort);
  const std::string dest = root + "/local";

  for (auto _ : state) {
    const double raw = raw_loop(cli, raw_at);
    const double by_hand = sim_loop(cli, sim2_at);
    sim2.clear_received();

    sim.clear_received();
    const auto t0 = Clock::now();
    INT32 n = receive_data_file(const_cast<char*>("BENCH.DAT"), const_cast<char*>(dest.c_str()), 1);
    const double call = std::chrono::duration<double>(Clock::now() - t0).count();
    if (n != static_cast<INT32>(kFileSize) || raw <= 0 || by_hand <= 0) {
      state.SkipWithError("a transfer did not complete");
      break;
    }
    state.SetIterationTime(call);
    g_secs["raw"].push_back(raw);
    g_secs["sim"].push_back(by_hand);
    g_secs["call"].push_back(call);
    g_secs["blocks"].push_back(kxbench::block_phase(sim));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));

  done = true;
  shutdown(srv.fd(), SHUT_RDWR);
  server.join();
  kestrix_close(1);
  close_kestrix_system();
  std::error_code ec;
  fs::remove_all(root, ec);
}

BENCHMARK(BM_file_transfer)->UseManualTime()->Iterations(kTrials)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!kxbench::require_testnet("bench_file")) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::map<std::string, double> rate;
  for (const char* k : {"raw", "sim", "call", "blocks"}) {
    double s = kxbench::median(g_secs[k]);
    rate[k] = s > 0 ? kFileSize / s / 1e6 : 0;
  }
  if (rate["raw"] > 0) {
    std::printf("4 MB file, medians of %d trials (MB/s):\n", kTrials);
    std::printf("  raw request/response bound  %7.2f\n", rate["raw"]);
    std::printf("  simulator driven by hand    %7.2f  ratio %.3f\n", rate["sim"], rate["sim"] / rate["raw"]);
    std::printf("  receive_data_file, blocks   %7.2f  ratio %.3f (target >= 0.7)\n", rate["blocks"],
                rate["blocks"] / rate["raw"]);
    std::printf("  receive_data_file, call     %7.2f  ratio %.3f\n", rate["call"], rate["call"] / rate["raw"]);
  }
  benchmark::Shutdown();
  return 0;
}
