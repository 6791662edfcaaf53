// Status replies, header state and the mode and calibration queries, fed
// as crafted packets from a tracker that the library believes connected.
#include "link_helpers.hpp"
#include "xl_link.h"

using namespace kxlink;

namespace {

class Status : public SimLink {
 public:
  Addr tracker = fake_tracker();

  void SetUp() override {
    SimLink::SetUp();
    // A skip in the base SetUp returns from that function alone, so it is tested here before the
    // library is opened.
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(open_system());
    ASSERT_EQ(fake_connect(tracker, connect_pkt(129, "faketracker", "", "VANTORELLIX KESTRIX II 5.0")), 0);
  }
  // A status packet from the tracker whose header reports mode and flags.
  void header_only(uint8_t cmode, uint8_t pendmode = 0, uint8_t dstatus = 0) {
    // Type 0 with no results and no text leaves the header as the part that matters, so a test can
    // change the mode without delivering a reply.
    Hdr h;
    h.cmode = cmode;
    h.pendmode = pendmode;
    h.dstatus = dstatus;
    inject(tracker, status(0, {}, {}, h));
  }
  void reply(uint16_t st, uint32_t sn, std::array<int16_t, 4> r = {}, const std::string& text = {},
             uint32_t tx_msec = 0) {
    Hdr h;
    h.sernum = sn;
    h.tx_msec = tx_msec;
    // The reply repeats the mode the library already has, so that delivering it is not also a mode
    // change, which could for instance clear a menu selection.
    h.cmode = static_cast<uint8_t>(kestrix_tracker_mode());
    inject(tracker, status(st, r, text, h));
  }
};

TEST_F(Status, CommandRepliesMatchTheSerialNumber) {
  // A matching reply gives its first result with the sign turned, 5 as -5 and -3 as 3. A reply
  // with another serial number leaves the answer at 1000, meaning none yet.
  struct Case {
    uint16_t type;
    bool same_serial;
    int16_t result0;
    INT16 result;
  } cases[] = {
      {20, true, 0, 0}, {20, true, 5, -5}, {22, true, -3, 3}, {22, false, 0, 1000}, {20, false, 7, 1000},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.type << " " << c.same_serial << " " << c.result0);
    // Each case sends a command of its own. The fourth expects 1000 although the third ended with
    // 3, so an earlier result must not carry over to a new command.
    ASSERT_EQ(kestrix_send_command(const_cast<char*>("probe")), 0);
    const uint32_t sn = last_command_send_sernum + (c.same_serial ? 0 : 1);
    std::string text = "reply " + std::to_string(c.result0);
    reply(c.type, sn, {c.result0, 0, 0, 0}, text);
    EXPECT_EQ(kestrix_command_result(), c.result);
    EXPECT_EQ(last_status_sernum, sn);
    char buf[200];
    EXPECT_EQ(kestrix_last_message(buf), static_cast<INT16>(text.size()));
    EXPECT_EQ(std::string(buf), text);  // kept whether matched or not
  }
}

TEST_F(Status, ReadRepliesAreCutAndMatched) {
  char buf[200] = "";
  ASSERT_EQ(kestrix_read_request(const_cast<char*>("var")), 0);
  EXPECT_EQ(kestrix_read_reply(buf), 1000);
  // The stale reply neither answers the request nor ends the wait for it: the right serial number
  // is still accepted afterwards.
  reply(21, last_sysvread_sernum + 1, {}, "stale");
  EXPECT_EQ(kestrix_read_reply(buf), 1000);
  // 250 characters are cut to 199, which with the closing null just fill the 200-byte buffer.
  std::string text(250, 'r');
  reply(21, last_sysvread_sernum, {}, text);
  EXPECT_EQ(kestrix_read_reply(buf), 0);
  EXPECT_EQ(std::string(buf), std::string(199, 'r'));
}

TEST_F(Status, TimeRepliesMatchTheSerialNumber) {
  ASSERT_EQ(kestrix_request_time(), 0u);
  const uint32_t sn = last_status_request_sernum;
  // The time travels in the header's tx_msec, not in the results. With the serial number one too
  // low it is ignored, and 0 still means no answer.
  reply(40, sn - 1, {}, {}, 1234);
  EXPECT_EQ(kestrix_read_time(), 0u);
  reply(40, sn, {}, {}, 98765);
  EXPECT_EQ(kestrix_read_time(), 98765u);
}

TEST_F(Status, CalibrationTargetAndResult) {
  INT16 x = 0, y = 0;
  // The first two results are the target's x and y, signed, so -20 must survive. Type 100 reports
  // a target and type 101 reports none.
  reply(100, 0, {-20, 700, 0, 0});
  EXPECT_EQ(kestrix_target_check(&x, &y), 1);
  EXPECT_EQ(x, -20);
  EXPECT_EQ(y, 700);
  // Null pointers are accepted, and asking again gives the same answer: reading the target does
  // not use it up.
  EXPECT_EQ(kestrix_target_check(nullptr, nullptr), 1);
  reply(101, 0);
  EXPECT_EQ(kestrix_target_check(&x, &y), 0);

  reply(103, 0, {0, 0, 0, 0}, std::string(120, 'c'));
  EXPECT_EQ(kestrix_cal_result(), 0);
  // The result is handed out once, then reads 1000. The message stays readable, cut from 120
  // characters to 99 to fit a 100-byte buffer with its null.
  EXPECT_EQ(kestrix_cal_result(), 1000);
  char msg[100];
  EXPECT_EQ(kestrix_cal_message(msg), 99);
  EXPECT_EQ(std::string(msg), std::string(99, 'c'));
  EXPECT_EQ(kestrix_cal_message(nullptr), 99);
  // Starting a drift correction forgets the old result.
  reply(103, 0, {4, 0, 0, 0}, "bad");
  // The result 4 has not been read yet, so the 1000 that follows comes from this call and not from
  // an earlier read.
  kestrix_driftcorr_start(1, 2);
  EXPECT_EQ(kestrix_cal_result(), 1000);
  EXPECT_EQ(kestrix_cal_message(msg), 0);
}

TEST_F(Status, MenuSelections) {
  // Mode 1 lies outside the menus, which makes the next header an entry from outside, before any
  // selection arrives.
  header_only(1);
  header_only(5);  // into a menu mode
  reply(150, 0, {1, 3, 0, 0});
  // The second selection replaces the unread first one, so 4 is returned and 3 never is; reading
  // it then resets the answer to 0.
  reply(150, 0, {1, 4, 0, 0});
  EXPECT_EQ(last_user_menu_num, 1);
  EXPECT_EQ(kestrix_user_menu_selection(), 4);
  EXPECT_EQ(kestrix_user_menu_selection(), 0);
  // Leaving a menu keeps a selection; entering one from outside forgets it.
  reply(150, 0, {2, 6, 0, 0});
  // From mode 5 this moves between menu modes, 1 then leaves them and 6 enters again from outside,
  // which is the step that drops selection 6.
  header_only(7);
  header_only(1);
  header_only(6);
  EXPECT_EQ(kestrix_user_menu_selection(), 0);
  EXPECT_EQ(last_user_menu_sel, 0);
}

TEST_F(Status, HeaderStateAndModeSwitch) {
  Hdr h;
  h.cmode = 3;
  h.pendmode = 1;
  h.tx_msec = 5000;
  h.tx_usec = 250;
  h.status = 0xA1B2;
  h.flags = 0xC3D4;
  h.dstatus = 0x05;
  h.pendcmd = 0x77;
  // Cleared by hand because packets handled earlier may have set it; the check after the first
  // header needs to start from 0.
  mode_switch_complete = 0;
  inject(tracker, status(0, {}, {}, h));
  EXPECT_EQ(current_link_state.state_flags, 0xA1B2);
  EXPECT_EQ(current_link_state.link_flags, 0xC3D4);
  EXPECT_EQ(current_link_state.link_dstatus, 0x05);
  EXPECT_EQ(current_link_state.link_pendcmd, 0x77);
  EXPECT_EQ(mode_switch_pending, 1);
  // Milliseconds and microseconds are joined into microseconds: 5000 * 1000 + 250 = 5000250.
  EXPECT_EQ(trackertime, 5000250.0);
  EXPECT_GE(trackertime_reset_at, 0.0);
  EXPECT_EQ(mode_switch_complete, 0);
  // The pending mode going from 1 to 0 is what completes a switch. The same header sent again
  // further down has nothing pending before it and sets nothing.
  header_only(3, 0);
  EXPECT_EQ(mode_switch_complete, 1);
  // The flag is read, not consumed, without a wait.
  EXPECT_EQ(kestrix_wait_for_mode_ready(0), 1);
  EXPECT_EQ(kestrix_wait_for_mode_ready(0), 1);
  mode_switch_complete = 0;
  header_only(3, 0);
  EXPECT_EQ(mode_switch_complete, 0);  // no pending switch ended
  EXPECT_EQ(kestrix_wait_for_mode_ready(0), 0);
}

TEST_F(Status, ModeFlagsForEveryModeCode) {
  const INT16 P = MODE_FLAG_PLAYBACK;
  // In playback, mode 3 reports 0x0002 with the playback flag added, while mode 2 keeps 0x0022
  // alone. Modes 10 to 14 also leave the flag out, and 255 stands for a code beyond the known
  // ones.
  struct Case {
    uint8_t mode;
    INT16 flags;
    bool playback_bit;  // the playback flag is added when reported
  } cases[] = {
      {0, 0, true},       {1, 0x0001, true},  {2, 0x0022, false},  {3, 0x0002, true},
      {4, 0, true},       {5, 0x0040, true},  {6, 0x0040, true},   {7, 0x0040, true},
      {8, 0x0002, true},  {9, 0, true},       {10, 0x0004, false}, {11, 0x000A, false},
      {12, 0x000A, false}, {13, 0x001A, false}, {14, 0x0004, false}, {15, 0, true},
      {255, 0, true},
  };
  for (auto& c : cases) {
    for (bool playback : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "mode " << int(c.mode) << " playback " << playback);
      header_only(c.mode, 0, playback ? 0x02 : 0);
      EXPECT_EQ(kestrix_tracker_mode(), c.mode);
      EXPECT_EQ(kestrix_current_mode(), c.flags | (playback && c.playback_bit ? P : 0));
      // The masked flag itself is returned, not a plain 1, so callers should test for nonzero.
      EXPECT_EQ(kestrix_in_setup(), c.flags & MODE_FLAG_SETUP);
    }
  }
}

TEST_F(Status, NodeTable) {
  KXNODE n;
  EXPECT_EQ(kestrix_get_node(0, &n), 0);
  EXPECT_EQ(std::memcmp(n.addr, "\x0a\xe7\x00\x01\x0f\xa0", 6), 0);  // 10.231.0.1:4000
  EXPECT_STREQ(n.name, "kxdisplay");
  EXPECT_EQ(kestrix_get_node(-1, &n), 0);
  // Four address bytes are followed by the port, high byte first: 0x024d is 589 here, and 0x0fa0
  // is 4000 for node -2.
  EXPECT_EQ(std::memcmp(n.addr, "\xff\xff\xff\xff\x02\x4d", 6), 0);
  EXPECT_STREQ(n.name, "eye broadcast");
  EXPECT_EQ(kestrix_get_node(-2, &n), 0);
  EXPECT_EQ(std::memcmp(n.addr, "\xff\xff\xff\xff\x0f\xa0", 6), 0);
  EXPECT_STREQ(n.name, "rem broadcast");

  ASSERT_EQ(kestrix_poll_trackers(), 0);
  Addr a(127, 0, 0, 11, 589), b(127, 0, 0, 12, 589);
  inject(a, connect_pkt(145, "first"));
  inject(b, connect_pkt(145, "second"));
  EXPECT_EQ(kestrix_poll_responses(), 2);
  // Responses are numbered from 1 in order of arrival, so node 2 is the second tracker and node 3
  // does not exist.
  EXPECT_EQ(kestrix_get_node(2, &n), 0);
  EXPECT_TRUE(b.same(n.addr));
  EXPECT_STREQ(n.name, "second");
  // The fill pattern would show any write made by the two failing calls.
  std::memset(&n, 0x5A, sizeof n);
  EXPECT_EQ(kestrix_get_node(3, &n), -1);
  EXPECT_EQ(kestrix_get_node(-3, &n), -1);
  EXPECT_EQ(n.addr[0], 0x5A);  // nothing copied
  EXPECT_EQ(kestrix_get_node(1, nullptr), 0);
}

TEST_F(Status, LinkModeWord) {
  INT16 rate = -1, cr = -1, ff = -1, lf = -1;
  // Without the top bit the word is not valid: the call returns -1 and leaves the outputs alone.
  current_link_state.reserved = 0x0321;
  EXPECT_EQ(kestrix2_mode_data(&rate, &cr, &ff, &lf), -1);
  EXPECT_EQ(rate, -1);
  // With the top bit set, the lower three hex digits 3, 2 and 1 go to cr, ff and lf. The rate
  // comes from samrate instead, 5000 tenths giving 500.
  current_link_state.reserved = 0x8321;
  current_link_state.samrate = 5000;
  EXPECT_EQ(kestrix2_mode_data(&rate, &cr, &ff, &lf), 0);
  EXPECT_EQ(rate, 500);
  EXPECT_EQ(cr, 3);
  EXPECT_EQ(ff, 2);
  EXPECT_EQ(lf, 1);
  EXPECT_EQ(kestrix2_mode_data(nullptr, nullptr, nullptr, nullptr), 0);
  current_link_state.prescaler = 20;
  EXPECT_EQ(kestrix_position_prescaler(), 20);
}

TEST(StatusClosed, ResultsWhenTheLibraryIsClosed) {
  // This test uses no fixture, so nothing opens the library for it, and it depends on earlier
  // tests having closed it.
  ASSERT_EQ(kestrix_initialized, 0);
  char buf[200] = "untouched";
  KXNODE n;
  EXPECT_EQ(kestrix_tracker_mode(), 0);
  EXPECT_EQ(kestrix_in_setup(), 0);
  EXPECT_EQ(kestrix_cal_result(), 27);
  EXPECT_EQ(kestrix_target_check(nullptr, nullptr), 0);
  EXPECT_EQ(kestrix_is_connected(), 0);
  EXPECT_EQ(kestrix_poll_responses(), 0);
  EXPECT_EQ(kestrix_get_node(-1, &n), 0);
  EXPECT_EQ(kestrix_position_prescaler(), 10);
  EXPECT_EQ(kestrix_command_result(), -100);
  EXPECT_EQ(kestrix_read_reply(buf), 1000);
  EXPECT_EQ(kestrix_last_message(buf), 0);
  EXPECT_STREQ(buf, "untouched");
  EXPECT_EQ(kestrix_read_time(), 0u);
  EXPECT_EQ(kestrix_user_menu_selection(), 0);
  EXPECT_EQ(kestrix_wait_for_mode_ready(10), -100);
  EXPECT_EQ(kestrix_current_mode(), MODE_FLAG_NOT_CONNECTED);
  // Dummy mode answers as if nothing had arrived.
  ASSERT_EQ(kestrix_dummy_open(), 0);
  // Dummy mode turns the closed library's 27 into 1000, and the wait below returns 1 at once where
  // it gave -100.
  EXPECT_EQ(kestrix_cal_result(), 1000);
  EXPECT_EQ(kestrix_position_prescaler(), 10);
  EXPECT_EQ(kestrix_is_connected(), -1);
  EXPECT_EQ(kestrix_wait_for_mode_ready(10), 1);
  // Leaves the library closed for whichever test runs next.
  kestrix_close(0);
}

}  // namespace
