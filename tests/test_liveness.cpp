// A tracker that stops answering, in every state the library can wait in:
// every wait and toolkit loop ends within the link time-out (plus a tenth)
// with its lost-link result; a tracker that restarted is lost at once and
// the program's reconnect works; the edges of a recording report what was
// lost there.
#include <SDL.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "datafile.hpp"
#include "datastream.hpp"
#include "exptsppt.h"
#include "kestrix.h"
#include "link_helpers.hpp"
#include "process_helpers.hpp"
#include "record_menu.hpp"
#include "setup_helpers.hpp"
#include "setup_operator.hpp"
#include "trackersim.hpp"

using namespace kxlink;
using namespace kxsetup;
using namespace kxsim;
using Clock = std::chrono::steady_clock;

namespace {

const auto* const sdl_env = ::testing::AddGlobalTestEnvironment(new SdlEnv);

constexpr UINT32 kTimeout = 1000;
// How late past the time-out a wait may end: a tenth of it, as promised;
// under the sanitizers every step runs many times slower, so half of it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr UINT32 kLate = kTimeout / 2;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr UINT32 kLate = kTimeout / 2;
#else
constexpr UINT32 kLate = kTimeout / 10;
#endif
#else
constexpr UINT32 kLate = kTimeout / 10;
#endif

std::mutex alert_mu;
std::vector<std::string> alerts;
void on_alert(const char* msg) {
  std::lock_guard<std::mutex> lk(alert_mu);
  alerts.emplace_back(msg);
}
std::vector<std::string> alerts_seen() {
  std::lock_guard<std::mutex> lk(alert_mu);
  return alerts;
}

long ms_since(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// A program's trial loop that only reads: its result when check_recording
// stops returning 0 (0 after 20 s).
INT16 trial_loop_until_it_ends() {
  const auto t0 = Clock::now();
  INT16 r;
  while ((r = check_recording()) == 0 && ms_since(t0) < 20000) {
    ALL_DATA d;
    kestrix_get_next_data(&d);
  }
  return r;
}

class Liveness : public SetupLink {
 public:
  std::unique_ptr<DataStream> ds;
  std::unique_ptr<RecordMenu> menu;
  std::unique_ptr<DataFiles> files;
  std::string dir;

  void SetUp() override {
    SetupLink::SetUp();
    if (IsSkipped()) return;
    char d[] = "/tmp/kx-liveness-XXXXXX";
    ASSERT_NE(::mkdtemp(d), nullptr);
    dir = d;
    std::lock_guard<std::mutex> lk(alert_mu);
    alerts.clear();
  }
  void TearDown() override {
    close_kestrix_system();
    menu.reset();
    ds.reset();
    files.reset();
    if (!dir.empty()) {
      const std::string rm = "rm -rf '" + dir + "'";
      EXPECT_EQ(std::system(rm.c_str()), 0);
    }
    kestrix_set_link_timeout(2000);
    SetupLink::TearDown();
  }

  // A fresh tracker with its operator, camera, record-abort menu and data
  // stream; the alert hook collects the library's alerts.
  void fresh(OperatorConfig oc = {}) {
    menu.reset();
    ds.reset();
    files.reset();
    oc.auto_trigger_ms = 0;
    ASSERT_NO_FATAL_FAILURE(start(oc));
    ds = std::make_unique<DataStream>(*sim);
    menu = std::make_unique<RecordMenu>(*sim);
    files = std::make_unique<DataFiles>(*sim, dir);
    ASSERT_TRUE(files->put_file("big.edf", std::vector<uint8_t>(4 << 20, 0x5A)));
    HOOKFCNS h = recording_hooks();
    h.alert_printf_hook = on_alert;
    setup_graphic_hook_functions(&h);
    kestrix_set_link_timeout(kTimeout);
    std::lock_guard<std::mutex> lk(alert_mu);
    alerts.clear();
  }

  bool phase_is(SetupPhase p) {
    return op->wait_for([&] { return op->phase() == p; }, 10000);
  }
};

// Every wait and loop, with the tracker going silent in the state it waits
// in.  `prepare` runs before the call; `arm` brings the tracker into the
// state on a second thread while the call runs and returns true when the
// silence may begin; without it the tracker is silent before the call.
struct Case {
  const char* what;
  std::function<bool(Liveness&)> arm;
  std::function<INT16(Liveness&)> call;
  INT16 lost_result;
  std::function<bool(Liveness&)> prepare = nullptr;
};

TEST_F(Liveness, SilentTrackerEndsEveryWaitWithinTheTimeout) {
  auto enter_setup = [](Liveness& t) {
    if (!t.phase_is(SetupPhase::Menu)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the menu loop runs
    return true;
  };
  auto record_menu = [](Liveness& t) {
    if (start_recording(1, 1, 1, 1) != 0) return false;
    return t.menu->break_off() &&
           eventually([] { return (kestrix_current_mode() & MODE_FLAG_USER_MENU) != 0; }, 5000);
  };
  auto check_loop = [](Liveness&) {
    INT16 r;
    const auto end = Clock::now() + std::chrono::seconds(20);
    while ((r = check_recording()) == 0 && Clock::now() < end) {
      ALL_DATA d;
      kestrix_get_next_data(&d);
    }
    return r;
  };
  const std::vector<Case> cases = {
      {"waiting for queued data", nullptr, [](Liveness&) { return static_cast<INT16>(kestrix_wait_for_queued_data(30000)); },
       KX_ERR_NOT_CONNECTED},
      {"a timed command", nullptr,
       [](Liveness&) {
         char cmd[] = "record_status_message 'x'";
         return kestrix_timed_command(30000, cmd);
       },
       KX_ERR_NOT_CONNECTED},
      {"a mode switch", nullptr,
       [](Liveness&) {
         kestrix_abort();
         return kestrix_wait_for_mode_ready(30000);
       },
       KX_ERR_NOT_CONNECTED},
      {"a block start", nullptr, [](Liveness&) { return kestrix_wait_for_block_start(30000, 1, 1); },
       KX_ERR_NOT_CONNECTED},
      {"the setup menu", enter_setup, [](Liveness&) { return do_tracker_setup(); }, 27},
      {"a calibration",
       [](Liveness& t) {
         return t.phase_is(SetupPhase::Menu) && t.op->calibrate() &&
                t.op->wait_for([&] { return !t.op->events().empty() && t.op->events().back().what == 'S'; }, 10000);
       },
       [](Liveness&) { return do_tracker_setup(); }, 27},
      {"the camera image",
       [](Liveness& t) {
         if (!t.phase_is(SetupPhase::Menu) || !t.op->camera_image(true) || !t.phase_is(SetupPhase::CameraImage))
           return false;
         std::this_thread::sleep_for(std::chrono::milliseconds(300));  // images flowing
         return true;
       },
       [](Liveness&) { return do_tracker_setup(); }, 27},
      {"a drift correction", [](Liveness& t) { return t.phase_is(SetupPhase::DriftCorrection); },
       [](Liveness&) { return do_drift_correct(512, 384, 1, 0); }, -1},
      {"a data file transfer",
       [](Liveness& t) {
         // Blocks are flowing when the tracker hangs.
         return eventually([&] { return t.sim->count(PKT_COMMAND) > 40; }, 10000);
       },
       [](Liveness& t) {
         const std::string to = t.dir + "/home.edf";
         return static_cast<INT16>(receive_data_file(const_cast<char*>("big.edf"), const_cast<char*>(to.c_str()), 0));
       },
       KX_ERR_NOT_CONNECTED},
      {"the record-abort menu", nullptr, check_loop, 3, record_menu},
      {"the camera image of the record-abort menu",
       [](Liveness& t) {
         // The program is in its menu loop; the operator shows the camera.
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         t.menu->enter(kCameraImageMode);
         if (!eventually([&] { return t.sim->mode() == kCameraImageMode; }, 5000)) return false;
         std::this_thread::sleep_for(std::chrono::milliseconds(300));  // images flowing
         return true;
       },
       check_loop, 3, record_menu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(fresh());
    std::atomic<long long> silent_at{0};
    std::atomic<bool> armed{true};
    auto go_silent = [&] {
      sim->set_silent(true);
      silent_at = Clock::now().time_since_epoch().count();
    };
    if (c.prepare) {
      ASSERT_TRUE(c.prepare(*this)) << "the tracker never reached the state to begin in";
    }
    std::thread script;
    if (c.arm) {
      script = std::thread([&] {
        // The state the call waits in, then silence.
        armed = c.arm(*this);
        go_silent();
      });
    } else {
      go_silent();
    }
    const INT16 r = c.call(*this);
    const auto returned = Clock::now().time_since_epoch().count();
    if (script.joinable()) script.join();
    ASSERT_TRUE(armed) << "the tracker never reached the state to go silent in";
    EXPECT_EQ(r, c.lost_result);
    const long waited = static_cast<long>((returned - silent_at.load()) / 1000000);
    EXPECT_LE(waited, static_cast<long>(kTimeout + kLate));
    EXPECT_GE(waited, static_cast<long>(kTimeout / 2));
    EXPECT_EQ(kestrix_is_connected(), 0);
    const auto a = alerts_seen();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_NE(a[0].find("nothing received from 127.0.0.2"), std::string::npos) << a[0];
  }
}

// A tracker that answers is never lost, in the states it is silent in of
// its own accord, over many time-outs.
TEST_F(Liveness, AnsweringTrackerIsNeverLost) {
  ASSERT_NO_FATAL_FAILURE(fresh());
  kestrix_set_link_timeout(300);
  std::atomic<bool> done{false};
  std::thread script([&] {
    phase_is(SetupPhase::Menu);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    op->camera_image(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    op->camera_image(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    op->leave_setup();
    done = true;
  });
  EXPECT_EQ(do_tracker_setup(), 0);
  script.join();
  const auto end = Clock::now() + std::chrono::milliseconds(1500);
  while (Clock::now() < end) {
    ASSERT_EQ(kestrix_wait_for_queued_data(50), 0);
  }
  EXPECT_EQ(kestrix_is_connected(), 1);
  EXPECT_TRUE(alerts_seen().empty());
}

// A new tracker process on the same address does not know this display
// PC: the recording ends as if the link were lost, at once, and the
// program's reconnect works.
TEST_F(Liveness, RestartedTrackerIsLostAndReconnectWorks) {
  ASSERT_NO_FATAL_FAILURE(fresh());
  kestrix_set_link_timeout(2000);
  const uint16_t port = sim->port();
  ASSERT_EQ(start_recording(1, 1, 1, 1), 0);
  ASSERT_TRUE(ds->wait_samples(20, 5000)) << "no samples from the first tracker";
  // The tracker restarts: the old process is gone, a new one listens.
  menu.reset();
  ds.reset();
  stop_tracker();
  SimConfig c;
  c.listen = "127.0.0.2";
  c.port = port;
  sim = std::make_unique<TrackerSim>(c);
  ds = std::make_unique<DataStream>(*sim);
  ASSERT_TRUE(sim->start()) << "the new tracker cannot take the old one's port";
  const auto t0 = Clock::now();
  const INT16 r = trial_loop_until_it_ends();
  EXPECT_EQ(r, 3);
  EXPECT_LE(ms_since(t0), 2200) << "a refused probe ends the connection within the time-out";
  EXPECT_EQ(kestrix_is_connected(), 0);
  const auto a = alerts_seen();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_NE(a[0].find("127.0.0.2 closed the connection"), std::string::npos) << a[0];

  EXPECT_EQ(kestrix_reconnect(), 0);
  ASSERT_TRUE(eventually([&] { return sim->connected(); })) << "the new tracker never took the connection";
  EXPECT_EQ(start_recording(1, 1, 1, 1), 0);
  EXPECT_EQ(check_recording(), 0);
  stop_recording();
}

TEST_F(Liveness, ReconnectWithoutAConnectionFails) {
  ASSERT_NO_FATAL_FAILURE(open_system());
  EXPECT_EQ(kestrix_reconnect(), -1);
  close_kestrix_system();
  EXPECT_EQ(kestrix_reconnect(), KX_ERR_NOT_OPEN);
  ASSERT_EQ(kestrix_dummy_open(), 0);
  EXPECT_EQ(kestrix_reconnect(), 0);
  EXPECT_EQ(kestrix_is_connected(), -1);
}

// The first or the last packet of a recording lost: a lost-data report at
// that edge, as for a gap inside it.
TEST_F(Liveness, LossAtARecordingsEdgesIsReported) {
  for (bool first : {true, false}) {
    SCOPED_TRACE(first ? "first packet lost" : "last packet lost");
    ASSERT_NO_FATAL_FAILURE(fresh());
    StreamConfig sc = ds->config();
    sc.drop_first_packet = first;
    sc.drop_last_packet = !first;
    ds->set_config(sc);
    ASSERT_EQ(kestrix_data_start(0x0C, 0), 0);
    ASSERT_TRUE(ds->wait_samples(40, 5000)) << "no samples from the tracker";
    kestrix_abort();
    ASSERT_TRUE(ds->wait_recordings(1, 5000)) << "the recording never ended";
    std::vector<int> types;
    const auto end = Clock::now() + std::chrono::seconds(10);
    // Until the mode change after the tail has come and the queue is empty.
    while (Clock::now() < end) {
      ALL_DATA d;
      const int t = kestrix_get_next_data(&d);
      if (t) {
        types.push_back(t);
        continue;
      }
      if (!(kestrix_current_mode() & MODE_FLAG_RECORD) && kestrix_data_count(1, 1) == 0 &&
          kestrix_wait_for_queued_data(100) == 0)
        break;
    }
    ASSERT_GT(types.size(), 10u);
    int lost = 0;
    for (int t : types) lost += t == DT_LOST_DATA;
    EXPECT_EQ(lost, 1);
    if (first) {
      EXPECT_EQ(types.front(), DT_LOST_DATA);
    } else {
      EXPECT_EQ(types.back(), DT_LOST_DATA);
    }
  }
}

#ifdef KX_TRACKERSIM
// kestrix-trackersim as a process on 127.0.0.2, killed or hung as a lab
// meets it.
class LivenessCommand : public Liveness {
 public:
  pid_t child = -1;

  void TearDown() override {
    stop_child(SIGTERM);
    Liveness::TearDown();
  }
  void stop_child(int sig) {
    if (child <= 0) return;
    ::kill(child, sig);
    ::waitpid(child, nullptr, 0);
    child = -1;
  }
  void run_sim(std::vector<std::string> args) {
    args.insert(args.begin(), {KX_TRACKERSIM, "--listen", "127.0.0.2:589", "--quiet"});
    child = kxproc::spawn(args);
    ASSERT_GE(child, 0);
  }
  void connect_to_sim() {
    Addr tracker(127, 0, 0, 2, 589);
    kestrix_set_tracker_node(tracker.p());
    if (!kestrix_initialized) {
      ASSERT_NO_FATAL_FAILURE(open_system());
    }
    ASSERT_TRUE(eventually([] { return kestrix_open() == 0; }, 10000)) << "the simulator never accepted";
  }
};

TEST_F(LivenessCommand, TrackerSilentAtACalibrationTarget) {
  HOOKFCNS h = recording_hooks();
  h.alert_printf_hook = on_alert;
  setup_graphic_hook_functions(&h);
  ASSERT_NO_FATAL_FAILURE(run_sim({"--operator", "auto", "--silent-at-target", "3"}));
  ASSERT_NO_FATAL_FAILURE(connect_to_sim());
  kestrix_set_link_timeout(kTimeout);
  // The silence begins when the operator would show target 3, after the
  // third target drawn was accepted.
  Clock::time_point last_target{};
  on_call() = [&](const Call& c) {
    if (c.name == "draw") last_target = Clock::now();
  };
  EXPECT_EQ(do_tracker_setup(), 27);
  on_call() = nullptr;
  EXPECT_LE(ms_since(last_target), static_cast<long>(kTimeout + kLate + 1500));
  EXPECT_EQ(kestrix_is_connected(), 0);
  EXPECT_EQ(alerts_seen().size(), 1u);
}

// Killed with SIGKILL mid-recording: what it sent is on disk; a new
// process on the same address refuses the old connection at once, and
// the program reconnects.
TEST_F(LivenessCommand, KilledAndRestartedTracker) {
  char dir[] = "/tmp/kx-liveness-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string items = std::string(dir) + "/items.bin";
  HOOKFCNS h{};
  h.alert_printf_hook = on_alert;
  setup_graphic_hook_functions(&h);
  ASSERT_NO_FATAL_FAILURE(run_sim({"--sent-items", items}));
  ASSERT_NO_FATAL_FAILURE(connect_to_sim());
  kestrix_set_link_timeout(2000);
  ASSERT_EQ(start_recording(1, 1, 1, 1), 0);
  ASSERT_TRUE(eventually([] { return kestrix_data_count(1, 0) > 100; }, 5000)) << "no samples came";
  stop_child(SIGKILL);
  struct stat st {};
  ASSERT_EQ(::stat(items.c_str(), &st), 0) << "no record of the items sent";
  const long header = 19;  // "KXSIM SENT ITEMS 1\n"
  EXPECT_GT(st.st_size, header + 100 * 288);
  EXPECT_EQ((st.st_size - header) % 288, 0);

  ASSERT_NO_FATAL_FAILURE(run_sim({}));
  ::usleep(300 * 1000);  // the new process is listening
  const auto t0 = Clock::now();
  const INT16 r = trial_loop_until_it_ends();
  EXPECT_EQ(r, 3);
  EXPECT_LE(ms_since(t0), 2200);
  EXPECT_EQ(alerts_seen().size(), 1u);
  EXPECT_TRUE(eventually([] { return kestrix_reconnect() == 0; }, 10000));
  EXPECT_EQ(start_recording(1, 1, 1, 1), 0);
  stop_recording();
  std::remove(items.c_str());
  ::rmdir(dir);
}
#endif

}  // namespace
