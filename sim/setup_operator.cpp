// setup_operator.cpp -- the simulated tracker's setup procedure and its
// operator.
#include "setup_operator.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "commands.hpp"
#include "parse_number.hpp"
#include "timer_queue.hpp"
#include "wire.hpp"

namespace kxsim {

namespace {
using Clock = std::chrono::steady_clock;
}

// The state shared by the public calls, the simulator's handlers and the operator thread. mu is
// not recursive: functions ending in _locked expect it held, the others take it themselves and
// must not be called with it held. Calls into the simulator and the hooks from the procedure steps
// are made with mu released, so values are copied out under the lock first.
struct SetupOperator::State {
  explicit State(TrackerSim& s, OperatorConfig c) : sim(s), cfg(std::move(c)) {}

  TrackerSim& sim;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  OperatorConfig cfg;
  std::function<void(double, double)> look;
  std::function<void()> release;
  SetupOperator::MeasureHook measure;
  std::vector<std::pair<double, double>> errors;  // per accepted target, degrees
  // Stays -1 until a drift_correction_targets command has been read; a negative x means there is
  // no known target to look at or measure.
  int drift_x = -1, drift_y = -1;                 // the drift correction's target
  // The simulator's handlers hold this State by shared_ptr and can outlive the operator; with this
  // false they pass everything on and schedule nothing.
  bool attached = true;  // false once the SetupOperator is gone
  bool stopping = false;
  bool silent = false;
  SetupPhase phase = SetupPhase::Idle;
  uint64_t gen = 0;  // a new procedure (or its end) cancels what was scheduled for the old one

  // The procedure running: its targets, the one due or shown, and whether
  // it is visible.
  std::vector<std::pair<int, int>> pts;
  size_t idx = 0;
  bool visible = false;
  // Limits the target's jump to one per showing; show_due clears it for the next target.
  bool moved = false;
  int cur_x = 0, cur_y = 0;

  TimerQueue timers;  // guarded by mu
  std::thread thread;
  // Counts recorded events and echo input, so that wait_for can tell a real change from a wake-up
  // meant for the operator thread, which shares cv.
  uint64_t changes = 0;

  std::vector<uint16_t> keys;
  std::vector<std::pair<int, bool>> buttons;
  std::vector<OperatorEvent> events;

  // ---- with mu held ----
  void schedule_locked(int ms, std::function<void()> fn) {
    // The operator thread waits on the same cv, so it has to be woken to notice a task that is due
    // sooner than the one it is waiting for.
    timers.post(ms, std::move(fn));
    cv.notify_all();
  }
  void note_locked(OperatorEvent e) {
    events.push_back(e);
    ++changes;
    cv.notify_all();
  }

  // ---- without mu ----
  bool quiet() const {
    std::lock_guard<std::mutex> lk(mu);
    return silent;
  }
  void note(OperatorEvent e) {
    std::lock_guard<std::mutex> lk(mu);
    note_locked(e);
  }
  void enter_mode(int mode) {
    // Silence is tested in each sending function, so a step already under way when the tracker
    // falls silent sends nothing more and records no event for what was not sent.
    if (quiet()) return;
    sim.begin_mode_switch(mode);
    note({'M', mode, 0});
  }
  void show(int x, int y) {
    if (quiet()) return;
    sim.send_status(STAT_SHOW_TARGET, {static_cast<int16_t>(x), static_cast<int16_t>(y), 0, 0});
    std::function<void(double, double)> l;
    {
      // The hook is copied and the event noted in one locked step, but the hook is called after mu
      // is released: it is then free to call back into functions that lock mu, such as events() or
      // phase().
      std::lock_guard<std::mutex> lk(mu);
      l = look;
      note_locked({'S', x, y});
    }
    if (l) l(x, y);
  }
  void hide() {
    if (quiet()) return;
    sim.send_status(STAT_HIDE_TARGET);
    note({'H', 0, 0});
  }
  void result(int code, const std::string& text) {
    if (quiet()) return;
    sim.send_status(STAT_CAL_RESULT, {static_cast<int16_t>(code), 0, 0, 0}, text);
    note({'R', code, 0});
  }

  void release_gaze() {
    std::function<void()> r;
    {
      std::lock_guard<std::mutex> lk(mu);
      r = release;
    }
    if (r) r();
  }
  bool measure_at(int x, int y, double& dx, double& dy) {
    SetupOperator::MeasureHook m;
    {
      std::lock_guard<std::mutex> lk(mu);
      m = measure;
    }
    // False when no hook is set or when the hook itself reports no measurement; dx and dy count
    // only on true.
    return m && m(x, y, dx, dy);
  }

  void post(int ms, std::function<void()> fn) {
    std::lock_guard<std::mutex> lk(mu);
    schedule_locked(ms, std::move(fn));
  }

  // ---- the procedure (operator thread) ----
  bool start(SetupPhase kind) {
    uint64_t g;
    int gap;
    {
      std::lock_guard<std::mutex> lk(mu);
      // Starting from the menu alone keeps two procedures from overlapping, and makes a delayed
      // automatic start do nothing when setup has been left in the meantime.
      if (phase != SetupPhase::Menu || silent) return false;
      phase = kind;
      // Each later step carries this number and gives up once gen has moved on, so queued tasks
      // need not be found and removed when a procedure ends.
      g = ++gen;
      // The positions are fixed here for the whole run. A new target count or screen size set
      // while targets are being shown applies from the next procedure.
      pts = target_positions(cfg.targets, cfg.screen_w, cfg.screen_h);
      idx = 0;
      visible = false;
      errors.clear();
      gap = cfg.target_gap_ms;
    }
    enter_mode(kind == SetupPhase::Calibrating ? MODE_CALIBRATION : MODE_VALIDATION);
    post(gap, [this, g] { show_due(g); });
    return true;
  }

  // Shows target idx and queues its optional move and acceptance. Both ordered faults are tested
  // before the target becomes visible; if both name the same index, the drop wins. Indices count
  // from 0, so the default -1 matches none.
  void show_due(uint64_t g) {
    int x, y, move_ms, trigger_ms;
    size_t i;
    {
      std::unique_lock<std::mutex> lk(mu);
      if (g != gen || visible || idx >= pts.size()) return;
      if (static_cast<int>(idx) == cfg.drop_at_target) {
        phase = SetupPhase::Idle;
        // The new generation makes steps still queued for this procedure do nothing.
        ++gen;
        // note() below locks mu again, so the lock has to be given up before it and before calling
        // into the simulator.
        lk.unlock();
        sim.close_connection();
        note({'D', 0, 0});
        return;
      }
      // No further step is posted on this path, so the procedure does not resume by itself when
      // the silence is lifted.
      if (static_cast<int>(idx) == cfg.silent_at_target) {
        silent = true;
        note_locked({'Q', 0, 0});
        return;
      }
      i = idx;
      x = cur_x = pts[idx].first;
      y = cur_y = pts[idx].second;
      visible = true;
      moved = false;
      move_ms = cfg.move_after_ms;
      trigger_ms = cfg.auto_trigger_ms;
    }
    show(x, y);
    // Both tasks carry the target's index as well as the generation, because gen stays the same
    // from one target to the next and could not tell a late task of target 2 from one meant for
    // target 3.
    if (move_ms > 0) post(move_ms, [this, g, i] { move(g, i); });
    if (trigger_ms > 0) post(trigger_ms, [this, g, i] { accept(g, i); });
  }

  void move(uint64_t g, size_t i) {
    int x, y;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (g != gen || idx != i || !visible || moved) return;
      moved = true;
      // cur_x and cur_y are updated, not just the copy sent, so that accept measures against the
      // new place: with the default move, a target at (512, 384) goes to (560, 416).
      x = cur_x += cfg.move_dx;
      y = cur_y += cfg.move_dy;
    }
    show(x, y);
  }

  // Accepts target i of procedure g (i == SIZE_MAX: whichever is shown).
  bool accept(uint64_t g, size_t i) {
    // Where the gaze is while the target is accepted.
    int tx, ty;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (g != gen || !visible) return false;
      tx = cur_x;
      ty = cur_y;
    }
    double dx = 0, dy = 0;
    // The hook runs without mu, so the display PC may end the procedure meanwhile. That is why the
    // generation and visibility are checked again below before anything is changed.
    const bool measured = measure_at(tx, ty, dx, dy);
    bool last;
    SetupPhase kind;
    SetupResult res;
    int gap, delay;
    bool automatic;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (g != gen || !visible) return false;
      // A dwell trigger queued for target 2 can fire after a key has already accepted it; idx is
      // then 3 and the late trigger is refused. Without this it would accept target 3 too early.
      if (i != SIZE_MAX && i != idx) return false;
      // Leaving setup or starting a drift correction raises gen but keeps visible as it was, so a
      // caller passing the current generation can get this far with no procedure running.
      if (phase != SetupPhase::Calibrating && phase != SetupPhase::Validating) return false;
      visible = false;
      ++idx;
      if (measured) errors.emplace_back(dx, dy);
      last = idx >= pts.size();
      kind = phase;
      // The result is the configured one; the measured errors affect its text, not its code.
      res = kind == SetupPhase::Calibrating ? cfg.cal_result : cfg.val_result;
      gap = cfg.target_gap_ms;
      delay = cfg.start_delay_ms;
      automatic = cfg.automatic;
      if (last) {
        // Phase and generation change in the same locked step as the last acceptance, so a second
        // key press finds the menu and cannot finish the procedure twice.
        phase = SetupPhase::Menu;
        ++gen;
      }
    }
    hide();
    if (!last) {
      post(gap, [this, g] { show_due(g); });
      return true;
    }
    // With no result configured the procedure still hides its target and returns to the menu; just
    // the result status and its event are left out. On the last target the order is hide, result,
    // gaze release, menu mode.
    if (res) result(*res, result_text(kind == SetupPhase::Calibrating, *res));
    release_gaze();
    enter_mode(MODE_SETUP_MENU);
    // The automatic run goes from calibration to validation to leaving setup, whatever the results
    // were: a failed or missing calibration result does not stop it.
    if (automatic) {
      if (kind == SetupPhase::Calibrating) post(delay, [this] { start(SetupPhase::Validating); });
      else post(delay, [this] { leave(); });
    }
    return true;
  }

  void abort_procedure() {
    bool shown;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (phase != SetupPhase::Calibrating && phase != SetupPhase::Validating) return;
      phase = SetupPhase::Menu;
      ++gen;
      // Between two targets nothing is on display, so a hide is sent just when one was visible.
      shown = visible;
      visible = false;
    }
    if (shown) hide();
    result(27, "aborted");
    release_gaze();
    enter_mode(MODE_SETUP_MENU);
  }

  // "calibration: average 0.05 deg, worst 0.09 deg" and the like (see
  // set_measure_hook).
  std::string result_text(bool calibration, int code) {
    std::vector<std::pair<double, double>> e;
    {
      std::lock_guard<std::mutex> lk(mu);
      e = errors;
    }
    std::string what = calibration ? "calibration" : "validation";
    // Accuracy is given only when every target was measured. With no hook, or one that failed at a
    // single target, the counts differ and the plain text is used.
    if (e.size() != pts_size()) return what + (code == 0 ? " done" : " failed");
    double mx = 0, my = 0;
    if (calibration) {  // the fit takes out the mean error
      for (auto& [x, y] : e) {
        mx += x;
        my += y;
      }
      // target_positions yields at least three points and the sizes are equal here, so there is no
      // division by zero.
      mx /= static_cast<double>(e.size());
      my /= static_cast<double>(e.size());
    }
    double sum = 0, worst = 0;
    for (auto& [x, y] : e) {
      // Example for three targets with errors (0.1, 0), (0.3, 0) and (0.2, 0): a calibration takes
      // off the mean 0.2, leaving 0.1, 0.1 and 0, so average 0.07 and worst 0.10. A validation
      // keeps the mean at 0 and reports 0.20 and 0.30.
      const double d = std::hypot(x - mx, y - my);
      sum += d;
      worst = std::max(worst, d);
    }
    char b[100];
    std::snprintf(b, sizeof b, "%s%s: average %.2f deg, worst %.2f deg", what.c_str(),
                  code == 0 ? "" : " failed", sum / static_cast<double>(e.size()), worst);
    return b;
  }
  size_t pts_size() {
    std::lock_guard<std::mutex> lk(mu);
    return pts.size();
  }

  bool leave() {
    {
      std::lock_guard<std::mutex> lk(mu);
      // Works from the menu, the camera image and a running procedure, whose queued steps the new
      // generation cancels. A drift correction is not ended this way.
      if (phase == SetupPhase::Idle || phase == SetupPhase::DriftCorrection || silent) return false;
      phase = SetupPhase::Idle;
      ++gen;
    }
    enter_mode(MODE_IDLE);
    return true;
  }

  bool camera(bool on) {
    {
      std::lock_guard<std::mutex> lk(mu);
      // Each direction has one valid starting phase, so switching the image on twice, or off from
      // the menu, returns false and sends no mode.
      const SetupPhase want_from = on ? SetupPhase::Menu : SetupPhase::CameraImage;
      if (phase != want_from || silent) return false;
      phase = on ? SetupPhase::CameraImage : SetupPhase::Menu;
    }
    enter_mode(on ? int{MODE_CAMERA_IMAGE} : int{MODE_SETUP_MENU});
    return true;
  }

  void on_key(uint16_t key) {
    SetupPhase p;
    {
      std::lock_guard<std::mutex> lk(mu);
      // The phase is copied and mu released because the actions below lock it themselves; each
      // checks the phase again before acting.
      p = phase;
    }
    switch (p) {
      case SetupPhase::Menu:
        if (key == OPKEY_CALIBRATE) start(SetupPhase::Calibrating);
        else if (key == OPKEY_VALIDATE) start(SetupPhase::Validating);
        else if (key == OPKEY_ENTER) camera(true);
        else if (key == OPKEY_ESCAPE) leave();
        break;
      case SetupPhase::CameraImage:
        if (key == OPKEY_ENTER || key == OPKEY_ESCAPE) camera(false);
        break;
      case SetupPhase::Calibrating:
      case SetupPhase::Validating:
        // A key names no target, so SIZE_MAX accepts whichever is visible; between two targets the
        // key has no effect.
        if (key == OPKEY_SPACE || key == OPKEY_ENTER) accept(current_gen(), SIZE_MAX);
        else if (key == OPKEY_ESCAPE) abort_procedure();
        break;
      default:
        break;
    }
  }

  uint64_t current_gen() const {
    std::lock_guard<std::mutex> lk(mu);
    return gen;
  }

  // The drift correction's end, as the operator chose it.
  void finish_drift() {
    SetupResult res;
    bool never;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (phase != SetupPhase::DriftCorrection || silent) return;
      res = cfg.dc_result;
      // An empty result counts as never ending. The phase then stays DriftCorrection, so further
      // attempts to accept end here as well.
      never = cfg.dc_never || !res;
      // Leaving the phase under the lock lets one acceptance through: a dwell trigger following a
      // key press finds Menu and returns.
      if (!never) phase = SetupPhase::Menu;
    }
    if (never) return;
    int x, y;
    {
      std::lock_guard<std::mutex> lk(mu);
      x = drift_x;
      y = drift_y;
    }
    double dx = 0, dy = 0;
    std::string text = *res == 0 ? "drift correction done" : "drift correction failed";
    if (x >= 0 && measure_at(x, y, dx, dy)) {
      char b[100];
      // Errors of 0.3 and -0.4 degrees with result 0 give "drift correction: offset 0.50 deg (x
      // +0.30, y -0.40)".
      std::snprintf(b, sizeof b, "drift correction%s: offset %.2f deg (x %+.2f, y %+.2f)",
                    *res == 0 ? "" : " failed", std::hypot(dx, dy), dx, dy);
      text = b;
    }
    sim.finish_drift_correction(*res, text);
    release_gaze();
    note({'R', *res, 0});
  }

  void loop() {
    std::unique_lock<std::mutex> lk(mu);
    // serve is entered with mu held, but the queued steps lock mu themselves, so it has to be
    // released while one runs.
    timers.serve(lk, cv, [this] { return stopping; });
  }
};

// Fractions are cut to whole pixels: on 1024 x 768 the centre is (512, 384) and the point {.1, .1}
// is (102, 76). A count other than 3, 5 or 13 gives nine points.
std::vector<std::pair<int, int>> SetupOperator::target_positions(int n, int w, int h) {
  // Fractions of the screen: the centre first, then the outer points.
  static const double k9[9][2] = {{.5, .5}, {.5, .1}, {.5, .9}, {.1, .5}, {.9, .5},
                                  {.1, .1}, {.9, .1}, {.1, .9}, {.9, .9}};
  static const double k13[4][2] = {{.3, .3}, {.7, .3}, {.3, .7}, {.7, .7}};
  static const double k3[3][2] = {{.5, .5}, {.1, .5}, {.9, .5}};
  std::vector<std::pair<int, int>> v;
  auto add = [&](const double p[2]) {
    v.emplace_back(static_cast<int>(p[0] * w), static_cast<int>(p[1] * h));
  };
  if (n == 3) {
    for (auto& p : k3) add(p);
  } else {
    // The first five entries of k9 are the centre and the cross around it, so their order matters:
    // five targets are simply the start of the nine, and thirteen are the nine plus the inner
    // four.
    const int base = n == 5 ? 5 : 9;
    for (int i = 0; i < base; ++i) add(k9[i]);
    if (n == 13)
      for (auto& p : k13) add(p);
  }
  return v;
}

SetupOperator::SetupOperator(TrackerSim& sim, OperatorConfig cfg)
    : st_(std::make_shared<State>(sim, std::move(cfg))) {
  std::shared_ptr<State> st = st_;
  State* s = st.get();
  // The thread and the queued tasks hold a plain pointer: a shared_ptr stored inside State would
  // keep State alive through itself. The destructor joins the thread before giving up its own
  // reference.
  s->thread = std::thread([s] { s->loop(); });

  // A silent tracker takes everything in and answers nothing.
  for (int t = 0; t < 256; ++t) {
    // Echo packets get their own handler below, which tests for silence itself.
    if (t == PKT_ECHO) continue;
    sim.add_packet_handler(static_cast<uint8_t>(t), [st](const Datagram&) {
      std::lock_guard<std::mutex> lk(st->mu);
      return st->attached && st->silent;
    });
  }
  sim.add_packet_handler(PKT_ECHO, [st](const Datagram& d) {
    wire::EchoFields f;
    if (!wire::decode_echo(d.bytes.data(), d.bytes.size(), f)) return false;
    std::lock_guard<std::mutex> lk(st->mu);
    if (!st->attached) return false;
    // Comes before the recording, so keys and buttons sent during silence do not show up in keys()
    // or buttons().
    if (st->silent) return true;
    if (f.key == 0xFFF0) return false;
    // A packet with a button number is taken as a button, pressed or released, and its key is not
    // looked at. Keys are recorded on action 10 alone, so releases leave no entry.
    if (f.button != 0) {
      st->buttons.emplace_back(f.button, f.action == 10);
    } else if (f.action == 10) {
      st->keys.push_back(f.key);
      const uint16_t key = f.key;
      State* s = st.get();
      // on_key needs mu, which this handler holds, so the key is handed to the operator thread;
      // keys queued here are acted on after the handler returns.
      st->schedule_locked(0, [s, key] { s->on_key(key); });
    }
    ++st->changes;
    st->cv.notify_all();
    return false;  // a SimKeys attached after the operator records it too
  });

  // The display PC's mode commands end whatever the operator was doing.
  sim.add_command_handler("setup_menu_mode", [st](const std::string&, CommandRule&) {
    std::lock_guard<std::mutex> lk(st->mu);
    if (!st->attached) return false;
    st->phase = SetupPhase::Menu;
    st->visible = false;
    // Steps still queued for an earlier procedure carry the old number and do nothing in the new
    // setup session.
    ++st->gen;
    if (st->cfg.automatic) {
      State* s = st.get();
      st->schedule_locked(st->cfg.start_delay_ms, [s] { s->start(SetupPhase::Calibrating); });
    }
    return false;  // the simulator switches the mode
  });
  sim.add_command_handler("set_idle_mode", [st](const std::string&, CommandRule&) {
    std::lock_guard<std::mutex> lk(st->mu);
    if (!st->attached) return false;
    st->phase = SetupPhase::Idle;
    st->visible = false;
    ++st->gen;
    return false;
  });
  // Targets go where the program's display has room for them.
  sim.add_command_handler("screen_pixel_coords", [st](const std::string& text, CommandRule&) {
    int w = 0, h = 0;
    std::lock_guard<std::mutex> lk(st->mu);
    // The size is used when the next procedure lays out its targets; text that does not parse
    // leaves the old size in place.
    if (st->attached && parse_screen_coords(text, w, h)) {
      st->cfg.screen_w = w;
      st->cfg.screen_h = h;
    }
    return false;
  });
  sim.add_command_handler("drift_correction_targets", [st](const std::string& text, CommandRule&) {
    int x = 0, y = 0;
    std::lock_guard<std::mutex> lk(st->mu);
    if (st->attached && parse_drift_targets(text, x, y)) {
      st->drift_x = x;
      st->drift_y = y;
    }
    return false;  // the simulator keeps the position too
  });
  sim.add_command_handler("start_drift_correction", [st](const std::string&, CommandRule&) {
    std::lock_guard<std::mutex> lk(st->mu);
    if (!st->attached) return false;
    st->phase = SetupPhase::DriftCorrection;
    ++st->gen;
    if (st->drift_x >= 0 && st->look) {  // the participant looks at the target
      // The hook is copied into the task, so it runs without mu, and a later set_gaze_hook does
      // not affect this call.
      auto look = st->look;
      const double x = st->drift_x, y = st->drift_y;
      st->schedule_locked(0, [look, x, y] { look(x, y); });
    }
    if (st->cfg.auto_trigger_ms > 0) {
      State* s = st.get();
      st->schedule_locked(st->cfg.auto_trigger_ms, [s] { s->finish_drift(); });
    }
    return false;  // the simulator starts it and shows the target
  });
  TrackerSim* simp = &sim;
  sim.add_command_handler("accept_target_fixation", [st, simp](const std::string&, CommandRule& ans) {
    State* s = st.get();
    std::lock_guard<std::mutex> lk(st->mu);
    if (!st->attached) return false;
    ans.result = 0;
    if (st->phase == SetupPhase::Calibrating || st->phase == SetupPhase::Validating) {
      // The generation is taken now: if the procedure ends before the task runs, the command does
      // not carry over to a new one. The answer is 0 as soon as the acceptance is queued, not once
      // it has happened.
      const uint64_t g = st->gen;
      st->schedule_locked(0, [s, g] { s->accept(g, SIZE_MAX); });
      return true;
    }
    // The operator's phase changes when the start command arrives; asking the simulator's mode as
    // well makes sure that it is in drift correction too.
    if (st->phase == SetupPhase::DriftCorrection && simp->mode() == MODE_DRIFT_CORRECTION) {
      st->schedule_locked(0, [s] { s->finish_drift(); });
      return true;
    }
    return false;
  });
}

SetupOperator::~SetupOperator() {
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    st_->attached = false;
    st_->stopping = true;
    st_->timers.clear();
    st_->cv.notify_all();
  }
  if (st_->thread.joinable()) st_->thread.join();
}

OperatorConfig SetupOperator::config() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->cfg;
}

void SetupOperator::set_config(const OperatorConfig& cfg) {
  std::lock_guard<std::mutex> lk(st_->mu);
  // Replaces the whole configuration, including a screen size taken from the display PC. To change
  // one setting, start from config().
  st_->cfg = cfg;
}

void SetupOperator::set_gaze_hook(std::function<void(double, double)> look) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->look = std::move(look);
}

void SetupOperator::set_release_hook(std::function<void()> release) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->release = std::move(release);
}

void SetupOperator::set_measure_hook(MeasureHook measure) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->measure = std::move(measure);
}

namespace {
// Runs fn on the operator's thread and waits for its answer.
bool on_thread(SetupOperator::State& s, std::mutex& mu, std::function<bool()> fn);
}  // namespace

bool SetupOperator::calibrate() {
  State* s = st_.get();
  return on_thread(*s, s->mu, [s] { return s->start(SetupPhase::Calibrating); });
}

bool SetupOperator::validate() {
  State* s = st_.get();
  return on_thread(*s, s->mu, [s] { return s->start(SetupPhase::Validating); });
}

bool SetupOperator::camera_image(bool on) {
  State* s = st_.get();
  return on_thread(*s, s->mu, [s, on] { return s->camera(on); });
}

bool SetupOperator::leave_setup() {
  State* s = st_.get();
  return on_thread(*s, s->mu, [s] { return s->leave(); });
}

bool SetupOperator::accept_target() {
  State* s = st_.get();
  return on_thread(*s, s->mu, [s] { return s->accept(s->current_gen(), SIZE_MAX); });
}

void SetupOperator::set_silent(bool silent) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->silent = silent;
}

bool SetupOperator::silent() const { return st_->quiet(); }

SetupPhase SetupOperator::phase() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->phase;
}

std::vector<uint16_t> SetupOperator::keys() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->keys;
}

std::vector<std::pair<int, bool>> SetupOperator::buttons() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->buttons;
}

std::vector<OperatorEvent> SetupOperator::events() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->events;
}

void SetupOperator::clear() {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->keys.clear();
  st_->buttons.clear();
  st_->events.clear();
}

// pred runs without mu, so it may call events(), keys() or phase(). A timeout of zero or less
// still tests it once.
bool SetupOperator::wait_for(const std::function<bool()>& pred, int timeout_ms) const {
  auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  for (;;) {
    if (pred()) return true;
    auto now = Clock::now();
    if (now >= deadline) return false;
    std::unique_lock<std::mutex> lk(st_->mu);
    const uint64_t c = st_->changes;
    // A change made between pred() and taking the lock is already in c and would not end the wait,
    // and some changes, such as set_silent, are not counted; the 5 ms limit has pred tested again
    // in those cases.
    st_->cv.wait_until(lk, std::min(deadline, now + std::chrono::milliseconds(5)),
                       [&] { return st_->changes != c; });
  }
}

namespace {

bool on_thread(SetupOperator::State& s, std::mutex& mu, std::function<bool()> fn) {
  struct Done {
    std::mutex m;
    std::condition_variable cv;
    bool done = false, result = false;
  };
  // Shared by the waiting caller and the queued task, so it lasts until both have finished with
  // it.
  auto d = std::make_shared<Done>();
  {
    std::lock_guard<std::mutex> lk(mu);
    if (s.stopping) return false;
    // mu is released at the end of this block, before the wait below: the task locks it and could
    // not finish otherwise.
    s.schedule_locked(0, [d, fn] {
      bool r = fn();
      std::lock_guard<std::mutex> l(d->m);
      d->result = r;
      d->done = true;
      d->cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> l(d->m);
  d->cv.wait(l, [&] { return d->done; });
  return d->result;
}

}  // namespace

bool parse_operator_mode(const std::string& text, bool& automatic) {
  // The output is left unchanged when the text is not recognised.
  if (text == "keys") automatic = false;
  else if (text == "auto") automatic = true;
  else return false;
  return true;
}

bool parse_setup_result(const std::string& text, SetupResult& out) {
  if (text == "ok") out = 0;
  else if (text == "none") out = std::nullopt;
  else if (text == "abort") out = 27;
  else {
    long v = 0;
    // The limits are those of int16_t, because the code is cast to that type when the result
    // status is sent. A failed parse leaves out unchanged.
    if (!parse_whole(text, -32768, 32767, v)) return false;
    out = static_cast<int>(v);
  }
  return true;
}

}  // namespace kxsim
