// Connecting to a tracker, the other connection modes, closing, and the
// one-call front end, against the simulated tracker on loopback.
#include <unistd.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

#include "link_helpers.hpp"

using namespace kxlink;

namespace {

// Runs first, before any test points the library elsewhere.
// The default address is a build setting; its text and its bytes agree.
TEST(Default, TrackerAddress) {
  // Has to start as zeros: text_to_kxaddr writes only the first 6 bytes, while the comparison
  // below covers all 16.
  KXADDR want = {};
  ASSERT_EQ(text_to_kxaddr(lnxtrackerip, want, 0), 0) << lnxtrackerip;
  EXPECT_EQ(std::memcmp(kestrix_connect_address, want, 16), 0);
}

class Connect : public SimLink {};

// Counts connection packets by the code in byte 20. The tests below use 1 for a busy test, 2 for a
// normal open, 3 for a broadcast open and 16 for a disconnect; the fixed size and type 99 rule out
// other datagrams.
size_t connect_codes(const kxsim::TrackerSim& s, uint8_t code) {
  size_t n = 0;
  for (auto& d : s.received())
    if (d.bytes.size() == 136 && d.bytes[0] == 99 && d.bytes[20] == code) ++n;
  return n;
}

// The connection request is sent once, whole, with the fields a tracker
// reads; the answer's version text and model depend on the tracker.
TEST_F(Connect, AcceptsModelOneAndModelTwoTrackers) {
  struct Case {
    int model;
    const char* version;
  } cases[] = {{1, "KESTRIX I"}, {2, "KESTRIX II 5.04"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.model);
    kxsim::SimConfig cfg;
    cfg.model = c.model;
    cfg.name = "tracker" + std::to_string(c.model);
    ASSERT_NO_FATAL_FAILURE(connect(cfg));
    EXPECT_EQ(kestrix_is_connected(), 1);
    char v[40] = "x";
    // The return value is the model number, and the version text goes into the caller's buffer.
    EXPECT_EQ(kestrix_get_tracker_version(v), c.model);
    EXPECT_STREQ(v, c.version);
    EXPECT_STREQ(current_link_state.eye_name, cfg.name.c_str());
    EXPECT_TRUE(sim_addr().same(connect_address));
    EXPECT_TRUE(sim_addr().same(current_link_state.eye_address));

    ASSERT_EQ(connect_codes(*sim, 2), 1u);
    for (auto& d : sim->received()) {
      if (d.bytes[0] != 99) continue;
      const Bytes& b = d.bytes;
      EXPECT_EQ(b[1], 20);
      for (int i = 2; i < 20; ++i) EXPECT_EQ(b[i], 0) << i;
      EXPECT_EQ(b[21], 3);
      EXPECT_EQ(b[22], 0);
      EXPECT_EQ(b[26], 0);  // not connected to any tracker yet
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[66])), "kxdisplay");
      // The explicit length of 20 takes in the terminator, which a plain string comparison would
      // stop at. It fills bytes 106 to 125, and the zeros up to 135 complete the packet.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[106]), 20),
                std::string("VANTORELLIX KESTRIX\0", 20));
      for (int i = 126; i < 136; ++i) EXPECT_EQ(b[i], 0);
    }
    // The next tracker model needs a fresh system and simulator, so both are taken down inside the
    // loop.
    close_kestrix_system();
    sim.reset();
  }
}

// A name field carries its name and zeros: nothing of an earlier, longer
// name follows the terminator.
TEST_F(Connect, NameFieldsEndInZeros) {
  kxsim::SimConfig first;
  // 39 characters and a terminator fill the 40-byte name field completely, so a shorter name
  // copied over it later would expose any bytes left behind.
  first.name = std::string(39, 'T');
  ASSERT_NO_FATAL_FAILURE(start_sim(first));
  ASSERT_NO_FATAL_FAILURE(open_system());
  kestrix_set_name(const_cast<char*>(std::string(39, 'L').c_str()));
  ASSERT_EQ(kestrix_open(), 0);
  ASSERT_STREQ(current_link_state.eye_name, first.name.c_str());

  // Another tracker, with a shorter name, and a shorter name of our own.
  kxsim::SimConfig second;
  second.name = "t2";
  // Port 0 lets the system pick a free port, as the first simulator is still running. The address
  // for the second open is therefore built from sim2->port().
  second.port = 0;
  auto sim2 = std::make_unique<kxsim::TrackerSim>(second);
  ASSERT_TRUE(sim2->start());
  Addr a(sim2->address(), sim2->port());
  kestrix_set_tracker_node(a.p());
  kestrix_set_name(const_cast<char*>("ab"));
  ASSERT_EQ(kestrix_open(), 0);
  EXPECT_STREQ(current_link_state.eye_name, "t2");
  EXPECT_EQ(kestrix_close(1), 0);
  // Two connection packets are due, the open request and the disconnect. Both must be in the log
  // before it is walked through.
  ASSERT_TRUE(sim2->wait_for_count(99, 2, 1000));

  const struct { size_t off; const char* name; } fields[] = {{26, "eye_name"}, {66, "rem_name"}};
  int disconnects = 0;
  for (auto& d : sim2->received()) {
    const Bytes& b = d.bytes;
    if (b.size() != 136 || b[0] != 99) continue;
    SCOPED_TRACE(int{b[20]});
    for (auto& f : fields) {
      const char* text = reinterpret_cast<const char*>(&b[f.off]);
      size_t n = strnlen(text, 40);
      // A result of 40 would mean that the field has no terminator. For t2 the length is 2, so the
      // 38 bytes after the name are checked for zeros.
      ASSERT_LT(n, 40u) << f.name;
      for (size_t i = n; i < 40; ++i) EXPECT_EQ(b[f.off + i], 0) << f.name << " byte " << i;
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[66])), "ab");
    // By the time of the disconnect the library knows the tracker's name, so only this packet is
    // expected to carry t2.
    if (b[20] == 16) {
      ++disconnects;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[26])), "t2");
    }
  }
  EXPECT_EQ(disconnects, 1);
}

TEST_F(Connect, BusyTrackerRefusesBeforeTheTimeOut) {
  kxsim::SimConfig cfg;
  cfg.refuse = true;
  ASSERT_NO_FATAL_FAILURE(start_sim(cfg));
  ASSERT_NO_FATAL_FAILURE(open_system());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(kestrix_open(), -203);  // a time-out would be -201
  EXPECT_LT(elapsed_ms(t0), 1900);  // before the earliest time-out
  EXPECT_EQ(kestrix_is_connected(), 0);
  // The busy test flag picks the other request code.
  EXPECT_EQ(kestrix_open_node(sim_addr().p(), 1), -203);
  // The busy test flag makes the request go out with code 1. The plain open before it used code 2,
  // so exactly one is counted.
  EXPECT_EQ(connect_codes(*sim, 1), 1u);
}

// Kept in one test because the link version of the last answer outlives
// each attempt.
TEST_F(Connect, TimeOutAndVersionMismatch) {
  ASSERT_NO_FATAL_FAILURE(open_system());
  Addr nobody(127, 0, 0, 9, 589);
  auto t0 = std::chrono::steady_clock::now();
  // This attempt must come before the one with the old tracker: once a mismatch has been seen, the
  // same silence is reported as -202 instead of -201.
  EXPECT_EQ(kestrix_open_node(nobody.p(), 0), -201);
  long ms = elapsed_ms(t0);
  EXPECT_GE(ms, 1990);
  EXPECT_LE(ms, 6000);  // loose: a loaded machine may wake late

  kxsim::SimConfig old;
  old.link_version = 2;
  ASSERT_NO_FATAL_FAILURE(start_sim(old));
  EXPECT_EQ(kestrix_open(), -202);
  EXPECT_EQ(kestrix_is_connected(), 0);
  sim.reset();
  // No answer at all still reports the mismatch seen last.
  EXPECT_EQ(kestrix_open_node(nobody.p(), 0), -202);

  ASSERT_NO_FATAL_FAILURE(start_sim());
  EXPECT_EQ(kestrix_open(), 0);
  // The successful open has put the remembered version back to 3, so later tests in this process
  // get the plain time-out code again.
  EXPECT_EQ(link_version, 3);
}

TEST_F(Connect, AcceptanceWithoutAttemptChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(open_system());
  // No open is under way, so an acceptance that arrives now must not set the connection, the
  // address or the tracker name.
  inject(fake_tracker(), connect_pkt(129, "intruder", "", "VANTORELLIX KESTRIX II 9.9"));
  EXPECT_EQ(kestrix_is_connected(), 0);
  EXPECT_FALSE(fake_tracker().same(connect_address));
  EXPECT_STRNE(current_link_state.eye_name, "intruder");
}

TEST_F(Connect, DummyModeNeedsNoSystemAndEndsOnClose) {
  EXPECT_EQ(kestrix_dummy_open(), 0);
  EXPECT_EQ(kestrix_is_connected(), -1);
  EXPECT_EQ(kestrix_abort(), 0);  // sets the idle mode code itself
  // The playback flag is masked out, so the check holds whether or not that flag is set.
  EXPECT_EQ(kestrix_current_mode() & ~MODE_FLAG_PLAYBACK, MODE_FLAG_IDLE);
  EXPECT_EQ(kestrix_close(0), 0);
  EXPECT_EQ(dummy_connected, 0);
  EXPECT_EQ(kestrix_current_mode(), MODE_FLAG_NOT_CONNECTED);
  // Opening the system ends dummy mode as well.
  EXPECT_EQ(kestrix_dummy_open(), 0);
  ASSERT_NO_FATAL_FAILURE(open_system());
  EXPECT_EQ(dummy_connected, 0);
}

TEST_F(Connect, BroadcastModeListens) {
  ASSERT_NO_FATAL_FAILURE(start_sim());
  ASSERT_NO_FATAL_FAILURE(open_system());
  EXPECT_EQ(kestrix_broadcast_open(), 0);
  EXPECT_EQ(kestrix_is_connected(), 2);
  EXPECT_EQ(broadcast_mode, 1);
  EXPECT_EQ(connect_codes(*sim, 3), 1u);
  // Acknowledgements and playback are not sent while listening.
  EXPECT_EQ(send_imgbuf_ack(1), 0);
  EXPECT_EQ(send_filebuf_ack(0), 0);
  EXPECT_EQ(kestrix_playback_start(), -100);
  EXPECT_EQ(sim_commands(*sim, 50).size() + sim_commands(*sim, 60).size(), 0u);
}

// Closing sends one disconnect to the connected tracker, whatever the mode.
TEST_F(Connect, CloseSendsOneDisconnect) {
  enum Mode { Normal, Broadcast, Quiet };
  for (Mode m : {Normal, Broadcast, Quiet}) {
    SCOPED_TRACE(m);
    ASSERT_NO_FATAL_FAILURE(start_sim());
    ASSERT_NO_FATAL_FAILURE(open_system());
    ASSERT_EQ(m == Broadcast ? kestrix_broadcast_open() : kestrix_open(), 0);
    // Quiet mode is raised only after the open. Level 2 holds back even messages, yet the
    // disconnect still has to go out.
    if (m == Quiet) kestrix_quiet_mode(2);
    EXPECT_EQ(kestrix_close(1), 0);
    EXPECT_EQ(kestrix_is_connected(), 0);
    EXPECT_EQ(kestrix_close(1), 0);  // nothing recorded: nothing sent
    close_kestrix_system();
    // Waits for the open request and the disconnect. The exact count after it shows that the
    // second close added no further packet.
    EXPECT_TRUE(sim->wait_for_count(99, 2, 1000));
    EXPECT_EQ(connect_codes(*sim, 16), 1u);
    // Quiet mode is a global setting that outlasts the connection, so it would silence the tests
    // that follow.
    kestrix_quiet_mode(0);
    sim.reset();
  }
}

TEST_F(Connect, TrackerClosesTheConnection) {
  ASSERT_NO_FATAL_FAILURE(connect());
  // A close notice from another node is ignored.
  inject(stranger(), connect_pkt(144));
  EXPECT_EQ(kestrix_is_connected(), 1);
  sim->close_connection();
  // The simulator's notice travels over the socket and takes effect some time later, so this is
  // polled, unlike the injected packets, whose effect is checked at once.
  ASSERT_TRUE(eventually([] { return kestrix_is_connected() == 0; }));
  EXPECT_EQ(kestrix_tracker_mode(), -1);
  EXPECT_EQ(kestrix_current_mode(), MODE_FLAG_NOT_CONNECTED);
  EXPECT_EQ(kestrix_send_command(const_cast<char*>("set_idle_mode")), -100);
  kestrix_close(0);
  // The tracker ended the connection itself, so closing afterwards must not send it a disconnect.
  EXPECT_EQ(connect_codes(*sim, 16), 0u);
}

TEST_F(Connect, BusyNoticeFromConnectedTrackerDisconnects) {
  ASSERT_NO_FATAL_FAILURE(connect());
  // The same notice is tried from two senders: from a stranger it changes nothing, from the
  // connected tracker it ends the connection.
  inject(stranger(), connect_pkt(130));
  EXPECT_EQ(kestrix_is_connected(), 1);
  inject(sim_addr(), connect_pkt(130));
  EXPECT_EQ(kestrix_is_connected(), 0);
}

TEST_F(Connect, OpenAgainClosesTheOldConnectionFirst) {
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_EQ(kestrix_open(), 0);
  EXPECT_EQ(connect_codes(*sim, 16), 1u);
  // Both opens sent a request of their own, and the single disconnect belongs to the first
  // connection.
  EXPECT_EQ(connect_codes(*sim, 2), 2u);
  EXPECT_EQ(kestrix_dummy_open(), -1);  // a connection is recorded
}

TEST_F(Connect, OpenNeedsTheSystem) {
  EXPECT_EQ(kestrix_open(), -200);
  EXPECT_EQ(kestrix_broadcast_open(), -200);
  // The broadcast flag is set although the open failed, so it does not show by itself that the
  // library is listening.
  EXPECT_EQ(broadcast_mode, 1);
  EXPECT_EQ(kestrix_poll_trackers(), -200);
  EXPECT_EQ(kestrix_poll_remotes(), -200);
}

TEST_F(Connect, SystemOpenSeedsTheSerialNumber) {
  ASSERT_NO_FATAL_FAILURE(open_system());
  // kxdisplay is 10.231.0.1
  EXPECT_EQ(command_serial_number, 2561u * 231 + 17u * 0 + 1);
  EXPECT_EQ(last_status_sernum, 0xFFFFFFFFu);
  EXPECT_EQ(current_link_state.version, 2u);
  EXPECT_STREQ(current_link_state.our_name, "kxdisplay");
  // A second open only resets the per-connection state.
  command_serial_number = 7;
  // The return value is the same for a system that is already open, so a caller cannot tell the
  // two cases apart. The altered serial number shows that it was not seeded again.
  EXPECT_EQ(open_kestrix_system(0, nullptr), 0xFFFF);
  EXPECT_EQ(command_serial_number, 7u);
}

// ---- names and quiet mode ----

TEST(Names, CopyConnectName) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"tracker", "tracker"},
      {std::string(50, 'n'), std::string(39, 'n')},
      {"lab pc   ", "lab pc"},
      {"   ", ""},
      {"", ""},
  };
  for (auto& c : cases) {
    char dest[40];
    // The filler makes a missing terminator visible. The 40-byte field has room for 39 characters,
    // so the name of 50 is cut, and trailing blanks are removed, which turns a name of blanks into
    // an empty one.
    std::memset(dest, 'x', sizeof dest);
    EXPECT_EQ(copy_connect_name(dest, const_cast<char*>(c.in.c_str())), 1);
    EXPECT_EQ(std::string(dest), c.out) << c.in;
  }
  kestrix_set_name(const_cast<char*>("station 3  "));
  EXPECT_STREQ(current_link_state.our_name, "station 3");
  kestrix_set_name(nullptr);
  EXPECT_STREQ(current_link_state.our_name, "");
}

TEST(QuietMode, NegativeValueLocksIt) {
  // Each call returns the setting it replaces, and the last one puts the level back to 0 for the
  // tests that follow.
  EXPECT_EQ(kestrix_quiet_mode(1), 0);
  EXPECT_EQ(kestrix_quiet_mode(2), 1);
  EXPECT_EQ(kestrix_quiet_mode(0), 2);
  // Once negative the setting is final for the process: try it in a child.
  EXPECT_EXIT(
      {
        bool ok = kestrix_quiet_mode(-1) == 0 && kestrix_quiet_mode(0) == -1 &&
                  kestrix_quiet_mode(5) == -1 && quiet_mode == -1;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- the one-call front end ----

class FrontEnd : public SimLink {
 protected:
  // Closes through the front end before the base fixture cleans up, so a test that ends connected
  // or stops early does not leave the link open.
  void TearDown() override {
    close_kestrix_connection();
    SimLink::TearDown();
  }
  // Runs open_kestrix_connection and returns (result, alert text).
  std::pair<INT16, std::string> open_with_alert(INT16 dummy) {
    ::testing::internal::CaptureStderr();
    // The alerts are written to stderr, so the call has to run between starting the capture and
    // fetching the text.
    INT16 r = open_kestrix_connection(dummy);
    return {r, ::testing::internal::GetCapturedStderr()};
  }
};

TEST_F(FrontEnd, AlertsForEachFailure) {
  // The order of the rows matters. The library remembers the link version of the last answer, so
  // after the row with the old version a silent tracker would be reported as a mismatch and not as
  // a time-out.
  struct Case {
    const char* what;
    std::function<void(FrontEnd&)> setup;
    const char* alert;
  } cases[] = {
      {"no tracker", [](FrontEnd&) {
         Addr nobody(127, 0, 0, 9, 589);
         kestrix_set_tracker_node(nobody.p());
       },
       "Connection timed out"},
      {"old link version", [](FrontEnd& f) {
         kxsim::SimConfig c;
         c.link_version = 2;
         f.start_sim(c);
       },
       "Version mismatch between KESTRIX.DLL and KESTRIX tracker software"},
      {"busy", [](FrontEnd& f) {
         kxsim::SimConfig c;
         c.refuse = true;
         f.start_sim(c);
       },
       "Connection failed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.setup(*this);
    auto [r, alert] = open_with_alert(0);
    EXPECT_EQ(r, -1);
    EXPECT_NE(alert.find(c.alert), std::string::npos) << alert;
    // A failed connection still leaves the system initialized, which is why each row closes it
    // before the next one opens it again.
    EXPECT_EQ(system_initialized, 1);  // the caller closes
    close_kestrix_connection();
    EXPECT_EQ(system_initialized, 0);
    sim.reset();
  }
  // Restore the link version for later tests.
  ASSERT_NO_FATAL_FAILURE(start_sim());
  EXPECT_EQ(open_kestrix_connection(0), 0);
}

TEST_F(FrontEnd, PortTakenCannotInitialize) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // This is the library's own local port. Holding it with another socket first makes the library's
  // attempt to bind it fail.
  a.sin_port = htons(4000);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto [r, alert] = open_with_alert(0);
  // Releases the port right after the call, so the tests that follow can open the system.
  close(fd);
  EXPECT_EQ(r, -1);
  EXPECT_NE(alert.find("Cannot initialize link: Check network and TCP/IP setup"), std::string::npos)
      << alert;
  // Here the failure comes before the system is up, so unlike a failed connection it leaves
  // nothing initialized.
  EXPECT_EQ(system_initialized, 0);
}

TEST_F(FrontEnd, DummyOpenAndCloseSendNothing) {
  ASSERT_NO_FATAL_FAILURE(start_sim());
  EXPECT_EQ(open_kestrix_connection(1), 0);
  EXPECT_EQ(kestrix_is_connected(), -1);
  EXPECT_EQ(is_kestrix2, 1);
  EXPECT_STREQ(kestrix_version, "KESTRIX II 0.0");
  EXPECT_EQ(eyecmd_printf(const_cast<char*>("anything %d"), 1), 0);
  close_kestrix_connection();
  EXPECT_EQ(system_initialized, 0);
  // Neither the open, the command nor the close may reach the simulator, so not even a disconnect
  // is expected.
  EXPECT_TRUE(sim->received().empty());
}

TEST_F(FrontEnd, ConnectsAndClosesTheDataFile) {
  kxsim::SimConfig cfg;
  cfg.model = 1;
  ASSERT_NO_FATAL_FAILURE(start_sim(cfg));
  EXPECT_EQ(open_kestrix_connection(0), 0);
  EXPECT_EQ(is_kestrix2, 0);
  EXPECT_STREQ(kestrix_version, "KESTRIX I");
  close_kestrix_connection();
  EXPECT_EQ(kestrix_is_connected(), 0);
  std::vector<std::string> texts;
  for (auto& c : user_commands(*sim)) texts.push_back(c.text);
  // Closing an open connection first puts the tracker in idle mode and then closes its data file;
  // the disconnect follows, checked by polling because nothing confirms its arrival.
  EXPECT_EQ(texts, (std::vector<std::string>{"set_idle_mode", "close_data_file"}));
  EXPECT_TRUE(eventually([&] { return connect_codes(*sim, 16) == 1; }));
}

TEST_F(FrontEnd, NegativeArgumentOpensWithoutConnecting) {
  ASSERT_NO_FATAL_FAILURE(start_sim());
  // A negative argument stops after opening the system, so the result is 0 without a connection
  // and without a single datagram.
  EXPECT_EQ(open_kestrix_connection(-1), 0);
  EXPECT_EQ(kestrix_is_connected(), 0);
  EXPECT_EQ(system_initialized, 1);
  EXPECT_TRUE(sim->received().empty());
}

TEST(Address, TextToKxaddr) {
  struct Case {
    const char* text;
    int remote;
    INT16 result;
    // Four address bytes, then the port with its high byte first: 2, 77 is 2 * 256 + 77 = 589, and
    // 15, 160 is 4000, used when remote is 1. The rows show C number rules: 010 is octal 8, 0x0A
    // is 10 and 08 is refused. An empty part counts as 0, and one trailing dot is allowed.
    std::array<uint8_t, 6> bytes;
  } cases[] = {
      {"10.0.0.2", 1, 0, {10, 0, 0, 2, 15, 160}},
      {"10.0.0.2", 0, 0, {10, 0, 0, 2, 2, 77}},
      {"010.0.0.1", 0, 0, {8, 0, 0, 1, 2, 77}},
      {"0x0A.1.1.1", 0, 0, {10, 1, 1, 1, 2, 77}},
      {"10.1.1.1.", 0, 0, {10, 1, 1, 1, 2, 77}},
      {" 10.1.1.1", 0, 0, {10, 1, 1, 1, 2, 77}},
      {"10..1.1", 0, 0, {10, 0, 1, 1, 2, 77}},
      {"+10.-0.0x.1", 0, -1, {}},
      {"+10.-0.1.1", 0, 0, {10, 0, 1, 1, 2, 77}},
      {"08.1.1.1", 0, -1, {}},
      {"255.255.255.255", 0, 0, {255, 255, 255, 255, 2, 77}},
      {"", 0, -1, {}},
      {"10.1.1", 0, -1, {}},
      {"10.1.1.1.1", 0, -1, {}},
      {"10.1.1.256", 0, -1, {}},
      {"10.1.1.1x", 0, -1, {}},
      {"10.1.1.1 ", 0, -1, {}},
      {"10,1,1,1", 0, -1, {}},
      {"-1.1.1.1", 0, -1, {}},
      {"99999999999999999999.1.1.1", 0, -1, {}},
      {"tracker", 0, -1, {}},
  };
  for (auto& c : cases) {
    KXADDR node;
    // The filler proves two things: a refused text leaves the node untouched, and an accepted one
    // changes only the first 6 of its 16 bytes.
    std::memset(node, 0xEE, sizeof node);
    EXPECT_EQ(text_to_kxaddr(const_cast<char*>(c.text), node, c.remote), c.result) << c.text;
    if (c.result == 0) {
      EXPECT_EQ(std::memcmp(node, c.bytes.data(), 6), 0) << c.text;
    } else {
      for (uint8_t b : node) EXPECT_EQ(b, 0xEE) << c.text;
    }
    for (int i = 6; i < 16; ++i) EXPECT_EQ(node[i], 0xEE) << c.text;  // never written
  }
  EXPECT_EQ(text_to_kxaddr(nullptr, nullptr, 0), -1);
}

TEST(Address, SetKestrixAddress) {
  KXADDR before;
  // Kept to restore the address at the end, since it is a global that the other tests connect
  // with.
  std::memcpy(before, kestrix_connect_address, sizeof before);
  std::string text_before = lnxtrackerip;

  EXPECT_EQ(set_kestrix_address(const_cast<char*>("10.1.1")), -1);
  // A refused text must change neither the binary address nor its text form, so the two stay in
  // step.
  EXPECT_EQ(std::memcmp(before, kestrix_connect_address, 16), 0);
  EXPECT_EQ(lnxtrackerip, text_before);

  EXPECT_EQ(set_kestrix_address(const_cast<char*>("10.231.0.7")), 0);
  // The ten bytes not listed are zero, and the comparison over 16 bytes checks them as well.
  const uint8_t want[16] = {10, 231, 0, 7, 2, 77};
  EXPECT_EQ(std::memcmp(kestrix_connect_address, want, 16), 0);
  EXPECT_STREQ(lnxtrackerip, "10.231.0.7");
  kestrix_set_tracker_node(nullptr);  // changes nothing
  EXPECT_EQ(std::memcmp(kestrix_connect_address, want, 16), 0);
  kestrix_set_tracker_node(before);
}

TEST(Address, DllVersion) {
  char v[30] = "";
  kestrix_dll_version(v);
  EXPECT_STREQ(v, "Version 2.39 - linux");
  // A null buffer has to be accepted; the test passes if the call simply returns.
  kestrix_dll_version(nullptr);
}

}  // namespace
