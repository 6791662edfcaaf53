// Decode and deliver: the cost per sample of kestrix_get_next_data draining
// a full queue of binocular samples, against a memcpy of the same records
// into an ALL_DATA, and against that memcpy inside an uncontended mutex.
// Prints the ratios after the run.
//
// Opens the library, so it runs inside the private test network:
//   scripts/netns-run.sh BUILD/bench/bench_data
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../tests/data_helpers.hpp"
#include "bench_support.hpp"

namespace {

using namespace kxdata;

// Samples handled in one iteration of each benchmark.
std::map<std::string, double> per_iteration;
using Clock = std::chrono::steady_clock;

constexpr UINT16 kQueueBytes = 60000;
constexpr int kSamplesPerPacket = 8;

// Fills the queue with binocular samples, as many as fit without a
// discard.  Returns how many were queued.
int fill_queue() {
  kestrix_reset_data(1);
  static std::vector<Bytes> packets;
  if (packets.empty()) {
    const int item = static_cast<int>(binocular_sample(0, 0).size()) + 2;
    const int n = (kQueueBytes - 600) / item / kSamplesPerPacket;
    for (int i = 0; i < n; ++i) {
      DataPacket p;
      p.sernum = static_cast<UINT32>(i + 1);
      for (int k = 0; k < kSamplesPerPacket; ++k)
        p.sample(binocular_sample(static_cast<UINT32>(i * kSamplesPerPacket + k), k));
      packets.push_back(p.build());
    }
  }
  for (auto& p : packets) {
    WIN32_enter_rx_exclusion();
    kestrix_data_proc(p.data(), static_cast<UINT16>(p.size()));
    WIN32_leave_rx_exclusion();
  }
  return static_cast<ILINKDATA*>(kestrix_data_status())->queued_samples;
}

bool open_library() {
  static int state = 0;  // 0 untried, 1 open, -1 failed
  if (state == 0) {
    state = (kxbench::have_testnet() && open_kestrix_system(kQueueBytes, nullptr) == 0xFFFF) ? 1 : -1;
    if (state == 1) kestrix_data_switch(0x0C);
  }
  return state == 1;
}

void BM_get_next_data(benchmark::State& state) {
  if (!open_library()) {
    state.SkipWithError("needs the private test network (scripts/netns-run.sh)");
    return;
  }
  long total = 0;
  for (auto _ : state) {
    const int n = fill_queue();
    ALL_DATA d;
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      benchmark::DoNotOptimize(kestrix_get_next_data(&d));
      benchmark::ClobberMemory();
    }
    const auto t1 = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    total += n;
    if (d.is.type != DT_SAMPLE) state.SkipWithError("did not deliver samples");
  }
  state.SetItemsProcessed(total);
  per_iteration["BM_get_next_data"] = static_cast<double>(total) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_get_next_data)->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true);

// As many samples as a full queue holds.
int queue_full_count() {
  const int item = static_cast<int>(binocular_sample(0, 0).size()) + 2;
  return (kQueueBytes - 600) / item / kSamplesPerPacket * kSamplesPerPacket;
}

// The records a caller receives, copied one after the other.
std::vector<ISAMPLE> decoded_records(int n) {
  std::vector<ISAMPLE> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    Bytes b = binocular_sample(static_cast<UINT32>(i), i % kSamplesPerPacket);
    unpack_sample(b.data(), static_cast<int>(b.size()));
    v[static_cast<size_t>(i)] = current_link_state.last_data_item.is;
  }
  return v;
}


void BM_memcpy(benchmark::State& state) {
  const std::vector<ISAMPLE> recs = decoded_records(queue_full_count());
  for (auto _ : state) {
    ALL_DATA d;
    const auto t0 = Clock::now();
    for (const ISAMPLE& r : recs) {
      std::memcpy(&d, &r, sizeof r);
      benchmark::DoNotOptimize(d);
      benchmark::ClobberMemory();
    }
    const auto t1 = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  per_iteration["BM_memcpy"] = static_cast<double>(recs.size());
}
BENCHMARK(BM_memcpy)->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_mutex_memcpy(benchmark::State& state) {
  const std::vector<ISAMPLE> recs = decoded_records(queue_full_count());
  std::mutex mu;
  for (auto _ : state) {
    ALL_DATA d;
    const auto t0 = Clock::now();
    for (const ISAMPLE& r : recs) {
      std::lock_guard<std::mutex> lk(mu);
      std::memcpy(&d, &r, sizeof r);
      benchmark::DoNotOptimize(d);
      benchmark::ClobberMemory();
    }
    const auto t1 = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  per_iteration["BM_mutex_memcpy"] = static_cast<double>(recs.size());
}
BENCHMARK(BM_mutex_memcpy)->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true);

// Parts of the cost: the decode alone, and the rx exclusion alone.
void BM_part_unpack_sample(benchmark::State& state) {
  Bytes b = binocular_sample(1, 2);
  for (auto _ : state) benchmark::DoNotOptimize(unpack_sample(b.data(), static_cast<int>(b.size())));
}
BENCHMARK(BM_part_unpack_sample);

void BM_part_rx_exclusion(benchmark::State& state) {
  for (auto _ : state) {
    WIN32_enter_rx_exclusion();
    WIN32_leave_rx_exclusion();
  }
}
BENCHMARK(BM_part_rx_exclusion);

void BM_part_data_status(benchmark::State& state) {
  if (!open_library()) {
    state.SkipWithError("needs the private test network (scripts/netns-run.sh)");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(kestrix_data_status());
}
BENCHMARK(BM_part_data_status);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kxbench::MedianReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto per_sample = [&](const char* name) {
    return per_iteration[name] > 0 ? rep.median(name) / per_iteration[name] : 0.0;
  };
  const double lib = per_sample("BM_get_next_data");
  const double copy = per_sample("BM_memcpy");
  const double locked = per_sample("BM_mutex_memcpy");
  if (lib > 0 && copy > 0 && locked > 0) {
    std::printf("kestrix_get_next_data %7.2f ns/sample\n", lib);
    std::printf("memcpy into ALL_DATA  %7.2f ns/sample: ratio %.2f\n", copy, lib / copy);
    std::printf("mutex + memcpy        %7.2f ns/sample: ratio %.2f (target <= 2)\n", locked,
                lib / locked);
  }
  close_kestrix_system();
  benchmark::Shutdown();
  return 0;
}
