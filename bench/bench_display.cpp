// The default SDL display at 1920 x 1080 under SDL's dummy video driver.
//
// Target draw: one draw_cal_target (disc, hole, flip), and one draw with
// its erase, in microseconds per target (context only: no baseline).
//
// Camera image to the screen: image_mode_display running against the
// simulated tracker in camera-image mode (192 x 160 images), once with the
// default hooks (palette lookup per pixel, the magnified image blitted and
// the screen flipped once per image) and once with a hook table whose only
// entry is a line hook that counts, in alternating rounds of the same run.
// The rate is taken between the last lines of the first and the last image
// of a round.  Prints both rates and their ratio after the run.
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

constexpr int kRounds = 8;
constexpr int kImagesPerRound = 60;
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

// The line hook of a round: the default one or none, then the count.
bool draw_lines = false;
int images = 0;
std::vector<Clock::time_point> image_done;

void counting_line(INT16 width, INT16 line, INT16 totlines, byte* pixels) {
  if (draw_lines) draw_image_line(width, line, totlines, pixels);
  if (line != totlines) return;
  image_done.push_back(Clock::now());
  if (++images == kImagesPerRound) sim->begin_mode_switch(kxsim::MODE_SETUP_MENU);  // image_mode_display returns
}

void BM_Images(benchmark::State& state, bool with_defaults, std::vector<double>* out) {
  HOOKFCNS table{};
  if (with_defaults) table = default_table;
  table.draw_image_line_hook = counting_line;
  setup_graphic_hook_functions(&table);
  draw_lines = with_defaults;
  for (auto _ : state) {
    images = 0;
    image_done.clear();
    sim->begin_mode_switch(2);  // camera image
    const auto t0 = Clock::now();
    while (!(kestrix_current_mode() & MODE_FLAG_IMAGE) && since_s(t0) < 2.0) {
    }
    image_mode_display();
    if (image_done.size() < 2) {
      state.SkipWithError("no images");
      break;
    }
    const double s = std::chrono::duration<double>(image_done.back() - image_done.front()).count() /
                     static_cast<double>(image_done.size() - 1);
    out->push_back(s);
    state.SetIterationTime(s);
    // Wait until the library has seen the tracker leave camera-image mode.
    const auto t1 = Clock::now();
    while ((kestrix_current_mode() & MODE_FLAG_IMAGE) && since_s(t1) < 2.0) {
    }
  }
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
    benchmark::RegisterBenchmark("image_mode_display_default_hooks", BM_Images, true, &default_s)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("image_mode_display_line_count_only", BM_Images, false, &empty_s)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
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
  std::printf("  image_mode_display, lines only counted   %8.1f images/s\n", e);
  std::printf("  image_mode_display, default hooks        %8.1f images/s\n", d);
  std::printf("  ratio                                    %8.2f\n", e > 0 ? d / e : 0.0);
  return 0;
}
