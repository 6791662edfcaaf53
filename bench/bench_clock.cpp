// Cost per call of the library's clocks against a raw gettimeofday read.
// Prints the ratios after the run.
#include <benchmark/benchmark.h>
#include <sys/time.h>

#include <cstdio>
#include <map>
#include <string>

#include "kestrix.h"

namespace {

void BM_raw_gettimeofday(benchmark::State& state) {
  for (auto _ : state) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    benchmark::DoNotOptimize(tv);
  }
}
BENCHMARK(BM_raw_gettimeofday)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_current_time(benchmark::State& state) {
  xlink_init_clock();
  for (auto _ : state) benchmark::DoNotOptimize(current_time());
}
BENCHMARK(BM_current_time)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_current_usec(benchmark::State& state) {
  xlink_init_clock();
  for (auto _ : state) benchmark::DoNotOptimize(current_usec());
}
BENCHMARK(BM_current_usec)->Repetitions(5)->ReportAggregatesOnly(true);

// Keeps the median time per call of each benchmark.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> median_ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.aggregate_name == "median") median_ns[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const double raw = rep.median_ns["BM_raw_gettimeofday"];
  if (raw > 0) {
    for (const char* name : {"BM_current_time", "BM_current_usec"}) {
      if (!rep.median_ns.count(name)) continue;
      std::printf("%-16s %6.2f ns/call vs gettimeofday %6.2f ns/call: ratio %.3f (target <= 1.2)\n",
                  name + 3, rep.median_ns[name], raw, rep.median_ns[name] / raw);
    }
  }
  benchmark::Shutdown();
  return 0;
}
