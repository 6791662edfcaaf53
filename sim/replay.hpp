// replay.hpp -- an earlier recording played back as the simulated
// participant: the samples and eye events of a CSV file written by the
// example experiment (samples.csv with events.csv beside it) or by
// "kestrix stream --csv FILE --events" (FILE and FILE_events.csv).
//
// Columns are found by their names in the header row, so files of either
// program (and of either's older or newer column names) are read; unknown
// columns are passed over, an empty field is a missing value.  A `trial`
// column splits the file into trials; each recording plays the next trial,
// from the first again after the last.
#ifndef KESTRIX_SIM_REPLAY_HPP
#define KESTRIX_SIM_REPLAY_HPP

#include <cstdint>
#include <string>
#include <vector>

namespace kxsim {

struct RecordedSample {
  uint32_t time = 0;
  bool eye[2] = {false, false};    // the eye's gaze is there
  double gx[2]{}, gy[2]{}, pa[2]{};
  bool has_href = false, has_pupil_xy = false;
  double hx[2]{}, hy[2]{}, px[2]{}, py[2]{};
  double rx = 0, ry = 0;           // 0: not recorded
  uint16_t status = 0, buttons = 0;
};

struct RecordedEvent {
  uint16_t code = 0;               // 3..9 as in the item coding
  int eye = 0;                     // 0 left, 1 right
  uint32_t sttime = 0, entime = 0;
  bool has_end = false;
  double gst[2]{}, gen[2]{}, gav[2]{};
  double ava = 0, pvel = 0;
  uint32_t due() const { return has_end ? entime : sttime; }
};

struct RecordedTrial {
  std::vector<RecordedSample> samples;  // in time order
  std::vector<RecordedEvent> events;    // in the order the file lists them
};

struct Recording {
  std::vector<RecordedTrial> trials;
  int rate_hz = 0;                 // 250, 500, 1000 or 2000 from the sample spacing; 0 unknown
  bool eyes[2] = {false, false};   // eyes with gaze anywhere in the file
};

// The events file that goes with a samples file: FILE_events.csv, or
// events.csv beside a file named samples.csv; empty when there is none.
std::string events_file_for(const std::string& samples_path);
// Reads the samples file (and its events file when there is one).
bool load_recording(const std::string& samples_path, Recording& out, std::string& error);

}  // namespace kxsim

#endif  // KESTRIX_SIM_REPLAY_HPP
