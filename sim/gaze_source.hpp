// gaze_source.hpp -- what the simulated participant looks at.
//
// In order of precedence:
//   1. the target the tracker shows (calibration, validation, drift
//      correction), held until the next one or until it is released;
//   2. the stimulus position the display program announces in a message
//      ("STIMULUS_AT x y" by default), held until the next such message;
//      a message of that prefix without two numbers withdraws it;
//   3. a scripted path: rows of time (ms from the start of each recording)
//      and x, y in pixels, interpolated, the last row held;
//   4. free viewing of the screen's centre region (the participant picks
//      its own fixation points).
//
// The stimulus's velocity is estimated from successive announcements, so
// that a moving dot is pursued and caught up with, not jumped after.
//
// Not thread-safe: the owner (the data stream) serialises every call.
#ifndef KESTRIX_SIM_GAZE_SOURCE_HPP
#define KESTRIX_SIM_GAZE_SOURCE_HPP

#include <cstdint>
#include <string>
#include <vector>

namespace kxsim {

enum class GoalKind : uint8_t { Free, Script, Stimulus, Target };

struct Goal {
  GoalKind kind = GoalKind::Free;
  double x = 0, y = 0;    // pixels
  double vx = 0, vy = 0;  // pixels per ms (0 for a still goal)
  uint64_t serial = 0;    // changes whenever the goal jumps (a new target, a new source)
};

struct ScriptPoint {
  double t_ms = 0, x = 0, y = 0;
};

// Reads a gaze script: one row per line, "time_ms x y" separated by blanks
// or commas; lines starting with '#' and a first line that is not numeric
// (a header) are skipped; times must not decrease.  False with the reason
// in error.
bool load_gaze_script(const std::string& path, std::vector<ScriptPoint>& out, std::string& error);

class GazeSource {
 public:
  // ---- the tracker's targets ----
  void show_target(double x, double y);
  void release_target();
  // ---- the program's announcements ----
  void set_stimulus_prefix(const std::string& p) { prefix_ = p; }
  const std::string& stimulus_prefix() const { return prefix_; }
  // A message text received at t_ms; true when it was an announcement.
  bool message(const std::string& text, double t_ms);
  // ---- the script ----
  void set_script(std::vector<ScriptPoint> pts) { script_ = std::move(pts); }
  bool has_script() const { return !script_.empty(); }
  // The script's time zero (a recording started) and its end (none runs).
  void start_script(double t_ms);
  void stop_script();

  // Where to look at t_ms.
  Goal goal(double t_ms) const;

 private:
  bool target_ = false;
  double tx_ = 0, ty_ = 0;
  std::string prefix_ = "STIMULUS_AT";
  bool stim_ = false;
  double sx_ = 0, sy_ = 0, st_ = 0;   // newest announcement
  double svx_ = 0, svy_ = 0;          // estimated velocity, px/ms
  std::vector<ScriptPoint> script_;
  bool script_on_ = false;
  double script_t0_ = 0;
  uint64_t serial_ = 1;
};

}  // namespace kxsim

#endif  // KESTRIX_SIM_GAZE_SOURCE_HPP
