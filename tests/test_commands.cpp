// Command, message and request packets as the tracker receives them, reply
// matching, the timed command, quiet and dummy mode, and the fixed commands.
#include "link_helpers.hpp"

using namespace kxlink;

namespace {

// Fixture that reads the simulator's log of received datagrams. The helpers rely on the packet
// layout: packet type in byte 0, serial number in bytes 4 to 7, command type in byte 25, length in
// bytes 26 and 27, text from byte 28.
class Commands : public SimLink {
 public:
  // Datagrams the simulator received that pass pred.
  std::vector<Bytes> got(const std::function<bool(const Bytes&)>& pred) const {
    std::vector<Bytes> out;
    for (auto& d : sim->received())
      if (pred(d.bytes)) out.push_back(d.bytes);
    return out;
  }
  static bool is_cmd(const Bytes& b, uint8_t cmdtype) {
    // The size test has to come first, as it keeps b[25] inside the datagram. Thirty bytes is the
    // smallest command: 28 bytes of header and two closing bytes with no text between them.
    return b.size() >= 30 && b[0] == 1 && b[25] == cmdtype;
  }
  static bool is_msg(const Bytes& b) { return b.size() >= 30 && b[0] == 5; }
  static std::string text_of(const Bytes& b) {
    std::string t;
    // Stops at the terminator or at the end of the datagram, so a text without a terminator is not
    // read past its end.
    for (size_t i = 28; i < b.size() && b[i]; ++i) t += static_cast<char>(b[i]);
    return t;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    // The commands that settle() sends are left out, so a test can settle as often as it needs and
    // still compare the exact list of its own commands.
    for (auto& c : user_commands(*sim))
      if (c.text != "settle") out.push_back(c.text);
    return out;
  }
  // Waits until the simulator has answered everything sent before: it
  // handles datagrams in order.
  void settle() {
    // A result of 1000 means that no reply came in time. The assertion ends only this helper, so
    // callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_NE(kestrix_timed_command(1000, const_cast<char*>("settle")), 1000);
  }
};

// Every header field other than type and serial number is zero.
void expect_plain_header(const Bytes& b) {
  // Byte 0 is the packet type and bytes 4 to 7 the serial number, so the checks cover bytes 1 to 3
  // and then 8 to 19.
  EXPECT_EQ(b[1], 0);
  EXPECT_EQ(b[2], 0);
  EXPECT_EQ(b[3], 0);
  for (int i = 8; i < 20; ++i) EXPECT_EQ(b[i], 0) << i;
}

TEST_F(Commands, CommandPacketBytes) {
  ASSERT_NO_FATAL_FAILURE(connect());
  // 13 is the length of set_idle_mode itself, so the first text goes out unpadded. 219 is the
  // longest text accepted; 220 is refused further down.
  for (size_t n : {size_t{13}, size_t{219}}) {
    SCOPED_TRACE(n);
    std::string text = "set_idle_mode";
    text.resize(n, 'x');
    sim->clear_received();
    ASSERT_EQ(kestrix_send_command(text.data()), 0);
    UINT32 sn = last_command_send_sernum;
    ASSERT_TRUE(eventually([&] { return !got([&](const Bytes& b) { return is_cmd(b, 22) && text_of(b) == text; }).empty(); }));
    Bytes b = got([&](const Bytes& b) { return is_cmd(b, 22) && text_of(b) == text; }).at(0);
    // Header 28, text n, terminator 1 and two closing bytes: for n = 13 that is 28 + 13 + 1 + 2 =
    // 44. The length field counts the terminator but not the closing bytes, so it holds 14.
    ASSERT_EQ(b.size(), 30 + n + 1);
    EXPECT_EQ(b[0], 1);
    expect_plain_header(b);
    EXPECT_EQ(be32(b, 4), sn);
    EXPECT_EQ(be32(b, 20), 0u);  // exectime
    EXPECT_EQ(b[24], 0);         // priority
    EXPECT_EQ(be16(b, 26), n + 1);
    EXPECT_EQ(b[28 + n], 0);
    EXPECT_EQ(b[29 + n], 0);
    EXPECT_EQ(b[30 + n], 0);
  }
  std::string too_long(220, 'x');
  // Counts the type 1 packets before the refused and null calls, so that before + 1 at the end
  // leaves room for the one packet of settle() and no other.
  size_t before = sim->count(1);
  EXPECT_EQ(kestrix_send_command(too_long.data()), -3);
  EXPECT_EQ(kestrix_read_request(too_long.data()), -3);
  EXPECT_EQ(kestrix_send_message(too_long.data()), -3);
  // A null text sends nothing and leaves the mode-switch flag alone.
  poke(mode_switch_complete, 1);
  EXPECT_EQ(kestrix_send_command(nullptr), 0);
  EXPECT_EQ(peek(mode_switch_complete), 1);
  EXPECT_EQ(peek(last_command_reply), 1000);
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(sim->count(1), before + 1);  // only the time request of settle()
}

TEST_F(Commands, MessagesGoToTheConfiguredTrackerEvenUnconnected) {
  ASSERT_NO_FATAL_FAILURE(start_sim());
  ASSERT_NO_FATAL_FAILURE(open_system());
  ASSERT_EQ(kestrix_send_message(const_cast<char*>("TRIALID 1")), 0);
  ASSERT_EQ(eyemsg_printf(const_cast<char*>("TRIALID %d"), 2), 0);
  ASSERT_TRUE(eventually([&] { return sim->messages().size() == 2; }));
  auto msgs = got(is_msg);
  ASSERT_EQ(msgs.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const Bytes& b = msgs[i];
    // The text has 9 characters and its terminator makes 10, the value of the length field. Bytes
    // 28 to 36 hold the text, 37 the terminator, and 38 and 39 the closing zeros.
    ASSERT_EQ(b.size(), 30u + 10);
    expect_plain_header(b);
    EXPECT_EQ(be32(b, 20), 0u);
    EXPECT_EQ(b[24], 1);  // force
    EXPECT_EQ(b[25], 0);
    EXPECT_EQ(be16(b, 26), 10);
    EXPECT_EQ(text_of(b), "TRIALID " + std::to_string(i + 1));
    EXPECT_EQ(b[38], 0);
    EXPECT_EQ(b[39], 0);
  }
  // The plain and the formatted call draw from one serial number sequence, so two messages in a
  // row differ by exactly 1.
  EXPECT_EQ(be32(msgs[1], 4), be32(msgs[0], 4) + 1);
  // Messages to a named node need the library open, not a connection.
  Addr to = sim_addr();
  EXPECT_EQ(kestrix_node_send_message(to.p(), const_cast<char*>("node msg")), 0);
  // The third message has to be seen before the system is closed, as the next call must fail
  // because of the close alone.
  ASSERT_TRUE(eventually([&] { return sim->messages().size() == 3; }));
  close_kestrix_system();
  EXPECT_EQ(kestrix_node_send_message(to.p(), const_cast<char*>("node msg")), -100);
}

TEST_F(Commands, ReadAndTimeRequests) {
  ASSERT_NO_FATAL_FAILURE(connect());
  sim->set_variable("screen_distance", "600 650");
  char buf[200] = "";
  EXPECT_EQ(kestrix_read_request(const_cast<char*>("screen_distance")), 0);
  ASSERT_TRUE(eventually([&] { return kestrix_read_reply(buf) == 0; }));
  EXPECT_STREQ(buf, "600 650");
  auto reads = got([](const Bytes& b) { return is_cmd(b, 21); });
  ASSERT_EQ(reads.size(), 1u);
  // screen_distance has 15 characters, so with its terminator the text takes 16 bytes.
  EXPECT_EQ(reads[0].size(), 30u + 16);
  EXPECT_EQ(be32(reads[0], 4), last_sysvread_sernum);

  // Holding the rx exclusion keeps the reply from being applied before the
  // request's reset of the reply time has been seen.
  WIN32_enter_rx_exclusion();
  EXPECT_EQ(kestrix_request_time(), 0u);
  EXPECT_EQ(kestrix_read_time(), 0u);
  WIN32_leave_rx_exclusion();
  ASSERT_TRUE(eventually([] { return kestrix_read_time() != 0; }));
  uint32_t t = kestrix_read_time();
  // The tracker time was read before now_msec() is called, so it cannot be ahead of it; the next
  // check allows it to be less than 1000 ms old.
  EXPECT_LE(t, sim->now_msec());
  EXPECT_GT(t + 1000, sim->now_msec());
  auto times = got([](const Bytes& b) { return is_cmd(b, 40); });
  ASSERT_EQ(times.size(), 1u);
  // A time request carries no text and not even a terminator, which leaves the bare 30 bytes and a
  // length of 0.
  EXPECT_EQ(times[0].size(), 30u);
  EXPECT_EQ(be16(times[0], 26), 0);
}

TEST_F(Commands, TimeRequestToAnotherNodeNeedsNoConnection) {
  ASSERT_NO_FATAL_FAILURE(start_sim());
  ASSERT_NO_FATAL_FAILURE(open_system());
  Addr to = sim_addr();
  EXPECT_EQ(kestrix_node_request_time(to.p()), 0u);
  ASSERT_TRUE(eventually([] { return kestrix_read_time() != 0; }));
}

// A reply to an earlier request never counts for a later one.
TEST_F(Commands, LateRepliesNeverCount) {
  ASSERT_NO_FATAL_FAILURE(connect());
  // A rule gives the command text, the result, the reply message, a delay and whether to stay
  // silent. Here the command sent first is answered last.
  sim->add_rule({"slow_cmd", -7, "slow reply", 300, false});
  sim->add_rule({"fast_cmd", 0, "fast reply", 0, false});
  ASSERT_EQ(kestrix_send_command(const_cast<char*>("slow_cmd")), 0);
  EXPECT_EQ(kestrix_timed_command(1000, const_cast<char*>("fast_cmd")), 0);
  char msg[200];
  ASSERT_TRUE(eventually([&] {
    kestrix_last_message(msg);
    return std::string(msg) == "slow reply";
  }));
  // The late reply has replaced the message text but not the result: it is still the 0 of fast_cmd
  // and not the -7 of slow_cmd, which answers an older serial number.
  EXPECT_EQ(kestrix_command_result(), 0);

  // The same for read requests: the first reply is dropped.
  sim->add_rule({"never_cmd", 0, "", 0, true});
  sim->set_variable("a", "first");
  sim->set_variable("b", "second");
  ASSERT_NO_FATAL_FAILURE(settle());
  WIN32_enter_rx_exclusion();  // hold both requests' replies back
  EXPECT_EQ(kestrix_read_request(const_cast<char*>("a")), 0);
  EXPECT_EQ(kestrix_read_request(const_cast<char*>("b")), 0);
  // Gives both replies time to arrive while the exclusion is held. When it is released, the
  // library meets the reply to a first, although the request for b is already the current one.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  WIN32_leave_rx_exclusion();
  char buf[200] = "";
  ASSERT_TRUE(eventually([&] { return kestrix_read_reply(buf) == 0; }));
  EXPECT_STREQ(buf, "second");
}

TEST_F(Commands, TimedCommandResultAndTimeOut) {
  ASSERT_NO_FATAL_FAILURE(connect());
  sim->add_rule({"bad_cmd", -5, "no such thing", 0, false});
  sim->add_rule({"mute_cmd", 0, "", 0, true});
  EXPECT_EQ(kestrix_timed_command(1000, const_cast<char*>("bad_cmd")), -5);
  // The formatted call returns the tracker's own result, so it waits for the reply too. The rule
  // for bad_cmd also answers bad_cmd 7, so a rule need not match the whole text.
  EXPECT_EQ(eyecmd_printf(const_cast<char*>("bad_cmd %d"), 7), -5);
  EXPECT_EQ(user_commands(*sim).back().text, "bad_cmd 7");

  auto t0 = std::chrono::steady_clock::now();
  // The tracker stays silent, so the call has to use up its whole time limit before it returns the
  // no-reply value; the elapsed time is checked next.
  EXPECT_EQ(kestrix_timed_command(1000, const_cast<char*>("mute_cmd")), 1000);
  EXPECT_GE(elapsed_ms(t0), 1000);

  kestrix_quiet_mode(1);
  ASSERT_NO_FATAL_FAILURE(settle());
  size_t before = texts().size();
  // In quiet mode 1 the command is not sent and the call reports 0, so the -5 from the rule does
  // not appear.
  EXPECT_EQ(kestrix_timed_command(1000, const_cast<char*>("bad_cmd")), 0);
  // Quiet mode has to be off before settle(), because settle() works by sending a command, which
  // mode 1 holds back.
  kestrix_quiet_mode(0);
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(texts().size(), before);
}

TEST_F(Commands, QuietModeLevels) {
  ASSERT_NO_FATAL_FAILURE(connect());
  // Each row sends one kind of packet and recognises it again in the log. Mode 1 stops commands,
  // acknowledgements and file block requests; mode 2 also stops messages, read and time requests
  // and bitmaps. The sent array is indexed by the quiet mode.
  struct Case {
    const char* what;
    std::function<INT16()> send;
    std::function<bool(const Bytes&)> is;
    bool sent[3];  // at quiet mode 0, 1, 2
  } cases[] = {
      {"command", [] { return kestrix_send_command(const_cast<char*>("quiet_probe")); },
       [](const Bytes& b) { return is_cmd(b, 22) && text_of(b) == "quiet_probe"; }, {true, false, false}},
      {"abort", [] { return kestrix_abort(); },
       [](const Bytes& b) { return is_cmd(b, 22) && text_of(b) == "set_idle_mode"; }, {true, false, false}},
      {"image ack", [] { return send_imgbuf_ack(1); },
       [](const Bytes& b) { return is_cmd(b, 50); }, {true, false, false}},
      {"file block", [] { return send_filebuf_ack(512); },
       [](const Bytes& b) { return is_cmd(b, 60); }, {true, false, false}},
      {"message", [] { return kestrix_send_message(const_cast<char*>("quiet msg")); },
       [](const Bytes& b) { return is_msg(b); }, {true, true, false}},
      {"read", [] { return kestrix_read_request(const_cast<char*>("quiet_var")); },
       [](const Bytes& b) { return is_cmd(b, 21); }, {true, true, false}},
      {"time", [] { return static_cast<INT16>(kestrix_request_time()); },
       [](const Bytes& b) { return is_cmd(b, 40); }, {true, true, false}},
      {"bitmap", [] {
         // Four data bytes make a packet of 24 + 4 + 1 = 29 bytes, the size that the matching
         // predicate looks for.
         uint8_t d[4] = {1, 2, 3, 4};
         return kestrix_bitmap_packet(d, 4, 0);
       },
       [](const Bytes& b) { return b.size() == 29 && b[0] == 6; }, {true, true, false}},
  };
  for (int q = 2; q >= 0; --q) {
    for (auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " quiet " + std::to_string(q));
      sim->clear_received();
      kestrix_quiet_mode(static_cast<INT16>(q));
      // A held-back packet still reports success, so only the simulator's log can show whether it
      // was sent.
      EXPECT_EQ(c.send(), 0);
      kestrix_quiet_mode(0);
      ASSERT_NO_FATAL_FAILURE(settle());
      EXPECT_EQ(got(c.is).size(), c.sent[q] ? 1u : 0u);
    }
  }
  // The image ack carries the count as its length, the file request the
  // offset in exectime.
  sim->clear_received();
  send_imgbuf_ack(1);
  // The offset needs more than 16 bits, so this also shows that the whole 32-bit field is filled.
  send_filebuf_ack(0x12345);
  ASSERT_NO_FATAL_FAILURE(settle());
  Bytes ack = got([](const Bytes& b) { return is_cmd(b, 50); }).at(0);
  EXPECT_EQ(ack.size(), 31u);
  EXPECT_EQ(be16(ack, 26), 1);
  EXPECT_EQ(ack[28], 0);
  Bytes blk = got([](const Bytes& b) { return is_cmd(b, 60); }).at(0);
  EXPECT_EQ(blk.size(), 30u);
  EXPECT_EQ(be32(blk, 20), 0x12345u);
}

TEST_F(Commands, NotConnected) {
  ASSERT_NO_FATAL_FAILURE(start_sim());
  ASSERT_NO_FATAL_FAILURE(open_system());
  // The system is open but no tracker is connected, and these calls all answer -100. Sending a
  // message is different: it works in this state, as the message test above shows.
  EXPECT_EQ(kestrix_send_command(const_cast<char*>("x")), -100);
  EXPECT_EQ(kestrix_read_request(const_cast<char*>("x")), -100);
  EXPECT_EQ(send_imgbuf_ack(1), -100);
  EXPECT_EQ(send_filebuf_ack(0), -100);
  EXPECT_EQ(send_playback_rqst(), -100);
  EXPECT_EQ(kestrix_bitmap_packet(nullptr, 0, 0), -100);
  EXPECT_EQ(kestrix_playback_start(), -100);
  EXPECT_EQ(kestrix_playback_stop(), -100);
  EXPECT_EQ(kestrix_timed_command(10, const_cast<char*>("x")), -100);
  close_kestrix_system();
  EXPECT_EQ(kestrix_timed_command(10, const_cast<char*>("x")), -100);
  EXPECT_EQ(kestrix_command_result(), -100);
}

TEST_F(Commands, DummyModeSendsNothingAndSetsModes) {
  ASSERT_NO_FATAL_FAILURE(start_sim());
  ASSERT_NO_FATAL_FAILURE(open_system());
  ASSERT_EQ(kestrix_dummy_open(), 0);
  UINT32 sn = command_serial_number;
  std::string too_long(220, 'x');
  // The length limit is checked in dummy mode too, so a script tried without a tracker still finds
  // a text that is too long.
  EXPECT_EQ(kestrix_send_command(too_long.data()), -3);
  EXPECT_EQ(kestrix_send_command(const_cast<char*>("set_idle_mode")), 0);
  EXPECT_EQ(kestrix_timed_command(1000, const_cast<char*>("anything")), 0);
  EXPECT_EQ(kestrix_command_result(), 0);
  EXPECT_EQ(kestrix_send_message(const_cast<char*>("msg")), 0);
  EXPECT_EQ(kestrix_read_request(const_cast<char*>("var")), 0);
  EXPECT_EQ(kestrix_request_time(), 0u);
  EXPECT_EQ(kestrix_bitmap_packet(nullptr, 0, 0), 0);
  EXPECT_EQ(send_imgbuf_ack(1), 0);
  struct Case {
    const char* what;
    std::function<INT16()> call;
    // No tracker reports a mode here, so the library sets both values itself when the call is
    // made: mode is the tracker's mode number, flags the MODE_FLAG value derived for the caller.
    INT16 mode;
    INT16 flags;
  } cases[] = {
      {"abort", [] { return kestrix_abort(); }, 1, MODE_FLAG_IDLE},
      {"setup", [] { return kestrix_start_setup(); }, 3, MODE_FLAG_SETUP},
      {"record", [] { return kestrix_data_start(15, 1); }, 14, MODE_FLAG_RECORD},
      {"stop", [] { return kestrix_data_stop(); }, 1, MODE_FLAG_IDLE},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), 0);
    EXPECT_EQ(kestrix_tracker_mode(), c.mode);
    EXPECT_EQ(kestrix_current_mode(), c.flags);
    EXPECT_EQ(kestrix_wait_for_mode_ready(500), 1);
  }
  set_offline_mode();
  EXPECT_EQ(kestrix_tracker_mode(), 1);
  EXPECT_EQ(command_serial_number, sn);
  // Leaves time for a stray datagram to arrive before the log is checked. settle() would not help,
  // as timed commands send nothing in dummy mode.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(sim->received().empty());
}

TEST_F(Commands, FixedCommandTexts) {
  ASSERT_NO_FATAL_FAILURE(connect());
  // The two record rows show how the first argument becomes the data list, lowest bit first: 5 is
  // binary 0101 and gives 1,0,1,0, while 10 is binary 1010 and gives 0,1,0,1. The second argument
  // picks NO or YES for the exit lock.
  struct Case {
    const char* what;
    std::function<INT16()> call;
    std::vector<std::string> texts;
  } cases[] = {
      {"abort", [] { return kestrix_abort(); }, {"set_idle_mode"}},
      {"setup", [] { return kestrix_start_setup(); }, {"setup_menu_mode"}},
      {"accept", [] { return kestrix_accept_trigger(); }, {"accept_target_fixation"}},
      {"apply", [] { return kestrix_apply_driftcorr(); }, {"apply_last_drift_correction 1.0"}},
      {"drift", [] { return kestrix_driftcorr_start(320, 240); },
       {"drift_correction_targets =    320 240", "start_drift_correction data=0,0,0,0"}},
      {"drift negative", [] { return kestrix_driftcorr_start(-5, 32767); },
       {"drift_correction_targets =    -5 32767", "start_drift_correction data=0,0,0,0"}},
      {"record 5", [] { return kestrix_data_start(5, 0); },
       {"lock_record_exit = NO", "start_recording break data =  1,0,1,0, "}},
      {"record 10", [] { return kestrix_data_start(10, 1); },
       {"lock_record_exit = YES", "start_recording break data =  0,1,0,1, "}},
      {"stop", [] { return kestrix_data_stop(); }, {"set_idle_mode"}},
      {"open file", [] { return open_data_file(const_cast<char*>("test.dat")); },
       {"open_data_file 'test.dat'"}},
      {"close file", [] { return close_data_file(); }, {"close_data_file"}},
      {"formatted", [] { return eyecmd_printf(const_cast<char*>("heuristic_filter = %d %d"), 1, 2); },
       {"heuristic_filter = 1 2"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim->clear_received();
    EXPECT_EQ(c.call(), 0);
    // The commands must have reached the simulator before the log is compared, and clearing it at
    // the top of the loop keeps the rows apart.
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(texts(), c.texts);
  }
  // The two spaces after the equals sign and the closing comma and space belong to the text; this
  // count guards the literal against being tidied up.
  EXPECT_EQ(std::string("start_recording break data =  1,0,1,0, ").size(), 39u);
}

TEST_F(Commands, RecordingFlagsAndDataFileNames) {
  ASSERT_NO_FATAL_FAILURE(connect());
  kestrix_data_start(5, 0);
  // 5 has bits 1 and 4 set but not 2 and 8, and this turns the link samples on and leaves the link
  // events off.
  EXPECT_EQ(current_link_state.samples_on, 1);
  EXPECT_EQ(current_link_state.events_on, 0);
  kestrix_data_stop();
  EXPECT_EQ(current_link_state.samples_on, 0);
  EXPECT_EQ(current_link_state.events_on, 0);
  // A data file name of more than 82 characters is refused, not cut.
  std::string name(83, 'n');
  ASSERT_NO_FATAL_FAILURE(settle());
  sim->clear_received();
  // At the limit of 82 characters the command is 16 + 82 + 1 = 99 characters long, counting the
  // opening words and both quotes.
  EXPECT_EQ(open_data_file(name.data()), -3);
  name.resize(82);
  EXPECT_EQ(open_data_file(name.data()), 0);
  EXPECT_EQ(texts(), std::vector<std::string>{"open_data_file '" + name + "'"});
}

TEST_F(Commands, PlaybackControl) {
  ASSERT_NO_FATAL_FAILURE(connect());
  // No playback reported: no data request.
  EXPECT_EQ(send_playback_rqst(), 0);
  EXPECT_EQ(kestrix_playback_start(), 0);
  EXPECT_EQ(playback_enabled, 1);
  EXPECT_EQ(current_link_state.samples_on, 1);
  EXPECT_EQ(current_link_state.events_on, 1);
  // Bit 0x02 of the data status is what lets a playback request go out. The library learns of it
  // only from a header update, so the test waits until the bit has arrived.
  sim->set_dstatus(0x02);
  sim->send_header_update();
  ASSERT_TRUE(eventually([] { return (peek(current_link_state.link_dstatus) & 0x02) != 0; }));
  EXPECT_EQ(send_playback_rqst(), 0);
  EXPECT_EQ(kestrix_playback_stop(), 0);
  EXPECT_EQ(playback_enabled, 0);
  ASSERT_NO_FATAL_FAILURE(settle());
  std::vector<std::string> want{"set_idle_mode", "start_playback", "abort_playback"};
  EXPECT_EQ(texts(), want);
  auto rq = got([](const Bytes& b) { return is_cmd(b, 61); });
  // send_playback_rqst was called twice and returned 0 both times, but only the call made after
  // the status bit arrived sent a packet.
  ASSERT_EQ(rq.size(), 1u);
  EXPECT_EQ(rq[0].size(), 30u);
}

TEST_F(Commands, BitmapPackets) {
  ASSERT_NO_FATAL_FAILURE(connect());
  kestrix_bitmap_ack_count();  // forget acknowledgements of earlier tests
  std::vector<uint8_t> data(513);
  // Seven is odd, so the values run through all 256 bytes before they repeat, and a shifted or cut
  // copy would not compare equal. For example, i = 37 gives 259, stored as 3.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(kestrix_bitmap_packet(data.data(), 513, 1), -1);
  EXPECT_EQ(kestrix_bitmap_packet(data.data(), 512, 0x1234), 0);
  EXPECT_EQ(kestrix_bitmap_packet(data.data(), 10, 0x1235), 0);
  ASSERT_TRUE(eventually([&] { return sim->count(6) == 2; }));
  auto bm = got([](const Bytes& b) { return b[0] == 6; });
  // 24 bytes of header, 512 of data and one closing zero make 537; the ten-byte packet below comes
  // to 24 + 10 + 1 = 35.
  ASSERT_EQ(bm[0].size(), 537u);
  EXPECT_EQ(bm[0][1], 20);
  for (int i = 2; i < 20; ++i) EXPECT_EQ(bm[0][i], 0);
  EXPECT_EQ(be16(bm[0], 20), 0x1234);
  EXPECT_EQ(be16(bm[0], 22), 512);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 512, bm[0].begin() + 24));
  EXPECT_EQ(bm[0][536], 0);
  EXPECT_EQ(bm[1].size(), 35u);
  // The tracker acknowledges each packet; the count is read and cleared.
  int total = 0;
  EXPECT_TRUE(eventually([&] {
    // Reading clears the count, so the two acknowledgements may be seen in separate polls as 1 and
    // 1. Adding them up makes the test independent of when they arrive.
    total += kestrix_bitmap_ack_count();
    return total == 2;
  })) << total << " acknowledged; last ack serial " << last_bitmap_ack_sernum;
  EXPECT_EQ(kestrix_bitmap_ack_count(), 0);
}

TEST(Int2a, Table) {
  struct Case {
    INT16 x;
    const char* text;
  } cases[] = {{0, "0"}, {5, "5"}, {-5, "-5"}, {10, "10"}, {99, "99"}, {100, "100"},
               {9999, "9999"}, {10000, "10000"}, {32767, "32767"}, {-32767, "-32767"}};
  for (auto& c : cases) {
    char buf[10];
    // The filler shows what int2a leaves untouched. The longest text here has 6 characters, so
    // *end still lies inside the 10 bytes, and finding the filler there proves that no terminator
    // was written.
    std::memset(buf, '#', sizeof buf);
    char* end = int2a(buf, c.x);
    EXPECT_EQ(std::string(buf, end), c.text);
    EXPECT_EQ(*end, '#');  // no terminator
  }
}

}  // namespace
