// Waiting for the tracker's mode switches against the simulated tracker.
#include <future>

#include "link_helpers.hpp"

using namespace kxlink;

namespace {

// Each test starts a switch and then checks what the wait returns: 1 once the switch is complete,
// 0 on time-out, or a negative code when something else ends it.
class Modes : public SimLink {};

TEST_F(Modes, SwitchCompletesAfterReplyAndPendingEnds) {
  kxsim::SimConfig cfg;
  // The switch stays pending for 50 ms, so the wait has to outlast the reply to the command; its
  // 500 ms limit leaves ample room.
  cfg.mode_switch_ms = 50;
  ASSERT_NO_FATAL_FAILURE(connect(cfg));
  ASSERT_EQ(kestrix_start_setup(), 0);
  EXPECT_EQ(kestrix_wait_for_mode_ready(500), 1);
  EXPECT_EQ(kestrix_tracker_mode(), 3);
  EXPECT_EQ(kestrix_in_setup(), MODE_FLAG_SETUP);
  // The completion is consumed by the wait.
  EXPECT_EQ(kestrix_wait_for_mode_ready(0), 0);
  // No wait follows this call, so the mode must already have changed when it returns.
  set_offline_mode();
  EXPECT_EQ(kestrix_tracker_mode(), 1);
  EXPECT_EQ(kestrix_current_mode(), MODE_FLAG_IDLE);
  ASSERT_EQ(kestrix_data_start(15, 0), 0);
  EXPECT_EQ(kestrix_wait_for_mode_ready(500), 1);
  EXPECT_EQ(kestrix_current_mode(), MODE_FLAG_RECORD);
}

TEST_F(Modes, RejectedCommandEndsTheWait) {
  ASSERT_NO_FATAL_FAILURE(connect());
  sim->add_rule({"setup_menu_mode", -4, "not now", 0, false});
  ASSERT_EQ(kestrix_start_setup(), 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(kestrix_wait_for_mode_ready(2000), -4);  // a time-out would be 0
  EXPECT_LT(elapsed_ms(t0), 1900);
}

TEST_F(Modes, NoReplyTimesOut) {
  ASSERT_NO_FATAL_FAILURE(connect());
  // Unlike the rejection rule, this one has its last field true and leaves the command unanswered.
  sim->add_rule({"setup_menu_mode", 0, "", 0, true});
  ASSERT_EQ(kestrix_start_setup(), 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(kestrix_wait_for_mode_ready(500), 0);
  EXPECT_GE(elapsed_ms(t0), 495);  // whole milliseconds of the link clock
}

TEST_F(Modes, LostConnectionEndsTheWait) {
  ASSERT_NO_FATAL_FAILURE(connect());
  sim->add_rule({"setup_menu_mode", 0, "", 0, true});
  ASSERT_EQ(kestrix_start_setup(), 0);
  // The wait runs on a second thread so that this one can close the connection about 100 ms into
  // it.
  auto wait = std::async(std::launch::async, [] { return kestrix_wait_for_mode_ready(3000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sim->close_connection();
  EXPECT_EQ(wait.get(), -100);
}

}  // namespace
