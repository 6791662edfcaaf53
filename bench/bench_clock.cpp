// Cost per call of the library's clocks against a raw gettimeofday read.
// Prints the ratios after the run.
#include <benchmark/benchmark.h>
#include <sys/time.h>

#include <cstdio>

#include "bench_support.hpp"
#include "kestrix.h"

namespace {

void BM_raw_gettimeofday(benchmark::State& state) {
  for (auto _ : state) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    benchmark::DoNotOptimize(tv);
  }
}
// main looks up the median of these five repetitions by the function's name, so a rename here must
// be matched there.
BENCHMARK(BM_raw_gettimeofday)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_current_time(benchmark::State& state) {
  // Runs before the timed loop, so setting up the clock stays out of the cost per call.
  xlink_init_clock();
  for (auto _ : state) benchmark::DoNotOptimize(current_time());
}
BENCHMARK(BM_current_time)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_current_usec(benchmark::State& state) {
  xlink_init_clock();
  for (auto _ : state) benchmark::DoNotOptimize(current_usec());
}
BENCHMARK(BM_current_usec)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kxbench::MedianReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const double raw = rep.median("BM_raw_gettimeofday");
  // The baseline is the divisor below, so no ratio is printed without a positive time.
  if (raw > 0) {
    for (const char* name : {"BM_current_time", "BM_current_usec"}) {
      // A benchmark filter on the command line can leave this one out of the run.
      if (!rep.has(name)) continue;
      // name + 3 drops the BM_ prefix; 30 ns against a baseline of 25 ns prints ratio 1.200.
      std::printf("%-16s %6.2f ns/call vs gettimeofday %6.2f ns/call: ratio %.3f (target <= 1.2)\n",
                  name + 3, rep.median(name), raw, rep.median(name) / raw);
    }
  }
  benchmark::Shutdown();
  return 0;
}
