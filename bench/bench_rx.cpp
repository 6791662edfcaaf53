// Receive rate of the library's receive thread (datagram in, dispatcher
// called) against a plain recvfrom loop on the same kind of socket, both fed
// by the same loopback flood.  Prints the ratio of the rates after the run.
//
// Sends only on loopback: run it inside the private test network
//   scripts/netns-run.sh BUILD/bench/bench_rx
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "kestrix.h"
#include "w32_link_internal.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLibPort = kxbench::kDisplayPort;
constexpr int kRawPort = 4900;
constexpr int kSenders = 2;
constexpr int kPerSender = 150000;  // datagrams per sender and trial
constexpr int kPacketSize = 64;
constexpr auto kTrialLimit = std::chrono::seconds(5);
constexpr auto kQuiet = std::chrono::milliseconds(200);  // end of a trial

using kxbench::inet_address;

// Floods 127.0.0.1:port from 127.0.0.2 with kSenders threads, in batches.
void flood(int port, std::atomic<bool>& stop) {
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([port, &stop] {
      const kxbench::UdpSocket sock = kxbench::UdpSocket::bound(inet_address("127.0.0.2", 0));
      sockaddr_in to = inet_address("127.0.0.1", static_cast<uint16_t>(port));
      byte pkt[kPacketSize] = {0};  // type byte 0: no packet type the dispatcher acts on
      constexpr int kBatch = 32;
      mmsghdr msgs[kBatch];
      iovec iov[kBatch];
      for (int i = 0; i < kBatch; ++i) {
        iov[i] = {pkt, sizeof(pkt)};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &to;
        msgs[i].msg_hdr.msg_namelen = sizeof(to);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const auto deadline = Clock::now() + kTrialLimit;
      for (int sent = 0; sent < kPerSender && !stop.load() && Clock::now() < deadline;) {
        int n = sendmmsg(sock.fd(), msgs, kBatch, 0);
        if (n > 0) sent += n;
      }
    });
  }
  for (auto& t : senders) t.join();
}

// What one trial saw at the receiving end.
struct Tally {
  std::atomic<long> count{0};
  std::atomic<long> first_ns{0}, last_ns{0};
  void hit() {
    long now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    if (count.fetch_add(1, std::memory_order_relaxed) == 0) first_ns.store(now, std::memory_order_relaxed);
    last_ns.store(now, std::memory_order_relaxed);
  }
  void reset() {
    count = 0;
    first_ns = 0;
    last_ns = 0;
  }
  // Waits until nothing has arrived for kQuiet.
  void wait_quiet() const {
    const auto give_up = Clock::now() + kTrialLimit + std::chrono::seconds(2);
    long seen = -1;
    while (Clock::now() < give_up) {
      std::this_thread::sleep_for(kQuiet);
      long c = count.load();
      if (c == seen) return;
      seen = c;
    }
  }
};

Tally lib_tally;
void lib_observer(const byte*, const void*, UINT16) { lib_tally.hit(); }

double rate_of(const Tally& t) {
  const double secs = (t.last_ns.load() - t.first_ns.load()) / 1e9;
  return secs > 0 ? t.count.load() / secs : 0.0;
}

// A plain blocking recvfrom loop, the same receive as the library's: at
// most 580 bytes with the sender's address.
struct RawReceiver {
  kxbench::UdpSocket sock;
  Tally tally;
  std::atomic<bool> done{false};
  std::thread rx;
  bool open() {
    sock = kxbench::UdpSocket::bound(inet_address("0.0.0.0", kRawPort));
    if (!sock.valid()) return false;
    rx = std::thread([this, fd = sock.fd()] {
      byte buf[KX_MAX_PACKET];
      while (!done.load(std::memory_order_relaxed)) {
        sockaddr_in from{};
        socklen_t fl = sizeof(from);
        ssize_t n = recvfrom(fd, buf, sizeof(buf), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0) tally.hit();
      }
    });
    return true;
  }
  ~RawReceiver() {
    done = true;
    if (sock.valid()) shutdown(sock.fd(), SHUT_RDWR);
    if (rx.joinable()) rx.join();
  }
};

double trial(int port, Tally& t) {
  t.reset();
  std::atomic<bool> stop{false};
  flood(port, stop);
  t.wait_quiet();
  return rate_of(t);
}

// Each iteration floods the plain loop and then the library's receive
// thread, so that both see the same machine load; the ratio is taken per
// pair and the median of the pairs is reported.
std::vector<double> pair_ratios, raw_rates, lib_rates;

void BM_receive_rate_pairs(benchmark::State& state) {
  RawReceiver raw;
  if (!raw.open()) {
    state.SkipWithError("cannot bind the plain socket");
    return;
  }
  char options[64];
  std::snprintf(options, sizeof(options), "remport=%d", kLibPort);
  if (xlink_initialize(options) != 0) {
    state.SkipWithError("cannot open the link");
    return;
  }
  kx_rx_observer = lib_observer;
  long items = 0;
  for (auto _ : state) {
    const double r = trial(kRawPort, raw.tally);
    const double l = trial(kLibPort, lib_tally);
    raw_rates.push_back(r);
    lib_rates.push_back(l);
    if (r > 0) pair_ratios.push_back(l / r);
    items += lib_tally.count.load();
    const double secs = (lib_tally.last_ns.load() - lib_tally.first_ns.load()) / 1e9;
    state.SetIterationTime(secs > 0 ? secs : 1e-9);
  }
  state.SetItemsProcessed(items);
  kx_rx_observer = nullptr;
  xlink_reset();
}
BENCHMARK(BM_receive_rate_pairs)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!kxbench::require_testnet("bench_rx")) return 1;
  benchmark::Initialize(&argc, argv);
  {
    // One unmeasured flood first, so that neither side pays for a cold start.
    const kxbench::UdpSocket sink = kxbench::UdpSocket::bound(inet_address("0.0.0.0", kRawPort));
    std::atomic<bool> stop{false};
    flood(kRawPort, stop);
  }
  benchmark::RunSpecifiedBenchmarks();
  if (!pair_ratios.empty())
    std::printf("receive rate (median of %zu pairs): library %.0f/s, plain recvfrom %.0f/s: ratio %.3f "
                "(target >= 0.9)\n",
                pair_ratios.size(), kxbench::median(lib_rates), kxbench::median(raw_rates),
                kxbench::median(pair_ratios));
  benchmark::Shutdown();
  return 0;
}
