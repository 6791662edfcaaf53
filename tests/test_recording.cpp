// Trials against the simulated tracker: starting, checking and stopping a
// recording, the operator's record-abort menu with every way through it,
// a recording that ends by itself, and a tracker that goes silent or dies.
#include <SDL.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "datastream.hpp"
#include "exptsppt.h"
#include "kestrix.h"
#include "link_helpers.hpp"
#include "process_helpers.hpp"
#include "record_menu.hpp"
#include "stream_helpers.hpp"
#include "trackersim.hpp"
#include "w32_link_internal.hpp"

using namespace kxlink;
using namespace kxsim;

namespace {

// SDL is brought up once for the whole test binary, because SDL 1.2 starts its event queue with
// the video subsystem, and the tests below push key and quit events through that queue.
class SdlEnv : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError(); }
  void TearDown() override { SDL_Quit(); }
};
// The initializer runs before main, so the environment is registered by the time the tests start.
// GoogleTest takes ownership of the pointer, which must not be deleted here.
const auto* const sdl_env = ::testing::AddGlobalTestEnvironment(new SdlEnv);

// Modifiers stay zero from the initializer. SDL copies the event into its queue, so handing over a
// local is fine.
void push_key(int sym) {
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.type = SDL_KEYDOWN;
  e.key.state = SDL_PRESSED;
  e.key.keysym.sym = static_cast<SDLKey>(sym);
  SDL_PushEvent(&e);
}

void push_quit() {
  SDL_Event e{};
  e.type = SDL_QUIT;
  SDL_PushEvent(&e);
}

std::atomic<int> hide_calls{0};
// Keys the display PC's keyboard produces when the program hides its
// stimulus for the menu.  They are pushed on the program's own thread, as
// the window system delivers keys: the key-state checks take one pending
// key off the queue, so a key pushed from another thread between two of
// them could be taken there.
std::vector<int> keys_at_hide;
// Guards alerts, so that the hook may append on one thread while a test reads on another.
std::mutex alert_mu;
std::vector<std::string> alerts;
void push_key(int sym);
void on_hide() {
  ++hide_calls;
  // The list is emptied after the push, so a second hide in the same test produces no keys unless
  // the test fills it again.
  for (int k : keys_at_hide) push_key(k);
  keys_at_hide.clear();
}
void on_alert(const char* msg) {
  std::lock_guard<std::mutex> lk(alert_mu);
  alerts.emplace_back(msg);
}
// Returns a copy made under the lock, which the caller can go through without holding it.
std::vector<std::string> alerts_seen() {
  std::lock_guard<std::mutex> lk(alert_mu);
  return alerts;
}

bool has(const std::vector<std::string>& v, const std::string& s) {
  for (const auto& x : v)
    if (x == s) return true;
  return false;
}

// Position of the first command text starting with `prefix`, -1 if none.
long find_command(const std::vector<std::string>& cmds, const std::string& prefix) {
  // rfind with start position 0 can match at the front alone, so this is a starts-with test that
  // does not scan the rest of the text. Since "none" is -1, a caller comparing positions should
  // first check that both exist: -1 is smaller than any real index.
  for (size_t i = 0; i < cmds.size(); ++i)
    if (cmds[i].rfind(prefix, 0) == 0) return static_cast<long>(i);
  return -1;
}

// Key echoes (type 2) the simulator received: (key, action).
std::vector<std::pair<int, int>> key_echoes(const TrackerSim& sim) {
  // The length check comes first because bytes 24, 25 and 28 are read. The key is big-endian and
  // the action is signed: bytes 0x48 0x00 at 24 and 10 at 28 give (0x4800, 10).
  std::vector<std::pair<int, int>> out;
  for (const auto& d : sim.received())
    if (d.bytes.size() >= 32 && d.bytes[0] == 2) out.emplace_back(be16(d.bytes, 24), static_cast<int8_t>(d.bytes[28]));
  return out;
}

// One item as fetched in a test: the type kestrix_get_next_data returned and the data it filled
// in.
struct Got {
  int type;
  ALL_DATA data;
};

class Recording : public SimLink {
 public:
  std::unique_ptr<DataStream> ds;
  std::unique_ptr<RecordMenu> menu;

  void SetUp() override {
    SimLink::SetUp();
    // A skip in the base SetUp merely returns from that function, so it has to be asked for here
    // before going on.
    if (IsSkipped()) return;
    SDL_Event e;
    // Events, queued keys and the terminate state belong to the process, not to the fixture. What
    // an earlier test left behind would otherwise be taken for input of this one.
    while (SDL_PollEvent(&e)) {
    }
    flush_getkey_queue();
    terminal_break(0);
    hide_calls = 0;
    {
      std::lock_guard<std::mutex> lk(alert_mu);
      alerts.clear();
    }
    // Hooks not named here stay null.
    HOOKFCNS h{};
    h.record_abort_hide_hook = on_hide;
    h.alert_printf_hook = on_alert;
    setup_graphic_hook_functions(&h);
  }
  void TearDown() override {
    // The link is closed first, while the simulator still exists; then the objects built on sim
    // go, and the base class comes last.
    close_kestrix_system();
    menu.reset();
    ds.reset();
    terminal_break(0);
    // Tests shorten this to values between 50 and 1000 ms, and the setting would outlive them.
    kestrix_set_link_timeout(2000);
    setup_graphic_hook_functions(nullptr);
    SimLink::TearDown();
  }

  // Connects to a simulator with a data stream (unless `stream` is false)
  // and the operator's menu.
  void begin(SimConfig cfg = {}, bool stream = true, StreamConfig scfg = {}) {
    // A failed connection returns from here with ds and menu still null, so callers wrap begin()
    // in ASSERT_NO_FATAL_FAILURE as well and stop before using them.
    ASSERT_NO_FATAL_FAILURE(connect(cfg));
    if (stream) ds = std::make_unique<DataStream>(*sim, scfg);
    menu = std::make_unique<RecordMenu>(*sim);
  }

  bool aborted_message() const { return aborted_messages() > 0; }
  // A count rather than a flag, so that break_off_now can wait for one message more than there was
  // before.
  long aborted_messages() const {
    const auto m = sim->messages();
    return std::count(m.begin(), m.end(), "TRIAL ABORTED");
  }

  // Runs a trial loop (check_recording while taking data) on this thread
  // with real-time mode marked on, while `op` plays the operator on another
  // thread; returns the loop's result.  Should the loop not end, the
  // connection is closed after a while so that the test fails instead of
  // hanging.
  int trial_loop(const std::function<void()>& op, int* items = nullptr) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      op();
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!done) sim->close_connection();
    });
    realtime_mode_set = 1;
    int r = 0, n = 0;
    // The loop has a deadline of its own: should even the closed
    // connection not end it, the test fails instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    for (;;) {
      r = check_recording();
      if (r != 0) break;
      ALL_DATA d;
      if (kestrix_get_next_data(&d)) ++n;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the trial loop did not end within 40 s (check_recording kept returning 0)";
        break;
      }
    }
    done = true;
    t.join();
    EXPECT_EQ(realtime_mode_set, 0) << "real-time mode still on after result " << r;
    if (items) *items = n;
    return r;
  }

  // The operator breaks the running trial off once data flows and waits
  // until the display PC has noted it.
  void break_off_now() {
    const uint64_t samples = ds->samples_sent();
    const long aborted = aborted_messages();
    ASSERT_TRUE(eventually([&] { return ds->samples_sent() >= samples + 20; }, 5000))
        << "the tracker sent no samples to break off";
    ASSERT_TRUE(menu->break_off()) << "the tracker was not recording";
    ASSERT_TRUE(eventually([&] { return aborted_messages() > aborted; }, 5000))
        << "the display PC never sent TRIAL ABORTED";
  }
};

// ---- whole trials ----

TEST_F(Recording, WholeTrialWithLinkDataFileOnlyAndNeither) {
  ASSERT_NO_FATAL_FAILURE(begin());
  struct Case {
    INT16 fs, fe, ls, le;
  };
  // The cases cover both kinds of link data, each kind alone, a recording without link data, and
  // all flags off.
  for (const Case c : {Case{1, 1, 1, 1}, Case{1, 1, 1, 0}, Case{0, 0, 0, 1}, Case{1, 1, 0, 0}, Case{0, 0, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << "flags " << c.fs << c.fe << c.ls << c.le);
    // Commands and items of the previous case must not satisfy the checks of this one.
    sim->clear_received();
    ds->clear_sent();
    ASSERT_EQ(start_recording(c.fs, c.fe, c.ls, c.le), 0);
    EXPECT_TRUE(sim->recording());
    // Each argument takes one bit, in the order of the call: 1,1,1,0 gives 1 | 2 | 4 = 7, and
    // 0,0,0,1 gives 8.
    const uint16_t want_flags = static_cast<uint16_t>(c.fs | c.fe << 1 | c.ls << 2 | c.le << 3);
    EXPECT_EQ(sim->recording_flags(), want_flags);
    const auto cmds = sim->commands();
    const long lock = find_command(cmds, "lock_record_exit = YES"), rec = find_command(cmds, "start_recording");
    // Has to be checked before the order is compared: a missing lock command would be -1 and pass
    // as "earlier".
    ASSERT_GE(lock, 0);
    EXPECT_LT(lock, rec);
    // Link data is there when start_recording returns.
    if (c.ls) {
      EXPECT_GT(kestrix_data_count(1, 0), 0);
    }
    if (c.le) {
      EXPECT_GT(kestrix_data_count(0, 1), 0);
    }
    int samples = 0, events = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < end) {
      ASSERT_EQ(check_recording(), 0);
      ALL_DATA d;
      const INT16 t = kestrix_get_next_data(&d);
      if (t == DT_SAMPLE) ++samples;
      else if (t) ++events;
    }
    stop_recording();
    EXPECT_EQ(check_record_exit(), 0);
    EXPECT_FALSE(sim->recording());
    EXPECT_GE(find_command(sim->commands(), "set_idle_mode"), 0);
    // Samples must arrive exactly when c.ls is set. With c.ls and c.le both 0, nothing of either
    // kind may come.
    EXPECT_EQ(samples > 0, c.ls != 0);
    if (!c.ls && !c.le) {
      EXPECT_EQ(samples + events, 0);
    }
  }
}

TEST_F(Recording, DummyModeSendsNothing) {
  // The simulator is running but the link is opened in dummy mode, so anything sent by mistake
  // would be seen. The pause before the last check gives a stray packet time to arrive.
  ASSERT_NO_FATAL_FAILURE(start_sim());
  ASSERT_NO_FATAL_FAILURE(open_system());
  ASSERT_EQ(kestrix_dummy_open(), 0);
  EXPECT_EQ(start_recording(1, 1, 1, 1), 0);
  EXPECT_EQ(check_recording(), 0);
  stop_recording();
  EXPECT_EQ(check_record_exit(), 0);
  EXPECT_EQ(check_recording(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(sim->received().empty());
}

TEST_F(Recording, NotConnectedEndsTheExperiment) {
  ASSERT_NO_FATAL_FAILURE(open_system());
  // Switched on first, so that the last line shows it was cleared on the way out without a
  // connection too.
  realtime_mode_set = 1;
  EXPECT_EQ(start_recording(1, 1, 1, 1), 3);
  EXPECT_EQ(check_recording(), 3);
  EXPECT_EQ(realtime_mode_set, 0);
}

TEST_F(Recording, NoModeSwitchWithin500ms) {
  ASSERT_NO_FATAL_FAILURE(begin());
  sim->add_rule(CommandRule{"start_recording", 0, "", 0, true});
  // A start that fails while connected gives -1, unlike the 3 given without a connection.
  EXPECT_EQ(start_recording(1, 1, 1, 1), -1);
}

TEST_F(Recording, NoLinkDataWithin300msStopsTheRecordingAgain) {
  ASSERT_NO_FATAL_FAILURE(begin({}, false));  // a tracker that records but streams nothing
  realtime_mode_set = 1;
  EXPECT_EQ(start_recording(1, 1, 1, 0), -1);
  EXPECT_EQ(realtime_mode_set, 0);
  const auto cmds = sim->commands();
  // The idle command has to follow the record command, which shows that the recording was started
  // and then taken back.
  EXPECT_LT(find_command(cmds, "start_recording"), find_command(cmds, "set_idle_mode"));
  EXPECT_FALSE(sim->recording());
  // File only: no link data is waited for.
  EXPECT_EQ(start_recording(1, 1, 0, 0), 0);
  stop_recording();
}

TEST_F(Recording, SendErrorIsNotAMenuChoice) {
  ASSERT_NO_FATAL_FAILURE(begin());
  xlink_reset();  // the socket is gone: every send fails with the system's error number
  // The lower-level call hands out the positive error number itself. start_recording must turn it
  // into -1, because 1, 2 and 3 already stand for outcomes of the menu and a small error number
  // would be mistaken for one.
  EXPECT_GT(kestrix_data_start(0x0F, 1), 0);
  EXPECT_EQ(start_recording(1, 1, 1, 1), -1);
}

TEST_F(Recording, RecordingEndsByItself) {
  ASSERT_NO_FATAL_FAILURE(begin());
  ASSERT_EQ(start_recording(1, 1, 1, 1), 0);
  const int r = trial_loop([&] {
    ASSERT_TRUE(eventually([&] { return ds->samples_sent() >= 20; }, 5000));
    // Cleared just before the recording ends, so an idle command found afterwards was sent in
    // answer to that end.
    sim->clear_received();
    menu->end_recording();
  });
  EXPECT_EQ(r, -1);
  EXPECT_GE(find_command(sim->commands(), "set_idle_mode"), 0);
  EXPECT_FALSE(aborted_message());
}

TEST_F(Recording, FirstModelRestoresTheFilterBeforeIdle) {
  for (int model : {1, 2}) {
    SCOPED_TRACE(model);
    SimConfig cfg;
    cfg.model = model;
    ASSERT_NO_FATAL_FAILURE(begin(cfg));
    ASSERT_EQ(start_recording(1, 1, 1, 1), 0);
    // Cleared after the start, so the filter command looked for below can come from stop_recording
    // alone.
    sim->clear_received();
    stop_recording();
    const auto cmds = sim->commands();
    const long filter = find_command(cmds, "heuristic_filter = ON"), idle = find_command(cmds, "set_idle_mode");
    ASSERT_GE(idle, 0);
    if (model == 1) {
      ASSERT_GE(filter, 0);
      EXPECT_LT(filter, idle);
    } else {
      EXPECT_EQ(filter, -1);
    }
    // The same order as in TearDown, since the next round connects to a new simulator.
    close_kestrix_system();
    menu.reset();
    ds.reset();
    sim.reset();
  }
}

// ---- the record-abort menu ----

TEST_F(Recording, MenuItemsGiveTheirResults) {
  ASSERT_NO_FATAL_FAILURE(begin());
  struct Case {
    int item, result;
  };
  // The result is the item number less one: item 2 gives 1, item 3 gives 2, and item 4 gives 3,
  // the value that ends the experiment.
  for (const Case c : {Case{2, 1}, Case{3, 2}, Case{4, 3}}) {
    SCOPED_TRACE(c.item);
    sim->clear_received();
    hide_calls = 0;
    ASSERT_EQ(start_recording(1, 1, 1, 1), 0);
    const int r = trial_loop([&] {
      break_off_now();
      menu->choose(c.item);
    });
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(hide_calls, 1);
    const auto msgs = sim->messages();
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "TRIAL ABORTED"), 1);
    // Item 4 sets the tracker idle (the command is on its way when the
    // handler returns).
    EXPECT_EQ(eventually([&] { return find_command(sim->commands(), "set_idle_mode") >= 0; }, c.item == 4 ? 5000 : 50),
              c.item == 4);
    // The trial loop has already reported the choice, so the exit check must not report it again.
    EXPECT_EQ(check_record_exit(), 0);
  }
}

TEST_F(Recording, ChoiceAfterTheIdleHeaderIsKept) {
  ASSERT_NO_FATAL_FAILURE(begin());
  menu->set_menu_return_ms(50);
  ASSERT_EQ(start_recording(1, 1, 1, 1), 0);
  const int r = trial_loop([&] {
    break_off_now();
    menu->choose_after_idle(3, 10);
  });
  // Item 3 gives 2, just as when it is chosen straight from the menu: the idle state seen before
  // the choice must not replace it.
  EXPECT_EQ(r, 2);
}

TEST_F(Recording, IdleBringsTheMenuBack) {
  ASSERT_NO_FATAL_FAILURE(begin());
  ASSERT_EQ(start_recording(1, 1, 1, 1), 0);
  const int r = trial_loop([&] {
    break_off_now();
    // The operator leaves the menu without choosing. The handler has to ask for the menu again,
    // and the operator waits until the simulator shows it before choosing item 2.
    menu->enter(MODE_IDLE);
    ASSERT_TRUE(eventually([&] { return menu->menu_requests() > 0 && sim->mode() == MODE_RECORD_MENU; }, 5000));
    menu->choose(2);
  });
  EXPECT_EQ(r, 1);
  EXPECT_TRUE(has(sim->commands(), "display_user_menu 1"));
}

TEST_F(Recording, CalibrationAndCameraImageFromTheMenu) {
  ASSERT_NO_FATAL_FAILURE(begin());
  // A loop over a braced list needs elements of one type, hence int{} around the mode constant.
  for (int mode : {kCalibrationMode, int{MODE_DRIFT_CORRECTION}, kCameraImageMode}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(start_recording(1, 1, 1, 1), 0);
    // Requests add up over the rounds, so each round compares with its own starting count.
    const int before = menu->menu_requests();
    const int r = trial_loop([&] {
      break_off_now();
      menu->enter(mode);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      menu->enter(MODE_RECORD_MENU);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      menu->choose(3);
    });
    EXPECT_EQ(r, 2);
    // The handler followed the operator there and back, and never took the
    // display for an idle tracker.
    EXPECT_EQ(menu->menu_requests(), before);
  }
}

TEST_F(Recording, KeysAreForwardedWithPressState) {
  ASSERT_NO_FATAL_FAILURE(begin());
  ASSERT_EQ(start_recording(1, 1, 1, 1), 0);
  // Filled before the operator thread starts and emptied by on_hide during the trial. Three keys
  // go in and two echoes must come out.
  keys_at_hide = {1, 'x', SDLK_UP};  // 1 translates to no key
  const int r = trial_loop([&] {
    break_off_now();
    // The choice waits for both echoes, because it ends the menu in which keys are forwarded.
    EXPECT_TRUE(eventually([&] { return key_echoes(*sim).size() >= 2; }, 5000));
    menu->choose(2);
  });
  EXPECT_EQ(r, 1);
  const auto echoes = key_echoes(*sim);
  ASSERT_EQ(echoes.size(), 2u);
  EXPECT_EQ(echoes[0], std::make_pair(int{'x'}, 10));
  EXPECT_EQ(echoes[1], std::make_pair(0x4800, 10));
}

TEST_F(Recording, TerminateKeyEndsTheExperiment) {
  ASSERT_NO_FATAL_FAILURE(begin());
  ASSERT_EQ(start_recording(1, 1, 1, 1), 0);
  const int r = trial_loop([&] {
    break_off_now();
    sim->clear_received();
    // No menu item is chosen: the quit event alone has to end the menu, with the same 3 that item
    // 4 gives.
    push_quit();
  });
  EXPECT_EQ(r, 3);
  EXPECT_TRUE(eventually([&] { return find_command(sim->commands(), "set_idle_mode") >= 0; }, 5000));
  terminal_break(0);
}

TEST_F(Recording, BreakOffAtTheEndOfTheTrialIsCaughtOnExit) {
  ASSERT_NO_FATAL_FAILURE(begin());
  ASSERT_EQ(start_recording(1, 1, 1, 1), 0);
  ASSERT_TRUE(eventually([&] { return ds->samples_sent() >= 20; }, 5000));
  // break_off_now would not do here: it waits for the abort message, and no check_recording is
  // running to take notice of the break-off.
  ASSERT_TRUE(menu->break_off());
  // The program stops the trial without having looked; the menu is
  // handled on exit.
  std::thread op([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    menu->choose(3);
  });
  // The display PC must have received the menu mode before the exit check. Asked too early,
  // check_record_exit could find no menu and return 0. The mode is a set of bits, so one flag is
  // tested.
  ASSERT_TRUE(eventually([&] { return kestrix_current_mode() & MODE_FLAG_USER_MENU; }, 5000));
  realtime_mode_set = 1;
  EXPECT_EQ(check_record_exit(), 2);
  EXPECT_EQ(realtime_mode_set, 0);
  op.join();
}

// ---- data of a block ----

TEST_F(Recording, EverySampleOfTheBlockFromTheFirst) {
  StreamConfig scfg;
  // The stream stops by itself after this many samples, which gives the read loop below a definite
  // end.
  scfg.sample_limit = 400;
  ASSERT_NO_FATAL_FAILURE(begin({}, true, scfg));
  ASSERT_EQ(kestrix_data_start(0x0F, 1), 0);
  ASSERT_EQ(kestrix_wait_for_block_start(2000, 1, 1), 1);
  std::vector<Got> got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    ALL_DATA d;
    // Bytes that an item does not fill are then zero rather than left over from the previous pass.
    std::memset(&d, 0, sizeof d);
    const INT16 t = kestrix_get_next_data(&d);
    if (t) {
      // The end is looked for just when a fetch comes back empty, so queued items are not left
      // behind.
      got.push_back({t, d});
      continue;
    }
    // The sender being finished is not enough, since its last items may still be on their way or
    // queued. The queue must be empty and the block closed as well.
    if (ds->recordings_finished() >= 1 && kestrix_data_count(1, 1) == 0 && !kestrix_in_data_block(1, 1)) break;
  }
  const std::vector<SentItem> want = kxstream::expected_items(*ds, false);
  // Adding a comparison counts 1 for each sample. Samples are compared on their own first, so a
  // loss shows as a number before the item-by-item comparison.
  size_t sent_samples = 0, got_samples = 0;
  for (const auto& w : want) sent_samples += w.type == DT_SAMPLE;
  for (const auto& g : got) got_samples += g.type == DT_SAMPLE;
  EXPECT_EQ(got_samples, sent_samples);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i)
    ASSERT_EQ(compare_item(want[i], got[i].type, got[i].data), "") << "item " << i;
  kestrix_abort();
}

// ---- a tracker that goes silent ----

TEST_F(Recording, SilentOrDeadTrackerEndsTheTrialWithinTheTimeout) {
  constexpr int kTimeout = 1000;
  for (bool dies : {false, true}) {
    SCOPED_TRACE(dies ? "killed" : "silent");
    ASSERT_NO_FATAL_FAILURE(begin());
    {
      std::lock_guard<std::mutex> lk(alert_mu);
      alerts.clear();
    }
    kestrix_set_link_timeout(kTimeout);
    ASSERT_EQ(start_recording(1, 1, 1, 1), 0);
    std::atomic<long> t0_ns{0};
    const int r = trial_loop([&] {
      ASSERT_TRUE(eventually([&] { return ds->samples_sent() >= 20; }, 5000));
      if (dies) {
        menu->die();
      } else {
        menu->go_silent();
      }
      t0_ns = std::chrono::steady_clock::now().time_since_epoch().count();
    });
    const auto t1 = std::chrono::steady_clock::now().time_since_epoch();
    const long waited = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              t1 - std::chrono::steady_clock::duration(t0_ns.load()))
                                              .count());
    EXPECT_EQ(r, 3);
    EXPECT_GE(waited, kTimeout - 30);
    EXPECT_LE(waited, kTimeout + kTimeout / 10);
    EXPECT_EQ(kestrix_is_connected(), 0);
    EXPECT_EQ(kestrix_current_mode(), MODE_FLAG_NOT_CONNECTED);
    EXPECT_EQ(kestrix_tracker_mode(), -1);
    // Reported once.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(check_recording(), 3);
    const auto a = alerts_seen();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_NE(a[0].find("Tracker link lost"), std::string::npos);
    EXPECT_NE(std::string(kestrix_last_error_text()).find("stopped answering"), std::string::npos)
        << kestrix_last_error_text();
    close_kestrix_system();
    menu.reset();
    ds.reset();
    sim.reset();
  }
}

// A tracker with nothing to send, which still answers, is never lost: here
// for many time-outs, idle, in its menu, after a recording and while
// recording to its file only.
TEST_F(Recording, QuietTrackerIsNotLost) {
  ASSERT_NO_FATAL_FAILURE(begin());
  kestrix_set_link_timeout(300);
  auto stays_connected = [&](const char* what) {
    SCOPED_TRACE(what);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < end) {
      ASSERT_EQ(kestrix_is_connected(), 1);
      ASSERT_NE(kestrix_current_mode(), MODE_FLAG_NOT_CONNECTED);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  stays_connected("idle after connecting");
  ASSERT_EQ(start_recording(1, 1, 1, 1), 0);
  ASSERT_TRUE(eventually([&] { return ds->samples_sent() >= 20; }, 5000));
  ASSERT_TRUE(menu->break_off());
  ASSERT_TRUE(eventually([&] { return kestrix_current_mode() & MODE_FLAG_USER_MENU; }, 5000));
  stays_connected("in the record-abort menu");
  menu->enter(MODE_IDLE);
  stays_connected("idle after a recording with link data");
  ASSERT_EQ(start_recording(1, 1, 0, 0), 0);
  stays_connected("recording to the file only");
  stop_recording();
  EXPECT_TRUE(alerts_seen().empty());
}

// ---- the simulator's command line ----

TEST(RecordMenuOptions, ParsesScriptsAndRefusesMalformedOnes) {
  RecordMenuOptions o;
  std::string err;
  ASSERT_TRUE(o.parse("--break-off", "2:1500:camera,menu,3", err)) << err;
  ASSERT_TRUE(o.parse("--die", "1:300", err)) << err;
  ASSERT_TRUE(o.parse("--menu-step-ms", "40", err)) << err;
  ASSERT_EQ(o.faults.size(), 2u);
  const RecordingFault& b = o.faults[0];
  EXPECT_EQ(b.kind, RecordingFault::BreakOff);
  EXPECT_EQ(b.trial, 2);
  EXPECT_EQ(b.after_ms, 1500);
  ASSERT_EQ(b.steps.size(), 3u);
  EXPECT_EQ(b.steps[0].kind, MenuStep::Camera);
  EXPECT_EQ(b.steps[1].kind, MenuStep::Menu);
  EXPECT_EQ(b.steps[2].kind, MenuStep::Choose);
  EXPECT_EQ(b.steps[2].item, 3);
  EXPECT_EQ(o.faults[1].kind, RecordingFault::Die);
  EXPECT_EQ(o.menu_step_ms, 40);
  ASSERT_TRUE(o.parse("--break-off", "3:200:camera,silent", err)) << err;
  ASSERT_EQ(o.faults.size(), 3u);
  ASSERT_EQ(o.faults[2].steps.size(), 2u);
  EXPECT_EQ(o.faults[2].steps[1].kind, MenuStep::Silent);
  o.faults.pop_back();
  for (const auto& [opt, value] : std::vector<std::pair<std::string, std::string>>{
           {"--break-off", "1:100"}, {"--break-off", "1:100:5"}, {"--break-off", "1:100:dance"},
           {"--break-off", "0:100:2"}, {"--go-silent", "1"}, {"--end-recording", "1:x"},
           {"--die", "1:100:2"}, {"--menu-step-ms", "-3"}}) {
    SCOPED_TRACE(opt + " " + value);
    err.clear();
    EXPECT_FALSE(o.parse(opt, value, err));
    EXPECT_FALSE(err.empty());
  }
  EXPECT_EQ(o.faults.size(), 2u);
}

#ifdef KX_TRACKERSIM
// kestrix-trackersim as a researcher runs it, on 127.0.0.2, with a script
// on its command line.
class TrackersimCommand : public Recording {
 public:
  pid_t child = -1;

  void TearDown() override {
    if (child > 0) {
      ::kill(child, SIGTERM);
      int st = 0;
      ::waitpid(child, &st, 0);
    }
    Recording::TearDown();
  }

  void run_sim(std::vector<std::string> args) {
    args.insert(args.begin(), {KX_TRACKERSIM, "--listen", "127.0.0.2:589", "--quiet"});
    child = kxproc::spawn(args);
    ASSERT_GE(child, 0);
    Addr tracker(127, 0, 0, 2, 589);
    kestrix_set_tracker_node(tracker.p());
    ASSERT_NO_FATAL_FAILURE(open_system());
    ASSERT_TRUE(eventually([] { return kestrix_open() == 0; }, 10000));
  }

  // A trial loop with no simulator object in this process.
  int trial() {
    realtime_mode_set = 1;
    INT16 r;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((r = check_recording()) == 0 && std::chrono::steady_clock::now() < end) {
      ALL_DATA d;
      kestrix_get_next_data(&d);
    }
    EXPECT_EQ(realtime_mode_set, 0);
    return r;
  }
};

TEST_F(TrackersimCommand, BreakOffThroughTheMenuFromTheCommandLine) {
  // The script applies to the second trial, 200 ms in: camera image, back to the menu, idle, then
  // item 3, at steps of 150 ms. The first trial therefore ends normally with 0, and the second
  // gives 2.
  ASSERT_NO_FATAL_FAILURE(run_sim({"--break-off", "2:200:camera,menu,idle,3", "--menu-step-ms", "150"}));
  ASSERT_EQ(start_recording(1, 1, 1, 1), 0);
  stop_recording();
  EXPECT_EQ(check_record_exit(), 0);
  ASSERT_EQ(start_recording(1, 1, 1, 1), 0);
  EXPECT_EQ(trial(), 2);
}

TEST_F(TrackersimCommand, EndingGoingSilentAndDyingFromTheCommandLine) {
  kestrix_set_link_timeout(500);
  ASSERT_NO_FATAL_FAILURE(run_sim({"--end-recording", "1:200", "--go-silent", "2:200"}));
  ASSERT_EQ(start_recording(1, 1, 1, 1), 0);
  // Trial 1 ends by itself and gives -1; trial 2 falls silent and gives 3 once the 500 ms time-out
  // has passed.
  EXPECT_EQ(trial(), -1);
  ASSERT_EQ(start_recording(1, 1, 1, 1), 0);
  EXPECT_EQ(trial(), 3);
  close_kestrix_system();
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  child = -1;

  ASSERT_NO_FATAL_FAILURE(run_sim({"--die", "1:200"}));
  ASSERT_EQ(start_recording(1, 1, 1, 1), 0);
  EXPECT_EQ(trial(), 3);
  int st = 0;
  // No signal is sent from here: the simulator has to have ended on its own, and the status must
  // show that SIGKILL did it rather than a normal exit.
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  child = -1;
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
}
#endif

}  // namespace
