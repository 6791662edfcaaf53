// data_replay -- writes one recording the way the example experiment and
// kestrix stream write theirs, for the test that compares them with the
// Python package's files field by field.
//   data_replay RECORDS OUTDIR RATE_HZ
// RECORDS: ALLF_DATA records one after another, in stream order, as
// kestrix_get_float_data_block delivers them.  Writes OUTDIR/experiment/
// and OUTDIR/stream/, each samples.csv, events.csv and bids/ (subject 01,
// task replay, one run).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "csv_out.h"
#include "stream_writer.hpp"
#include "trial_data.h"

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "data_replay: %s: %s\n", what.c_str(), std::strerror(errno));
  return 1;
}

kxd_bids_info info(double rate) {
  kxd_bids_info b;
  kxd_bids_defaults(&b);
  b.task = "replay";
  b.sampling_frequency = rate;
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: data_replay RECORDS OUTDIR RATE_HZ\n");
    return 2;
  }
  const std::filesystem::path out = argv[2];
  const double rate = std::atof(argv[3]);
  std::vector<ALLF_DATA> items;
  if (FILE* f = std::fopen(argv[1], "rb")) {
    ALLF_DATA d;
    while (std::fread(&d, sizeof d, 1, f) == 1) items.push_back(d);
    std::fclose(f);
  } else {
    return fail(argv[1]);
  }
  std::filesystem::create_directories(out / "experiment");
  std::filesystem::create_directories(out / "stream");

  // The experiment: a trial collects the items, then the files.
  trial_data t;
  trial_init(&t, 1, 1);
  t.rate_hz = rate;
  for (const ALLF_DATA& d : items) trial_add(&t, &d);
  for (const char* name : {"samples.csv", "events.csv"}) {
    FILE* f = std::fopen((out / "experiment" / name).c_str(), "w");
    if (!f) return fail(name);
    const int rc = name[0] == 's' ? csv_write_samples(f, &t, 1) : csv_write_events(f, &t, 1);
    if (std::fclose(f) != 0 || rc != 0) return fail(name);
  }
  const kxd_bids_info b = info(rate);
  if (bids_write_trials((out / "experiment" / "bids").c_str(), &b, &t, 1) != 0) return fail("experiment bids");
  trial_free(&t);

  // kestrix stream: item by item as they come.
  FILE* s = std::fopen((out / "stream" / "samples.csv").c_str(), "w");
  FILE* e = std::fopen((out / "stream" / "events.csv").c_str(), "w");
  if (!s || !e) return fail("stream csv");
  {
    kxtool::StreamWriter w(s, e, true, rate);
    for (const ALLF_DATA& d : items) {
      if (d.fs.type == DT_SAMPLE)
        w.sample(d.fs);
      else if (d.io.type != DT_SAMPLES_START && d.io.type != DT_SAMPLES_END && d.io.type != DT_EVENTS_START &&
               d.io.type != DT_EVENTS_END)
        w.item(d);
    }
    if (w.write_bids((out / "stream" / "bids").string(), b) != 0) return fail("stream bids");
  }
  if (std::fclose(s) != 0 || std::fclose(e) != 0) return fail("stream csv");
  return 0;
}
