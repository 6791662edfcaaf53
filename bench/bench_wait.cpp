// The blocking read: from a data packet leaving a tracker's socket to a
// caller asleep in kestrix_wait_for_queued_data returning, against a plain
// receiver asleep in recvfrom on a socket of its own, both fed the same
// packets in the same run; and the processor time a caller uses while it
// waits for data that does not come, against the polling wait
// kestrix_wait_for_data.
//
// The tracker is a plain socket on 127.0.0.2:589 that accepts the
// library's connection request.  Sends only on loopback: run it inside the
// private test network
//   scripts/netns-run.sh BUILD/bench/bench_wait
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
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

constexpr int kPackets = 3000;
constexpr auto kGap = std::chrono::microseconds(1000);  // the waiters are asleep when one comes
constexpr int kIdleSeconds = 2;

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double cpu_ms(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Packet i carries one binocular sample with time i.
std::vector<Bytes> make_packets(int n) {
  std::vector<Bytes> out;
  for (int i = 0; i < n; ++i) {
    DataPacket p;
    p.sernum = static_cast<UINT32>(i + 1);
    p.sample(binocular_sample(static_cast<UINT32>(i), 0));
    out.push_back(p.build());
  }
  return out;
}

// Asleep in recvfrom; notes when packet i woke it.
void raw_waiter(int fd, std::vector<long long>& woke) {
  timeval tv{0, 300000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  byte buf[1024];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    const long long t = now_ns();
    kx::BeReader r(buf, static_cast<size_t>(n));
    const UINT32 sn = r.u32(PHDR_SERNUM);
    if (sn >= 1 && sn <= woke.size()) woke[sn - 1] = t;
  }
}

// Asleep in kestrix_wait_for_queued_data; notes when the sample of packet
// i woke it, then takes what is queued.
void library_waiter(std::vector<long long>& woke, long& early) {
  ALL_DATA d;
  for (;;) {
    const INT32 r = kestrix_wait_for_queued_data(300);
    const long long t = now_ns();
    if (r <= 0) return;
    bool first = true;
    while (int type = kestrix_get_next_data(&d)) {
      if (type != DT_SAMPLE) continue;
      if (d.is.time < woke.size() && first) woke[d.is.time] = t;
      if (!first) ++early;  // more than one was waiting: it woke late
      first = false;
    }
  }
}

double p(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * q))];
}

std::vector<double> latencies(const std::vector<long long>& sent, const std::vector<long long>& woke) {
  std::vector<double> us;
  for (size_t i = 0; i < sent.size(); ++i)
    if (woke[i] > 0) us.push_back(static_cast<double>(woke[i] - sent[i]) / 1000.0);
  return us;
}

}  // namespace

int main() {
  if (!kxbench::require_testnet("bench_wait")) return 0;
  const int tracker = kxbench::bound_socket(0x7F000002, 589);
  const int raw = kxbench::bound_socket(0x7F000001, 4100);
  if (tracker < 0 || raw < 0) {
    std::printf("cannot bind the loopback sockets\n");
    return 1;
  }
  if (open_kestrix_system(60000, nullptr) != 0xFFFF || !kxbench::connect_library(tracker)) {
    std::printf("cannot connect the library to the tracker socket\n");
    return 1;
  }
  kestrix_data_switch(0x0C);
  kestrix_reset_data(1);
  // The plain socket playing the tracker answers no probe of the link
  // watch, which would take it for lost after the time-out and every wait
  // below would end at once.
  kestrix_set_link_timeout(0);

  // ---- wake-up latency ----
  const std::vector<Bytes> pkts = make_packets(kPackets);
  std::vector<long long> sent_raw(kPackets), sent_lib(kPackets), woke_raw(kPackets, 0),
      woke_lib(kPackets, 0);
  long late = 0;
  std::thread t1([&] { raw_waiter(raw, woke_raw); });
  std::thread t2([&] { library_waiter(woke_lib, late); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const sockaddr_in to_raw = kxbench::inet_address(0x7F000001, 4100), to_lib = kxbench::inet_address(0x7F000001, 4000);
  auto next = Clock::now();
  for (int i = 0; i < kPackets; ++i) {
    next += kGap;
    std::this_thread::sleep_until(next);
    for (int k = 0; k < 2; ++k) {  // the order alternates
      const bool lib = (k == 0) == (i % 2 == 0);
      (lib ? sent_lib : sent_raw)[static_cast<size_t>(i)] = now_ns();
      const sockaddr_in& to = lib ? to_lib : to_raw;
      sendto(tracker, pkts[static_cast<size_t>(i)].data(), pkts[static_cast<size_t>(i)].size(), 0,
             reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  }
  t1.join();
  t2.join();
  const std::vector<double> lr = latencies(sent_raw, woke_raw), ll = latencies(sent_lib, woke_lib);

  // ---- processor time while no data comes ----
  auto idle_cpu = [](auto wait_once) {
    const double c0 = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < std::chrono::seconds(kIdleSeconds)) wait_once();
    return (cpu_ms(CLOCK_THREAD_CPUTIME_ID) - c0) / kIdleSeconds;
  };
  const double proc0 = cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
  const double blocking = idle_cpu([] { kestrix_wait_for_queued_data(100); });
  const double blocking_proc = (cpu_ms(CLOCK_PROCESS_CPUTIME_ID) - proc0) / kIdleSeconds;
  const double long_wait = idle_cpu([] { kestrix_wait_for_queued_data(kIdleSeconds * 1000); });
  const double polling = idle_cpu([] { kestrix_wait_for_data(100, 1, 1); });
  // The cost of one look when nothing is queued.
  constexpr int kLooks = 100000;
  const double c0 = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
  for (int i = 0; i < kLooks; ++i) kestrix_wait_for_queued_data(0);
  const double look_us = (cpu_ms(CLOCK_THREAD_CPUTIME_ID) - c0) * 1000.0 / kLooks;

  close_kestrix_system();
  close(tracker);
  close(raw);

  std::printf("wake-up latency, packet sent -> waiter running (%zu / %zu packets seen)\n", ll.size(),
              lr.size());
  std::printf("  recvfrom                      p50 %7.1f us  p99 %7.1f us\n", p(lr, 0.5), p(lr, 0.99));
  std::printf("  kestrix_wait_for_queued_data  p50 %7.1f us  p99 %7.1f us  (%ld samples found already queued)\n",
              p(ll, 0.5), p(ll, 0.99), late);
  std::printf("  p99 difference %+.1f us (target <= +20 us)\n", p(ll, 0.99) - p(lr, 0.99));
  std::printf("processor time while no data comes, per second of waiting\n");
  std::printf("  kestrix_wait_for_queued_data(100) in a loop  %8.3f ms/s (whole process %.3f ms/s)\n",
              blocking, blocking_proc);
  std::printf("  kestrix_wait_for_queued_data(%d000) once      %8.3f ms/s (target <= 0.1)\n",
              kIdleSeconds, long_wait);
  std::printf("  one look with nothing queued, wait(0)        %8.3f us\n", look_us);
  std::printf("  kestrix_wait_for_data(100) (polls)           %8.3f ms/s\n", polling);
  return 0;
}
