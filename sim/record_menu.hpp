// record_menu.hpp -- the operator at the simulated tracker during a
// recording: breaking the trial off into the record-abort menu and going
// through that menu, and the tracker misbehaving mid-recording (stopping
// the recording by itself, going silent, being killed).
//
// The record-abort menu: the operator breaks the recording off; the stream
// stops (its blocks are closed) and the tracker shows menu 1 (mode 7, which
// the display PC sees as its user-menu flag).  From the menu the operator
// chooses an item (status 150 with menu 1 and the item, sent while the menu
// is still shown, then the tracker goes idle), or goes into calibration
// (mode 11), drift correction (mode 13), the camera image (mode 2) or the
// setup menu (mode 3) and comes back to the menu, or leaves it for idle.
// The command "display_user_menu 1" is answered with 0 and brings the menu
// back after a short while (menu_return_ms).
//
// All of this can be done at once from a test (the operator calls below),
// or scripted for the Nth recording the display PC starts (add()); the
// kestrix-trackersim options of record_menu_usage() fill such scripts.
//
// Threading: one worker thread runs the scripted and delayed steps; every
// public call is safe from any thread.  Construct after the simulator (so
// this is destroyed first).
#ifndef KESTRIX_SIM_RECORD_MENU_HPP
#define KESTRIX_SIM_RECORD_MENU_HPP

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "trackersim.hpp"

namespace kxsim {

class TrackerSim;

// Mode codes of the menu and of the places the operator goes from it:
// MODE_RECORD_MENU, and these two of trackersim.hpp.
inline constexpr int kCameraImageMode = MODE_CAMERA_IMAGE;
inline constexpr int kCalibrationMode = MODE_CALIBRATION;
// The menu number the tracker reports with a selection from it.
inline constexpr int kRecordMenuNumber = 1;

// One thing the operator does in the menu.
struct MenuStep {
  // Silent: the tracker stops sending anything, where the steps before left it.
  enum Kind { Choose, Idle, Calibrate, DriftCorrect, Camera, Setup, Menu, Silent } kind = Choose;
  int item = 0;  // Choose: the item (1 to 4)
};

// A scripted event of one recording.
struct RecordingFault {
  enum Kind {
    BreakOff,  // the operator breaks off, then takes `steps`, one every step_ms
    Ends,      // the tracker stops recording by itself and goes idle
    Silent,    // the tracker stops sending anything (socket kept)
    Die,       // the tracker dies (the die action; by default the simulator stops)
  } kind = BreakOff;
  int trial = 1;       // the Nth recording started since construction, from 1
  int after_ms = 1000; // how long after the recording command
  std::vector<MenuStep> steps;
  int step_ms = 500;
};

class RecordMenu {
 public:
  explicit RecordMenu(TrackerSim& sim);
  ~RecordMenu();
  RecordMenu(const RecordMenu&) = delete;
  RecordMenu& operator=(const RecordMenu&) = delete;

  // ---- the operator, now ----
  // Breaks the recording off into the menu; false when not recording.
  bool break_off();
  // Chooses an item while the menu is shown; the tracker then goes idle.
  void choose(int item);
  // Leaves the menu for idle first and reports the choice gap_ms later
  // (a choice that reaches the display PC after the idle header).
  void choose_after_idle(int item, int gap_ms);
  // Goes to a mode with a header update: kCalibrationMode,
  // MODE_DRIFT_CORRECTION, kCameraImageMode, MODE_SETUP_MENU, MODE_IDLE,
  // or MODE_RECORD_MENU to come back to the menu.
  void enter(int mode);
  void step(const MenuStep& s);

  // ---- the tracker, now ----
  bool end_recording();           // stops by itself, goes idle
  void go_silent(bool silent = true);
  void die();                     // runs the die action

  // ---- settings and scripts ----
  // How long "display_user_menu 1" takes to show the menu again (default 20 ms).
  void set_menu_return_ms(int ms);
  // What die() does; by default the simulator stops (its socket closes
  // without a word, as when the process is killed).
  void set_die_action(std::function<void()> action);
  // Faults for recordings still to come.
  void add(const RecordingFault& f);

  int recordings_started() const;  // recording commands seen
  int menu_requests() const;       // "display_user_menu 1" commands answered

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// The kestrix-trackersim options of this module.
struct RecordMenuOptions {
  std::vector<RecordingFault> faults;
  int menu_step_ms = 500;

  static const char* usage();  // one or more lines each, for --help
  static bool handles(const std::string& option);
  // Parses one option's value; false with `error` set when malformed.
  bool parse(const std::string& option, const std::string& value, std::string& error);
  void apply_to(RecordMenu& menu) const;
};

}  // namespace kxsim

#endif  // KESTRIX_SIM_RECORD_MENU_HPP
