// The simulated tracker's stream: cost of encoding one binocular sample
// against copying the record it comes from, and of building whole data
// packets (participant model, events, packing) per sample.  No sockets.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "datastream.hpp"
#include "item_encoder.hpp"

namespace {

ISAMPLE full_sample() {
  ISAMPLE s;
  std::memset(&s, 0, sizeof s);
  s.type = DT_SAMPLE;
  s.flags = SF_LEFT | SF_RIGHT | SF_TIMESTAMP | SF_PUPIL_XY | SF_HEADREF_XY | SF_GAZE_XY |
            SF_RESOLUTION | SF_PUPIL_SIZE | SF_STATUS | SF_INPUTS | SF_BUTTONS | SF_IS_SAMPLE;
  s.time = 123456;
  for (int e = 0; e < 2; ++e) {
    s.px[e] = 100; s.py[e] = 200; s.hx[e] = 300; s.hy[e] = 400;
    s.gx[e] = 5120; s.gy[e] = 3840; s.pa[e] = 900;
  }
  s.rx = s.ry = 360;
  return s;
}

// Baseline: copy the record.
void BM_CopySampleRecord(benchmark::State& st) {
  const ISAMPLE s = full_sample();
  uint8_t out[sizeof(ISAMPLE)];
  for (auto _ : st) {
    std::memcpy(out, &s, sizeof s);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_CopySampleRecord);

void BM_EncodeSample(benchmark::State& st) {
  ISAMPLE s = full_sample();
  uint8_t out[kxsim::kMaxItemBody];
  for (auto _ : st) {
    s.time++;
    benchmark::DoNotOptimize(kxsim::encode_sample(s, 0, out, sizeof out));
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_EncodeSample);

// Whole stream at 1000 Hz, binocular, every default field and event: items
// processed are samples.
void BM_GenerateStream(benchmark::State& st) {
  kxsim::StreamConfig cfg;
  kxsim::StreamGenerator gen(cfg, 0x0C, 0);
  kxsim::BuiltPacket bp;
  std::vector<kxsim::SentItem> items;
  uint64_t samples = 0;
  for (auto _ : st) {
    items.clear();
    gen.next(bp, items);
    samples += bp.info.samples;
    benchmark::DoNotOptimize(bp.bytes.data());
  }
  st.SetItemsProcessed(static_cast<int64_t>(samples));
}
BENCHMARK(BM_GenerateStream);

}  // namespace

BENCHMARK_MAIN();
