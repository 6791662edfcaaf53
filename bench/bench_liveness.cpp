// The library's waits while nothing comes: processor time per second of
// waiting for each (opening with no tracker, the mode and block waits, a
// failed start_recording, the failing check_recording, closing, the data
// wait), against a plain spinning loop measured in the same run; and how
// fast the mode and block waits react to the packet that ends them,
// against a spinning loop that polls the same state as the waits once did.
//
// The tracker is a plain socket on 127.0.0.2:589 that accepts the
// library's connection and answers nothing else unless told to.  Sends
// only on loopback: run it inside the private test network
//   scripts/netns-run.sh BUILD/bench/bench_liveness
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "../tests/data_helpers.hpp"
#include "bench_support.hpp"
#include "wire.hpp"

namespace {

using namespace kxdata;
using Clock = std::chrono::steady_clock;

constexpr int kTrials = 300;

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double cpu_ms() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Processor time per wall second of one call, and its wall time.
struct Cost {
  double ms_per_s = 0, wall_ms = 0;
};
Cost cost_of(const std::function<void()>& call) {
  const double c0 = cpu_ms();
  const auto t0 = Clock::now();
  call();
  const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return {(cpu_ms() - c0) * 1000.0 / std::max(wall, 1e-3), wall};
}

double pct(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * q))];
}

// The tracker's end of the link: a plain socket, the display PC's address
// learnt from the connection.
struct Tracker {
  int fd = -1;
  sockaddr_in display = kxbench::inet_address(0x7F000001, 4000);
  void send(const std::vector<uint8_t>& b) const {
    sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&display), sizeof display);
  }
  // A status packet whose header reports the mode switch state.
  void status(uint32_t sernum, uint16_t type, int16_t result, bool pending) const {
    std::vector<uint8_t> p = kxsim::wire::encode_status(sernum, type, {result, 0, 0, 0}, {});
    p[2] = 1;  // idle
    p[3] = pending ? 1 : 0;
    send(p);
  }
  // Waits for the next command packet other than the library's time
  // synchronisation; its serial number.
  bool next_command(uint32_t& sernum) const {
    uint8_t buf[600];
    for (;;) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      static const char kSync[] = "link_update_interval";
      if (n >= 30 + static_cast<ssize_t>(sizeof kSync) && std::memcmp(buf + 28, kSync, sizeof kSync - 1) == 0)
        continue;
      if (n >= 30 && buf[0] == 1 && buf[25] == 22) {
        sernum = (uint32_t{buf[4]} << 24) | (uint32_t{buf[5]} << 16) | (uint32_t{buf[6]} << 8) | buf[7];
        return true;
      }
    }
  }
};

// Mode switch: the tracker answers the command at once with a pending
// switch and ends the switch 2 to 4 ms later; sent_at is when the ending
// packet left.  `wait` returns when the program sees the switch done.
std::vector<double> mode_reactions(const Tracker& t, const std::function<void()>& wait) {
  std::vector<double> us;
  std::mt19937 rng(7);
  for (int i = 0; i < kTrials; ++i) {
    std::atomic<long long> sent_at{0};
    std::thread tracker([&] {
      uint32_t sn = 0;
      if (!t.next_command(sn)) return;
      t.status(sn, 22, 0, true);
      std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 2000));
      sent_at = now_ns();
      t.status(0, 0, 0, false);
    });
    char cmd[] = "set_idle_mode";
    kestrix_send_command(cmd);
    wait();
    const long long back = now_ns();
    tracker.join();
    if (sent_at.load() > 0) us.push_back(static_cast<double>(back - sent_at.load()) / 1000.0);
  }
  return us;
}

// Block start: a data packet with the block's start item and a sample
// comes 2 to 4 ms after the wait began.
std::vector<double> block_reactions(const Tracker& t, const std::function<void()>& wait) {
  std::vector<double> us;
  std::mt19937 rng(11);
  static UINT32 sernum = 1;
  for (int i = 0; i < kTrials; ++i) {
    kestrix_reset_data(1);
    std::atomic<long long> sent_at{0};
    DataPacket p;
    p.sernum = sernum++;
    p.event(control_item(DT_SAMPLES_START)).sample(binocular_sample(static_cast<UINT32>(i), 0));
    const Bytes pkt = p.build();
    std::thread tracker([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 2000));
      sent_at = now_ns();
      t.send(pkt);
    });
    wait();
    const long long back = now_ns();
    tracker.join();
    us.push_back(static_cast<double>(back - sent_at.load()) / 1000.0);
  }
  return us;
}

}  // namespace

int main() {
  if (!kxbench::require_testnet("bench_liveness")) return 0;
  Tracker t;
  t.fd = kxbench::bound_socket(0x7F000002, 589);
  if (t.fd < 0) {
    std::printf("cannot bind the tracker socket\n");
    return 1;
  }
  if (open_kestrix_system(60000, nullptr) != 0xFFFF || !kxbench::connect_library(t.fd)) {
    std::printf("cannot connect the library to the tracker socket\n");
    return 1;
  }
  // The waits themselves, without the link watch ending them.
  kestrix_set_link_timeout(0);
  kestrix_data_switch(0x0C);

  // ---- processor time while nothing comes ----
  const Cost spin = cost_of([] {
    const auto end = Clock::now() + std::chrono::milliseconds(500);
    while (Clock::now() < end) relax();
  });
  char cmd[] = "set_idle_mode";
  struct Row {
    const char* what;
    Cost c;
  };
  std::vector<Row> rows;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  rows.push_back({"kestrix_wait_for_mode_ready(1000)", cost_of([&] {
                    kestrix_send_command(cmd);
                    kestrix_wait_for_mode_ready(1000);
                  })});
  rows.push_back({"kestrix_wait_for_block_start(1000)", cost_of([] {
                    kestrix_reset_data(1);
                    kestrix_wait_for_block_start(1000, 1, 1);
                  })});
  rows.push_back({"kestrix_wait_for_queued_data(1000)", cost_of([] { kestrix_wait_for_queued_data(1000); })});
  rows.push_back({"kestrix_timed_command(1000)", cost_of([&] { kestrix_timed_command(1000, cmd); })});
  rows.push_back({"start_recording, never answered", cost_of([] { start_recording(1, 1, 1, 1); })});
  rows.push_back({"check_recording, not recording", cost_of([] { check_recording(); })});
  rows.push_back({"close_kestrix_connection", cost_of([] { close_kestrix_connection(); })});
  kestrix_close(0);
  rows.push_back({"kestrix_open, no tracker", cost_of([] {
                    byte none[16] = {127, 0, 0, 3, 589 >> 8, 589 & 0xFF};
                    kestrix_open_node(none, 0);
                  })});

  // ---- reaction: the packet that ends a wait to the wait returning ----
  if (!kxbench::connect_library(t.fd)) {
    std::printf("cannot connect the library again\n");
    return 1;
  }
  kestrix_set_link_timeout(0);
  kestrix_data_switch(0x0C);
  timeval tv{2, 0};
  setsockopt(t.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto mode_wait = mode_reactions(t, [] { kestrix_wait_for_mode_ready(2000); });
  const auto mode_spin = mode_reactions(t, [] {
    // The same state polled without pause, as the wait did before it slept.
    const auto end = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < end) {
      if (kestrix_command_result() == 0 && __atomic_exchange_n(&mode_switch_complete, 0, __ATOMIC_ACQ_REL)) break;
      relax();
    }
  });
  const auto block_wait = block_reactions(t, [] { kestrix_wait_for_block_start(2000, 1, 0); });
  const auto block_spin = block_reactions(t, [] {
    const auto end = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < end) {
      kestrix_get_next_data(nullptr);
      if (kestrix_in_data_block(1, 0)) break;
      relax();
    }
  });
  close_kestrix_system();
  close(t.fd);

  std::printf("processor time per second of waiting, nothing answered (target < 50 ms/s)\n");
  std::printf("  %-38s %8.1f ms/s  (baseline: a spinning loop)\n", "spin loop, 500 ms", spin.ms_per_s);
  for (const Row& r : rows) {
    if (r.c.wall_ms < 5) {
      std::printf("  %-38s returns at once (%.2f ms): nothing to wait for\n", r.what, r.c.wall_ms);
      continue;
    }
    std::printf("  %-38s %8.2f ms/s  over %6.0f ms  (%.4f of the spin)\n", r.what, r.c.ms_per_s, r.c.wall_ms,
                r.c.ms_per_s / spin.ms_per_s);
  }
  std::printf("reaction, ending packet sent -> wait returned (%d trials each; target p99 within 1 ms of the spin)\n",
              kTrials);
  auto line = [](const char* what, const std::vector<double>& w, const std::vector<double>& s) {
    std::printf("  %-26s sleeping p50 %7.1f us p99 %7.1f us | spinning p50 %7.1f us p99 %7.1f us | p99 %+8.1f us\n",
                what, pct(w, 0.5), pct(w, 0.99), pct(s, 0.5), pct(s, 0.99), pct(w, 0.99) - pct(s, 0.99));
  };
  line("kestrix_wait_for_mode_ready", mode_wait, mode_spin);
  line("kestrix_wait_for_block_start", block_wait, block_spin);
  return 0;
}
