// setup_operator.hpp -- the simulated tracker's setup procedure and the
// operator at the tracker PC who runs it.
//
// While the display PC holds the tracker in setup, the operator follows the
// keys the display PC forwards (echo packets, action 10):
//
//   setup menu (mode 3)       c  calibrate        v  validate
//                             Enter  camera image (mode 2)
//                             Escape leave setup (idle, mode 1)
//   camera image (mode 2)     Enter or Escape: back to the setup menu
//   calibration (mode 11),    space or Enter: accept the target shown
//   validation (mode 12)      Escape: abort (result 27), back to the menu
//
// "accept_target_fixation" from the display PC accepts the target shown as
// well.  A calibration or validation shows its targets one after another
// (status 100 with the position, status 101 to hide it), and ends with a
// result (status 103) and the setup menu again.  In the automatic mode the
// operator calibrates and validates by itself once the display PC has
// entered setup, and then leaves setup.
//
// Drift correction ("start_drift_correction") is the simulator's own; the
// operator chooses its result, or that it never answers, and may accept
// its target after a dwell.
//
// Faults to order: the connection dropped when a given target is due, and
// the tracker going silent (nothing at all answered or sent).
//
// Threading: the operator has one thread of its own for everything that
// happens after a delay; every public call is safe from any thread.
#ifndef KESTRIX_SIM_SETUP_OPERATOR_HPP
#define KESTRIX_SIM_SETUP_OPERATOR_HPP

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "trackersim.hpp"

namespace kxsim {

// Mode codes of the setup procedure: MODE_CAMERA_IMAGE, MODE_CALIBRATION
// and MODE_VALIDATION of trackersim.hpp.

// Key codes the operator acts on.
enum : uint16_t {
  OPKEY_ENTER = 13,
  OPKEY_ESCAPE = 27,
  OPKEY_SPACE = 32,
  OPKEY_CALIBRATE = 'c',
  OPKEY_VALIDATE = 'v',
};

// The result a procedure ends with: a code (0 success, positive a failure,
// 27 aborted), or none at all (std::nullopt: no status 103 is sent).
using SetupResult = std::optional<int>;

struct OperatorConfig {
  bool automatic = false;      // calibrate, validate and leave setup by itself
  int targets = 9;             // 3, 5, 9 or 13
  int screen_w = 1024, screen_h = 768;
  SetupResult cal_result = 0;  // what a calibration ends with
  SetupResult val_result = 0;  // what a validation ends with
  SetupResult dc_result = 0;   // what a drift correction ends with once accepted
  bool dc_never = false;       // a drift correction never ends (accepting does nothing)
  int auto_trigger_ms = 0;     // > 0: a target is accepted by itself after this dwell
  int target_gap_ms = 10;      // between hiding one target and showing the next
  int move_after_ms = 0;       // > 0: a target moves once this long after it was shown
  int move_dx = 48, move_dy = 32;
  int start_delay_ms = 60;     // automatic mode: after the display PC entered setup
  int drop_at_target = -1;     // >= 0: the connection is closed instead of showing this target
  int silent_at_target = -1;   // >= 0: the tracker falls silent instead of showing this target
};

// The operator's view of the procedure.
enum class SetupPhase { Idle, Menu, CameraImage, Calibrating, Validating, DriftCorrection };

// One thing the operator did, for tests: a target shown ('S', x, y),
// hidden ('H'), a result ('R', code), a mode entered ('M', mode).
struct OperatorEvent {
  char what = 0;
  int a = 0, b = 0;
  bool operator==(const OperatorEvent&) const = default;
};

class SetupOperator {
 public:
  // Attach before a SimKeys of the same simulator, so that the operator
  // sees the display PC's keys first (it passes them on).
  explicit SetupOperator(TrackerSim& sim, OperatorConfig cfg = {});
  ~SetupOperator();
  SetupOperator(const SetupOperator&) = delete;
  SetupOperator& operator=(const SetupOperator&) = delete;

  OperatorConfig config() const;
  void set_config(const OperatorConfig& cfg);
  // Called with each target position shown (the participant looks there),
  // also the drift correction's.
  void set_gaze_hook(std::function<void(double x, double y)> look);
  // Called when a procedure is over: the participant may look elsewhere.
  void set_release_hook(std::function<void()> release);
  // Measures where the participant's gaze lands while a target at (x, y)
  // is accepted: the error (measured minus target) in degrees.  With it the
  // results carry their accuracy:
  //   "calibration: average A deg, worst W deg"   (what is left after the
  //                                                fit: each target's error
  //                                                less the mean error)
  //   "validation: average A deg, worst W deg"    (each target's error)
  //   "drift correction: offset D deg (x X, y Y)" (signed, degrees)
  // with "failed" after the procedure's name when its result is not 0.
  // Without it the texts are "calibration done", "validation done" and
  // "drift correction done".
  using MeasureHook = std::function<bool(double x, double y, double& dx_deg, double& dy_deg)>;
  void set_measure_hook(MeasureHook measure);

  // What the operator at the tracker PC can do; each as the key would.
  bool calibrate();
  bool validate();
  bool camera_image(bool on);
  bool leave_setup();
  bool accept_target();
  // Silence: nothing received is answered, nothing is sent.
  void set_silent(bool silent);
  bool silent() const;

  SetupPhase phase() const;
  // The target positions of a procedure of n targets on this screen.
  static std::vector<std::pair<int, int>> target_positions(int n, int w, int h);

  // What the display PC sent: its key codes (presses) in order, and the
  // buttons (button number, pressed) -- and what the operator did.
  std::vector<uint16_t> keys() const;
  std::vector<std::pair<int, bool>> buttons() const;
  std::vector<OperatorEvent> events() const;
  void clear();
  // Waits until pred() holds (checked after each thing the operator does
  // and every few milliseconds); true when it held in time.
  bool wait_for(const std::function<bool()>& pred, int timeout_ms) const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// Reads an operator mode for the command line: "keys" (follow the keys,
// the default) or "auto"; false for anything else.
bool parse_operator_mode(const std::string& text, bool& automatic);
// "ok", "none", "abort" or a number: a result for the command line.
bool parse_setup_result(const std::string& text, SetupResult& out);

}  // namespace kxsim

#endif  // KESTRIX_SIM_SETUP_OPERATOR_HPP
