// participant_options.cpp -- reading the participant's options.
#include "participant_options.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "gaze_source.hpp"
#include "replay.hpp"
#include "stream_generator.hpp"

namespace kxsim {

namespace {

[[noreturn]] void bad(const char* opt, const char* v, const char* why) {
  std::fprintf(stderr, "kestrix-trackersim: bad %s '%s': %s\n", opt, v, why);
  std::exit(2);
}

double number(const char* opt, const char* v, double lo, double hi) {
  char* end = nullptr;
  errno = 0;
  const double d = std::strtod(v, &end);
  if (!*v || *end || errno || !(d >= lo && d <= hi)) {
    char why[80];
    std::snprintf(why, sizeof why, "a number from %g to %g", lo, hi);
    bad(opt, v, why);
  }
  return d;
}

// "A,B" or "AxB"
void pair(const char* opt, const char* v, double lo, double hi, double& a, double& b) {
  const char* sep = std::strpbrk(v, ",x");
  if (!sep) bad(opt, v, "two numbers, as 0.3,0.2");
  const std::string first(v, sep);
  a = number(opt, first.c_str(), lo, hi);
  b = number(opt, sep + 1, lo, hi);
}

}  // namespace

bool parse_participant_option(int argc, char** argv, int& i, StreamConfig& cfg,
                              ParticipantOptions& opts) {
  const std::string a = argv[i];
  if (a == "--no-participant") {
    cfg.participant.model = false;
    return true;
  }
  static const char* const kNames[] = {
      "--distance", "--screen-mm", "--noise", "--offset", "--blink-rate", "--blink-ms",
      "--fixation-ms", "--microsaccades", "--pursuit-gain", "--catch-up", "--latency",
      "--overshoot", "--drift", "--stimulus-prefix", "--gaze-script", "--replay"};
  bool known = false;
  for (const char* n : kNames) known = known || a == n;
  if (!known) return false;
  if (i + 1 >= argc) {
    std::fprintf(stderr, "kestrix-trackersim: %s needs a value\n", a.c_str());
    std::exit(2);
  }
  const char* v = argv[++i];
  ParticipantConfig& p = cfg.participant;
  if (a == "--distance") p.distance_mm = number(a.c_str(), v, 100, 5000);
  else if (a == "--screen-mm") pair(a.c_str(), v, 10, 10000, p.screen_mm_w, p.screen_mm_h);
  else if (a == "--noise") p.noise_deg = number(a.c_str(), v, 0, 10);
  else if (a == "--offset") pair(a.c_str(), v, -10, 10, p.offset_x_deg, p.offset_y_deg);
  else if (a == "--blink-rate") p.blink_rate_hz = number(a.c_str(), v, 0, 120) / 60.0;
  else if (a == "--blink-ms") p.mean_blink_ms = number(a.c_str(), v, 60, 400);
  else if (a == "--fixation-ms") p.mean_fixation_ms = number(a.c_str(), v, 80, 1500);
  else if (a == "--microsaccades") p.microsaccade_hz = number(a.c_str(), v, 0, 5);
  else if (a == "--pursuit-gain") p.pursuit_gain = number(a.c_str(), v, 0, 1.2);
  else if (a == "--catch-up") p.catchup_deg = number(a.c_str(), v, 0.2, 10);
  else if (a == "--latency") p.latency_ms = number(a.c_str(), v, 80, 600);
  else if (a == "--overshoot") p.overshoot = number(a.c_str(), v, 0, 0.3);
  else if (a == "--drift") p.drift_deg_per_s = number(a.c_str(), v, 0, 5);
  else if (a == "--stimulus-prefix") cfg.stimulus_prefix = v;
  else if (a == "--gaze-script") opts.gaze_script = v;
  else if (a == "--replay") opts.replay = v;
  return true;
}

void participant_usage(FILE* to) {
  std::fprintf(
      to,
      "The simulated participant (degrees from --screen, --screen-mm and --distance;\n"
      "the program's \"screen_pixel_coords\" changes the size in pixels):\n"
      "  --distance MM          viewing distance (default 600)\n"
      "  --screen-mm WxH        the display's size in millimetres (default 300x225)\n"
      "  --noise DEG            RMS measurement noise (default 0.03)\n"
      "  --offset DX,DY         constant calibration error in degrees (default 0.3,0.2)\n"
      "  --blink-rate N         blinks a minute (default 15)\n"
      "  --blink-ms MS          mean blink duration (default 130)\n"
      "  --fixation-ms MS       mean fixation in free viewing (default 250)\n"
      "  --microsaccades HZ     microsaccades a second during fixations (default 1)\n"
      "  --pursuit-gain G       smooth pursuit gain (default 0.92)\n"
      "  --catch-up DEG         position error that brings a catch-up saccade (default 1)\n"
      "  --latency MS           mean saccade latency to a new target (default 180)\n"
      "  --overshoot F          saccade overshoot, fraction of the amplitude (default 0.05)\n"
      "  --drift DEG_PER_S      fixational drift (default 0.15)\n"
      "  --no-participant       no eye model: both eyes fixed on the centre, no events\n"
      "  It looks at, in this order: the tracker's calibration, validation and drift\n"
      "  correction targets; the position the program announces in a message\n"
      "  \"PREFIX x y\" (held until the next; PREFIX without two numbers withdraws it);\n"
      "  the scripted path; otherwise it views the centre of the display freely.\n"
      "  --stimulus-prefix P    the announcement's first word (default STIMULUS_AT)\n"
      "  --gaze-script FILE     rows \"time_ms x y\" (time from each recording's start),\n"
      "                         interpolated; the last row is held\n"
      "  --replay FILE          play back the samples and events of a CSV written by the\n"
      "                         example experiment or by \"kestrix stream\" (one trial per\n"
      "                         recording; events from FILE's events file when there is one)\n");
}

bool finish_participant_options(StreamConfig& cfg, const ParticipantOptions& opts) {
  set_geometry(cfg.participant);
  std::string err;
  if (!opts.gaze_script.empty() && !load_gaze_script(opts.gaze_script, cfg.gaze_script, err)) {
    std::fprintf(stderr, "kestrix-trackersim: --gaze-script: %s\n", err.c_str());
    return false;
  }
  if (!opts.replay.empty()) {
    auto r = std::make_shared<Recording>();
    if (!load_recording(opts.replay, *r, err)) {
      std::fprintf(stderr, "kestrix-trackersim: --replay: %s\n", err.c_str());
      return false;
    }
    cfg.replay = r;
    if (r->rate_hz) cfg.rate_hz = r->rate_hz;
    cfg.eyes = r->eyes[0] && r->eyes[1] ? Eyes::Both : r->eyes[1] ? Eyes::Right : Eyes::Left;
    cfg.active_eye = cfg.eyes == Eyes::Right ? Eyes::Right : Eyes::Left;
  }
  return true;
}

}  // namespace kxsim
