// The simulated participant's cost: the simulator (kestrix-trackersim, a
// process of its own) streaming 2000 Hz binocular samples to the library
// while the program announces a moving dot every 16 ms, with the eye model
// on (pursuit and catch-up saccades, blinks, microsaccades, noise) against
// the same stream with the model off (--no-participant), in the same run.
// It prints the simulator's processor time per second of each and their
// ratio, and the samples and lost-data reports the library saw.
//
// Sends only on loopback: run it inside the private test network
//   scripts/netns-run.sh BUILD/bench/bench_participant
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "kestrix.h"

namespace {

constexpr int kSeconds = 5;
constexpr int kRounds = 3;
constexpr double kPi = 3.14159265358979323846;

// Processor time of all of a process's threads in seconds, to the
// nanosecond (the scheduler's own count; the tick-based one is too coarse
// for a process that sleeps most of the time).
double cpu_seconds(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/schedstat");
    double ns = 0;
    if (f >> ns) total += ns;
  }
  closedir(d);
  return total / 1e9;
}

struct Run {
  double cpu_per_s = 0;
  long samples = 0, lost = 0;
  bool ok = false;
};

Run run(bool model, int port) {
  Run r;
  const std::string listen = "127.0.0.2:" + std::to_string(port);
  std::vector<std::string> args = {KX_TRACKERSIM, "--listen", listen, "--rate", "2000", "--quiet",
                                   "--data-dir", "/tmp"};
  if (!model) args.push_back("--no-participant");
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  KXADDR node = {127, 0, 0, 2, static_cast<byte>(port >> 8), static_cast<byte>(port)};
  kestrix_set_tracker_node(node);
  if (open_kestrix_system(60000, nullptr) != static_cast<UINT16>(0xFFFF) || kestrix_open() != 0) {
    close_kestrix_system();
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return r;
  }
  char cmd[] = "screen_pixel_coords = 0 0 1023 767";
  kestrix_timed_command(1000, cmd);
  kestrix_data_start(0x0C, 0);
  kestrix_wait_for_queued_data(2000);
  const double cpu0 = cpu_seconds(pid);
  const auto t0 = std::chrono::steady_clock::now();
  ALLF_DATA buf[128];
  int next_ms = 0;
  for (;;) {
    const double el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (el >= kSeconds) break;
    if (el * 1000 >= next_ms) {
      const double a = 2 * kPi * el / 4.0;
      char msg[64];
      std::snprintf(msg, sizeof msg, "STIMULUS_AT %.0f %.0f", 512 + 307 * std::sin(a),
                    384 + 169 * std::sin(2 * a));
      kestrix_send_message(msg);
      next_ms += 16;
    }
    kestrix_wait_for_queued_data(5);
    INT32 n;
    while ((n = kestrix_get_float_data_block(buf, 128, 0)) > 0)
      for (INT32 i = 0; i < n; ++i) {
        r.samples += buf[i].fs.type == DT_SAMPLE;
        r.lost += buf[i].fs.type == DT_LOST_DATA;
      }
  }
  const double el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cpu_per_s = (cpu_seconds(pid) - cpu0) / el;
  kestrix_data_stop();
  close_kestrix_system();
  kill(pid, SIGINT);
  waitpid(pid, nullptr, 0);
  r.ok = r.samples > 0;
  return r;
}

}  // namespace

int main() {
  if (!kxbench::require_testnet("bench_participant")) return 0;
  std::vector<double> on, off;
  long lost = 0, samples_on = 0, samples_off = 0;
  for (int i = 0; i < kRounds; ++i) {
    const Run b = run(false, 5890 + 2 * i);
    const Run m = run(true, 5891 + 2 * i);
    if (!b.ok || !m.ok) {
      std::fprintf(stderr, "bench_participant: a run got no samples\n");
      return 1;
    }
    off.push_back(b.cpu_per_s);
    on.push_back(m.cpu_per_s);
    lost += b.lost + m.lost;
    samples_on += m.samples;
    samples_off += b.samples;
  }
  const double a = kxbench::median(on), b = kxbench::median(off);
  std::printf("simulator CPU, 2000 Hz binocular, %d s x %d rounds:\n", kSeconds, kRounds);
  std::printf("  model off (--no-participant)          %.4f s per s\n", b);
  std::printf("  pursuit, saccades, blinks, noise on   %.4f s per s\n", a);
  std::printf("  ratio model on / off: %.2f (target at most 1.5)\n", b > 0 ? a / b : 0.0);
  std::printf("  samples at the library: %ld with the model, %ld without; lost-data reports: %ld\n",
              samples_on, samples_off, lost);
  return 0;
}
