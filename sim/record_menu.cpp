// record_menu.cpp -- the record-abort menu and the tracker's faults during a
// recording.
#include "record_menu.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "parse_number.hpp"
#include "timer_queue.hpp"
#include "trackersim.hpp"

namespace kxsim {

struct RecordMenu::State {
  explicit State(TrackerSim& s) : sim(s) {}

  TrackerSim& sim;
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  TimerQueue timers;  // guarded by mu
  std::vector<RecordingFault> faults;
  std::function<void()> die_action;
  int menu_return_ms = 20;
  int started = 0;
  int menu_requests = 0;
  std::thread worker;

  void schedule(int delay_ms, std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (stopping) return;
      timers.post(delay_ms, std::move(fn));
    }
    cv.notify_all();
  }

  void run() {
    std::unique_lock<std::mutex> lk(mu);
    timers.serve(lk, cv, [this] { return stopping; });
  }

  void enter(int mode) {
    sim.set_mode(mode, false);
    sim.send_header_update();
  }

  bool break_off() { return sim.end_recording(MODE_RECORD_MENU); }

  void choose(int item) {
    sim.send_status(STAT_MENU_SELECTION, {static_cast<int16_t>(kRecordMenuNumber), static_cast<int16_t>(item), 0, 0});
    enter(MODE_IDLE);
  }

  void step(const MenuStep& s) {
    switch (s.kind) {
      case MenuStep::Choose: choose(s.item); break;
      case MenuStep::Idle: enter(MODE_IDLE); break;
      case MenuStep::Calibrate: enter(kCalibrationMode); break;
      case MenuStep::DriftCorrect: enter(MODE_DRIFT_CORRECTION); break;
      case MenuStep::Camera: enter(kCameraImageMode); break;
      case MenuStep::Setup: enter(MODE_SETUP_MENU); break;
      case MenuStep::Menu: enter(MODE_RECORD_MENU); break;
      case MenuStep::Silent: sim.set_silent(true); break;
    }
  }

  // The action is copied under the lock and run outside it, so it may itself use the setters and
  // counters that take mu.
  void die() {
    std::function<void()> action;
    {
      std::lock_guard<std::mutex> lk(mu);
      action = die_action;
    }
    if (action) action();
    else sim.stop();
  }

  // Runs a fault whose time has come.
  void fire(const RecordingFault& f, std::weak_ptr<State> weak) {
    switch (f.kind) {
      case RecordingFault::BreakOff: {
        // No recording was in progress, so there is no menu to go through and the steps are
        // dropped.
        if (!break_off()) return;
        int at = 0;
        // Delays add up from the break-off, and the first step also waits one interval: with
        // step_ms 500 the steps camera, menu, 3 run 500, 1000 and 1500 ms after it.
        for (const MenuStep& s : f.steps) {
          at += f.step_ms;
          schedule(at, [weak, s] {
            if (auto st = weak.lock()) st->step(s);
          });
        }
        break;
      }
      case RecordingFault::Ends: sim.end_recording(MODE_IDLE); break;
      case RecordingFault::Silent: sim.set_silent(true); break;
      case RecordingFault::Die: die(); break;
    }
  }
};

RecordMenu::RecordMenu(TrackerSim& sim) : st_(std::make_shared<State>(sim)) {
  std::weak_ptr<State> weak = st_;
  // Counts the recordings the display PC starts and arms their faults; the
  // command goes on to the tracker's own handling.
  sim.add_command_handler("start_recording", [weak](const std::string&, CommandRule&) {
    auto st = weak.lock();
    if (!st) return false;
    // The matching faults are copied out first, since schedule() takes the mutex held during the
    // search.
    std::vector<RecordingFault> due;
    {
      std::lock_guard<std::mutex> lk(st->mu);
      // Counted before the comparison, so the first recording matches trial 1. The count only
      // grows, so a fault stays in the list yet fires for one recording at most.
      ++st->started;
      for (const auto& f : st->faults)
        if (f.trial == st->started) due.push_back(f);
    }
    for (const auto& f : due)
      st->schedule(f.after_ms, [weak, f] {
        if (auto s = weak.lock()) s->fire(f, weak);
      });
    return false;
  });
  sim.add_command_handler("display_user_menu", [weak](const std::string&, CommandRule& answer) {
    auto st = weak.lock();
    if (!st) return false;
    int wait;
    {
      std::lock_guard<std::mutex> lk(st->mu);
      ++st->menu_requests;
      // Read when the command arrives; a later set_menu_return_ms() does not shift a return
      // already queued.
      wait = st->menu_return_ms;
    }
    answer.result = 0;
    st->schedule(wait, [weak] {
      if (auto s = weak.lock()) s->enter(MODE_RECORD_MENU);
    });
    return true;
  });
  // A raw pointer is enough here because the destructor joins the thread before it lets go of st_.
  st_->worker = std::thread([s = st_.get()] { s->run(); });
}

// Pending callbacks are discarded, but one already running is waited for. The object must
// therefore not be destroyed from the worker itself, for instance by a scripted die action, as a
// thread cannot join itself.
RecordMenu::~RecordMenu() {
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    st_->stopping = true;
    st_->timers.clear();
  }
  st_->cv.notify_all();
  if (st_->worker.joinable()) st_->worker.join();
}

bool RecordMenu::break_off() { return st_->break_off(); }
void RecordMenu::choose(int item) { st_->choose(item); }

// The reverse order of choose(): the mode changes now, on the caller's thread, and just the
// selection status is queued. No second mode change follows it.
void RecordMenu::choose_after_idle(int item, int gap_ms) {
  st_->enter(MODE_IDLE);
  std::weak_ptr<State> weak = st_;
  st_->schedule(gap_ms, [weak, item] {
    if (auto s = weak.lock())
      s->sim.send_status(STAT_MENU_SELECTION,
                         {static_cast<int16_t>(kRecordMenuNumber), static_cast<int16_t>(item), 0, 0});
  });
}

void RecordMenu::enter(int mode) { st_->enter(mode); }
void RecordMenu::step(const MenuStep& s) { st_->step(s); }
bool RecordMenu::end_recording() { return st_->sim.end_recording(MODE_IDLE); }
void RecordMenu::go_silent(bool silent) { st_->sim.set_silent(silent); }
void RecordMenu::die() { st_->die(); }

void RecordMenu::set_menu_return_ms(int ms) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->menu_return_ms = ms;
}

void RecordMenu::set_die_action(std::function<void()> action) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->die_action = std::move(action);
}

// Faults are looked up when a recording starts, so one added for trial 2 after the second start
// never fires.
void RecordMenu::add(const RecordingFault& f) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->faults.push_back(f);
}

int RecordMenu::recordings_started() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->started;
}

int RecordMenu::menu_requests() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->menu_requests;
}

// ---- command line ----

const char* RecordMenuOptions::usage() {
  return "  --break-off N:MS:STEPS\n"
         "                         the operator breaks the Nth recording off MS ms after it\n"
         "                         starts and goes through the record-abort menu: STEPS is a\n"
         "                         comma list of 1-4 (choose that item), idle, calibrate, drift,\n"
         "                         camera, setup, menu (back to the menu), silent (the tracker\n"
         "                         stops sending where it is), one every --menu-step-ms;\n"
         "                         e.g. --break-off 2:1500:camera,menu,3 or 1:500:camera,silent\n"
         "  --menu-step-ms MS      time between the operator's menu steps (default 500)\n"
         "  --end-recording N:MS   the tracker ends the Nth recording by itself after MS ms\n"
         "  --go-silent N:MS       the tracker stops sending anything MS ms into the Nth\n"
         "                         recording (it keeps its socket and goes on logging)\n"
         "  --die N:MS             the tracker process is killed MS ms into the Nth recording\n";
}

bool RecordMenuOptions::handles(const std::string& o) {
  return o == "--break-off" || o == "--end-recording" || o == "--go-silent" || o == "--die" ||
         o == "--menu-step-ms";
}

namespace {

bool to_int(const std::string& s, long lo, long hi, int& out) {
  long v = 0;
  if (!parse_whole(s, lo, hi, v)) return false;
  out = static_cast<int>(v);
  return true;
}

bool parse_step(const std::string& w, MenuStep& s) {
  static const std::map<std::string, MenuStep::Kind> words = {
      {"idle", MenuStep::Idle},     {"calibrate", MenuStep::Calibrate}, {"drift", MenuStep::DriftCorrect},
      {"camera", MenuStep::Camera}, {"setup", MenuStep::Setup},         {"menu", MenuStep::Menu},
      {"silent", MenuStep::Silent}};
  auto it = words.find(w);
  if (it != words.end()) {
    s.kind = it->second;
    return true;
  }
  s.kind = MenuStep::Choose;
  return to_int(w, 1, 4, s.item);
}

}  // namespace

// Expects an option that handles() accepts: a name it does not recognise would fall through to the
// Die kind below.
bool RecordMenuOptions::parse(const std::string& option, const std::string& value, std::string& error) {
  if (option == "--menu-step-ms") {
    if (!to_int(value, 0, 3600000, menu_step_ms)) {
      error = "expected a time in ms";
      return false;
    }
    return true;
  }
  RecordingFault f;
  f.kind = option == "--break-off"       ? RecordingFault::BreakOff
           : option == "--end-recording" ? RecordingFault::Ends
           : option == "--go-silent"     ? RecordingFault::Silent
                                         : RecordingFault::Die;
  // For "2:1500:camera,menu,3" the colons are at 1 and 6, giving n "2", ms "1500" and the steps
  // "camera,menu,3".
  const size_t c1 = value.find(':');
  const size_t c2 = c1 == std::string::npos ? std::string::npos : value.find(':', c1 + 1);
  const std::string n = value.substr(0, c1);
  const std::string ms = c1 == std::string::npos ? "" : value.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
  if (!to_int(n, 1, 1000000, f.trial) || !to_int(ms, 0, 86400000, f.after_ms)) {
    error = "expected N:MS";
    return false;
  }
  if (f.kind == RecordingFault::BreakOff) {
    if (c2 == std::string::npos) {
      error = "expected N:MS:STEPS";
      return false;
    }
    std::string rest = value.substr(c2 + 1);
    size_t pos = 0;
    // The <= lets the empty word after a trailing comma reach parse_step() instead of being passed
    // over silently.
    while (pos <= rest.size()) {
      size_t comma = rest.find(',', pos);
      std::string w = rest.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      MenuStep s;
      if (!parse_step(w, s)) {
        error = "unknown menu step '" + w + "'";
        return false;
      }
      f.steps.push_back(s);
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
  } else if (c2 != std::string::npos) {
    error = "expected N:MS";
    return false;
  }
  // Reached only when the whole value parsed, so a failed option leaves the list as it was.
  // Repeated options add up, even for the same recording.
  faults.push_back(f);
  return true;
}

void RecordMenuOptions::apply_to(RecordMenu& menu) const {
  // Works on copies, and fills in the step interval only now, so --menu-step-ms counts wherever it
  // stands among the options.
  for (RecordingFault f : faults) {
    f.step_ms = menu_step_ms;
    menu.add(f);
  }
}

}  // namespace kxsim
