// The simulated tracker seen from a bare UDP socket: connection protocol,
// command answers and rules, read and time requests, header stamping and
// the simulated second display PC.  Packets are built and read here byte by
// byte, independently of both the library and the simulator's own codec.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "testnet.hpp"
#include "trackersim.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// Kept in host byte order, since Client::send applies htonl. It has to name the same address as
// `listen` in config(), or nothing the clients send reaches the simulator.
constexpr uint32_t kSimIp = 0x7F000002;  // 127.0.0.2
// 19 characters before the terminating zero, which is why the tests compare 19 bytes at offset
// 106. "KESTRIX" begins at index 12.
constexpr char kId[] = "VANTORELLIX KESTRIX";

// Big-endian read: the bytes 0x12 0x34 give 0x1234. The caller must know that o + 1 lies inside
// the packet; nothing is checked here.
uint16_t be16(const Bytes& b, size_t o) { return static_cast<uint16_t>(b[o] << 8 | b[o + 1]); }
uint32_t be32(const Bytes& b, size_t o) {
  // Each byte is widened to uint32_t before the shift. Left as a promoted int, a byte of 0x80 or
  // more moved up by 24 would reach the sign bit.
  return uint32_t{b[o]} << 24 | uint32_t{b[o + 1]} << 16 | uint32_t{b[o + 2]} << 8 | b[o + 3];
}
void put16(Bytes& b, size_t o, uint16_t v) {
  b[o] = static_cast<uint8_t>(v >> 8);
  b[o + 1] = static_cast<uint8_t>(v);
}
void put32(Bytes& b, size_t o, uint32_t v) {
  // The shifts run 24, 16, 8, 0, so the highest byte goes first; the cast drops whatever lies
  // above the low eight bits.
  for (int i = 0; i < 4; ++i) b[o + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
// Reads a fixed-width text: it ends at the first zero byte or after n characters, so a text that
// fills its whole field needs no terminator.
std::string field(const Bytes& b, size_t o, size_t n) {
  size_t k = 0;
  while (k < n && b[o + k]) ++k;
  return std::string(reinterpret_cast<const char*>(&b[o]), k);
}

// A display PC's connect packet, as the display side builds it.  These tests
// check the simulator's own packet code, so they build what they send by
// hand rather than with it.
Bytes connect_pkt(uint8_t code, const char* id = kId, const std::string& our_name = "kxdisplay") {
  // The packet starts as zeros, so both texts end in a zero without one being copied. The name may
  // take at most the 40 bytes from 66 to 105 before it meets the identification, which itself has
  // 30 bytes up to the end of the packet.
  Bytes p(136, 0);
  p[0] = 99;
  p[1] = 20;
  p[20] = code;
  p[21] = 3;
  std::memcpy(&p[66], our_name.data(), our_name.size());
  std::memcpy(&p[106], id, std::strlen(id));
  return p;
}

// The length field counts the text's terminating zero, and two more zeros follow the text.
// "set_idle_mode" has 13 characters, so len is 14 and the packet 28 + 14 + 2 = 44 bytes. An empty
// text has length 0 and gives a bare 30-byte packet, the form used for time requests.
Bytes command_pkt(uint32_t sernum, uint8_t cmdtype, const std::string& text) {
  size_t len = text.empty() ? 0 : text.size() + 1;
  Bytes p(30 + len, 0);
  p[0] = 1;
  put32(p, 4, sernum);
  p[25] = cmdtype;
  put16(p, 26, static_cast<uint16_t>(len));
  std::memcpy(&p[28], text.data(), text.size());
  return p;
}

// The decoded form of a packet whose first byte is 3, in host byte order. Command answers, read
// and time answers, and plain header updates share this layout and differ in `type`.
struct Status {
  uint8_t cmode, pendmode;
  uint32_t sernum, tx_msec;
  uint16_t tx_usec, status, flags;
  uint16_t type;
  int16_t result[4];
  std::string text;
};
// Uses EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a value.
// A packet under 32 bytes therefore records a failure and yields an all-zero Status instead of
// being read past its end.
Status status_of(const Bytes& b) {
  Status s{};
  EXPECT_GE(b.size(), 32u);
  EXPECT_EQ(b[0], 3);
  if (b.size() < 32) return s;
  s.cmode = b[2];
  s.pendmode = b[3];
  s.sernum = be32(b, 4);
  s.tx_msec = be32(b, 8);
  s.tx_usec = be16(b, 12);
  s.status = be16(b, 14);
  s.flags = be16(b, 16);
  s.type = be16(b, 20);
  // The four results lie at offsets 22, 24, 26 and 28. The cast restores the sign: 0xFFFB on the
  // wire becomes -5.
  for (int i = 0; i < 4; ++i) s.result[i] = static_cast<int16_t>(be16(b, 22 + 2 * i));
  uint16_t len = be16(b, 30);
  EXPECT_EQ(b.size(), 32u + len);
  // A length field larger than what arrived has already failed the check above; the min keeps the
  // copy inside the packet. The subtraction cannot wrap, because shorter packets returned earlier.
  s.text.assign(b.begin() + 32, b.begin() + 32 + std::min<size_t>(len, b.size() - 32));
  return s;
}

// A bare display-side socket on 127.0.0.1.
class Client {
 public:
  // The port is left at zero, so the system picks a free one at bind, and getsockname then tells
  // which. Two Clients in one test thus have the same address but different ports, and that alone
  // makes them different display PCs to the simulator.
  Client() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
  }
  ~Client() { close(fd_); }
  uint16_t port() const { return port_; }
  void send(const Bytes& b, uint16_t to_port) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kSimIp);
    a.sin_port = htons(to_port);
    sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Returns nothing on a timeout or an error, so tests show that no answer came by expecting an
  // empty result after a short wait. The buffer is cut to the bytes received, which makes size()
  // the datagram's true length.
  std::optional<Bytes> recv(int timeout_ms = 1000) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    Bytes b(2048);
    ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<size_t>(n));
    return b;
  }
  // The next packet that is not a plain header update.
  std::optional<Bytes> recv_reply(int timeout_ms = 1000) const {
    // Each header update skipped starts a fresh wait, so the whole call can last longer than
    // timeout_ms. The size test comes before be16 because the type occupies bytes 20 and 21. Tests
    // that want to see header updates call recv instead.
    for (;;) {
      auto b = recv(timeout_ms);
      if (!b || !((*b)[0] == 3 && b->size() >= 22 && be16(*b, 20) == kxsim::STAT_HEADER_UPDATE)) return b;
    }
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The port is left at 0 and the tests ask sim.port() where to send, so no fixed port is assumed.
kxsim::SimConfig config(int model = 2) {
  kxsim::SimConfig c;
  c.listen = "127.0.0.2";
  c.port = 0;
  c.model = model;
  c.name = "simtracker";
  return c;
}

// GoogleTest builds a new fixture object for each test, so rules, variables, recorded commands and
// the connection never carry over from one test to the next.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies may take a started
    // simulator for granted.
    if (!kxtest::have_testnet()) GTEST_SKIP() << "no private test network";
    ASSERT_TRUE(sim.start());
  }
  // Reads the acceptance (129) off the socket as well, so the first packet a test receives
  // afterwards belongs to what the test itself did.
  void connect(const Client& c) {
    c.send(connect_pkt(2), sim.port());
    auto a = c.recv();
    ASSERT_TRUE(a);
    ASSERT_EQ((*a)[20], 129);
  }
  kxsim::TrackerSim sim{config()};
};

// ---- connection ----

TEST_F(SimTest, AcceptsRefusesOthersAndReleasesOnDisconnect) {
  Client a, b;
  a.send(connect_pkt(2), sim.port());
  auto acc = a.recv();
  ASSERT_TRUE(acc);
  ASSERT_EQ(acc->size(), 136u);
  EXPECT_EQ((*acc)[0], 99);
  EXPECT_EQ((*acc)[20], 129);
  EXPECT_EQ((*acc)[21], 3);  // link version
  EXPECT_EQ((*acc)[22], 0);  // minor version
  EXPECT_EQ(field(*acc, 26, 40), "simtracker");
  // Only the first 19 characters are compared, since the text after them depends on the model.
  EXPECT_EQ(std::memcmp(&(*acc)[106], kId, 19), 0);
  EXPECT_TRUE(sim.connected());
  EXPECT_EQ(sim.connected_port(), a.port());

  // Another display PC, with or without the busy test, is refused.
  for (uint8_t code : {uint8_t{1}, uint8_t{2}}) {
    b.send(connect_pkt(code), sim.port());
    auto busy = b.recv();
    ASSERT_TRUE(busy);
    EXPECT_EQ((*busy)[20], 130);
  }
  // The holder may connect again.
  a.send(connect_pkt(1), sim.port());
  auto again = a.recv();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[20], 129);

  a.send(connect_pkt(16), sim.port());
  // No answer to the disconnect (16) is read here, so the test watches the simulator's state
  // instead. Only once the connection is seen to be gone does b try again, and the same request
  // that was refused above is now accepted.
  ASSERT_TRUE(sim.wait_for([&](auto&) { return !sim.connected(); }, 1000));
  b.send(connect_pkt(2), sim.port());
  auto now = b.recv();
  ASSERT_TRUE(now);
  EXPECT_EQ((*now)[20], 129);
}

// A display PC it is not connected to (one that connected to an earlier
// run of the tracker) is told the connection is closed, whatever it asks,
// and nothing it asks for is done; a time request is answered to anyone.
TEST_F(SimTest, StrangerIsToldTheConnectionIsClosed) {
  Client a, stranger;
  connect(a);
  struct Case {
    const char* what;
    Bytes pkt;
  };
  const std::vector<Case> cases = {
      {"a command", command_pkt(5, 22, "set_idle_mode")},
      {"a read request", command_pkt(6, 21, "screen_pixel_coords")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stranger.send(c.pkt, sim.port());
    auto r = stranger.recv_reply();
    ASSERT_TRUE(r) << "no answer to the stranger";
    EXPECT_EQ((*r)[0], 99);
    EXPECT_EQ((*r)[20], 144);
  }
  // Being told 144 is not enough: the command must not have been recorded either, and the holder's
  // connection must be untouched by the stranger's packets.
  EXPECT_TRUE(sim.commands().empty());
  EXPECT_TRUE(sim.connected());
  EXPECT_EQ(sim.connected_port(), a.port());
  stranger.send(command_pkt(7, 40, ""), sim.port());
  auto t = stranger.recv_reply();
  ASSERT_TRUE(t) << "no answer to the time request";
  EXPECT_EQ(status_of(*t).type, 40);
  // The answer carries the request's serial number, which is how a sender matches the two.
  EXPECT_EQ(status_of(*t).sernum, 7u);
}

// Three packets that must be met with silence: one letter wrong at index 17, the right letters in
// lower case, and a packet cut to 120 bytes, which holds just 14 characters of the identification.
// One wait at the end covers all three.
TEST_F(SimTest, IgnoresConnectPacketsWithWrongIdentificationOrLength) {
  Client a;
  a.send(connect_pkt(2, "VANTORELLIX KESTRAX"), sim.port());
  a.send(connect_pkt(17, "vantorellix kestrix"), sim.port());
  Bytes shortpkt = connect_pkt(2);
  shortpkt.resize(120);
  a.send(shortpkt, sim.port());
  EXPECT_FALSE(a.recv(200));
  EXPECT_FALSE(sim.connected());
  // Longer text after the 19 characters is fine.
  a.send(connect_pkt(2, "VANTORELLIX KESTRIX 9"), sim.port());
  auto acc = a.recv();
  ASSERT_TRUE(acc);
  EXPECT_EQ((*acc)[20], 129);
}

TEST(SimModel, IdentificationTextTellsTheModel) {
  KX_REQUIRE_TESTNET();
  struct Case {
    int model;
    bool blank_at_20;
    const char* version;  // text from position 12
  } cases[] = {{1, true, nullptr}, {2, false, "KESTRIX II 5.04"}};
  for (const auto& c : cases) {
    kxsim::TrackerSim sim(config(c.model));
    ASSERT_TRUE(sim.start());
    Client a;
    a.send(connect_pkt(2), sim.port());
    auto acc = a.recv();
    ASSERT_TRUE(acc);
    EXPECT_EQ(std::memcmp(&(*acc)[106], kId, 19), 0);
    EXPECT_EQ((*acc)[106 + 20] == ' ', c.blank_at_20) << "model " << c.model;
    if (c.version) {
      // 18 characters from index 12 reach exactly to the end of the packet: 106 + 12 + 18 = 136.
      EXPECT_EQ(field(*acc, 106 + 12, 18), c.version);
    }
  }
}

// A poll (17) is answered with 145 and leaves the simulator free, so connect() still succeeds
// afterwards. When the simulator closes the connection itself, it tells the display with 144, the
// same code a stranger gets.
TEST_F(SimTest, AnswersPollsAndClosesOnItsOwn) {
  Client a, poller;
  poller.send(connect_pkt(17), sim.port());
  auto ans = poller.recv();
  ASSERT_TRUE(ans);
  EXPECT_EQ((*ans)[20], 145);
  EXPECT_EQ(field(*ans, 26, 40), "simtracker");
  EXPECT_EQ(std::memcmp(&(*ans)[106], kId, 19), 0);
  EXPECT_FALSE(sim.connected());  // a poll is not a connection

  connect(a);
  sim.close_connection();
  auto closed = a.recv();
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)[20], 144);
  EXPECT_EQ(std::memcmp(&(*closed)[106], kId, 19), 0);
  EXPECT_FALSE(sim.connected());
}

// With `refuse` set, the request codes 1, 2 and 3 all get 130 although no other display holds the
// connection.
TEST(SimRefuse, RefusesEveryConnection) {
  KX_REQUIRE_TESTNET();
  auto cfg = config();
  cfg.refuse = true;
  kxsim::TrackerSim sim(cfg);
  ASSERT_TRUE(sim.start());
  Client a;
  for (uint8_t code : {uint8_t{1}, uint8_t{2}, uint8_t{3}}) {
    a.send(connect_pkt(code), sim.port());
    auto r = a.recv();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[20], 130);
  }
  EXPECT_FALSE(sim.connected());
}

// ---- commands ----

TEST_F(SimTest, CommandAnswersFollowTheRules) {
  Client a;
  connect(a);
  // Rules hold negative codes and the wire carries them with the sign turned: -5 here arrives as
  // 5. Both this rule and the next fit "calibration_type = HV13", and the one added first wins;
  // added the other way round, the reply would be "ok".
  sim.add_rule({"calibration_type", -5, "no such type", 0, false});
  sim.add_rule({"calibration", 0, "ok", 0, false});  // never reached for calibration_type
  sim.add_rule({"slow_thing", 0, "late", 150, false});
  sim.add_rule({"silent", 0, "", 0, true});
  struct Case {
    const char* text;
    int16_t wire_result;  // the tracker's code in result[0]
    const char* reply;
  } cases[] = {
      {"calibration_type = HV13", 5, "no such type"},
      {"calibration_area = 10 10", 0, "ok"},
      {"heuristic_filter = ON", 0, ""},
      {"open_data_file 'test.dat'", 0, ""},
      {"close_data_file", 0, ""},
      {"no_such_command 1", static_cast<int16_t>(-kxsim::kUnknownCommandResult), "unknown command"},
  };
  // Raised before each send, so every command has its own number, starting at 1001, and a stale
  // answer cannot pass for the current one.
  uint32_t ser = 1000;
  for (const auto& c : cases) {
    a.send(command_pkt(++ser, 22, c.text), sim.port());
    auto r = a.recv_reply();
    ASSERT_TRUE(r) << c.text;
    Status s = status_of(*r);
    EXPECT_EQ(s.type, 22) << c.text;
    EXPECT_EQ(s.sernum, ser) << c.text;
    EXPECT_EQ(s.result[0], c.wire_result) << c.text;
    EXPECT_EQ(s.text, c.reply) << c.text;
  }
  // The table opened and then closed the file: the name is still known after the close, while the
  // open state is gone.
  EXPECT_EQ(sim.data_file_name(), "test.dat");
  EXPECT_FALSE(sim.data_file_open());
  EXPECT_EQ(sim.variable("heuristic_filter"), "ON");

  // Delayed: not there at once, but later.  Never: no answer at all.
  a.send(command_pkt(++ser, 22, "slow_thing"), sim.port());
  // The rule delays its answer by 150 ms, so 50 ms of waiting must find nothing and the longer
  // wait must then find it.
  EXPECT_FALSE(a.recv_reply(50));
  auto late = a.recv_reply(2000);
  ASSERT_TRUE(late);
  EXPECT_EQ(status_of(*late).sernum, ser);
  EXPECT_EQ(status_of(*late).text, "late");
  a.send(command_pkt(++ser, 22, "silent please"), sim.port());
  EXPECT_FALSE(a.recv_reply(300));

  auto cmds = sim.commands();
  // The delayed command and the one that gets no answer are recorded too: six from the table plus
  // two make eight.
  ASSERT_EQ(cmds.size(), std::size(cases) + 2);
  EXPECT_EQ(cmds.front(), "calibration_type = HV13");
}

TEST_F(SimTest, MalformedCommandGetsNoAnswer) {
  Client a;
  connect(a);
  Bytes p = command_pkt(7, 22, "set_idle_mode");
  // From 44 bytes to 41: the length field still says 14, but only 13 bytes follow offset 28.
  p.resize(p.size() - 3);  // the text's end and trailing zeros did not arrive
  a.send(p, sim.port());
  EXPECT_FALSE(a.recv(200));
  EXPECT_TRUE(sim.commands().empty());
}

// Reads with recv, not recv_reply, because the header update that ends each switch is part of what
// is tested. Every command must bring exactly this pair in order: the answer with the new mode and
// pendmode set, then the header with pendmode clear.
TEST_F(SimTest, ModeCommandStampsPendingSwitchThenClearsIt) {
  Client a;
  connect(a);
  sim.set_status_words(0x1234, 0x0081);
  // Holds -1 before any call, -2 after a recording ended, and otherwise the flags of the one that
  // started. It is atomic because the observer may run outside the test's own thread.
  std::atomic<int> rec_flags{-1};
  sim.set_recording_observer([&](bool on, uint16_t flags) { rec_flags = on ? flags : -2; });

  struct Case {
    const char* text;
    int mode;
  } cases[] = {{"setup_menu_mode", 3}, {"start_recording break data =  1,0,1,0 ", 14}, {"set_idle_mode", 1}};
  uint32_t ser = 50;
  uint32_t last_time = 0;
  for (const auto& c : cases) {
    a.send(command_pkt(++ser, 22, c.text), sim.port());
    auto r = a.recv();
    ASSERT_TRUE(r) << c.text;
    Status s = status_of(*r);
    EXPECT_EQ(s.type, 22);
    EXPECT_EQ(s.result[0], 0);
    EXPECT_EQ(s.cmode, c.mode) << c.text;
    EXPECT_NE(s.pendmode, 0) << c.text;
    EXPECT_EQ(s.status, 0x1234);
    EXPECT_EQ(s.flags, 0x0081);
    // The microseconds are the part below one millisecond, to be added to tx_msec, so they stay
    // under 1000.
    EXPECT_LT(s.tx_usec, 1000);
    EXPECT_GE(s.tx_msec, last_time);
    // The end of the switch comes as a header with pendmode clear.
    auto u = a.recv();
    ASSERT_TRUE(u) << c.text;
    Status e = status_of(*u);
    EXPECT_EQ(e.type, kxsim::STAT_HEADER_UPDATE);
    EXPECT_EQ(e.cmode, c.mode);
    EXPECT_EQ(e.pendmode, 0);
    EXPECT_GE(e.tx_msec, s.tx_msec);
    last_time = e.tx_msec;
    EXPECT_EQ(sim.mode(), c.mode);
    if (c.mode == 14) {
      // The four switches become bits with the first one lowest: 1,0,1,0 gives 1 + 4 = 5.
      EXPECT_EQ(rec_flags.load(), 0x05);
    }
  }
  EXPECT_EQ(rec_flags.load(), -2);  // idle ended the recording
}

// The rule accepts the command, so the mode still changes, but holds the answer back by 100 ms.
// The switch must not be reported as finished before that answer has gone out, or a display would
// see the end of a switch it has not yet been told of.
TEST_F(SimTest, LateAnswerStillShowsTheSwitchPending) {
  Client a;
  connect(a);
  sim.add_rule({"set_idle_mode", 0, "", 100, false});
  // Leaves idle first, so that set_idle_mode has a real switch to make; the simulator starts in
  // mode 1.
  sim.set_mode(kxsim::MODE_SETUP_MENU);
  a.send(command_pkt(9, 22, "set_idle_mode"), sim.port());
  auto r = a.recv();
  ASSERT_TRUE(r);
  Status s = status_of(*r);
  EXPECT_EQ(s.type, 22);
  EXPECT_EQ(s.cmode, 1);
  EXPECT_NE(s.pendmode, 0);
  auto u = a.recv();
  ASSERT_TRUE(u);
  EXPECT_EQ(status_of(*u).pendmode, 0);
}

// A rule with a nonzero result stops the mode change altogether: the answer carries 3 for the
// rule's -3, and mode 1 stays with nothing pending.
TEST_F(SimTest, RejectedModeCommandKeepsTheMode) {
  Client a;
  connect(a);
  sim.add_rule({"setup_menu_mode", -3, "", 0, false});
  a.send(command_pkt(3, 22, "setup_menu_mode"), sim.port());
  auto r = a.recv();
  ASSERT_TRUE(r);
  Status s = status_of(*r);
  EXPECT_EQ(s.result[0], 3);
  EXPECT_EQ(s.cmode, 1);
  EXPECT_EQ(s.pendmode, 0);
  EXPECT_FALSE(a.recv(100));  // no switch, so no end of one
  EXPECT_EQ(sim.mode(), 1);
}

TEST_F(SimTest, DriftCorrectionShowsTargetAndReportsResult) {
  Client a;
  connect(a);
  const char* steps[] = {"drift_correction_targets =    320 240", "start_drift_correction data=0,0,0,0"};
  uint32_t ser = 70;
  for (const char* t : steps) {
    // Each step is answered before the next is sent, so the packet read after the loop is the
    // target and not a command answer.
    a.send(command_pkt(++ser, 22, t), sim.port());
    auto r = a.recv_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(status_of(*r).result[0], 0) << t;
  }
  auto target = a.recv_reply();
  ASSERT_TRUE(target);
  Status t = status_of(*target);
  // Type 100 announces a target, with its position in the first two results: the 320 and 240 of
  // the first command.
  EXPECT_EQ(t.type, 100);
  EXPECT_EQ(t.result[0], 320);
  EXPECT_EQ(t.result[1], 240);
  EXPECT_EQ(t.cmode, 13);

  a.send(command_pkt(++ser, 22, "accept_target_fixation"), sim.port());
  std::vector<uint16_t> types;
  for (int i = 0; i < 3; ++i) {
    auto r = a.recv_reply();
    ASSERT_TRUE(r);
    types.push_back(status_of(*r).type);
    if (types.back() == 103) {
      EXPECT_EQ(status_of(*r).result[0], 0);
    }
  }
  // The order matters as well as the set: the command's own answer, then 101, then 103 with the
  // result, where 0 stands for success.
  EXPECT_EQ(types, (std::vector<uint16_t>{22, 101, 103}));
  // The return to mode 1 may still be under way when 103 arrives, so the test waits for the mode
  // and for the pending switch to end.
  ASSERT_TRUE(sim.wait_for([&](auto&) { return sim.mode() == 1 && !sim.mode_pending(); }, 1000));
}

// ---- requests, messages, bitmaps ----

TEST_F(SimTest, ReadAndTimeRequests) {
  Client a;
  connect(a);
  sim.set_variable("screen_pixel_coords", "0 0 1023 767");
  a.send(command_pkt(400, 21, "screen_pixel_coords"), sim.port());
  auto r = a.recv_reply();
  ASSERT_TRUE(r);
  Status s = status_of(*r);
  EXPECT_EQ(s.type, 21);
  EXPECT_EQ(s.sernum, 400u);
  EXPECT_EQ(s.text, "0 0 1023 767");
  // An unknown variable is answered as well, with an empty text and the request's serial number,
  // so the asker need not run into a timeout.
  a.send(command_pkt(401, 21, "unknown_variable"), sim.port());
  r = a.recv_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(status_of(*r).sernum, 401u);
  EXPECT_EQ(status_of(*r).text, "");

  // Time requests are answered with the simulator's clock, shifted on demand.
  for (int64_t offset : {int64_t{0}, int64_t{500000}}) {
    sim.set_clock_offset_ms(offset);
    // Taken after the offset is set, so this reading, the answer's stamp and the closing reading
    // all come from the same shifted clock and must follow one another.
    uint32_t before = sim.now_msec();
    a.send(command_pkt(402, 40, ""), sim.port());
    r = a.recv_reply();
    ASSERT_TRUE(r);
    Status t = status_of(*r);
    EXPECT_EQ(t.type, 40);
    EXPECT_EQ(t.sernum, 402u);
    EXPECT_GE(t.tx_msec, before);
    EXPECT_LE(t.tx_msec, sim.now_msec());
  }
}

TEST_F(SimTest, RecordsMessagesAndAcknowledgesBitmaps) {
  Client a;
  connect(a);
  Bytes msg(30 + 10, 0);
  msg[0] = 5;
  msg[24] = 1;
  // Ten is the nine characters of "TRIALID 1" plus the terminating zero; the text comes back
  // without that zero.
  put16(msg, 26, 10);
  std::memcpy(&msg[28], "TRIALID 1", 9);
  a.send(msg, sim.port());

  Bytes bmp(25 + 100, 0);
  bmp[0] = 6;
  bmp[1] = 20;
  put16(bmp, 20, 7);    // seq
  put16(bmp, 22, 100);  // data bytes
  a.send(bmp, sim.port());
  // The message sent before the bitmap brings no reply of its own, so the first one to arrive is
  // the bitmap's acknowledgement, type 50 with result 1.
  auto ack = a.recv_reply();
  ASSERT_TRUE(ack);
  Status s = status_of(*ack);
  EXPECT_EQ(s.type, 50);
  EXPECT_EQ(s.result[0], 1);

  ASSERT_TRUE(sim.wait_for_count(kxsim::PKT_MESSAGE, 1, 1000));
  EXPECT_EQ(sim.messages(), std::vector<std::string>{"TRIALID 1"});
  EXPECT_EQ(sim.count(kxsim::PKT_IMAGE), 1u);
}

TEST_F(SimTest, SendPacketStampsHeaderForConnectedDisplay) {
  // Only the type and the serial number are filled in. Mode, pending mode, time and the two bytes
  // at 18 and 19 stay zero, so finding values there shows that send_packet wrote them.
  Bytes pkt(24, 0);
  pkt[0] = kxsim::PKT_DATA;
  put32(pkt, 4, 77);
  EXPECT_FALSE(sim.send_packet(pkt));  // nobody connected
  Client a;
  connect(a);
  sim.set_mode(kxsim::MODE_RECORDING, true);
  sim.set_dstatus(0x02, 9);
  ASSERT_TRUE(sim.send_packet(pkt));
  auto r = a.recv();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 24u);
  EXPECT_EQ((*r)[0], kxsim::PKT_DATA);
  EXPECT_EQ((*r)[2], 14);
  EXPECT_EQ((*r)[3], 1);
  EXPECT_EQ(be32(*r, 4), 77u);  // the caller's serial number stays
  EXPECT_NE(be32(*r, 8), 0u);
  EXPECT_EQ((*r)[18], 0x02);
  EXPECT_EQ((*r)[19], 9);
}

// A rule comes first: one that rejects a command keeps its handler (and the
// built-in command) from acting; without a rule the handler comes before
// the built-in command.
TEST_F(SimTest, RulesComeBeforeHandlersAndHandlersBeforeBuiltins) {
  Client a;
  connect(a);
  sim.add_rule({"set_idle_mode", -7, "", 0, false});
  std::atomic<int> handled{0};
  // "set_idle" fits both commands sent below. Returning false passes the command on, and true
  // makes `ans` the answer, with its result turned in sign like a rule's: -2 arrives as 2.
  sim.add_command_handler("set_idle", [&](const std::string& text, kxsim::CommandRule& ans) {
    if (text.find(" now") == std::string::npos) return false;  // passed on
    ++handled;
    ans.result = -2;
    ans.reply = "by handler";
    return true;
  });
  std::atomic<int> acks{0};
  sim.add_request_handler(kxsim::CMD_IMAGE_ACK, [&](const kxsim::Datagram&, const kxsim::CommandPacket& c) {
    // Adds the length field rather than counting calls, so a total of 1 shows that the one packet
    // arrived and that its length was decoded.
    acks += c.len;
    return true;
  });
  std::atomic<int> echoes{0};
  sim.add_packet_handler(kxsim::PKT_ECHO, [&](const kxsim::Datagram&) {
    ++echoes;
    return true;  // consumed: no built-in flush echo
  });

  a.send(command_pkt(1, 22, "set_idle now"), sim.port());
  auto r = a.recv_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(status_of(*r).result[0], 2);
  EXPECT_EQ(status_of(*r).text, "by handler");
  // This text contains " now" too, so the handler would have taken it; that `handled` stays at 1
  // shows the rule stopped it first.
  a.send(command_pkt(2, 22, "set_idle_mode now"), sim.port());
  r = a.recv_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(status_of(*r).result[0], 7);  // the rule
  EXPECT_EQ(handled.load(), 1) << "a rejected command reaches no handler";

  Bytes ack = command_pkt(3, 50, "");
  // command_pkt gives an empty text the length 0, so the length is set to 1 by hand and the packet
  // grown to the matching 30 + 1 bytes.
  put16(ack, 26, 1);
  ack.resize(31, 0);
  a.send(ack, sim.port());
  Bytes flush(32, 0);
  flush[0] = 2;
  flush[1] = 20;
  put16(flush, 24, 0xFFF0);
  a.send(flush, sim.port());
  ASSERT_TRUE(sim.wait_for([&](auto&) { return acks == 1 && echoes == 1; }, 1000));
  // Both packets were consumed by their handlers, so neither may bring an answer.
  EXPECT_FALSE(a.recv(100));
}

// ---- the simulated second display PC ----

TEST(SimDisplayPC, AnswersDisplayPollsAndKeepsNodePackets) {
  KX_REQUIRE_TESTNET();
  auto cfg = config();
  cfg.role = kxsim::SimConfig::DisplayPC;
  cfg.display_name = "labpc2";
  cfg.display_tracker_name = "tracker7";
  kxsim::TrackerSim sim(cfg);
  ASSERT_TRUE(sim.start());
  Client a;
  // In this role a poll for trackers (17) gets silence, and only the poll for display PCs (18) is
  // answered, with 146.
  a.send(connect_pkt(17), sim.port());  // not a tracker: no answer
  EXPECT_FALSE(a.recv(150));
  a.send(connect_pkt(18), sim.port());
  auto ans = a.recv();
  ASSERT_TRUE(ans);
  EXPECT_EQ((*ans)[20], 146);
  // The answer's name fields are those of connect_pkt: the display's own name at 66 and the
  // tracker's at 26.
  EXPECT_EQ(field(*ans, 66, 40), "labpc2");
  EXPECT_EQ(field(*ans, 26, 40), "tracker7");
  EXPECT_EQ(std::memcmp(&(*ans)[106], kId, 19), 0);

  // Node packets: len 1..420 kept, 0 and 421 ignored.
  for (uint16_t len : {uint16_t{0}, uint16_t{5}, uint16_t{420}, uint16_t{421}}) {
    // Four bytes of header, len bytes of content and two closing zeros: len 5 makes 11 bytes and
    // len 420 makes 426, the sizes checked below.
    Bytes p(len + 6, 0xAB);
    p[0] = 255;
    p[1] = 0;
    put16(p, 2, len);
    p[len + 4] = p[len + 5] = 0;
    a.send(p, sim.port());
  }
  // The count includes the packets that are then ignored. Waiting for all four means the last one,
  // with len 421, has arrived before the kept ones are counted.
  ASSERT_TRUE(sim.wait_for_count(kxsim::PKT_NODE, 4, 1000));
  auto kept = sim.node_packets();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].bytes.size(), 11u);
  EXPECT_EQ(kept[1].bytes.size(), 426u);
  EXPECT_EQ(kept[0].port, a.port());
}

}  // namespace
