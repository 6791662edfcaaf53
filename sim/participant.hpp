// participant.hpp -- a simulated participant looking at the display: the
// gaze of both eyes over time and the fixations, saccades and blinks that a
// tracker's parser would report for it.
//
// The eye fixates with slow drift and microsaccades, jumps between
// fixations with saccades whose duration follows the main sequence (2.2 ms
// per degree plus 21 ms; minimum-jerk profile ending in a small overshoot
// that settles within the saccade), pursues a moving goal with a gain a
// little under 1 and catches up with saccades when it falls behind, and
// blinks at a steady mean rate (gaze and pupil lost for the blink's
// duration).  What it looks at comes from its GazeSource (gaze_source.hpp).
// What the tracker measures is the true gaze plus a constant calibration
// offset and white noise of a chosen RMS.  The right eye follows the left
// with a small vergence offset and noise of its own.  Everything is
// deterministic for a given seed and the same inputs.
//
// Units: gaze in display pixels, velocities in degrees per second, pupil
// size in area units, head-referenced positions in the usual 15000-unit
// plane, pupil positions in camera units; times in tracker milliseconds.
#ifndef KESTRIX_SIM_PARTICIPANT_HPP
#define KESTRIX_SIM_PARTICIPANT_HPP

#include <cstdint>
#include <random>
#include <vector>

#include "gaze_source.hpp"

namespace kxsim {

// Status bit of samples and eye events while the pupil is lost.
inline constexpr uint16_t kStatusPupilLost = 0x0080;

struct ParticipantConfig {
  uint64_t seed = 1;
  // false: no model at all -- both eyes fixed on the display's centre, no
  // noise, no events (a baseline for the model's cost).
  bool model = true;
  int screen_w = 1024, screen_h = 768;
  double ppd = 36.0;               // pixels per degree at the display centre (see set_geometry)
  // The display's size in millimetres and the eye's distance from it; with
  // the size in pixels they give ppd (set_geometry).
  double screen_mm_w = 300.0, screen_mm_h = 225.0, distance_mm = 600.0;
  double mean_fixation_ms = 250.0; // free viewing: fixation durations log-normal around this
  double min_fixation_ms = 80.0, max_fixation_ms = 1500.0;
  double min_saccade_deg = 1.0, max_saccade_deg = 18.0;
  double noise_deg = 0.03;         // RMS distance of the measured gaze from the true one
  double offset_x_deg = 0.30, offset_y_deg = 0.20;  // constant calibration error
  double drift_deg_per_s = 0.15;   // slow drift during a fixation
  double microsaccade_hz = 1.0;    // mean rate of microsaccades during fixations
  double blink_rate_hz = 0.25;     // mean blinks per second (15 a minute)
  double mean_blink_ms = 130.0;    // blink durations 60..400 ms around this
  double pursuit_gain = 0.92;      // eye velocity / goal velocity in smooth pursuit
  double catchup_deg = 1.0;        // a position error this large brings a catch-up saccade
  double latency_ms = 180.0;       // mean saccade latency to a goal that jumped
  double overshoot = 0.05;         // saccade overshoot, fraction of the amplitude
  double pupil_area = 900.0;       // mean pupil size; right eye 4% larger
  double vergence_px = 6.0;        // right eye's horizontal offset
  double fixupdate_ms = 0.0;       // > 0: fixation updates at this interval
};

// ppd from the display's size in pixels and millimetres and the viewing
// distance (unchanged when any of them is not positive).
void set_geometry(ParticipantConfig& cfg);

enum class Phase : uint8_t { Fixation, Saccade, Blink };

// The state of one eye at one sample.
struct EyeFrame {
  bool valid = true;     // false during a blink: no gaze, no pupil
  double gx = 0, gy = 0; // gaze, pixels
  double px = 0, py = 0; // pupil position, camera units
  double hx = 0, hy = 0; // head-referenced position
  double pupil = 0;      // pupil size
  double vel = 0;        // velocity, degrees per second
};

struct Frame {
  uint32_t time = 0;        // tracker time, ms
  Phase phase = Phase::Fixation;
  EyeFrame eye[2];          // [0] left, [1] right
  double resx = 0, resy = 0;  // resolution, pixels per degree
};

// One parsed eye event with every value a tracker fills (the stream picks
// which of them to send).  code: 3..9 as in the item coding.
struct EyeEventInfo {
  uint16_t code = 0;
  int eye = 0;
  uint32_t sttime = 0, entime = 0;
  double gst[2]{}, gen[2]{}, gav[2]{};   // gaze x, y
  double pst[2]{}, pen[2]{}, pav[2]{};   // pupil position x, y
  double hst[2]{}, hen[2]{}, hav[2]{};   // head-referenced x, y
  double sta = 0, ena = 0, ava = 0;      // pupil size
  double svel = 0, evel = 0, avel = 0, pvel = 0;
  double supd[2]{}, eupd[2]{};           // resolution at start, end (x, y)
  uint16_t status = 0;
  bool has_end = false;                  // an end or update event
};

class Participant {
 public:
  explicit Participant(const ParticipantConfig& cfg = {});

  const ParticipantConfig& config() const { return cfg_; }

  // Starts parsing at tracker time t_ms: the current fixation becomes a new
  // episode whose start event comes with the next sample.
  void begin(double t_ms);
  // Computes the sample at t_ms (later than the previous one) into out and
  // appends the events that this sample completes or starts, both eyes.
  void step(double t_ms, Frame& out, std::vector<EyeEventInfo>& events);
  // Ends parsing: appends the end events of the episode in progress.
  void finish(std::vector<EyeEventInfo>& events);
  // Keeps the participant looking about outside a recording: runs the gaze
  // on to t_ms in steps of step_ms and leaves the newest sample in out (the
  // events found are not kept).  Across a jump of the clock by more than
  // max_gap_ms either way the eye stays where it was.
  void run_to(double t_ms, Frame& out, double step_ms = 2.0, double max_gap_ms = 1000.0);

  // The tracker shows a target at (x, y) pixels: the participant looks
  // there until release_target() or the next target.
  void look_at(double x, double y) { src_.show_target(x, y); }
  void release_target() { src_.release_target(); }
  GazeSource& source() { return src_; }
  // The display's size in pixels changed (ppd follows when the millimetre
  // geometry is set).
  void set_screen(int w, int h);
  // Fixation updates every ms milliseconds (0: none), from the next episode.
  void set_fixupdate_ms(double ms) { cfg_.fixupdate_ms = ms; }
  // The mean measured gaze of the first eye over the newest window_ms of
  // samples (blinks left out); false when there was none.
  bool mean_gaze(double window_ms, double& x, double& y) const;

 private:
  struct Accum {
    int n = 0, npupil = 0;
    double g[2]{}, p[2]{}, h[2]{}, pupil = 0, vel = 0, pvel = 0;
    EyeFrame first, last;
    double res_first[2]{}, res_last[2]{};
    uint32_t sttime = 0, last_time = 0;
    void reset() { *this = Accum(); }
  };

  void start_episode(Phase p, double t_ms);
  void shift_time(double d_ms);
  void plan_fixation(double t_ms);
  void plan_free_saccade(double t_ms);
  void plan_saccade_to(double t_ms, double x, double y, double vx, double vy);
  void plan_blink(double t_ms);
  void emit_start(uint32_t t, std::vector<EyeEventInfo>& events);
  void emit_end(std::vector<EyeEventInfo>& events, bool update);
  EyeEventInfo summary(int eye, const Accum& a, uint16_t code) const;
  void fill_eye(EyeFrame& e, double x, double y, double vel, bool valid, int eye, double t_ms);
  double gauss(double sd);
  double uniform(double lo, double hi);
  void fixate(double t_ms, double dt, const Goal& g, double& vel);

  ParticipantConfig cfg_;
  std::mt19937_64 rng_;
  GazeSource src_;
  Phase phase_ = Phase::Fixation;
  double phase_end_ = 0;          // ms: end of a saccade or blink; free viewing: of the fixation
  double fix_start_ = 0;
  double fix_x_ = 0, fix_y_ = 0;  // true gaze during fixation and pursuit
  double drift_vx_ = 0, drift_vy_ = 0;  // px per ms
  double pur_vx_ = 0, pur_vy_ = 0;      // pursuit velocity, px per ms
  double sac_x0_ = 0, sac_y0_ = 0, sac_x1_ = 0, sac_y1_ = 0, sac_t0_ = 0, sac_dur_ = 0;
  double sac_over_ = 0;
  // microsaccade in progress: displacement, start, duration, part applied
  double mic_dx_ = 0, mic_dy_ = 0, mic_t0_ = 0, mic_dur_ = 0, mic_done_ = 1;
  double next_micro_ = 0, next_blink_ = 0;
  double sac_due_ = -1;           // >= 0: a saccade to the goal starts then
  uint64_t goal_serial_ = 0;
  double last_t_ = 0;
  bool started_ = false;          // begin() was called
  bool need_start_ = false;       // start events go out with the next sample
  double next_update_ = 0;
  // the newest measured gaze of the first eye, for mean_gaze()
  struct Recent {
    double t = 0, x = 0, y = 0;
    bool valid = false;
  };
  static constexpr size_t kRecent = 1024;
  Recent recent_[kRecent];
  size_t recent_n_ = 0;
  Accum acc_[2], upd_[2];
};

}  // namespace kxsim

#endif  // KESTRIX_SIM_PARTICIPANT_HPP
