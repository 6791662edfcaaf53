// Camera image throughput: whole 192 x 160 images (one byte per pixel)
// delivered line by line through kestrix_get_line from the simulated
// tracker, against the bound set by the protocol's one packet per
// acknowledgement round trip.  The bound is measured in the same run by a
// plain UDP client on the display PC port that asks the same simulator for
// the same images and acknowledges each packet as soon as it arrives,
// decoding nothing.  The two run in alternating rounds so that both see the
// same machine load; the rates come from the median time per image.
// Prints both rates and their ratio after the run.
//
// Sends only on loopback: run it inside the private test network
//   scripts/netns-run.sh BUILD/bench/bench_image
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "camera.hpp"
#include "kestrix.h"
#include "trackersim.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 8;
constexpr int kImagesPerRound = 60;
constexpr int kWidth = 192, kHeight = 160;
constexpr auto kImageLimit = std::chrono::seconds(2);  // one image never takes longer

std::unique_ptr<kxsim::TrackerSim> sim;
std::unique_ptr<kxsim::SimCamera> camera;
std::vector<double> lib_s, raw_s;    // seconds per image, request to last line
std::vector<double> lib_xfer, raw_xfer;  // seconds from the first packet to the last line
std::vector<double> raw_rtt_us;

using kxbench::median;

double since_s(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_GetLine(benchmark::State& state) {
  if (!kxbench::open_library_on_sim(*sim, 30000)) {
    state.SkipWithError("cannot connect to the simulator");
    return;
  }
  byte line[256];
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (kestrix_request_image(3, kWidth, kHeight) != 0) {
      state.SkipWithError("request failed");
      break;
    }
    while (kestrix_image_status() == 0 && since_s(t0) < 2.0) {
    }
    auto t1 = Clock::now();
    int last = 0;
    while (last < kHeight && Clock::now() - t0 < kImageLimit) {
      INT16 n = kestrix_get_line(line);
      if (n < 0) break;
      if (n > 0) last = n;
    }
    double s = since_s(t0);
    if (last != kHeight) {
      state.SkipWithError("an image was not completed");
      break;
    }
    lib_s.push_back(s);
    lib_xfer.push_back(since_s(t1));
    state.SetIterationTime(s);
  }
  close_kestrix_system();  // frees the display PC port for the plain client
}

struct RawClient {
  kxbench::UdpSocket s;
  sockaddr_in to{};
  uint32_t sn = 1;
  uint8_t buf[600];

  bool open() {
    s = kxbench::display_pc_socket();
    to = kxbench::address_of(*sim);
    return s.valid() && kxbench::connect_to_sim(s, to);
  }
  // A command packet: text (or none), command type, len field.
  void send_cmd(const char* text, uint8_t cmdtype, uint16_t len) {
    uint8_t pkt[80] = {};
    ++sn;
    pkt[0] = 1;
    for (int i = 0; i < 4; ++i) pkt[4 + i] = static_cast<uint8_t>(sn >> (24 - 8 * i));
    pkt[25] = cmdtype;
    pkt[26] = static_cast<uint8_t>(len >> 8);
    pkt[27] = static_cast<uint8_t>(len);
    size_t n = 30 + len;
    if (text) std::memcpy(pkt + 28, text, len);
    s.send_to(pkt, n, to);
  }
  // Waits for the next image packet; its sequence number, or -1.
  int next_image_packet() {
    for (;;) {
      ssize_t n = s.receive(buf, sizeof buf);
      if (n < 0) return -1;
      if (n >= 24 && buf[0] == 6) return buf[20] << 8 | buf[21];
    }
  }
};

void BM_RawRoundTrips(benchmark::State& state) {
  RawClient c;
  if (!c.open()) {
    state.SkipWithError("cannot connect the plain client");
    return;
  }
  const std::string request = "send_camera_image 0x13 " + std::to_string(kWidth) + " " + std::to_string(kHeight);
  for (auto _ : state) {
    auto t0 = Clock::now();
    c.send_cmd(request.c_str(), 22, static_cast<uint16_t>(request.size() + 1));
    if (c.next_image_packet() != 0) {
      state.SkipWithError("no first image packet");
      break;
    }
    const size_t packets = camera->last_image().packets;
    auto t1 = Clock::now();
    for (size_t i = 1; i < packets; ++i) {
      auto r0 = Clock::now();
      c.send_cmd(nullptr, 50, 1);  // one buffer free
      if (c.next_image_packet() != static_cast<int>(i)) {
        state.SkipWithError("image packet missing");
        return;
      }
      raw_rtt_us.push_back(since_s(r0) * 1e6);
    }
    raw_xfer.push_back(since_s(t1));
    double s = since_s(t0);
    raw_s.push_back(s);
    state.SetIterationTime(s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!kxbench::require_testnet("bench_image")) return 2;
  benchmark::Initialize(&argc, argv);
  kxsim::SimConfig cfg;
  cfg.history_limit = 16;
  cfg.model = 2;
  sim = std::make_unique<kxsim::TrackerSim>(cfg);
  if (!sim->start()) {
    std::fprintf(stderr, "bench_image: cannot start the simulator\n");
    return 1;
  }
  camera = std::make_unique<kxsim::SimCamera>(*sim);
  raw_rtt_us.reserve(static_cast<size_t>(kRounds * kImagesPerRound) * 100);
  for (int r = 0; r < kRounds; ++r) {
    benchmark::RegisterBenchmark("kestrix_get_line_images", BM_GetLine)
        ->Iterations(kImagesPerRound)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("raw_udp_ack_round_trips", BM_RawRoundTrips)
        ->Iterations(kImagesPerRound)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const size_t per_image = camera->last_image().packets;
  camera.reset();
  sim.reset();

  const double rtt50 = median(raw_rtt_us);
  const double lib_rate = lib_s.empty() ? 0 : 1.0 / median(lib_s);
  const double raw_rate = raw_s.empty() ? 0 : 1.0 / median(raw_s);
  std::printf("\ncamera images %dx%d, %zu packets each\n", kWidth, kHeight, per_image);
  std::printf("  raw UDP ack round trip p50        %8.1f us (x %zu = %.0f images/s)\n", rtt50,
              per_image, rtt50 > 0 ? 1e6 / (rtt50 * static_cast<double>(per_image)) : 0.0);
  std::printf("  request to last line:\n");
  std::printf("    bound (plain client, same peer) %8.1f images/s\n", raw_rate);
  std::printf("    kestrix_get_line                %8.1f images/s\n", lib_rate);
  std::printf("    ratio                           %8.2f\n", raw_rate > 0 ? lib_rate / raw_rate : 0.0);
  const double lx = median(lib_xfer), rx = median(raw_xfer);
  std::printf("  first packet to last line (the transfer alone):\n");
  std::printf("    bound (plain client, same peer) %8.1f images/s\n", rx > 0 ? 1 / rx : 0.0);
  std::printf("    kestrix_get_line                %8.1f images/s\n", lx > 0 ? 1 / lx : 0.0);
  std::printf("    ratio                           %8.2f\n", lx > 0 ? rx / lx : 0.0);
  return 0;
}
