// The kestrix command against the plain loops it stands beside, measured in
// the same run against the simulated tracker on loopback:
//   stream  `kestrix stream --csv` at 2000 Hz for SECONDS of tracker time:
//           every sample arrives (none lost, the expected row count), and
//           its processor time against a plain C loop (drain_stream.c) that
//           drains the same stream into a file without formatting;
//   fetch   `kestrix fetch` of a 4 MB file, MB/s against receive_data_file
//           in this process, trial by trial in turn, whole call and block
//           phase (first to last block request, as the tracker saw them).
// Prints the figures and the ratios.
//
//   scripts/netns-run.sh BUILD/bench/bench_tool [SECONDS]     (default 60)
//
// Sends only on loopback: it refuses to run outside the private test network.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "datafile.hpp"
#include "datastream.hpp"
#include "kestrix.h"
#include "trackersim.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Child {
  int status = -1;
  double cpu_s = 0;   // user + system
  double wall_s = 0;
  std::string out;
};

// Runs a program to completion; its standard output is kept (stderr goes
// to /dev/null).
Child run(std::vector<std::string> args) {
  Child c;
  int p[2];
  if (pipe(p) != 0) return c;
  std::vector<char*> v;
  for (auto& a : args) v.push_back(a.data());
  v.push_back(nullptr);
  const auto t0 = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    FILE* null = std::fopen("/dev/null", "w");
    if (null) dup2(fileno(null), 2);
    close(p[0]);
    execv(v[0], v.data());
    _exit(127);
  }
  close(p[1]);
  char buf[4096];
  for (ssize_t k; (k = read(p[0], buf, sizeof buf)) > 0;) c.out.append(buf, static_cast<size_t>(k));
  close(p[0]);
  int st = 0;
  rusage ru{};
  wait4(pid, &st, 0, &ru);
  c.wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
  c.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  c.cpu_s = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  return c;
}

size_t count_lines(const std::string& path) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string l; std::getline(in, l);) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (!kxbench::require_testnet("bench_tool")) return 1;
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  if (!(seconds > 0)) return 2;
  char tmpl[] = "/tmp/kx-bench-tool-XXXXXX";
  const std::string root = mkdtemp(tmpl);

  kxsim::SimConfig cfg;
  cfg.listen = "127.0.0.2";
  cfg.port = 589;
  cfg.data_dir = root + "/tracker";
  cfg.history_limit = 1000;
  kxsim::TrackerSim sim(cfg);
  kxsim::StreamConfig scfg;
  scfg.history_limit = 1000;
  kxsim::DataStream stream(sim, scfg);
  kxsim::DataFiles files(sim);
  constexpr size_t kFileSize = 4u << 20;
  std::vector<uint8_t> bytes(kFileSize);
  std::mt19937 g(1);
  for (auto& b : bytes) b = static_cast<uint8_t>(g());
  if (!sim.start() || !files.put_file("BENCH.DAT", bytes)) {
    std::fprintf(stderr, "bench_tool: cannot start the simulated tracker\n");
    return 1;
  }
  const std::string secs = std::to_string(seconds);

  // ---- stream at 2000 Hz ----
  const std::string raw = root + "/drain.bin", csv = root + "/stream.csv";
  std::printf("stream at 2000 Hz for %.0f s of tracker time, one run each:\n", seconds);
  std::fflush(stdout);
  const Child drain = run({KX_DRAIN, "127.0.0.2", "589", secs, raw, "4000"});
  unsigned long drained = 0, drain_lost = 0;
  std::sscanf(drain.out.c_str(), "samples %lu lost %lu", &drained, &drain_lost);
  const Child tool = run({KX_TOOL, "stream", "127.0.0.2", "--rate", "2000", "--seconds", secs, "--csv", csv});
  const size_t rows = count_lines(csv) > 0 ? count_lines(csv) - 1 : 0;
  const unsigned long want = static_cast<unsigned long>(seconds * 2000 + 0.5);
  std::printf("  plain C drain loop   %lu samples, %lu lost-data reports, cpu %.2f s (%.1f%% of one core)\n",
              drained, drain_lost, drain.cpu_s, 100 * drain.cpu_s / seconds);
  std::printf("  kestrix stream --csv %zu rows (of %lu), exit status %d (0: nothing lost), cpu %.2f s (%.1f%%)\n",
              rows, want, tool.status, tool.cpu_s, 100 * tool.cpu_s / seconds);
  if (drain.cpu_s > 0)
    std::printf("  cpu ratio command / drain loop %.2f (context: below 2)\n", tool.cpu_s / drain.cpu_s);
  std::printf("  zero loss: %s\n", rows == want && tool.status == 0 && drain_lost == 0 ? "yes" : "NO");

  // ---- fetch: the command against receive_data_file, in turn ----
  constexpr int kTrials = 3;
  std::vector<double> tool_call, tool_blocks, lib_call, lib_blocks;
  bool ok = true;
  for (int i = 0; i < kTrials && ok; ++i) {
    sim.clear_received();
    const std::string d1 = root + "/tool" + std::to_string(i) + ".dat";
    const Child f = run({KX_TOOL, "fetch", "127.0.0.2", "BENCH.DAT", d1});
    ok = f.status == 0 && fs::file_size(d1) == kFileSize;
    tool_call.push_back(f.wall_s);
    tool_blocks.push_back(kxbench::block_phase(sim));
    fs::remove(d1);

    sim.clear_received();
    const std::string d2 = root + "/lib" + std::to_string(i) + ".dat";
    if (open_kestrix_system(0, nullptr) != 0xFFFF || set_kestrix_address(const_cast<char*>("127.0.0.2")) != 0 ||
        kestrix_open() != 0) {
      ok = false;
      break;
    }
    const auto t0 = Clock::now();
    const INT32 n = receive_data_file(const_cast<char*>("BENCH.DAT"), const_cast<char*>(d2.c_str()), 0);
    lib_call.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    lib_blocks.push_back(kxbench::block_phase(sim));
    kestrix_close(1);
    close_kestrix_system();
    ok = ok && n == static_cast<INT32>(kFileSize);
    fs::remove(d2);
  }
  if (ok) {
    auto mbs = [&](const std::vector<double>& v) { return kFileSize / kxbench::median(v) / 1e6; };
    std::printf("fetch of a 4 MB file, medians of %d trials (MB/s):\n", kTrials);
    std::printf("  receive_data_file, call    %7.2f   blocks %7.2f\n", mbs(lib_call), mbs(lib_blocks));
    std::printf("  kestrix fetch, whole run   %7.2f   blocks %7.2f\n", mbs(tool_call), mbs(tool_blocks));
    std::printf("  ratio command / receive_data_file: whole %.2f, blocks %.2f (target >= 0.8)\n",
                mbs(tool_call) / mbs(lib_call), mbs(tool_blocks) / mbs(lib_blocks));
  } else {
    std::printf("fetch: a transfer failed\n");
  }
  sim.stop();
  std::error_code ec;
  fs::remove_all(root, ec);
  return ok ? 0 : 1;
}
