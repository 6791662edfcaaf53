// The data stream over the link, end to end: sustained throughput and
// one-way latency of samples from a tracker's socket to the application's
// kestrix_get_next_data, against a plain recvfrom receiver of the same
// packets in the same run.
//
// The tracker is a plain socket on 127.0.0.2:589: it accepts the library's
// connection request and then sends data packets of four binocular samples
// each.
// Sends only on loopback: run it inside the private test network
//   scripts/netns-run.sh BUILD/bench/bench_data_stream
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "../tests/data_helpers.hpp"
#include "be_reader.hpp"
#include "bench_support.hpp"

namespace {

using namespace kxdata;
using Clock = std::chrono::steady_clock;

constexpr int kSamplesPerPacket = 4;
constexpr int kThroughputPackets = 40000;
constexpr int kWindow = 48;  // packets in flight at most: no socket buffer overflows
constexpr int kLatencyPackets = 10000;
constexpr auto kLatencyGap = std::chrono::microseconds(200);

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Packet i carries samples with times 4i .. 4i+3.
std::vector<Bytes> make_packets(int n) {
  std::vector<Bytes> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    DataPacket p;
    p.sernum = static_cast<UINT32>(i + 1);
    for (int k = 0; k < kSamplesPerPacket; ++k)
      p.sample(binocular_sample(static_cast<UINT32>(i * kSamplesPerPacket + k), k));
    out.push_back(p.build());
  }
  return out;
}

struct Result {
  double samples_per_s = 0;
  long delivered = 0, lost = 0;
  double p50_us = 0, p99_us = 0;
};

// ---- receivers ----

// Counts packets with recvfrom; notes when packet i arrived.
class RawReceiver {
 public:
  explicit RawReceiver(int fd) : fd_(fd) {}
  std::atomic<long> packets{0};
  std::vector<long long> arrived;
  void run(int expect, int idle_ms) {
    arrived.assign(static_cast<size_t>(expect), 0);
    timeval tv{0, idle_ms * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    byte buf[1024];
    while (packets.load() < expect) {
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      const long long t = now_ns();
      kx::BeReader r(buf, static_cast<size_t>(n));
      const UINT32 sn = r.u32(PHDR_SERNUM);
      if (sn >= 1 && sn <= static_cast<UINT32>(expect)) arrived[sn - 1] = t;
      packets.fetch_add(1);
    }
  }

 private:
  int fd_;
};

// Drains the library; notes when the first sample of packet i arrived.
class LibraryReceiver {
 public:
  std::atomic<long> packets{0};
  long samples = 0, lost = 0;
  std::vector<long long> arrived;
  void run(int expect, int idle_ms) {
    arrived.assign(static_cast<size_t>(expect), 0);
    ALL_DATA d;
    auto last = Clock::now();
    while (samples < static_cast<long>(expect) * kSamplesPerPacket) {
      const int t = kestrix_get_next_data(&d);
      if (t == 0) {
        if (Clock::now() - last > std::chrono::milliseconds(idle_ms)) break;
        continue;
      }
      last = Clock::now();
      if (t == DT_LOST_DATA) ++lost;
      if (t != DT_SAMPLE) continue;
      ++samples;
      if (d.is.time % kSamplesPerPacket == 0) {
        const size_t i = d.is.time / kSamplesPerPacket;
        if (i < arrived.size()) arrived[i] = now_ns();
      }
      if (samples % kSamplesPerPacket == 0) packets.fetch_add(1);
    }
  }
};

// ---- senders ----

// As fast as the receiver takes them, at most kWindow packets ahead.
template <class Progress>
void send_windowed(int fd, const sockaddr_in& to, const std::vector<Bytes>& pkts, Progress& done) {
  for (size_t i = 0; i < pkts.size(); ++i) {
    const auto give_up = Clock::now() + std::chrono::milliseconds(500);
    while (static_cast<long>(i) - done.load() >= kWindow && Clock::now() < give_up) {
    }
    sendto(fd, pkts[i].data(), pkts[i].size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
}

// One packet every kLatencyGap to both receivers, which run side by side
// so that both see the same machine; the order alternates.  Notes when
// each copy left.
void send_paced(int fd, const sockaddr_in& a, const sockaddr_in& b, const std::vector<Bytes>& pkts,
                std::vector<long long>& sent_a, std::vector<long long>& sent_b) {
  sent_a.assign(pkts.size(), 0);
  sent_b.assign(pkts.size(), 0);
  auto next = Clock::now();
  for (size_t i = 0; i < pkts.size(); ++i) {
    next += kLatencyGap;
    while (Clock::now() < next) {
    }
    for (int k = 0; k < 2; ++k) {
      const bool to_a = (k == 0) == (i % 2 == 0);
      (to_a ? sent_a : sent_b)[i] = now_ns();
      const sockaddr_in& to = to_a ? a : b;
      sendto(fd, pkts[i].data(), pkts[i].size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  }
}

void percentiles(const std::vector<long long>& sent, const std::vector<long long>& got, Result& r) {
  std::vector<double> lat;
  for (size_t i = 0; i < sent.size(); ++i)
    if (got[i] > 0) lat.push_back(static_cast<double>(got[i] - sent[i]) / 1000.0);
  if (lat.empty()) return;
  std::sort(lat.begin(), lat.end());
  r.p50_us = lat[lat.size() / 2];
  r.p99_us = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
}

double rate(long samples, Clock::time_point t0, Clock::time_point t1) {
  const double s = std::chrono::duration<double>(t1 - t0).count();
  return s > 0 ? static_cast<double>(samples) / s : 0;
}

}  // namespace

int main() {
  if (!kxbench::require_testnet("bench_data_stream")) return 0;
  const int tracker = kxbench::bound_socket(0x7F000002, 589);
  const int raw = kxbench::bound_socket(0x7F000001, 4100);
  if (tracker < 0 || raw < 0) {
    std::printf("cannot bind the loopback sockets\n");
    return 1;
  }
  const sockaddr_in to_raw = kxbench::inet_address(0x7F000001, 4100);
  const sockaddr_in to_lib = kxbench::inet_address(0x7F000001, 4000);

  if (open_kestrix_system(60000, nullptr) != 0xFFFF) return 1;
  if (!kxbench::connect_library(tracker)) {
    std::printf("cannot connect the library to the tracker socket\n");
    return 1;
  }
  kestrix_data_switch(0x0C);

  const std::vector<Bytes> bulk = make_packets(kThroughputPackets);
  const std::vector<Bytes> paced = make_packets(kLatencyPackets);
  Result raw_r, lib_r;

  {  // throughput, plain recvfrom
    RawReceiver rx(raw);
    const auto t0 = Clock::now();
    std::thread t([&] { rx.run(kThroughputPackets, 300); });
    send_windowed(tracker, to_raw, bulk, rx.packets);
    t.join();
    raw_r.delivered = rx.packets.load() * kSamplesPerPacket;
    raw_r.samples_per_s = rate(raw_r.delivered, t0, Clock::now());
  }
  {  // throughput, the library
    kestrix_reset_data(1);
    LibraryReceiver rx;
    const auto t0 = Clock::now();
    std::thread t([&] { rx.run(kThroughputPackets, 300); });
    send_windowed(tracker, to_lib, bulk, rx.packets);
    t.join();
    lib_r.delivered = rx.samples;
    lib_r.lost = rx.lost;
    lib_r.samples_per_s = rate(rx.samples, t0, Clock::now());
  }
  {  // latency, both at once
    kestrix_reset_data(1);
    RawReceiver raw_rx(raw);
    LibraryReceiver lib_rx;
    std::thread t1([&] { raw_rx.run(kLatencyPackets, 300); });
    std::thread t2([&] { lib_rx.run(kLatencyPackets, 300); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<long long> sent_raw, sent_lib;
    send_paced(tracker, to_raw, to_lib, paced, sent_raw, sent_lib);
    t1.join();
    t2.join();
    percentiles(sent_raw, raw_rx.arrived, raw_r);
    percentiles(sent_lib, lib_rx.arrived, lib_r);
  }
  close_kestrix_system();
  close(tracker);
  close(raw);

  std::printf("throughput  recvfrom %10.0f samples/s (%ld delivered)\n", raw_r.samples_per_s,
              raw_r.delivered);
  std::printf("            library  %10.0f samples/s (%ld delivered, %ld lost-data reports)\n",
              lib_r.samples_per_s, lib_r.delivered, lib_r.lost);
  std::printf("            ratio %.2f (target >= 0.8, and >= 50000 samples/s)\n",
              raw_r.samples_per_s > 0 ? lib_r.samples_per_s / raw_r.samples_per_s : 0.0);
  std::printf("latency     recvfrom p50 %7.1f us  p99 %7.1f us\n", raw_r.p50_us, raw_r.p99_us);
  std::printf("            library  p50 %7.1f us  p99 %7.1f us\n", lib_r.p50_us, lib_r.p99_us);
  std::printf("            p99 difference %+.1f us (target <= +20 us)\n", lib_r.p99_us - raw_r.p99_us);
  return 0;
}
