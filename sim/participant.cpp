// participant.cpp -- the gaze model of the simulated participant and the
// parser that turns it into fixation, saccade and blink events.
#include "participant.hpp"

#include <algorithm>
#include <cmath>

#include "item_encoder.hpp"

namespace kxsim {
namespace {

// Simulates two eyes as a chain of episodes: a fixation is followed by a saccade or a blink, and
// either of those by a new fixation. Each step() makes one sample: it changes the episode if its
// planned end has passed, computes the gaze, fills both eyes and adds them to running sums, from
// which the events are made. acc_ sums over the whole episode, upd_ since the last fixation
// update. Random draws share one seeded generator, so an added or dropped draw changes the gaze
// that follows.
constexpr double kPi = 3.14159265358979323846;

// If lo is above hi, hi wins.
double clamp(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

}  // namespace

Participant::Participant(const ParticipantConfig& cfg) : cfg_(cfg), rng_(cfg.seed) {
  fix_x_ = cfg_.screen_w / 2.0;
  fix_y_ = cfg_.screen_h / 2.0;
}

// With a zero or negative sd nothing is drawn, as normal_distribution needs a positive one.
double Participant::gauss(double sd) {
  if (sd <= 0) return 0;
  return std::normal_distribution<double>(0.0, sd)(rng_);
}

// Only notes the target: the next saccade goes there, after the current fixation and any blink. A
// second call before then replaces the first.
void Participant::look_at(double x, double y) {
  have_target_ = true;
  target_x_ = x;
  target_y_ = y;
}

void Participant::begin(double t_ms) {
  started_ = true;
  last_t_ = t_ms;
  // Parsing starts with the participant fixating where the gaze is now.
  if (phase_ == Phase::Saccade) {
    fix_x_ = sac_x1_;
    fix_y_ = sac_y1_;
  }
  plan_fixation(t_ms);
  start_episode(Phase::Fixation, t_ms);
}

// Clears the sums, so emit_end() must have run for the old episode. The start event waits for the
// first sample, whose position it carries.
void Participant::start_episode(Phase p, double t_ms) {
  phase_ = p;
  need_start_ = true;
  acc_[0].reset();
  acc_[1].reset();
  upd_[0].reset();
  upd_[1].reset();
  next_update_ = t_ms + cfg_.fixupdate_ms;
}

void Participant::plan_fixation(double t_ms) {
  const double sigma = 0.45;
  // A lognormal's mean is exp(mu + sigma²/2), so subtracting that half keeps the mean at the
  // configured value. For 300 ms the median becomes about 271 ms; the clamp below can shift the
  // mean a little.
  const double mu = std::log(std::max(cfg_.mean_fixation_ms, 1.0)) - sigma * sigma / 2;
  const double d = std::lognormal_distribution<double>(mu, sigma)(rng_);
  phase_end_ = t_ms + clamp(d, cfg_.min_fixation_ms, cfg_.max_fixation_ms);
  const double dir = std::uniform_real_distribution<double>(0, 2 * kPi)(rng_);
  const double speed = cfg_.drift_deg_per_s * cfg_.ppd / 1000.0;  // px per ms
  drift_vx_ = speed * std::cos(dir);
  drift_vy_ = speed * std::sin(dir);
}

void Participant::plan_saccade(double t_ms) {
  const double w = cfg_.screen_w, h = cfg_.screen_h;
  const double mx = 0.05 * w, my = 0.05 * h;
  double x1 = 0, y1 = 0;
  if (have_target_) {
    x1 = target_x_;
    y1 = target_y_;
    // A target serves for one saccade; later ones are random again.
    have_target_ = false;
  } else {
    bool found = false;
    // Looks for a landing point at least 5% inside the edges: at 1024x768, x from 51.2 to 972.8.
    for (int tries = 0; tries < 32 && !found; ++tries) {
      const double amp = clamp(std::lognormal_distribution<double>(std::log(6.0), 0.6)(rng_),
                               cfg_.min_saccade_deg, cfg_.max_saccade_deg);
      const double dir = std::uniform_real_distribution<double>(0, 2 * kPi)(rng_);
      x1 = fix_x_ + amp * cfg_.ppd * std::cos(dir);
      y1 = fix_y_ + amp * cfg_.ppd * std::sin(dir);
      found = x1 >= mx && x1 <= w - mx && y1 >= my && y1 <= h - my;
    }
    if (!found) {  // head back towards the middle of the display
      // Halfway to the centre: from x = 1000 on a 1024 pixel display to 756.
      x1 = (fix_x_ + w / 2) / 2;
      y1 = (fix_y_ + h / 2) / 2;
    }
  }
  sac_x0_ = fix_x_;
  sac_y0_ = fix_y_;
  sac_x1_ = x1;
  sac_y1_ = y1;
  const double amp_deg = std::hypot(x1 - fix_x_, y1 - fix_y_) / cfg_.ppd;
  // Main sequence: duration grows linearly with amplitude.
  sac_dur_ = 2.2 * amp_deg + 21.0;
  sac_t0_ = t_ms;
  phase_end_ = t_ms + sac_dur_;
}

void Participant::plan_blink(double t_ms) {
  const double sigma = 0.3;
  const double mu = std::log(std::max(cfg_.mean_blink_ms, 1.0)) - sigma * sigma / 2;
  // Leaves the fixation point alone, so the gaze resumes near it.
  phase_end_ = t_ms + clamp(std::lognormal_distribution<double>(mu, sigma)(rng_), 60.0, 400.0);
}

void Participant::fill_eye(EyeFrame& e, double x, double y, double vel, bool valid, int eye,
                           double t_ms) {
  e.valid = valid;
  if (!valid) {
    // Resets the whole frame, so no values from an earlier sample survive while the pupil is lost.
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
  const double ax = (x - cx) / cfg_.ppd * kPi / 180.0, ay = (y - cy) / cfg_.ppd * kPi / 180.0;
  // The tangent projects the gaze angle onto a flat plane: 10 degrees give about 2645.
  e.hx = 15000.0 * std::tan(ax);
  e.hy = 15000.0 * std::tan(ay);
  const double slow = 1.0 + 0.05 * std::sin(2 * kPi * t_ms / 7000.0);
  // The floor of 1 keeps noise from making a valid pupil's area zero or negative.
  e.pupil = std::max(1.0, cfg_.pupil_area * (eye ? 1.04 : 1.0) * slow + gauss(4.0));
}

void Participant::step(double t_ms, Frame& out, std::vector<EyeEventInfo>& events) {
  if (!started_) begin(t_ms);
  // A time that runs backwards counts as no time passed.
  const double dt = std::max(t_ms - last_t_, 0.0);
  last_t_ = t_ms;

  // Episode changes happen at the first sample past the planned end.
  if (t_ms >= phase_end_) {
    // Must come before phase_ and the sums change, since the end event is made from both.
    emit_end(events, false);
    if (phase_ == Phase::Fixation) {
      // Blinks per second times the seconds per cycle gives the chance per fixation: 0.2 Hz and a
      // 300 ms mean give 0.2 * 345 / 1000 = 0.069.
      const double p_blink =
          clamp(cfg_.blink_rate_hz * (cfg_.mean_fixation_ms + 45.0) / 1000.0, 0.0, 0.9);
      if (std::uniform_real_distribution<double>(0, 1)(rng_) < p_blink) {
        plan_blink(t_ms);
        start_episode(Phase::Blink, t_ms);
      } else {
        plan_saccade(t_ms);
        start_episode(Phase::Saccade, t_ms);
      }
    } else {
      if (phase_ == Phase::Saccade) {
        fix_x_ = sac_x1_;
        fix_y_ = sac_y1_;
      } else {  // a blink leaves the eye close to where it was
        fix_x_ += gauss(0.3 * cfg_.ppd);
        fix_y_ += gauss(0.3 * cfg_.ppd);
      }
      plan_fixation(t_ms);
      start_episode(Phase::Fixation, t_ms);
    }
  }

  double x = fix_x_, y = fix_y_, vel = 0;
  bool valid = true;
  switch (phase_) {
    case Phase::Fixation: {
      fix_x_ += drift_vx_ * dt;
      fix_y_ += drift_vy_ * dt;
      x = fix_x_;
      y = fix_y_;
      vel = cfg_.drift_deg_per_s + std::abs(gauss(1.0));
      break;
    }
    case Phase::Saccade: {
      const double tau = clamp((t_ms - sac_t0_) / sac_dur_, 0.0, 1.0);
      // A smooth path from 0 to 1 that starts and ends at rest; halfway through the time, s is
      // 0.5.
      const double s = tau * tau * tau * (10 - 15 * tau + 6 * tau * tau);
      // The derivative of s, 1.875 at the middle: 10 degrees in 43 ms peak at about 436 degrees
      // per second.
      const double ds = 30 * tau * tau * (1 - tau) * (1 - tau);
      x = sac_x0_ + (sac_x1_ - sac_x0_) * s;
      y = sac_y0_ + (sac_y1_ - sac_y0_) * s;
      const double amp_deg = std::hypot(sac_x1_ - sac_x0_, sac_y1_ - sac_y0_) / cfg_.ppd;
      vel = ds * amp_deg / (sac_dur_ / 1000.0) + std::abs(gauss(1.0));
      break;
    }
    case Phase::Blink:
      valid = false;
      break;
  }

  // Whole milliseconds, so at 2000 Hz two successive samples share a time.
  const uint32_t t = static_cast<uint32_t>(std::floor(t_ms));
  out.time = t;
  out.phase = phase_;
  const double cx = cfg_.screen_w / 2.0, cy = cfg_.screen_h / 2.0;
  const double rx = (x - cx) / cx, ry = (y - cy) / cy;
  out.resx = cfg_.ppd * (1.0 - 0.08 * rx * rx);
  out.resy = cfg_.ppd * (1.0 - 0.08 * ry * ry);
  const double noise_px = cfg_.noise_deg * cfg_.ppd;
  for (int e = 0; e < 2; ++e) {
    const double ex = x + (e ? cfg_.vergence_px : 0.0) + gauss(noise_px);
    const double ey = y + gauss(noise_px);
    fill_eye(out.eye[e], ex, ey, vel, valid, e, t_ms);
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
      // Lost samples count in n but not in npupil, so they do not pull the averages towards zero.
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

  // After the sums are fed, because the start event reads its position from them.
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

// The next step() begins a new fixation; a second finish() in a row adds nothing.
void Participant::finish(std::vector<EyeEventInfo>& events) {
  if (!started_) return;
  emit_end(events, false);
  started_ = false;
}

// Moves the plan along with the clock, so the current episode keeps its remaining time.
void Participant::shift_time(double d_ms) {
  last_t_ += d_ms;
  phase_end_ += d_ms;
  sac_t0_ += d_ms;
  next_update_ += d_ms;
}

void Participant::run_to(double t_ms, Frame& out, double step_ms, double max_gap_ms) {
  if (!started_) begin(t_ms);  // the eye stays; a new fixation is planned
  else if (std::abs(t_ms - last_t_) > max_gap_ms) shift_time(t_ms - last_t_);
  // A zero or negative step would keep the loop below from ever reaching the end.
  step_ms = std::max(step_ms, 0.1);
  const double end = std::max(t_ms, last_t_);
  std::vector<EyeEventInfo> events;
  double t = last_t_;
  // Runs at least once, so out is filled even when no time has passed. The events of these steps
  // are discarded.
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
  // Without a valid sample, as in a blink, the averages keep their defaults and nothing is divided
  // by zero.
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
    ev.sttime = t;
    // The end is not known yet; has_end tells this zero from a real time.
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
    // An update covers the time since the last one, an end event the whole episode.
    const Accum& a = update ? upd_[e] : acc_[e];
    if (a.n == 0) continue;
    EyeEventInfo ev = summary(e, a, code);
    ev.has_end = true;
    events.push_back(ev);
  }
}

}  // namespace kxsim
