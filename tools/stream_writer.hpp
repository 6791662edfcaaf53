// stream_writer.hpp -- what kestrix stream writes of a recording, item by
// item in stream order: the samples' CSV rows, the events' CSV rows (never
// in the samples' file), and the records of a BIDS dataset, all in the data
// vocabulary of kx_data.h.
#pragma once

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "kx_data.h"

namespace kxtool {

class StreamWriter {
 public:
  // samples, events: the CSV files (their headers are written here), or
  // null; keep: the records are kept for a BIDS dataset.
  StreamWriter(FILE* samples, FILE* events, bool keep, double rate_hz)
      : samples_(samples), events_(events), keep_(keep) {
    kxd_clock_init(&clock_, rate_hz);
    if (samples_) std::fprintf(samples_, "%s\n", kxd_sample_header);
    if (events_) std::fprintf(events_, "%s\n", kxd_event_header);
  }

  // A rate learnt after the start (before the first sample).
  void set_rate(double rate_hz) { kxd_clock_init(&clock_, rate_hz); }
  double rate() const { return clock_.rate_hz; }

  void sample(const FSAMPLE& s) {
    kxd_sample_from(&srec_, &s, 1, &clock_);
    last_time_ = s.time;
    if (samples_) kxd_csv_sample(samples_, &srec_);
    if (keep_) samples_kept_.push_back(srec_);
  }

  // Anything else, as kestrix_get_float_data_block delivers it (a lost-data
  // report with its kind in io.data).
  void item(const ALLF_DATA& d) {
    kxd_event_from_item(&erec_, &d, last_time_, 1);
    if (d.io.type != DT_LOST_DATA) last_time_ = d.io.time;
    if (events_) kxd_csv_event(events_, &erec_);
    if (keep_) events_kept_.push_back(erec_);
  }

  const kxd_event& last_event() const { return erec_; }
  uint32_t last_time() const { return last_time_; }

  // The kept records as run 1 of the BIDS dataset at root; 0, or -1 with errno.
  int write_bids(const std::string& root, kxd_bids_info info) const {
    if (!(info.sampling_frequency > 0)) info.sampling_frequency = clock_.rate_hz;
    return kxd_bids_write_run(root.c_str(), &info, 1, samples_kept_.data(), samples_kept_.size(),
                              events_kept_.data(), events_kept_.size());
  }

 private:
  FILE* samples_;
  FILE* events_;
  bool keep_;
  kxd_clock clock_;
  kxd_sample srec_{};
  kxd_event erec_{};
  uint32_t last_time_ = 0;  // of the item before a lost-data report
  std::vector<kxd_sample> samples_kept_;
  std::vector<kxd_event> events_kept_;
};

}  // namespace kxtool
