// The simulated participant as a program meets it over the link: it
// pursues the stimulus the program announces, follows a scripted path,
// makes saccades on the main sequence and blinks at the rate asked, the
// accuracy texts of validation and drift correction measure the
// calibration offset it was given, and a stream CSV played back comes back
// as it was written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "datastream.hpp"
#include "kestrix.h"
#include "link_helpers.hpp"
#include "participant.hpp"
#include "replay.hpp"
#include "setup_operator.hpp"
#include "trackersim.hpp"

namespace {

using namespace kxsim;
using kxlink::eventually;

constexpr double kPi = 3.14159265358979323846;

// What a recording delivered over the link.
struct Recorded {
  std::vector<FSAMPLE> samples;
  std::vector<FEVENT> events;  // eye events only
};

void take_all(Recorded& r) {
  ALLF_DATA buf[64];
  INT32 n;
  while ((n = kestrix_get_float_data_block(buf, 64, KX_BLOCK_MISSING_NAN)) > 0)
    for (INT32 i = 0; i < n; ++i) {
      if (buf[i].fs.type == DT_SAMPLE) r.samples.push_back(buf[i].fs);
      else if (buf[i].fe.type >= 3 && buf[i].fe.type <= 9) r.events.push_back(buf[i].fe);
    }
}

// Whether tracker time t lies in a saccade or blink of the left eye.
bool moving(const Recorded& r, UINT32 t) {
  for (const FEVENT& e : r.events)
    if ((e.type == DT_END_SACC || e.type == DT_END_BLINK) && e.eye == EYE_LEFT && t >= e.sttime &&
        t <= e.entime)
      return true;
  return false;
}

double median(std::vector<double> v) {
  if (v.empty()) return 1e9;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Degrees between the left eye's gaze of each sample (from `skip_ms` on,
// outside saccades and blinks) and where `goal` says it should be.
template <class F>
std::vector<double> errors_deg(const Recorded& r, UINT32 t0, UINT32 skip_ms, F goal) {
  std::vector<double> d;
  for (const FSAMPLE& s : r.samples) {
    if (s.time < t0 + skip_ms || std::isnan(s.gx[0]) || moving(r, s.time)) continue;
    double x, y;
    goal(static_cast<double>(s.time - t0), x, y);
    d.push_back(std::hypot((s.gx[0] - x) / s.rx, (s.gy[0] - y) / s.ry));
  }
  return d;
}

class SimParticipant : public kxlink::SimLink {
 protected:
  std::unique_ptr<DataStream> ds;
  std::unique_ptr<SetupOperator> op;

  void TearDown() override {
    close_kestrix_system();
    op.reset();
    ds.reset();
    sim.reset();
  }
  void start(StreamConfig cfg, bool with_operator = false, OperatorConfig oc = {}) {
    SimConfig sc;
    sc.listen = "127.0.0.2";
    sc.port = 0;
    sim = std::make_unique<TrackerSim>(sc);
    if (with_operator) op = std::make_unique<SetupOperator>(*sim, oc);
    ds = std::make_unique<DataStream>(*sim, cfg);
    if (op) {
      DataStream* d = ds.get();
      op->set_gaze_hook([d](double x, double y) { d->look_at(x, y); });
      op->set_release_hook([d] { d->release_gaze(); });
      op->set_measure_hook(
          [d](double x, double y, double& dx, double& dy) { return d->measure_gaze(x, y, dx, dy); });
    }
    ASSERT_TRUE(sim->start());
    kxlink::Addr a(sim->address(), sim->port());
    kestrix_set_tracker_node(a.p());
    ASSERT_NO_FATAL_FAILURE(open_system());
    ASSERT_EQ(kestrix_open(), 0);
    ASSERT_TRUE(eventually([&] { return sim->connected(); })) << "no connection to the simulator";
  }
};

TEST_F(SimParticipant, PursuesTheAnnouncedFigureOfEight) {
  KX_REQUIRE_TESTNET();
  StreamConfig cfg;
  ASSERT_NO_FATAL_FAILURE(start(cfg));
  const int w = 1024, h = 768;
  ASSERT_EQ(eyecmd_printf(const_cast<char*>("screen_pixel_coords = 0 0 %d %d"), w - 1, h - 1), 0);
  auto dot = [&](double ms, double& x, double& y) {
    const double a = 2 * kPi * ms / 4000.0;
    x = w / 2.0 + 0.30 * w * std::sin(a);
    y = h / 2.0 + 0.22 * h * std::sin(2 * a);
  };
  ASSERT_EQ(kestrix_data_start(0x0C, 0), 0);
  ASSERT_EQ(kestrix_wait_for_queued_data(3000), 1) << "no data after the recording started";
  Recorded r;
  take_all(r);
  // The dot's clock starts with the first announcement, in tracker time.
  const UINT32 t0 = static_cast<UINT32>(kestrix_tracker_time() / 1000.0);
  const UINT32 local0 = current_time();
  UINT32 next = 0;
  while (current_time() - local0 < 6000) {
    const UINT32 now = current_time() - local0;
    if (now >= next) {  // a frame every 16 ms
      double x, y;
      dot(now, x, y);
      eyemsg_printf(const_cast<char*>("STIMULUS_AT %.0f %.0f"), x, y);
      next += 16;
    }
    kestrix_wait_for_queued_data(next > now ? next - now : 1);
    take_all(r);
  }
  kestrix_data_stop();
  take_all(r);

  const std::vector<double> err = errors_deg(r, t0, 800, dot);
  ASSERT_GT(err.size(), 3000u) << "too few pursuit samples";
  EXPECT_LT(median(err), 1.5) << "the gaze does not follow the dot";
  // Pursuit with catch-up saccades, not a row of jumps: most of the time
  // the eye moves smoothly.
  int saccades = 0;
  for (const FEVENT& e : r.events) saccades += e.type == DT_END_SACC && e.eye == EYE_LEFT;
  EXPECT_GE(saccades, 3) << "no catch-up saccades";
  EXPECT_GT(err.size(), r.samples.size() * 6 / 10);
}

TEST_F(SimParticipant, FollowsAScriptedPath) {
  KX_REQUIRE_TESTNET();
  StreamConfig cfg;
  cfg.gaze_script = {{0, 200, 200}, {1500, 800, 200}, {3000, 800, 600}, {4000, 300, 600}};
  ASSERT_NO_FATAL_FAILURE(start(cfg));
  ASSERT_EQ(kestrix_data_start(0x0C, 0), 0);
  Recorded r;
  const UINT32 local0 = current_time();
  while (current_time() - local0 < 4500) {
    kestrix_wait_for_queued_data(50);
    take_all(r);
  }
  kestrix_data_stop();
  take_all(r);
  ASSERT_FALSE(r.samples.empty());
  GazeSource path;
  path.set_script(cfg.gaze_script);
  path.start_script(0);
  const UINT32 t0 = r.samples.front().time;  // the recording's start
  const auto err = errors_deg(r, t0, 500, [&](double ms, double& x, double& y) {
    const Goal g = path.goal(ms);
    x = g.x;
    y = g.y;
  });
  ASSERT_GT(err.size(), 2000u);
  EXPECT_LT(median(err), 1.5) << "the gaze does not follow the script";
}

// The main sequence and the blink rate, from the participant model over
// many minutes of its own time.
TEST(SimParticipantModel, MainSequenceAndBlinkRate) {
  struct Case {
    const char* name;
    bool jumps;          // a target that jumps about, else free viewing
    double blinks_per_min;
  } cases[] = {{"free viewing", false, 15}, {"jumping target", true, 30}};
  for (const Case& c : cases) {
    ParticipantConfig pc;
    pc.seed = 5;
    pc.blink_rate_hz = c.blinks_per_min / 60.0;
    Participant p(pc);
    Frame f;
    std::vector<EyeEventInfo> ev;
    const double minutes = 10;
    const int steps = static_cast<int>(minutes * 60 * 500);  // 500 Hz
    p.begin(0);
    for (int i = 0; i < steps; ++i) {
      const double t = i * 2.0;
      if (c.jumps && i % 700 == 0)  // every 1.4 s somewhere else
        p.look_at(100 + (i * 37) % 824, 80 + (i * 53) % 608);
      p.step(t, f, ev);
    }
    p.finish(ev);
    int blinks = 0, saccades = 0;
    double max_amp = 0;
    for (const EyeEventInfo& e : ev) {
      if (e.eye != 0 || !e.has_end) continue;
      if (e.code == EV_END_BLINK) ++blinks;
      if (e.code != EV_END_SACC || e.entime + 200 > steps * 2.0) continue;  // the last is cut short
      const double amp = std::hypot(e.gen[0] - e.gst[0], e.gen[1] - e.gst[1]) / pc.ppd;
      if (amp < 1.0) continue;
      const double dur = e.entime - e.sttime + 2.0;  // sample-spaced at 2 ms
      const double want = 2.2 * amp + 21.0;
      ++saccades;
      max_amp = std::max(max_amp, amp);
      if (std::abs(dur - want) > 0.2 * want)
        ADD_FAILURE() << c.name << ": off the main sequence: " << amp << " deg in " << dur << " ms";
    }
    EXPECT_GT(saccades, 300) << c.name;
    if (c.jumps) {
      EXPECT_GT(max_amp, 15.0) << c.name;
    }
    const double expected = c.blinks_per_min * minutes;
    EXPECT_NEAR(blinks, expected, 0.15 * expected) << c.name << ": blinks";
  }
}

// The numbers in "validation: average 0.42 deg, worst 0.91 deg".
bool two_numbers(const char* text, const char* fmt, double& a, double& b) {
  return std::sscanf(text, fmt, &a, &b) == 2;
}

TEST_F(SimParticipant, ValidationAndDriftCorrectionMeasureTheOffset) {
  KX_REQUIRE_TESTNET();
  StreamConfig cfg;
  cfg.participant.offset_x_deg = 0.5;
  cfg.participant.offset_y_deg = -0.3;
  cfg.participant.noise_deg = 0.05;
  // A steady eye: fixation drift, microsaccades and blinks would add their
  // own error to the one offset measured here.
  cfg.participant.drift_deg_per_s = 0.0;
  cfg.participant.microsaccade_hz = 0.0;
  cfg.participant.blink_rate_hz = 0.0;
  OperatorConfig oc;
  oc.automatic = true;
  oc.auto_trigger_ms = 700;
  oc.start_delay_ms = 20;
  ASSERT_NO_FATAL_FAILURE(start(cfg, true, oc));
  const double offset = std::hypot(0.5, 0.3);

  ASSERT_EQ(eyecmd_printf(const_cast<char*>("setup_menu_mode")), 0);
  char msg[100] = "";
  auto message_starts = [&](const char* what) {
    return eventually(
        [&] {
          kestrix_cal_message(msg);
          return std::strncmp(msg, what, std::strlen(what)) == 0;
        },
        30000);
  };
  ASSERT_TRUE(message_starts("calibration:")) << "no calibration result; last text: " << msg;
  double avg = 0, worst = 0;
  ASSERT_TRUE(two_numbers(msg, "calibration: average %lf deg, worst %lf deg", avg, worst)) << msg;
  EXPECT_LT(avg, 0.2) << "the fit leaves only the scatter: " << msg;
  ASSERT_TRUE(message_starts("validation:")) << "no validation result; last text: " << msg;
  ASSERT_TRUE(two_numbers(msg, "validation: average %lf deg, worst %lf deg", avg, worst)) << msg;
  EXPECT_NEAR(avg, offset, 0.15) << msg;
  EXPECT_GE(worst, avg);
  EXPECT_LT(worst, offset + 0.4) << msg;

  // Drift correction in the middle: the offset it finds, signed.
  ASSERT_TRUE(eventually([&] { return sim->mode() == MODE_IDLE; }, 5000));
  ASSERT_EQ(kestrix_driftcorr_start(512, 384), 0);
  ASSERT_TRUE(message_starts("drift correction:")) << "no drift correction result: " << msg;
  double d = 0, dx = 0, dy = 0;
  ASSERT_EQ(std::sscanf(msg, "drift correction: offset %lf deg (x %lf, y %lf)", &d, &dx, &dy), 3)
      << msg;
  EXPECT_NEAR(dx, 0.5, 0.2) << msg;
  EXPECT_NEAR(dy, -0.3, 0.2) << msg;
}

// Replay: a CSV in the form "kestrix stream --csv F --events" writes, and
// the same in the example experiment's form, come back over the link.
TEST_F(SimParticipant, ReplayGivesBackTheRecordedSamplesAndEvents) {
  KX_REQUIRE_TESTNET();
  char dir[] = "/tmp/kx-replay-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string samples = std::string(dir) + "/trial.csv";
  const std::string events = std::string(dir) + "/trial_events.csv";
  {
    std::ofstream s(samples), e(events);
    s << "time_ms,left_gaze_x_px,left_gaze_y_px,left_pupil,right_gaze_x_px,right_gaze_y_px,"
         "right_pupil,left_href_x,left_href_y,right_href_x,right_href_y,left_pupil_x,left_pupil_y,"
         "right_pupil_x,right_pupil_y,resolution_x_px_per_deg,resolution_y_px_per_deg,status,input,"
         "buttons\n";
    for (int i = 0; i < 600; ++i) {  // 1.2 s at 500 Hz; a blink from 300 to 360
      const UINT32 t = 5000000 + 2 * i;
      const bool blink = i >= 150 && i < 180;
      char row[300];
      if (blink)
        std::snprintf(row, sizeof row, "%u,,,,,,,,,,,,,,,36.0,36.0,128,0,0\n", t);
      else
        std::snprintf(row, sizeof row,
                      "%u,%.1f,%.1f,900.0,%.1f,%.1f,940.0,10.0,-5.0,12.0,-5.0,-300.0,40.0,60.0,40.0,"
                      "35.5,35.0,0,0,0\n",
                      t, 300 + 0.5 * i, 200 + 0.1 * i, 306 + 0.5 * i, 200 + 0.1 * i);
      s << row;
    }
    e << "time_ms,event,eye,start_ms,end_ms,duration_ms,start_x_px,start_y_px,end_x_px,end_y_px,"
         "avg_x_px,avg_y_px,avg_pupil,peak_velocity_deg_s,data,text\n"
         "5000000,fixation_start,left,5000000,,,300.0,200.0,,,,,,,,\n"
         "5000298,fixation_end,left,5000000,5000298,299,300.0,200.0,374.5,214.9,337.0,207.0,900.0,"
         "5.0,,\n"
         "5000300,blink_start,left,5000300,,,,,,,,,,,,\n"
         "5000358,blink_end,left,5000300,5000358,59,,,,,,,,,,\n"
         "5000700,message,,,,,,,,,,,,,,\"not replayed\"\n";
  }
  Recording rec;
  std::string err;
  ASSERT_TRUE(load_recording(samples, rec, err)) << err;
  ASSERT_EQ(rec.rate_hz, 500);
  StreamConfig cfg;
  cfg.rate_hz = rec.rate_hz;
  cfg.replay = std::make_shared<Recording>(rec);
  ASSERT_NO_FATAL_FAILURE(start(cfg));
  ASSERT_EQ(kestrix_data_start(0x0C, 0), 0);
  Recorded r;
  // The tracker stops by itself after the last recorded sample.
  ASSERT_TRUE(eventually(
      [&] {
        kestrix_wait_for_queued_data(20);
        take_all(r);
        return !sim->recording() && r.samples.size() >= 600;
      },
      10000))
      << "the replay did not end; " << r.samples.size() << " samples so far";
  take_all(r);

  ASSERT_EQ(r.samples.size(), 600u);
  const UINT32 shift = r.samples[0].time - 5000000;  // to the tracker's clock at the start
  for (int i = 0; i < 600; ++i) {
    const FSAMPLE& s = r.samples[static_cast<size_t>(i)];
    ASSERT_EQ(s.time - shift, 5000000u + 2 * i) << i;
    if (i >= 150 && i < 180) {
      EXPECT_TRUE(std::isnan(s.gx[0]) && std::isnan(s.gy[1])) << i;
      continue;
    }
    EXPECT_FLOAT_EQ(s.gx[0], static_cast<float>(std::round((300 + 0.5 * i) * 10) / 10)) << i;
    EXPECT_FLOAT_EQ(s.gy[0], static_cast<float>(std::round((200 + 0.1 * i) * 10) / 10)) << i;
    EXPECT_FLOAT_EQ(s.gx[1], static_cast<float>(std::round((306 + 0.5 * i) * 10) / 10)) << i;
    EXPECT_FLOAT_EQ(s.pa[0], 900.0f);
    EXPECT_FLOAT_EQ(s.rx, 35.5f);
  }
  struct Want {
    int type;
    UINT32 st, en;
  } want[] = {{DT_START_FIX, 5000000, 0},
              {DT_END_FIX, 5000000, 5000298},
              {DT_START_BLINK, 5000300, 0},
              {DT_END_BLINK, 5000300, 5000358}};
  ASSERT_EQ(r.events.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r.events[i].type, want[i].type) << i;
    EXPECT_EQ(r.events[i].sttime - shift, want[i].st) << i;
    if (want[i].en) {
      EXPECT_EQ(r.events[i].entime - shift, want[i].en) << i;
    }
  }
  EXPECT_FLOAT_EQ(r.events[1].gavx, 337.0f);
  EXPECT_FLOAT_EQ(r.events[1].genx, 374.5f);
  std::remove(samples.c_str());
  std::remove(events.c_str());
  rmdir(dir);
}

}  // namespace
