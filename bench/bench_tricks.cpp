// What the library's speed tricks buy, each against the plain way of doing
// the same job, measured in the same run:
//   - samples of fixed layout, checked once as a whole and read at their
//     offsets, against the decoder that checks every field as it reads it;
//   - a sample decoded straight into its float record with NaN for missing
//     values, against the decode, the float conversion and the NaN pass
//     one after the other (the block read's two ways);
//   - the rx exclusion (its own lock, entered inline) against the exported
//     calls and against a POSIX recursive mutex, alone and with a second
//     thread taking it too.
// Prints the ratios after the run.  Needs no network.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "../tests/data_helpers.hpp"
#include "be_reader.hpp"
#include "bench_support.hpp"
#include "xl_atomic.hpp"
#include "xl_hot.hpp"

namespace {

using namespace kxdata;

// Binocular samples with every fixed group, and monocular gaze samples:
// the layouts trackers stream.
std::vector<Bytes> samples() {
  std::vector<Bytes> v;
  for (int i = 0; i < 8; ++i) v.push_back(binocular_sample(1000u + static_cast<UINT32>(i), i));
  for (int i = 0; i < 8; ++i) {
    Item it;
    it.w(SF_LEFT | SF_TIMESTAMP | SF_GAZE_XY | SF_PUPIL_SIZE | SF_STATUS | SF_IS_SAMPLE)
        .l(2000u + static_cast<UINT32>(i));
    it.w(100 + i).w(200 + i).w(900).w(0);
    v.push_back(it.b);
  }
  return v;
}

void BM_decode_fixed(benchmark::State& state) {
  auto v = samples();
  for (auto _ : state)
    for (auto& b : v) benchmark::DoNotOptimize(kx::decode_sample(b.data(), static_cast<int>(b.size())));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * v.size()));
}
BENCHMARK(BM_decode_fixed)->Repetitions(5)->ReportAggregatesOnly(true);

// The same items vouched for by the caller (no length): every field is
// checked as it is read.
void BM_decode_checked(benchmark::State& state) {
  auto v = samples();
  for (auto _ : state)
    for (auto& b : v) benchmark::DoNotOptimize(kx::decode_sample(b.data(), 0));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * v.size()));
}
BENCHMARK(BM_decode_checked)->Repetitions(5)->ReportAggregatesOnly(true);

// Into a float record with NaN for missing values: the three passes, and
// the one pass of the block read.
void BM_float_three_passes(benchmark::State& state) {
  auto v = samples();
  FSAMPLE f;
  for (auto _ : state)
    for (auto& b : v) {
      ISAMPLE s;
      kx::decode_sample_into(b.data(), static_cast<int>(b.size()), s);
      kx::float_sample(s, f, 10);
      kx::sample_missing_as_nan(f);
      benchmark::DoNotOptimize(f);
    }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * v.size()));
}
BENCHMARK(BM_float_three_passes)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_float_one_pass(benchmark::State& state) {
  auto v = samples();
  FSAMPLE f;
  for (auto _ : state)
    for (auto& b : v) {
      kx::decode_sample_float(b.data(), static_cast<int>(b.size()), f, 10, true);
      benchmark::DoNotOptimize(f);
    }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * v.size()));
}
BENCHMARK(BM_float_one_pass)->Repetitions(5)->ReportAggregatesOnly(true);

// One enter and one leave, with a word of work inside.
long guarded_counter = 0;

void BM_lock_inline(benchmark::State& state) {
  for (auto _ : state) {
    kx::RxHold hold;
    benchmark::DoNotOptimize(++guarded_counter);
  }
}
BENCHMARK(BM_lock_inline)->Repetitions(5)->ReportAggregatesOnly(true)->Threads(1)->Threads(2);

void BM_lock_calls(benchmark::State& state) {
  for (auto _ : state) {
    WIN32_enter_rx_exclusion();
    benchmark::DoNotOptimize(++guarded_counter);
    WIN32_leave_rx_exclusion();
  }
}
BENCHMARK(BM_lock_calls)->Repetitions(5)->ReportAggregatesOnly(true)->Threads(1)->Threads(2);

CRITICAL_SECTION posix_section;

void BM_lock_posix_recursive(benchmark::State& state) {
  for (auto _ : state) {
    EnterCriticalSection(&posix_section);
    benchmark::DoNotOptimize(++guarded_counter);
    LeaveCriticalSection(&posix_section);
  }
}
BENCHMARK(BM_lock_posix_recursive)->Repetitions(5)->ReportAggregatesOnly(true)->Threads(1)->Threads(2);

// The median real time of every repeated run, by name and thread count.
class Medians : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.aggregate_name == "median")
        ns_[r.run_name.function_name + "/threads:" + std::to_string(r.threads)] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  double median(const std::string& name) const {
    auto it = ns_.find(name.find('/') == std::string::npos ? name + "/threads:1" : name);
    return it == ns_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  InitializeCriticalSection(&posix_section);
  benchmark::Initialize(&argc, argv);
  Medians rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const double per = static_cast<double>(samples().size());
  const double fixed = rep.median("BM_decode_fixed") / per;
  const double checked = rep.median("BM_decode_checked") / per;
  if (fixed > 0 && checked > 0)
    std::printf("sample decode: fixed layout %.2f ns, every field checked %.2f ns: ratio %.2f\n",
                fixed, checked, fixed / checked);
  const double three = rep.median("BM_float_three_passes") / per;
  const double one = rep.median("BM_float_one_pass") / per;
  if (three > 0 && one > 0)
    std::printf("sample to float with NaN: one pass %.2f ns, three passes %.2f ns: ratio %.2f\n", one,
                three, one / three);
  for (const char* threads : {"/threads:1", "/threads:2"}) {
    auto m = [&](const char* name) { return rep.median(std::string(name) + threads); };
    const double in = m("BM_lock_inline"), calls = m("BM_lock_calls");
    const double posix = m("BM_lock_posix_recursive");
    if (in > 0 && calls > 0 && posix > 0)
      std::printf("rx exclusion %s: inline %.2f ns, calls %.2f ns, POSIX recursive %.2f ns: "
                  "inline takes %.2f of POSIX\n",
                  threads + 1, in, calls, posix, in / posix);
  }
  DeleteCriticalSection(&posix_section);
  benchmark::Shutdown();
  return 0;
}
