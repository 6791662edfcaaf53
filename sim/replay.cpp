// replay.cpp -- reading a recorded CSV file for playback.
#include "replay.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>

#include "item_encoder.hpp"

namespace kxsim {

namespace {

// Splits one CSV line; quoted fields may hold commas and doubled quotes.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        cur += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cur += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      out.push_back(cur);
      cur.clear();
    } else if (c != '\r') {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The columns of a header row by name.
class Columns {
 public:
  explicit Columns(const std::vector<std::string>& header) {
    for (size_t i = 0; i < header.size(); ++i) index_[lower(header[i])] = static_cast<int>(i);
  }
  // The first of the names that the header has; -1 when none.
  int find(std::initializer_list<const char*> names) const {
    for (const char* n : names) {
      auto it = index_.find(n);
      if (it != index_.end()) return it->second;
    }
    return -1;
  }

 private:
  std::map<std::string, int> index_;
};

// A number in field c of row; false when the column is absent, the field
// empty or not a number (a missing value).
bool num(const std::vector<std::string>& row, int c, double& v) {
  if (c < 0 || static_cast<size_t>(c) >= row.size() || row[c].empty()) return false;
  const std::string& s = row[c];
  char* end = nullptr;
  errno = 0;
  const double d = (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
                       ? static_cast<double>(std::strtoul(s.c_str(), &end, 16))
                       : std::strtod(s.c_str(), &end);
  if (*end || errno || !std::isfinite(d) || d <= -30000.0) return false;  // -32768: missing
  v = d;
  return true;
}

bool read_rows(const std::string& path, std::vector<std::string>& header,
               std::vector<std::vector<std::string>>& rows, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  std::string line;
  if (!std::getline(in, line)) {
    error = path + ": empty";
    return false;
  }
  header = split(line);
  while (std::getline(in, line))
    if (!line.empty() && line != "\r") rows.push_back(split(line));
  return true;
}

uint16_t event_code(std::string name) {
  name = lower(name);
  static const std::pair<const char*, uint16_t> kNames[] = {
      {"fix_start", EV_START_FIX},     {"fixation_start", EV_START_FIX},
      {"fix_end", EV_END_FIX},         {"fixation_end", EV_END_FIX},
      {"sacc_start", EV_START_SACC},   {"saccade_start", EV_START_SACC},
      {"sacc_end", EV_END_SACC},       {"saccade_end", EV_END_SACC},
      {"blink_start", EV_START_BLINK}, {"blink_end", EV_END_BLINK},
      {"fix_update", EV_FIX_UPDATE},   {"fixation_update", EV_FIX_UPDATE},
  };
  for (auto& [n, c] : kNames)
    if (name == n) return c;
  return 0;
}

}  // namespace

std::string events_file_for(const std::string& samples_path) {
  auto exists = [](const std::string& p) { return static_cast<bool>(std::ifstream(p)); };
  const size_t slash = samples_path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : samples_path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? samples_path : samples_path.substr(slash + 1);
  if (base == "samples.csv" && exists(dir + "events.csv")) return dir + "events.csv";
  std::string stem = samples_path;
  if (stem.size() > 4 && stem.compare(stem.size() - 4, 4, ".csv") == 0) stem.resize(stem.size() - 4);
  if (exists(stem + "_events.csv")) return stem + "_events.csv";
  return {};
}

bool load_recording(const std::string& samples_path, Recording& out, std::string& error) {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  if (!read_rows(samples_path, header, rows, error)) return false;
  const Columns c(header);
  const int c_time = c.find({"time_ms", "time", "timestamp"});
  if (c_time < 0) {
    error = samples_path + ": no time_ms column";
    return false;
  }
  const int c_trial = c.find({"trial"});
  const char* sides[2] = {"left", "right"};
  int c_gx[2], c_gy[2], c_pa[2], c_hx[2], c_hy[2], c_px[2], c_py[2];
  for (int e = 0; e < 2; ++e) {
    const std::string s = sides[e];
    auto f = [&](const std::string& a, const std::string& b, const std::string& d = "") {
      const std::string x = s + a, y = s + b, z = d.empty() ? x : s + d;
      return c.find({x.c_str(), y.c_str(), z.c_str()});
    };
    c_gx[e] = f("_gaze_x_px", "_gaze_x", "_x");
    c_gy[e] = f("_gaze_y_px", "_gaze_y", "_y");
    c_pa[e] = f("_pupil_area_au", "_pupil", "_pupil_size");
    c_hx[e] = f("_href_x", "_href_x_au");
    c_hy[e] = f("_href_y", "_href_y_au");
    c_px[e] = f("_pupil_x", "_pupil_x_au");
    c_py[e] = f("_pupil_y", "_pupil_y_au");
  }
  const int c_rx = c.find({"resolution_x_px_per_deg", "resolution_x", "resolution_x_px"});
  const int c_ry = c.find({"resolution_y_px_per_deg", "resolution_y", "resolution_y_px"});
  const int c_status = c.find({"status"});
  const int c_buttons = c.find({"buttons"});

  std::map<long, size_t> trial_index;
  auto trial_of = [&](const std::vector<std::string>& row) -> RecordedTrial& {
    double t = 0;
    const long key = num(row, c_trial, t) ? static_cast<long>(t) : 0;
    auto it = trial_index.find(key);
    if (it == trial_index.end()) {
      it = trial_index.emplace(key, out.trials.size()).first;
      out.trials.emplace_back();
    }
    return out.trials[it->second];
  };

  out = Recording{};
  std::vector<double> gaps;
  for (const auto& row : rows) {
    RecordedSample s;
    double v = 0;
    if (!num(row, c_time, v)) continue;
    s.time = static_cast<uint32_t>(std::llround(v));
    for (int e = 0; e < 2; ++e) {
      double x = 0, y = 0;
      s.eye[e] = num(row, c_gx[e], x) && num(row, c_gy[e], y);
      if (s.eye[e]) {
        s.gx[e] = x;
        s.gy[e] = y;
        out.eyes[e] = true;
      }
      if (num(row, c_pa[e], v)) s.pa[e] = v;
      double a = 0, b = 0;
      if (num(row, c_hx[e], a) && num(row, c_hy[e], b)) {
        s.has_href = true;
        s.hx[e] = a;
        s.hy[e] = b;
      }
      if (num(row, c_px[e], a) && num(row, c_py[e], b)) {
        s.has_pupil_xy = true;
        s.px[e] = a;
        s.py[e] = b;
      }
    }
    if (num(row, c_rx, v)) s.rx = v;
    if (num(row, c_ry, v)) s.ry = v;
    if (num(row, c_status, v)) s.status = static_cast<uint16_t>(v);
    if (num(row, c_buttons, v)) s.buttons = static_cast<uint16_t>(v);
    RecordedTrial& t = trial_of(row);
    if (!t.samples.empty() && s.time < t.samples.back().time) {
      error = samples_path + ": sample times go back at " + std::to_string(s.time);
      return false;
    }
    if (!t.samples.empty() && s.time > t.samples.back().time)
      gaps.push_back(s.time - t.samples.back().time);
    t.samples.push_back(s);
  }
  if (out.trials.empty()) {
    error = samples_path + ": no samples";
    return false;
  }
  if (!gaps.empty()) {  // the usual spacing: its median, to the nearest rate
    std::nth_element(gaps.begin(), gaps.begin() + static_cast<long>(gaps.size() / 2), gaps.end());
    const double g = gaps[gaps.size() / 2];
    out.rate_hz = g <= 0.75 ? 2000 : g <= 1.5 ? 1000 : g <= 3 ? 500 : 250;
  }
  // Rows of 0.5 ms spacing share a millisecond: 2000 Hz.
  for (const RecordedTrial& t : out.trials)
    for (size_t i = 1; i < t.samples.size(); ++i)
      if (t.samples[i].time == t.samples[i - 1].time) out.rate_hz = 2000;

  const std::string ev_path = events_file_for(samples_path);
  if (ev_path.empty()) return true;
  header.clear();
  rows.clear();
  if (!read_rows(ev_path, header, rows, error)) return false;
  const Columns ec(header);
  const int e_trial = ec.find({"trial"}), e_name = ec.find({"event", "type", "event_type"}),
            e_eye = ec.find({"eye"}), e_st = ec.find({"start_ms", "start_time_ms", "onset_ms"}),
            e_en = ec.find({"end_ms", "end_time_ms"}),
            e_sx = ec.find({"start_x_px", "start_x"}), e_sy = ec.find({"start_y_px", "start_y"}),
            e_ex = ec.find({"end_x_px", "end_x"}), e_ey = ec.find({"end_y_px", "end_y"}),
            e_ax = ec.find({"avg_x_px", "avg_x"}), e_ay = ec.find({"avg_y_px", "avg_y"}),
            e_pa = ec.find({"avg_pupil_area_au", "avg_pupil", "avg_pupil_area"}),
            e_pv = ec.find({"peak_velocity_deg_per_s", "peak_velocity_deg_s", "peak_velocity"});
  if (e_name < 0 || e_st < 0) {
    error = ev_path + ": no event and start_ms columns";
    return false;
  }
  // The events go with the trials of the samples (by the trial column).
  std::map<long, size_t> by_trial = trial_index;
  for (const auto& row : rows) {
    if (static_cast<size_t>(e_name) >= row.size()) continue;
    RecordedEvent ev;
    ev.code = event_code(row[e_name]);
    if (!ev.code) continue;  // messages and the like come from the live program
    double v = 0;
    if (!num(row, e_st, v)) continue;
    ev.sttime = static_cast<uint32_t>(std::llround(v));
    ev.has_end = ev.code != EV_START_FIX && ev.code != EV_START_SACC && ev.code != EV_START_BLINK;
    if (ev.has_end) {
      if (!num(row, e_en, v)) continue;
      ev.entime = static_cast<uint32_t>(std::llround(v));
    }
    ev.eye = e_eye >= 0 && static_cast<size_t>(e_eye) < row.size() && lower(row[e_eye]) == "right";
    num(row, e_sx, ev.gst[0]);
    num(row, e_sy, ev.gst[1]);
    num(row, e_ex, ev.gen[0]);
    num(row, e_ey, ev.gen[1]);
    num(row, e_ax, ev.gav[0]);
    num(row, e_ay, ev.gav[1]);
    num(row, e_pa, ev.ava);
    num(row, e_pv, ev.pvel);
    double t = 0;
    const long key = num(row, e_trial, t) ? static_cast<long>(t) : 0;
    auto it = by_trial.find(key);
    if (it == by_trial.end()) continue;  // a trial without samples
    out.trials[it->second].events.push_back(ev);
  }
  return true;
}

}  // namespace kxsim
