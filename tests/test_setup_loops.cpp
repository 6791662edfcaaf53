// The setup, calibration and drift-correction loops against the simulated
// tracker and its operator, seen through a hook table that records every
// call: targets drawn and erased where the tracker puts them, the sounds,
// the keys and commands sent, breaking off, the terminate key, dummy mode
// and a tracker that goes away or falls silent.
#include <thread>

#include "setup_helpers.hpp"

using namespace kxsetup;
using kxlink::eventually;

namespace {

const auto* const sdl_env = ::testing::AddGlobalTestEnvironment(new SdlEnv);

std::vector<Call> draws_of(const std::vector<std::pair<int, int>>& pts, int dx = 0, int dy = 0) {
  std::vector<Call> v;
  for (auto& p : pts) {
    v.push_back({"draw", p.first, p.second});
    if (dx || dy) v.push_back({"draw", p.first + dx, p.second + dy});
  }
  return v;
}

std::vector<int> done_beeps() {
  std::vector<int> v;
  for (auto& c : only({"done_beep"})) v.push_back(c.a);
  return v;
}

// Every target drawn is followed by its beep and then erased before the
// next one is drawn or the display is cleared.
void expect_targets_well_formed() {
  auto v = only({"draw", "target_beep", "erase", "clear_cal"});
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i].name != "draw") continue;
    ASSERT_LT(i + 2, v.size()) << show(v);
    EXPECT_EQ(v[i + 1].name, "target_beep") << show(v);
    EXPECT_EQ(v[i + 2].name, "erase") << show(v);
  }
}

class SetupLoops : public SetupLink {
 public:
  // Types a key on the display PC until the tracker has it: the loops
  // empty the key queue when they start, so a key typed just then is lost.
  void type_until_seen(uint16_t key) {
    const auto before = op->keys();
    const size_t had = static_cast<size_t>(std::count(before.begin(), before.end(), key));
    for (int i = 0; i < 50; ++i) {
      type_key(key);
      if (op->wait_for([&] {
            auto k = op->keys();
            return static_cast<size_t>(std::count(k.begin(), k.end(), key)) > had;
          }, 500))
        return;
    }
    ADD_FAILURE() << "key " << key << " never reached the tracker";
  }

  // Space is pressed on the display PC whenever a target is drawn.
  void space_on_draw() {
    on_call() = [](const Call& c) {
      if (c.name == "draw") type_key(SDLK_SPACE);
    };
  }
};

TEST_F(SetupLoops, NinePointCalibrationAndValidation) {
  kxsim::OperatorConfig oc;
  oc.automatic = true;
  oc.start_delay_ms = 300;  // the menu between calibration and validation outlasts the grace
  ASSERT_NO_FATAL_FAILURE(start(oc));
  space_on_draw();
  EXPECT_EQ(do_tracker_setup(), 0);

  const auto pts = kxsim::SetupOperator::target_positions(9, 1024, 768);
  auto all_draws = draws_of(pts);
  auto second = draws_of(pts);
  all_draws.insert(all_draws.end(), second.begin(), second.end());
  EXPECT_EQ(only({"draw"}), all_draws);
  expect_targets_well_formed();
  // A result of 0 when it comes and again when the tracker leaves target
  // mode, for the calibration and for the validation.
  EXPECT_EQ(done_beeps(), (std::vector<int>{0, 0, 0, 0}));
  // The display comes up for the setup and for each target stretch, and
  // goes down once.
  EXPECT_EQ(only({"setup_cal", "clear_cal", "exit_cal"}),
            (std::vector<Call>{{"setup_cal"}, {"setup_cal"}, {"clear_cal"}, {"setup_cal"},
                               {"clear_cal"}, {"exit_cal"}}));
  std::vector<std::string> want{"setup_menu_mode"};
  for (int i = 0; i < 18; ++i) want.push_back("accept_target_fixation");
  EXPECT_EQ(sent_commands(), want);
  EXPECT_TRUE(op->keys().empty()) << "space is not forwarded in target mode";
}

// How the calibration ends decides the sounds: a failure code, or no
// result at all.
TEST_F(SetupLoops, FailedCalibrationAndCalibrationWithoutResult) {
  struct Case {
    const char* name;
    kxsim::SetupResult result;
    std::vector<int> beeps;
  } cases[] = {
      {"failed", 5, {-1, -1, 0, 0}},
      {"no result", std::nullopt, {-1, 0, 0}},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    kxsim::OperatorConfig oc;
    oc.automatic = true;
    oc.targets = 3;
    oc.start_delay_ms = 300;
    oc.cal_result = k.result;
    ASSERT_NO_FATAL_FAILURE(start(oc));
    calls().clear();
    space_on_draw();
    EXPECT_EQ(do_tracker_setup(), 0);
    EXPECT_EQ(done_beeps(), k.beeps) << show(calls());
    EXPECT_EQ(only({"draw"}).size(), 6u);
    expect_targets_well_formed();
    close_kestrix_system();
  }
}

TEST_F(SetupLoops, AMovingTargetIsErasedAndDrawnAgain) {
  kxsim::OperatorConfig oc;
  oc.automatic = true;
  oc.targets = 3;
  oc.move_after_ms = 250;  // wide margins: a loaded machine may pass slowly
  oc.auto_trigger_ms = 600;
  ASSERT_NO_FATAL_FAILURE(start(oc));
  EXPECT_EQ(do_tracker_setup(), 0);
  const auto pts = kxsim::SetupOperator::target_positions(3, 1024, 768);
  auto want = draws_of(pts, oc.move_dx, oc.move_dy);
  auto again = want;
  want.insert(want.end(), again.begin(), again.end());
  EXPECT_EQ(only({"draw"}), want);
  EXPECT_EQ(only({"target_beep"}).size(), want.size());
  expect_targets_well_formed();
}

// Escape and space typed on the display PC in the setup menu go to the
// tracker: Escape there ends the setup.  Escape during a calibration is
// forwarded too, and the tracker aborts it.
TEST_F(SetupLoops, EscapeAndSpaceAreForwardedWithARealTracker) {
  ASSERT_NO_FATAL_FAILURE(start());
  int drawn = 0;
  on_call() = [&](const Call& c) {
    if (c.name == "draw") type_key(++drawn == 1 ? SDLK_SPACE : SDLK_ESCAPE);
    // Back in the menu after the abort: leave the setup.
    if (c.name == "clear_cal") type_key(SDLK_ESCAPE);
  };
  std::thread typist([this] {
    type_until_seen(SDLK_SPACE);
    type_until_seen('c');
  });
  EXPECT_EQ(do_tracker_setup(), 0);
  typist.join();
  EXPECT_EQ(op->keys(), (std::vector<uint16_t>{32, 'c', 27, 27}));
  EXPECT_EQ(only({"draw"}).size(), 2u);
  // Aborted: 27 is a failure for the sound, when it comes and at the end.
  EXPECT_EQ(done_beeps(), (std::vector<int>{-1, -1}));
  EXPECT_EQ(op->phase(), kxsim::SetupPhase::Idle);
}

TEST_F(SetupLoops, ForwardingCanBeSwitchedOff) {
  kxsim::OperatorConfig oc;
  oc.automatic = true;
  oc.auto_trigger_ms = 60;  // the tracker accepts by itself
  ASSERT_NO_FATAL_FAILURE(start(oc));
  allow_local_control = 0;
  allow_local_trigger = 0;
  int drawn = 0;
  on_call() = [&](const Call& c) {
    if (c.name == "draw" && ++drawn == 1) {
      type_key(SDLK_SPACE);
      type_key('y');
      type_key(SDLK_ESCAPE);
    }
    if (c.name == "draw" && drawn >= 2) exit_calibration();
  };
  EXPECT_EQ(do_tracker_setup(), 27);
  EXPECT_TRUE(op->keys().empty());
  for (auto& t : sent_commands()) EXPECT_NE(t, "accept_target_fixation");
}

// The program ends (its window is closed) while a target is shown: the
// target loop clears the display at once and reports the terminate key;
// the setup then breaks off.
TEST_F(SetupLoops, ClosingTheWindowEndsTheLoops) {
  kxsim::OperatorConfig oc;
  oc.automatic = true;
  ASSERT_NO_FATAL_FAILURE(start(oc));
  on_call() = [](const Call& c) {
    if (c.name == "draw") close_window();
  };
  // The setup ends at once with the terminate key, or breaks off when it
  // reads the key code's alternate 0 first.
  const INT16 r = do_tracker_setup();
  EXPECT_TRUE(r == 0x7FFF || r == 27) << r;
  auto v = only({"draw", "target_beep", "erase", "clear_cal"});
  ASSERT_GE(v.size(), 3u) << show(v);
  // Drawn, beeped, cleared without erasing first.
  EXPECT_EQ(v[v.size() - 3].name, "draw") << show(v);
  EXPECT_EQ(v[v.size() - 2].name, "target_beep");
  EXPECT_EQ(v[v.size() - 1].name, "clear_cal");
  EXPECT_EQ(only({"draw"}).size(), 1u);

  // Every loop refuses to start while the program is ending.
  EXPECT_EQ(do_drift_correct(100, 100, 1, 0), 0x7FFF);
}

// The program ends while a drift correction runs: the terminate code, not
// a failure the program could take for the tracker's.
TEST_F(SetupLoops, ClosingTheWindowEndsADriftCorrection) {
  ASSERT_NO_FATAL_FAILURE(start());
  on_call() = [](const Call& c) {
    if (c.name == "dc_target_beep") terminal_break(1);
  };
  EXPECT_EQ(do_drift_correct(100, 100, 1, 0), 0x7FFF);
  EXPECT_TRUE(only({"dc_done_beep"}).empty());
  terminal_break(0);
}

TEST_F(SetupLoops, TheTerminateKeyEndsATargetStretch) {
  kxsim::OperatorConfig oc;
  ASSERT_NO_FATAL_FAILURE(start(oc));
  sim->begin_mode_switch(kxsim::MODE_CALIBRATION);
  ASSERT_TRUE(eventually([] { return (kestrix_current_mode() & MODE_FLAG_TARGET) != 0; }));
  sim->send_status(kxsim::STAT_SHOW_TARGET, {300, 200, 0, 0});
  ASSERT_TRUE(eventually([] {
    INT16 x = 0, y = 0;
    return kestrix_target_check(&x, &y) == 1 && x == 300 && y == 200;
  }));
  on_call() = [](const Call& c) {
    if (c.name == "draw") close_window();
  };
  EXPECT_EQ(target_mode_display(), 0x7FFF);
  EXPECT_EQ(only({"setup_cal", "draw", "target_beep", "clear_cal"}),
            (std::vector<Call>{{"setup_cal"}, {"draw", 300, 200}, {"target_beep"}, {"clear_cal"}}));
}

// exit_calibration from a hook: the target loop sets the tracker offline
// and ends with -1; the setup reports the break (not success).
TEST_F(SetupLoops, ExitCalibrationFromAHookBreaksOff) {
  kxsim::OperatorConfig oc;
  oc.automatic = true;
  ASSERT_NO_FATAL_FAILURE(start(oc));
  on_call() = [](const Call& c) {
    if (c.name == "draw") exit_calibration();
  };
  EXPECT_EQ(do_tracker_setup(), 27);
  EXPECT_EQ(only({"draw"}).size(), 1u);
  EXPECT_EQ(sent_commands().back(), "set_idle_mode");
  EXPECT_EQ(calls().back().name, "exit_cal");
  // An exit_calibration before a loop starts has no effect on it.
  exit_calibration();
  sim->begin_mode_switch(kxsim::MODE_CALIBRATION);
  ASSERT_TRUE(eventually([] { return (kestrix_current_mode() & MODE_FLAG_TARGET) != 0; }));
  on_call() = [this](const Call& c) {
    if (c.name == "setup_cal") sim->begin_mode_switch(kxsim::MODE_SETUP_MENU);
  };
  EXPECT_EQ(target_mode_display(), 1000);  // left target mode without a result
}

TEST_F(SetupLoops, DummyMode) {
  ASSERT_NO_FATAL_FAILURE(open_system());
  ASSERT_EQ(kestrix_dummy_open(), 0);
  std::atomic<bool> done{false};
  std::thread typist([&] {
    while (!done) {
      type_key(SDLK_ESCAPE);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  EXPECT_EQ(do_tracker_setup(), 0);
  done = true;
  typist.join();
  SDL_Event e;
  while (SDL_PollEvent(&e)) {
  }
  flush_getkey_queue();
  EXPECT_EQ(only({"setup_cal", "exit_cal"}), (std::vector<Call>{{"setup_cal"}, {"exit_cal"}}));

  // No tracker to take up the drift correction: space accepts it.
  calls().clear();
  on_call() = [](const Call& c) {
    if (c.name == "dc_target_beep") type_key(SDLK_SPACE);
  };
  EXPECT_EQ(do_drift_correct(512, 384, 1, 0), 0);
  EXPECT_EQ(calls(), (std::vector<Call>{{"setup_cal"}, {"draw", 512, 384}, {"dc_target_beep"}, {"erase"},
                                        {"exit_cal"}, {"dc_done_beep", 0}}));
}

// Drift correction: accepted with space, aborted with Escape, Escape
// taken back by a space within 100 ms, a failure from the tracker.
TEST_F(SetupLoops, DriftCorrectionResults) {
  struct Case {
    const char* name;
    std::vector<int> keys;
    kxsim::SetupResult dc_result;
    INT16 want;
    int beep;
    bool applied;
  } cases[] = {
      {"space", {SDLK_SPACE}, 0, 0, 0, true},
      {"escape", {SDLK_ESCAPE}, 0, 27, -1, false},
      {"escape then space", {SDLK_ESCAPE, SDLK_SPACE}, 0, 0, 0, true},
      {"failure", {SDLK_SPACE}, 4, 4, -1, false},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    kxsim::OperatorConfig oc;
    oc.dc_result = k.dc_result;
    ASSERT_NO_FATAL_FAILURE(start(oc));
    calls().clear();
    on_call() = [&](const Call& c) {
      if (c.name == "dc_target_beep")
        for (int s : k.keys) type_key(s);
    };
    EXPECT_EQ(do_drift_correct(320, 240, 1, 0), k.want);
    EXPECT_EQ(calls(), (std::vector<Call>{{"setup_cal"}, {"draw", 320, 240}, {"dc_target_beep"},
                                          {"erase"}, {"exit_cal"}, {"dc_done_beep", k.beep}}));
    auto cmds = sent_commands();
    ASSERT_GE(cmds.size(), 2u);
    EXPECT_EQ(cmds[0], "drift_correction_targets =    320 240");
    EXPECT_EQ(cmds[1], "start_drift_correction data=0,0,0,0");
    const bool applied = cmds.back() == "apply_last_drift_correction 1.0";
    EXPECT_EQ(applied, k.applied) << cmds.back();
    if (k.want == 27) {
      EXPECT_EQ(cmds.back(), "set_idle_mode");
    }
    close_kestrix_system();
  }
}

TEST_F(SetupLoops, DriftCorrectionWithoutDrawingStillSounds) {
  ASSERT_NO_FATAL_FAILURE(start());
  on_call() = [](const Call& c) {
    if (c.name == "dc_target_beep") type_key(SDLK_SPACE);
  };
  EXPECT_EQ(do_drift_correct(10, 20, 0, 0), 0);
  EXPECT_EQ(calls(), (std::vector<Call>{{"dc_target_beep"}, {"dc_done_beep", 0}}));
}

// An abort with allow_setup runs a whole setup before it returns.
TEST_F(SetupLoops, AbortedDriftCorrectionGoesIntoSetup) {
  kxsim::OperatorConfig oc;
  oc.automatic = true;
  oc.targets = 3;
  ASSERT_NO_FATAL_FAILURE(start(oc));
  on_call() = [](const Call& c) {
    if (c.name == "dc_target_beep") type_key(SDLK_ESCAPE);
    if (c.name == "draw") type_key(SDLK_SPACE);  // the drift target's is read before its loop
  };
  EXPECT_EQ(do_drift_correct(320, 240, 1, 1), 27);
  EXPECT_EQ(only({"draw"}).size(), 1u + 6u);  // the drift target, then calibration and validation
  EXPECT_EQ(calls().back().name, "exit_cal");
  auto cmds = sent_commands();
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "setup_menu_mode"), cmds.end());
  EXPECT_EQ(op->phase(), kxsim::SetupPhase::Idle);
}

// A tracker that takes up the drift correction but never ends it: the
// loop runs until the program breaks it off.
TEST_F(SetupLoops, DriftCorrectionThatNeverEnds) {
  kxsim::OperatorConfig oc;
  oc.dc_never = true;
  ASSERT_NO_FATAL_FAILURE(start(oc));
  on_call() = [](const Call& c) {
    if (c.name == "dc_target_beep") type_key(SDLK_SPACE);
  };
  std::thread breaker([this] {
    sim->wait_for([this](const std::vector<kxsim::Datagram>&) {
      auto c = sim->commands();
      return std::find(c.begin(), c.end(), "accept_target_fixation") != c.end();
    }, 5000);
    exit_calibration();
  });
  EXPECT_EQ(do_drift_correct(320, 240, 1, 0), -1);
  breaker.join();
  EXPECT_EQ(sent_commands().back(), "set_idle_mode");
}

// The tracker never enters the mode asked for.
TEST_F(SetupLoops, TheModeNeverComes) {
  ASSERT_NO_FATAL_FAILURE(start());
  sim->add_rule({"setup_menu_mode", -1, "no", 0, false});
  sim->add_rule({"start_drift_correction", -1, "no", 0, false});
  EXPECT_EQ(do_tracker_setup(), -1);
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(do_drift_correct(320, 240, 1, 0), -1);
}

TEST_F(SetupLoops, NotConnected) {
  ASSERT_NO_FATAL_FAILURE(open_system());
  EXPECT_EQ(do_tracker_setup(), -1);
  EXPECT_EQ(do_drift_correct(1, 2, 1, 0), -1);
  EXPECT_EQ(target_mode_display(), -1);
}

// The tracker closes the connection when the third target is due.
TEST_F(SetupLoops, TheConnectionDropsMidCalibration) {
  kxsim::OperatorConfig oc;
  oc.automatic = true;
  oc.drop_at_target = 2;
  ASSERT_NO_FATAL_FAILURE(start(oc));
  space_on_draw();
  EXPECT_EQ(do_tracker_setup(), 27);
  EXPECT_EQ(only({"draw"}).size(), 2u);
  EXPECT_EQ(calls().back().name, "exit_cal");
  EXPECT_EQ(kestrix_is_connected(), 0);
}

// The tracker falls silent in the middle of a calibration: the loop goes
// on until broken off, and then does not hang.
TEST_F(SetupLoops, ASilentTrackerIsBrokenOff) {
  kxsim::OperatorConfig oc;
  oc.automatic = true;
  oc.silent_at_target = 1;
  ASSERT_NO_FATAL_FAILURE(start(oc));
  space_on_draw();
  std::thread breaker([this] {
    op->wait_for([this] { return op->silent(); }, 5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    exit_calibration();
  });
  EXPECT_EQ(do_tracker_setup(), 27);
  breaker.join();
  EXPECT_EQ(only({"draw"}).size(), 1u);
}

}  // namespace
