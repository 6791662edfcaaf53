// The default SDL display at 1920 x 1080 under SDL's dummy video driver.
//
// Target draw: one draw_cal_target (disc, hole, flip), and one draw with
// its erase, in microseconds per target (context only: no baseline).
//
// Camera image to the screen: whole 192 x 160 images from the simulated
// tracker, each line handed to the line hook as it is decoded, with the
// default hooks (palette lookup per pixel, the magnified image blitted and
// the screen flipped once per image) against the same loop with an empty
// hook table, in alternating rounds of the same run.  Prints both rates
// and their ratio after the run.
//
// Sends only on loopback: run it inside the private test network
//   scripts/netns-run.sh BUILD/bench/bench_display
#include <SDL.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench_support.hpp"
#include "camera.hpp"
#include "exptsppt.h"
#include "kestrix.h"
#include "trackersim.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 6;
constexpr int kImagesPerRound = 40;
constexpr INT16 kWidth = 192, kHeight = 160;

std::unique_ptr<kxsim::TrackerSim> sim;
std::unique_ptr<kxsim::SimCamera> camera;
HOOKFCNS default_table{};
std::vector<double> default_s, empty_s;  // seconds per image

double since_s(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void BM_TargetDraw(benchmark::State& state) {
  INT16 x = 100;
  for (auto _ : state) {
    draw_cal_target(x, 540);
    x = static_cast<INT16>(x >= 1800 ? 100 : x + 17);
  }
  clear_cal_display();
}

void BM_TargetDrawErase(benchmark::State& state) {
  INT16 x = 100;
  for (auto _ : state) {
    draw_cal_target(x, 540);
    erase_cal_target();
    x = static_cast<INT16>(x >= 1800 ? 100 : x + 17);
  }
}

// One image, request to last line, every line through the line hook.
bool one_image(byte* line) {
  const auto t0 = Clock::now();
  if (kestrix_request_image(3, kWidth, kHeight) != 0) return false;
  while (kestrix_image_status() == 0 && since_s(t0) < 2.0) {
  }
  int last = 0;
  while (last < kHeight && since_s(t0) < 2.0) {
    const INT16 n = kestrix_get_line(line);
    if (n < 0) return false;
    if (n > 0) {
      call_draw_image_line(kWidth, n, kHeight, line);
      last = n;
    }
  }
  return last == kHeight;
}

void BM_Images(benchmark::State& state, bool with_defaults, std::vector<double>* out) {
  HOOKFCNS empty{};
  setup_graphic_hook_functions(with_defaults ? &default_table : &empty);
  if (call_setup_image_display(kWidth, kHeight) != 0 && with_defaults) {
    state.SkipWithError("no image display");
    return;
  }
  byte r[256], g[256], b[256];
  for (int i = 0; i < 256; ++i) r[i] = g[i] = b[i] = static_cast<byte>(i);
  call_set_image_palette(256, r, g, b);
  byte line[400];
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!one_image(line)) {
      state.SkipWithError("an image was not completed");
      break;
    }
    const double s = since_s(t0);
    out->push_back(s);
    state.SetIterationTime(s);
  }
  call_exit_image_display();
}

}  // namespace

int main(int argc, char** argv) {
  if (!kxbench::require_testnet("bench_display")) return 2;
  benchmark::Initialize(&argc, argv);
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  if (chdir(KX_ASSET_DIR) != 0) {
    std::perror(KX_ASSET_DIR);
    return 1;
  }
  // The dummy driver takes any size: ask for the one to measure at, and the
  // display start-up keeps it.
  if (SDL_Init(SDL_INIT_VIDEO) != 0 || !SDL_SetVideoMode(1920, 1080, 32, SDL_SWSURFACE) ||
      init_expt_graphics(nullptr, nullptr) != 0) {
    std::fprintf(stderr, "bench_display: cannot open the display\n");
    return 1;
  }
  default_table = *get_all_hook_functions();
  std::printf("display %dx%d\n", dispinfo.width, dispinfo.height);

  kxsim::SimConfig cfg;
  cfg.history_limit = 16;
  cfg.model = 2;
  sim = std::make_unique<kxsim::TrackerSim>(cfg);
  if (!sim->start() || !kxbench::open_library_on_sim(*sim, 30000)) {
    std::fprintf(stderr, "bench_display: cannot start or reach the simulator\n");
    return 1;
  }
  camera = std::make_unique<kxsim::SimCamera>(*sim);

  benchmark::RegisterBenchmark("target_draw_1920x1080", BM_TargetDraw)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("target_draw_erase_1920x1080", BM_TargetDrawErase)->Unit(benchmark::kMicrosecond);
  for (int r = 0; r < kRounds; ++r) {
    benchmark::RegisterBenchmark("images_default_hooks", BM_Images, true, &default_s)
        ->Iterations(kImagesPerRound)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("images_empty_hooks", BM_Images, false, &empty_s)
        ->Iterations(kImagesPerRound)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  close_kestrix_system();
  camera.reset();
  sim.reset();

  const double d = default_s.empty() ? 0 : 1.0 / kxbench::median(default_s);
  const double e = empty_s.empty() ? 0 : 1.0 / kxbench::median(empty_s);
  std::printf("\ncamera images %dx%d to a %dx%d screen (magnified %d)\n", kWidth, kHeight, dispinfo.width,
              dispinfo.height, dispinfo.height < 380 ? 1 : dispinfo.height < 500 ? 2 : 3);
  std::printf("  empty hook table (lines reach the hook)  %8.1f images/s\n", e);
  std::printf("  default hooks (to the flipped screen)    %8.1f images/s\n", d);
  std::printf("  ratio                                    %8.2f\n", e > 0 ? d / e : 0.0);
  return 0;
}
