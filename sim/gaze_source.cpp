// gaze_source.cpp -- the participant's goal: tracker target, announced
// stimulus, scripted path or free viewing.
#include "gaze_source.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace kxsim {

namespace {

// Announcements further apart than this are separate stimuli, not motion.
constexpr double kMotionGapMs = 250.0;
// A displacement this large between two announcements is a jump.
constexpr double kJumpPx = 120.0;
// The position is extrapolated at most this far past the newest announcement.
constexpr double kExtrapolateMs = 100.0;

// Reads up to n numbers separated by blanks or commas; the count read.
int read_numbers(const char* s, double* out, int n) {
  int k = 0;
  while (k < n) {
    while (*s == ' ' || *s == '\t' || *s == ',') ++s;
    if (!*s) break;
    char* end = nullptr;
    const double v = std::strtod(s, &end);
    // Text that is not a number, infinity and NaN all end the reading, so the count shows how many
    // leading values are usable: "12, 7 abc" gives 2.
    if (end == s || !std::isfinite(v)) break;
    out[k++] = v;
    s = end;
  }
  return k;
}

}  // namespace

bool load_gaze_script(const std::string& path, std::vector<ScriptPoint>& out, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  out.clear();
  std::string line;
  int lineno = 0;
  while (std::getline(in, line)) {
    ++lineno;
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    double v[3];
    if (read_numbers(line.c_str() + first, v, 3) != 3) {
      // A header is accepted on the file's very first line; after a comment or blank line it
      // counts as a bad row.
      if (out.empty() && lineno == 1) continue;  // a header row
      error = path + ":" + std::to_string(lineno) + ": expected time_ms x y";
      return false;
    }
    // Equal times pass and make a step: with two rows at 100 ms, goal() uses the second from t =
    // 100 on.
    if (!out.empty() && v[0] < out.back().t_ms) {
      error = path + ":" + std::to_string(lineno) + ": time goes back";
      return false;
    }
    out.push_back(ScriptPoint{v[0], v[1], v[2]});
  }
  if (out.empty()) {
    error = path + ": no rows";
    return false;
  }
  return true;
}

void GazeSource::show_target(double x, double y) {
  target_ = true;
  tx_ = x;
  ty_ = y;
  ++serial_;
}

void GazeSource::release_target() {
  // Releasing when no target is shown must not raise serial_, or the reader of goal() would see a
  // jump that did not happen.
  if (!target_) return;
  target_ = false;
  ++serial_;
}

bool GazeSource::message(const std::string& text, double t_ms) {
  if (prefix_.empty() || text.compare(0, prefix_.size(), prefix_) != 0) return false;
  const char* rest = text.c_str() + prefix_.size();
  if (*rest && *rest != ' ' && *rest != '\t') return false;  // a longer word
  double v[2];
  if (read_numbers(rest, v, 2) != 2) {
    if (stim_) ++serial_;
    stim_ = false;
    return true;
  }
  const double dt = t_ms - st_;
  // With no stimulus held the distance is set to the threshold itself, which fails the test below,
  // so a first announcement starts at zero velocity with a new serial.
  const double jump = stim_ ? std::hypot(v[0] - sx_, v[1] - sy_) : kJumpPx;
  if (jump < kJumpPx) {
    if (dt > 0 && dt <= kMotionGapMs) {
      // Smoothed estimate, taken before sx_, sy_ and st_ are overwritten. A dot moving 10 px every
      // 20 ms (0.5 px/ms) gives 0.2, 0.32, 0.392 and so on; a dt of zero or less leaves the
      // velocity as it was.
      svx_ = 0.6 * svx_ + 0.4 * (v[0] - sx_) / dt;
      svy_ = 0.6 * svy_ + 0.4 * (v[1] - sy_) / dt;
    } else if (dt > kMotionGapMs) {
      svx_ = svy_ = 0;
    }
  } else {  // a new stimulus somewhere else
    svx_ = svy_ = 0;
    ++serial_;
  }
  stim_ = true;
  sx_ = v[0];
  sy_ = v[1];
  st_ = t_ms;
  return true;
}

void GazeSource::start_script(double t_ms) {
  // goal() reads rows of script_ without an emptiness test while the script is on, so an empty one
  // is not started.
  if (script_.empty()) return;
  script_on_ = true;
  script_t0_ = t_ms;
  ++serial_;
}

void GazeSource::stop_script() {
  if (!script_on_) return;
  script_on_ = false;
  ++serial_;
}

Goal GazeSource::goal(double t_ms) const {
  Goal g;
  g.serial = serial_;
  if (target_) {
    g.kind = GoalKind::Target;
    g.x = tx_;
    g.y = ty_;
    return g;
  }
  if (stim_) {
    g.kind = GoalKind::Stimulus;
    const double age = t_ms - st_;
    if (age <= kMotionGapMs) {
      // An age of 180 ms moves the point by 100 ms of velocity: from x 400 at 0.5 px/ms to 450. A
      // time before the announcement counts as age 0.
      const double ahead = std::clamp(age, 0.0, kExtrapolateMs);
      g.x = sx_ + svx_ * ahead;
      g.y = sy_ + svy_ * ahead;
      g.vx = svx_;
      g.vy = svy_;
    } else {  // the dot stopped where it was last announced
      g.x = sx_;
      g.y = sy_;
    }
    return g;
  }
  if (script_on_) {
    g.kind = GoalKind::Script;
    const double t = t_ms - script_t0_;
    auto it = std::upper_bound(script_.begin(), script_.end(), t,
                               [](double v, const ScriptPoint& p) { return v < p.t_ms; });
    if (it == script_.begin()) {
      g.x = it->x;
      g.y = it->y;
    } else if (it == script_.end()) {
      g.x = script_.back().x;
      g.y = script_.back().y;
    } else {
      const ScriptPoint& a = *(it - 1);
      const ScriptPoint& b = *it;
      const double span = b.t_ms - a.t_ms;
      // Rows in time order give a.t_ms <= t < b.t_ms, so f runs from 0 to just under 1: rows at
      // 100 and 300 with t = 150 give 0.25.
      const double f = span > 0 ? (t - a.t_ms) / span : 1.0;
      g.x = a.x + (b.x - a.x) * f;
      g.y = a.y + (b.y - a.y) * f;
      if (span > 0) {
        g.vx = (b.x - a.x) / span;
        g.vy = (b.y - a.y) / span;
      }
    }
    return g;
  }
  return g;  // free viewing
}

}  // namespace kxsim
