// participant.cpp -- the gaze model of the simulated participant and the
// parser that turns it into fixation, saccade and blink events.
#include "participant.hpp"

#include <algorithm>
#include <cmath>

#include "item_encoder.hpp"

namespace kxsim {
namespace {

// Moves a simulated gaze through fixations, saccades and blinks, one sample at a time, and turns
// it into measured eye data and parsed events. step() closes an episode whose time is up, plans
// the next, computes the true gaze, adds offset and noise, and feeds the result to per-eye
// accumulators. Events are summaries of those accumulators, so an end event has to be emitted
// before start_episode() resets them and changes phase_. All random draws come from one seeded
// generator, so adding, dropping or reordering a draw changes everything after it.
constexpr double kPi = 3.14159265358979323846;

double clamp(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

}  // namespace

// Pixels per degree is the width of one degree at the viewing distance divided by the width of a
// pixel. With the defaults, 600 mm * tan(1 deg) = 10.47 mm and a pixel is 300 / 1024 = 0.293 mm,
// which gives about 35.7. Only the horizontal size is used, and ppd then serves both axes.
void set_geometry(ParticipantConfig& cfg) {
  if (cfg.screen_w <= 0 || cfg.screen_mm_w <= 0 || cfg.distance_mm <= 0) return;
  const double mm_per_px = cfg.screen_mm_w / cfg.screen_w;
  cfg.ppd = cfg.distance_mm * std::tan(kPi / 180.0) / mm_per_px;
}

// The gaze starts at the display centre. ppd is taken from cfg as it stands; set_geometry() is not
// called here.
Participant::Participant(const ParticipantConfig& cfg) : cfg_(cfg), rng_(cfg.seed) {
  fix_x_ = cfg_.screen_w / 2.0;
  fix_y_ = cfg_.screen_h / 2.0;
}

// A zero sd returns without drawing, so switching a noise source off also shifts the random
// sequence that later calls see.
double Participant::gauss(double sd) {
  if (sd <= 0) return 0;
  return std::normal_distribution<double>(0.0, sd)(rng_);
}

double Participant::uniform(double lo, double hi) {
  return std::uniform_real_distribution<double>(lo, hi)(rng_);
}

// The gaze position is not rescaled. Doubling the width alone doubles ppd.
void Participant::set_screen(int w, int h) {
  if (w <= 0 || h <= 0) return;
  // The same display in millimetres, now with this many pixels.
  cfg_.screen_w = w;
  cfg_.screen_h = h;
  set_geometry(cfg_);
}

// Walks the ring from the newest sample backwards and stops at the first one older than the
// window. The ring holds kRecent samples, so at 1 ms per sample a window beyond about a second is
// cut short. x and y stay untouched when false is returned.
bool Participant::mean_gaze(double window_ms, double& x, double& y) const {
  const size_t n = std::min(recent_n_, kRecent);
  if (!n) return false;
  const double newest = recent_[(recent_n_ - 1) % kRecent].t;
  double sx = 0, sy = 0;
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) {
    const Recent& r = recent_[(recent_n_ - 1 - i) % kRecent];
    if (newest - r.t > window_ms) break;
    if (!r.valid) continue;
    sx += r.x;
    sy += r.y;
    ++k;
  }
  if (!k) return false;
  x = sx / static_cast<double>(k);
  y = sy / static_cast<double>(k);
  return true;
}

// A saccade cut off by the restart counts as landed, so the new fixation begins at its goal. Blink
// and microsaccade times already drawn are kept across restarts.
void Participant::begin(double t_ms) {
  started_ = true;
  last_t_ = t_ms;
  // Parsing starts with the participant fixating where the gaze is now.
  if (phase_ == Phase::Saccade) {
    fix_x_ = sac_x1_;
    fix_y_ = sac_y1_;
  }
  if (next_blink_ <= 0 && cfg_.blink_rate_hz > 0)
    next_blink_ = t_ms + std::exponential_distribution<double>(cfg_.blink_rate_hz)(rng_) * 1000.0;
  if (next_micro_ <= 0 && cfg_.microsaccade_hz > 0)
    next_micro_ = t_ms + std::exponential_distribution<double>(cfg_.microsaccade_hz)(rng_) * 1000.0;
  plan_fixation(t_ms);
  start_episode(Phase::Fixation, t_ms);
}

// Call this after emit_end(), which still needs the old phase_ and accumulators. The start event
// waits for need_start_ because it reports values of the episode's first sample, which has not
// been computed yet.
void Participant::start_episode(Phase p, double t_ms) {
  phase_ = p;
  need_start_ = true;
  acc_[0].reset();
  acc_[1].reset();
  upd_[0].reset();
  upd_[1].reset();
  next_update_ = t_ms + cfg_.fixupdate_ms;
  if (p == Phase::Fixation) fix_start_ = t_ms;
}

void Participant::plan_fixation(double t_ms) {
  const double sigma = 0.45;
  // The mean of a log-normal is exp(mu + sigma^2 / 2), so subtracting that term makes the
  // configured value the mean before clamping. For 250 ms the median becomes about 226 ms.
  const double mu = std::log(std::max(cfg_.mean_fixation_ms, 1.0)) - sigma * sigma / 2;
  const double d = std::lognormal_distribution<double>(mu, sigma)(rng_);
  phase_end_ = t_ms + clamp(d, cfg_.min_fixation_ms, cfg_.max_fixation_ms);
  const double dir = uniform(0, 2 * kPi);
  const double speed = cfg_.drift_deg_per_s * cfg_.ppd / 1000.0;  // px per ms
  drift_vx_ = speed * std::cos(dir);
  drift_vy_ = speed * std::sin(dir);
  // Marks any microsaccade in progress as done, so its remaining shift is not added to the new
  // fixation.
  mic_done_ = 1;
}

// Free viewing: a saccade of a natural amplitude to a point of the
// display's centre region (its middle half each way).
void Participant::plan_free_saccade(double t_ms) {
  const double w = cfg_.screen_w, h = cfg_.screen_h;
  double x1 = 0, y1 = 0;
  bool found = false;
  // Draws again until the landing point is in the central half; on 1024 x 768 that is x 256..768
  // and y 192..576. The limit on tries keeps an eye far outside that region from looping on.
  for (int tries = 0; tries < 32 && !found; ++tries) {
    const double amp = clamp(std::lognormal_distribution<double>(std::log(6.0), 0.6)(rng_),
                             cfg_.min_saccade_deg, cfg_.max_saccade_deg);
    const double dir = uniform(0, 2 * kPi);
    x1 = fix_x_ + amp * cfg_.ppd * std::cos(dir);
    y1 = fix_y_ + amp * cfg_.ppd * std::sin(dir);
    found = x1 >= 0.25 * w && x1 <= 0.75 * w && y1 >= 0.25 * h && y1 <= 0.75 * h;
  }
  if (!found) {  // head back towards the middle of the display
    x1 = (fix_x_ + w / 2) / 2;
    y1 = (fix_y_ + h / 2) / 2;
  }
  plan_saccade_to(t_ms, x1, y1, 0, 0);
}

// A saccade to a goal at (x, y) moving at (vx, vy) px/ms: it aims where the
// goal will be when the saccade ends.
void Participant::plan_saccade_to(double t_ms, double x, double y, double vx, double vy) {
  double dur = 21.0;
  double x1 = x, y1 = y;
  // Landing point and duration depend on each other, so they are refined in three passes. For a
  // goal 360 px away moving off at 0.36 px/ms with ppd 36, the duration goes 21, 43.5, 43.96,
  // 43.97 ms and the aim settles about 15.8 px ahead.
  for (int i = 0; i < 3; ++i) {
    x1 = x + vx * dur;
    y1 = y + vy * dur;
    const double amp_deg = std::hypot(x1 - fix_x_, y1 - fix_y_) / cfg_.ppd;
    dur = 2.2 * amp_deg + 21.0;  // the main sequence
  }
  // fix_x_ and fix_y_ keep the launch point during the flight; step() moves them to the goal when
  // the saccade ends.
  sac_x0_ = fix_x_;
  sac_y0_ = fix_y_;
  sac_x1_ = x1;
  sac_y1_ = y1;
  sac_dur_ = dur;
  // Drawn anew per saccade with a spread of 40% of the setting, and floored at zero so the eye
  // never turns back before reaching the goal.
  sac_over_ = std::max(cfg_.overshoot * (1.0 + 0.4 * gauss(1.0)), 0.0);
  sac_t0_ = t_ms;
  phase_end_ = t_ms + sac_dur_;
  sac_due_ = -1;
}

void Participant::plan_blink(double t_ms) {
  const double sigma = 0.3;
  const double mu = std::log(std::max(cfg_.mean_blink_ms, 1.0)) - sigma * sigma / 2;
  const double dur = clamp(std::lognormal_distribution<double>(mu, sigma)(rng_), 60.0, 400.0);
  phase_end_ = t_ms + dur;
  // Blinks come as a renewal process whose mean interval, counted from
  // blink start to blink start, is 1 / rate.
  const double gap = cfg_.blink_rate_hz > 0
                         ? std::exponential_distribution<double>(cfg_.blink_rate_hz)(rng_) * 1000.0
                         : 1e300;
  // Leaves at least 300 ms between the end of this blink and the start of the next, however short
  // the drawn gap is.
  next_blink_ = t_ms + std::max(gap, dur + 300.0);
  // The blink cancels a pending saccade. If the goal is still more than catchup_deg away
  // afterwards, step() schedules a new one.
  sac_due_ = -1;
}

void Participant::fill_eye(EyeFrame& e, double x, double y, double vel, bool valid, int eye,
                           double t_ms) {
  e.valid = valid;
  if (!valid) {
    // Clears the values left from the previous sample. A fresh EyeFrame is valid by default, hence
    // the second assignment.
    e = EyeFrame{};
    e.valid = false;
    return;
  }
  const double cx = cfg_.screen_w / 2.0, cy = cfg_.screen_h / 2.0;
  e.gx = x;
  e.gy = y;
  e.vel = vel;
  // Camera image of the pupil: about 2 camera units per pixel, mirrored.
  e.px = -(x - cx) * 2.1 + (eye ? 180.0 : -180.0);
  e.py = (y - cy) * 2.1;
  // Pixels become a visual angle and then a position on a plane 15000 units away: one degree off
  // centre gives about 262 units.
  const double ax = (x - cx) / cfg_.ppd * kPi / 180.0, ay = (y - cy) / cfg_.ppd * kPi / 180.0;
  e.hx = 15000.0 * std::tan(ax);
  e.hy = 15000.0 * std::tan(ay);
  const double slow = 1.0 + 0.05 * std::sin(2 * kPi * t_ms / 7000.0);
  // The floor of 1 keeps an open eye from reporting a zero pupil.
  e.pupil = std::max(1.0, cfg_.pupil_area * (eye ? 1.04 : 1.0) * slow + gauss(4.0));
}

// One step of fixation or pursuit: drift, microsaccades and the pursuit
// velocity move the true gaze; vel gets its speed in degrees per second.
void Participant::fixate(double t_ms, double dt, const Goal& g, double& vel) {
  // Pursuit: the eye's velocity follows the goal's with a gain under 1
  // and a lag of some 60 ms.
  const double want_x = cfg_.pursuit_gain * g.vx, want_y = cfg_.pursuit_gain * g.vy;
  // The exponential form makes the lag independent of the sample rate: k is 0.0165 for a 1 ms step
  // and 0.0328 for 2 ms, which equals two 1 ms steps.
  const double k = 1.0 - std::exp(-dt / 60.0);
  pur_vx_ += (want_x - pur_vx_) * k;
  pur_vy_ += (want_y - pur_vy_) * k;
  double vx = pur_vx_, vy = pur_vy_;
  // Above 1 degree per second the eye counts as pursuing, and both drift and new microsaccades are
  // suppressed.
  const bool pursuing = std::hypot(vx, vy) * 1000.0 / cfg_.ppd > 1.0;
  if (!pursuing) {
    vx += drift_vx_;
    vy += drift_vy_;
  }
  fix_x_ += vx * dt;
  fix_y_ += vy * dt;
  double speed = std::hypot(vx, vy) * 1000.0 / cfg_.ppd;

  // Microsaccades: small quick shifts, back towards the goal when the eye
  // has drifted off it.
  if (mic_done_ >= 1 && !pursuing && cfg_.microsaccade_hz > 0 && t_ms >= next_micro_) {
    const double amp = uniform(0.05, 0.25) * cfg_.ppd;
    double dir = uniform(0, 2 * kPi);
    if (g.kind != GoalKind::Free && std::hypot(g.x - fix_x_, g.y - fix_y_) > 0.1 * cfg_.ppd)
      dir = std::atan2(g.y - fix_y_, g.x - fix_x_);
    mic_dx_ = amp * std::cos(dir);
    mic_dy_ = amp * std::sin(dir);
    mic_t0_ = t_ms;
    mic_dur_ = 2.2 * amp / cfg_.ppd + 21.0;
    mic_done_ = 0;
    next_micro_ = t_ms + std::exponential_distribution<double>(cfg_.microsaccade_hz)(rng_) * 1000.0;
  }
  if (mic_done_ < 1) {
    const double tau = clamp((t_ms - mic_t0_) / mic_dur_, 0.0, 1.0);
    // s is the fraction of the shift reached and ds its slope. Only the increase since the last
    // sample is added, so the shift combines with drift and sums to exactly the planned
    // displacement. Halfway through, s is 0.5 and ds peaks at 1.875, so a 0.2 degree shift over
    // 21.4 ms adds about 17.5 degrees per second.
    const double s = tau * tau * tau * (10 - 15 * tau + 6 * tau * tau);
    const double ds = 30 * tau * tau * (1 - tau) * (1 - tau);
    fix_x_ += mic_dx_ * (s - mic_done_);
    fix_y_ += mic_dy_ * (s - mic_done_);
    mic_done_ = s >= 1 ? 1 : s;
    speed += ds * std::hypot(mic_dx_, mic_dy_) / cfg_.ppd / (mic_dur_ / 1000.0);
  }
  vel = speed + std::abs(gauss(1.0));
}

void Participant::step(double t_ms, Frame& out, std::vector<EyeEventInfo>& events) {
  // Without the model, no events are appended and the mean_gaze() ring is not filled.
  if (!cfg_.model) {
    out.time = static_cast<uint32_t>(std::floor(t_ms));
    out.phase = Phase::Fixation;
    out.resx = out.resy = cfg_.ppd;
    for (int e = 0; e < 2; ++e) {
      EyeFrame& f = out.eye[e];
      f = EyeFrame{};
      f.gx = cfg_.screen_w / 2.0;
      f.gy = cfg_.screen_h / 2.0;
      f.pupil = cfg_.pupil_area;
    }
    return;
  }
  if (!started_) begin(t_ms);
  // The first sample after begin() has dt 0, so drift and pursuit do not move the eye yet.
  const double dt = std::max(t_ms - last_t_, 0.0);
  last_t_ = t_ms;
  const Goal g = src_.goal(t_ms);
  const bool new_goal = g.serial != goal_serial_;
  goal_serial_ = g.serial;

  // Episode changes happen at the first sample past their time.
  if (phase_ != Phase::Fixation && t_ms >= phase_end_) {
    // The current sample has not been accumulated yet, so the old episode ends at the previous
    // sample and the new one starts at this one.
    emit_end(events, false);
    if (phase_ == Phase::Saccade) {
      fix_x_ = sac_x1_;
      fix_y_ = sac_y1_;
    } else {  // a blink leaves the eye close to where it was
      fix_x_ += gauss(0.2 * cfg_.ppd);
      fix_y_ += gauss(0.2 * cfg_.ppd);
    }
    plan_fixation(t_ms);
    start_episode(Phase::Fixation, t_ms);
  } else if (phase_ == Phase::Fixation) {
    const double err = std::hypot(g.x - fix_x_, g.y - fix_y_) / cfg_.ppd;
    if (g.kind != GoalKind::Free) {
      // A goal that jumped is looked at after a saccade latency; one the
      // eye falls behind is caught up with sooner.
      if (new_goal && err > 0.5) {
        // A new jump replaces a saccade time already pending, so latency counts from the latest
        // jump.
        sac_due_ = t_ms + clamp(std::lognormal_distribution<double>(
                                    std::log(std::max(cfg_.latency_ms, 1.0)), 0.25)(rng_),
                                80.0, 600.0);
      } else if (sac_due_ < 0 && err > cfg_.catchup_deg) {
        sac_due_ = t_ms + uniform(50.0, 110.0);
      }
    } else if (new_goal) {
      sac_due_ = -1;
    }
    const bool settled = t_ms - fix_start_ >= cfg_.min_fixation_ms;
    // A blink takes precedence over a due saccade, but waits until the fixation has lasted its
    // minimum.
    if (settled && t_ms >= next_blink_) {
      emit_end(events, false);
      plan_blink(t_ms);
      start_episode(Phase::Blink, t_ms);
    } else if (g.kind != GoalKind::Free && sac_due_ >= 0 && t_ms >= sac_due_) {
      if (err > 0.4) {
        emit_end(events, false);
        plan_saccade_to(t_ms, g.x, g.y, g.vx, g.vy);
        start_episode(Phase::Saccade, t_ms);
      } else {
        sac_due_ = -1;  // pursuit brought the eye there
      }
    } else if (g.kind == GoalKind::Free && t_ms >= phase_end_) {
      // With no goal to follow, the planned fixation length decides when the eye moves on; with a
      // goal, phase_end_ is ignored during fixation.
      emit_end(events, false);
      plan_free_saccade(t_ms);
      start_episode(Phase::Saccade, t_ms);
    }
  }

  double x = fix_x_, y = fix_y_, vel = 0;
  bool valid = true;
  switch (phase_) {
    case Phase::Fixation: {
      fixate(t_ms, dt, g, vel);
      x = fix_x_;
      y = fix_y_;
      break;
    }
    case Phase::Saccade: {
      // Minimum-jerk to a point just past the goal in the first 85% of the
      // duration, then back onto it.
      const double tau = clamp((t_ms - sac_t0_) / sac_dur_, 0.0, 1.0);
      const double o = sac_over_;
      auto mj = [](double u) { return u * u * u * (10 - 15 * u + 6 * u * u); };
      auto mjd = [](double u) { return 30 * u * u * (1 - u) * (1 - u); };
      double s, ds;
      if (tau <= 0.85) {
        // With an overshoot of 0.05, s climbs to 1.05 at 85% of the duration and returns to
        // exactly 1 at the end. A 10 degree saccade lasts 43 ms and peaks near 540 degrees per
        // second. Dividing by 0.85 or 0.15 rescales the slope to the whole duration.
        s = (1 + o) * mj(tau / 0.85);
        ds = (1 + o) * mjd(tau / 0.85) / 0.85;
      } else {
        s = (1 + o) - o * mj((tau - 0.85) / 0.15);
        ds = o * mjd((tau - 0.85) / 0.15) / 0.15;
      }
      x = sac_x0_ + (sac_x1_ - sac_x0_) * s;
      y = sac_y0_ + (sac_y1_ - sac_y0_) * s;
      const double amp_deg = std::hypot(sac_x1_ - sac_x0_, sac_y1_ - sac_y0_) / cfg_.ppd;
      vel = ds * amp_deg / (sac_dur_ / 1000.0) + std::abs(gauss(1.0));
      // Pursuit keeps its velocity through the saccade.
      const double k = 1.0 - std::exp(-dt / 60.0);
      pur_vx_ += (cfg_.pursuit_gain * g.vx - pur_vx_) * k;
      pur_vy_ += (cfg_.pursuit_gain * g.vy - pur_vy_) * k;
      break;
    }
    case Phase::Blink:
      valid = false;
      // Under the closed lid the eye coasts at its last pursuit velocity, without following
      // changes of the goal.
      fix_x_ += pur_vx_ * dt;
      fix_y_ += pur_vy_ * dt;
      break;
  }

  const uint32_t t = static_cast<uint32_t>(std::floor(t_ms));
  out.time = t;
  out.phase = phase_;
  const double cx = cfg_.screen_w / 2.0, cy = cfg_.screen_h / 2.0;
  const double rx = (x - cx) / cx, ry = (y - cy) / cy;
  // Resolution falls off with the square of the distance from centre, down to 92% at the display
  // edge: 36 becomes 33.1.
  out.resx = cfg_.ppd * (1.0 - 0.08 * rx * rx);
  out.resy = cfg_.ppd * (1.0 - 0.08 * ry * ry);
  // Measured = true gaze + calibration offset + noise (RMS over both axes).
  const double noise_px = cfg_.noise_deg / std::sqrt(2.0) * cfg_.ppd;
  const double ox = cfg_.offset_x_deg * cfg_.ppd, oy = cfg_.offset_y_deg * cfg_.ppd;
  for (int e = 0; e < 2; ++e) {
    const double ex = x + ox + (e ? cfg_.vergence_px : 0.0) + gauss(noise_px);
    const double ey = y + oy + gauss(noise_px);
    fill_eye(out.eye[e], ex, ey, vel, valid, e, t_ms);
    // acc_ covers the whole episode, upd_ the stretch since the last fixation update.
    for (Accum* a : {&acc_[e], &upd_[e]}) {
      const EyeFrame& f = out.eye[e];
      if (a->n == 0) {
        a->first = f;
        a->sttime = t;
        a->res_first[0] = out.resx;
        a->res_first[1] = out.resy;
      }
      a->n++;
      a->last = f;
      a->last_time = t;
      a->res_last[0] = out.resx;
      a->res_last[1] = out.resy;
      // Sums and npupil take valid samples only, while n counts all, so lost samples do not pull
      // averages towards zero.
      if (f.valid) {
        a->npupil++;
        a->g[0] += f.gx;
        a->g[1] += f.gy;
        a->p[0] += f.px;
        a->p[1] += f.py;
        a->h[0] += f.hx;
        a->h[1] += f.hy;
        a->pupil += f.pupil;
        a->vel += f.vel;
        a->pvel = std::max(a->pvel, f.vel);
      }
    }
  }
  Recent& r = recent_[recent_n_ % kRecent];
  r.t = t_ms;
  r.x = out.eye[0].gx;
  r.y = out.eye[0].gy;
  r.valid = out.eye[0].valid;
  ++recent_n_;

  // Must follow the accumulation above, since the start event is a summary of the sample just
  // added.
  if (need_start_) {
    emit_start(t, events);
    need_start_ = false;
  }
  if (phase_ == Phase::Fixation && cfg_.fixupdate_ms > 0 && t_ms >= next_update_) {
    emit_end(events, true);
    upd_[0].reset();
    upd_[1].reset();
    next_update_ = t_ms + cfg_.fixupdate_ms;
  }
}

// phase_ is left alone so that begin() can complete an interrupted saccade. A second call appends
// nothing.
void Participant::finish(std::vector<EyeEventInfo>& events) {
  if (!started_) return;
  emit_end(events, false);
  started_ = false;
}

// Moves the stored schedule and start times together, so remaining durations survive a clock jump.
// A negative sac_due_ means none is pending and must stay as it is.
void Participant::shift_time(double d_ms) {
  last_t_ += d_ms;
  phase_end_ += d_ms;
  sac_t0_ += d_ms;
  next_update_ += d_ms;
  fix_start_ += d_ms;
  mic_t0_ += d_ms;
  next_micro_ += d_ms;
  next_blink_ += d_ms;
  if (sac_due_ >= 0) sac_due_ += d_ms;
}

void Participant::run_to(double t_ms, Frame& out, double step_ms, double max_gap_ms) {
  if (!started_) begin(t_ms);  // the eye stays; a new fixation is planned
  else if (std::abs(t_ms - last_t_) > max_gap_ms) shift_time(t_ms - last_t_);
  // A step of zero would never reach the end time.
  step_ms = std::max(step_ms, 0.1);
  const double end = std::max(t_ms, last_t_);
  std::vector<EyeEventInfo> events;
  double t = last_t_;
  // Runs at least once, so out is filled even when the time has not advanced. From 1000 to 1005 in
  // steps of 2 the samples fall at 1002, 1004 and 1005.
  do {
    t = std::min(t + step_ms, end);
    events.clear();
    step(t, out, events);
  } while (t < end);
}

EyeEventInfo Participant::summary(int eye, const Accum& a, uint16_t code) const {
  EyeEventInfo ev;
  ev.code = code;
  ev.eye = eye;
  ev.sttime = a.sttime;
  ev.entime = a.last_time;
  const EyeFrame& f = a.first;
  const EyeFrame& l = a.last;
  ev.gst[0] = f.gx; ev.gst[1] = f.gy;
  ev.pst[0] = f.px; ev.pst[1] = f.py;
  ev.hst[0] = f.hx; ev.hst[1] = f.hy;
  ev.gen[0] = l.gx; ev.gen[1] = l.gy;
  ev.pen[0] = l.px; ev.pen[1] = l.py;
  ev.hen[0] = l.hx; ev.hen[1] = l.hy;
  ev.sta = f.pupil;
  ev.ena = l.pupil;
  ev.svel = f.vel;
  ev.evel = l.vel;
  // A blink has no valid samples; its averages stay at zero and the division is skipped.
  if (a.npupil > 0) {
    const double n = a.npupil;
    for (int i = 0; i < 2; ++i) {
      ev.gav[i] = a.g[i] / n;
      ev.pav[i] = a.p[i] / n;
      ev.hav[i] = a.h[i] / n;
    }
    ev.ava = a.pupil / n;
    ev.avel = a.vel / n;
    ev.pvel = a.pvel;
  }
  ev.supd[0] = a.res_first[0]; ev.supd[1] = a.res_first[1];
  ev.eupd[0] = a.res_last[0]; ev.eupd[1] = a.res_last[1];
  ev.status = f.valid && l.valid ? 0 : kStatusPupilLost;
  return ev;
}

void Participant::emit_start(uint32_t t, std::vector<EyeEventInfo>& events) {
  const uint16_t code = phase_ == Phase::Fixation  ? EV_START_FIX
                        : phase_ == Phase::Saccade ? EV_START_SACC
                                                   : EV_START_BLINK;
  for (int e = 0; e < 2; ++e) {
    EyeEventInfo ev = summary(e, acc_[e], code);
    // summary() fills in an end time from the accumulator, which a start event must not carry.
    ev.sttime = t;
    ev.entime = 0;
    ev.has_end = false;
    events.push_back(ev);
  }
}

void Participant::emit_end(std::vector<EyeEventInfo>& events, bool update) {
  const uint16_t code = update                     ? EV_FIX_UPDATE
                        : phase_ == Phase::Fixation ? EV_END_FIX
                        : phase_ == Phase::Saccade  ? EV_END_SACC
                                                    : EV_END_BLINK;
  for (int e = 0; e < 2; ++e) {
    const Accum& a = update ? upd_[e] : acc_[e];
    // Nothing was sampled since the reset, for example when finish() directly follows begin(), so
    // there is no event to report.
    if (a.n == 0) continue;
    EyeEventInfo ev = summary(e, a, code);
    ev.has_end = true;
    events.push_back(ev);
  }
}

}  // namespace kxsim
