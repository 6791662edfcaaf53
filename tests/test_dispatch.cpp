// The dispatcher with short, truncated and otherwise hostile datagrams:
// nothing is read past what arrived, names and texts stay terminated, and
// packets that cannot be whole are dropped or cut as documented.
#include "link_helpers.hpp"

using namespace kxlink;

namespace {

class Dispatch : public SimLink {
 public:
  Addr tracker = fake_tracker();

  void SetUp() override {
    SimLink::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(open_system());
    ASSERT_NO_FATAL_FAILURE(reconnect());
  }
  void reconnect() {
    ASSERT_EQ(fake_connect(tracker, connect_pkt(129, "faketracker", "", "VANTORELLIX KESTRIX II 5.0")), 0);
  }
  // Sets a known mode through a header, so a test can see whether a later
  // packet's header was applied.
  void baseline() {
    Hdr h;
    h.cmode = 1;
    inject(tracker, status(0, {}, {}, h));
    kestrix_node_receive(nullptr, nullptr);
  }
};

Bytes with_type(uint8_t type, size_t n, uint8_t cmode = 9) {
  Hdr h;
  h.type = type;
  h.cmode = cmode;
  Bytes b = header(h);
  b.resize(std::max<size_t>(n, 20), 0xAB);
  b.resize(n);
  return b;
}

// Packets whose header is not all there change nothing at all.
TEST_F(Dispatch, TruncatedPacketsOfEveryType) {
  struct Case {
    uint8_t type;
    size_t len;
  } cases[] = {
      {1, 1},  {2, 1},  {2, 19}, {3, 1},  {3, 19}, {3, 20}, {3, 31}, {4, 1},  {4, 19},
      {5, 12}, {6, 1},  {6, 19}, {7, 1},  {7, 19}, {9, 19}, {99, 1}, {99, 20}, {99, 135},
      {255, 1}, {255, 3},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << int(c.type) << " len " << c.len);
    baseline();
    const UINT32 sn = last_status_sernum;
    Bytes b = with_type(c.type, c.len);
    if (c.type == 99 && c.len > 20) {
      Bytes full = connect_pkt(144);  // a close notice, cut short
      b.assign(full.begin(), full.begin() + static_cast<long>(c.len));
    }
    inject(tracker, b);
    EXPECT_EQ(kestrix_tracker_mode(), 1);
    EXPECT_EQ(last_status_sernum, sn);
    EXPECT_EQ(kestrix_is_connected(), 1);
    EXPECT_EQ(kestrix_node_receive(nullptr, nullptr), 0);
  }
  inject(tracker, Bytes{});
  EXPECT_EQ(kestrix_is_connected(), 1);
}

// Packets only the connected tracker may send are ignored from elsewhere;
// any type from the tracker has its header applied.
TEST_F(Dispatch, HeadersFromTrackerOnly) {
  struct Case {
    uint8_t type;
    bool from_tracker;
    bool applied;
  } cases[] = {
      {2, false, false}, {4, false, false}, {6, false, false}, {7, false, false}, {9, false, false},
      {9, true, true},   {1, true, true},   {3, false, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << int(c.type) << " tracker " << c.from_tracker);
    baseline();
    inject(c.from_tracker ? tracker : stranger(), with_type(c.type, 40));
    EXPECT_EQ(kestrix_tracker_mode(), c.applied ? 9 : 1);
  }
}

TEST_F(Dispatch, StatusTextIsCutToWhatArrived) {
  ASSERT_EQ(kestrix_send_command(const_cast<char*>("probe")), 0);
  Hdr h;
  h.sernum = last_command_send_sernum;
  Bytes b = status(22, {2, 0, 0, 0}, "0123456789", h);
  put16(b, 30, 250);  // claims far more text than the datagram holds
  inject(tracker, b);
  char buf[200];
  EXPECT_EQ(kestrix_last_message(buf), 10);
  EXPECT_STREQ(buf, "0123456789");
  EXPECT_EQ(kestrix_command_result(), -2);
  // A short cut of a status packet's own fields drops it.
  Bytes cut(b.begin(), b.begin() + 30);
  ASSERT_EQ(kestrix_send_command(const_cast<char*>("probe")), 0);
  put32(cut, 4, last_command_send_sernum);
  inject(tracker, cut);
  EXPECT_EQ(kestrix_command_result(), 1000);
}

TEST_F(Dispatch, NodePacketLengths) {
  struct Case {
    const char* what;
    Bytes pkt;
    INT16 kept;
  } cases[] = {
      {"len 0", {255, 0, 0, 0, 0, 0}, 0},
      {"len 421", [] {
         Bytes b(427, 0);
         b[0] = 255;
         put16(b, 2, 421);
         return b;
       }(), 0},
      {"len beyond the datagram", {255, 0, 0, 10, 1, 2, 3, 4, 5}, 0},
      {"no trailing zeros", {255, 0, 0, 3, 7, 8, 9}, 3},
      {"len 420", [] {
         Bytes b(426, 0x11);
         b[0] = 255;
         b[1] = 0;
         put16(b, 2, 420);
         return b;
       }(), 420},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    inject(stranger(), c.pkt);
    uint8_t data[KX_MAX_NODE_DATA];
    KXADDR from;
    EXPECT_EQ(kestrix_node_receive(from, data), c.kept);
    if (c.kept) {
      EXPECT_TRUE(stranger().same(from));
    }
  }
}

TEST_F(Dispatch, UnterminatedNamesAndTexts) {
  // A poll answer whose name fills the whole field.
  ASSERT_EQ(kestrix_poll_trackers(), 0);
  inject(stranger(), connect_pkt(145, std::string(40, 'n')));
  KXNODE n;
  ASSERT_EQ(kestrix_get_node(1, &n), 0);
  EXPECT_EQ(std::string(n.name), std::string(39, 'n'));

  // An acceptance whose identification text fills its field and whose
  // tracker name has no terminator.
  std::string id = std::string(kId) + "-" + std::string(10, 'v');
  Bytes acc = connect_pkt(129, std::string(40, 'e'), "", id);
  ASSERT_EQ(acc[135], 'v');
  ASSERT_EQ(fake_connect(tracker, acc), 0);
  char v[40];
  EXPECT_EQ(kestrix_get_tracker_version(v), 2);
  EXPECT_EQ(std::string(v), id.substr(12, 18));
  EXPECT_EQ(std::string(current_link_state.eye_name), std::string(39, 'e'));
}

TEST_F(Dispatch, IdentificationText) {
  struct Case {
    std::string id;
    bool accepted;
  } cases[] = {
      {"VANTORELLIX KESTRIY", false},
      {"vANTORELLIX KESTRIX", false},
      {"VANTORELLIX KESTRI", false},
      {"VANTORELLIX KESTRIX", true},
      {"VANTORELLIX KESTRIXOTHER TEXT", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.id);
    if (kestrix_is_connected() != 1) {
      ASSERT_NO_FATAL_FAILURE(reconnect());
    }
    inject(tracker, connect_pkt(144, "", "", c.id));
    EXPECT_EQ(kestrix_is_connected(), c.accepted ? 0 : 1);
  }
}

TEST_F(Dispatch, UnknownConnectCodesAndStrayAnswers) {
  for (uint8_t code : {0, 1, 2, 3, 16, 17, 99, 128, 131, 147, 255}) {
    SCOPED_TRACE(int(code));
    inject(tracker, connect_pkt(code, "x", "y"));
    EXPECT_EQ(kestrix_is_connected(), 1);
  }
  // Answers while no poll runs only count against the last poll started.
  ASSERT_EQ(kestrix_poll_remotes(), 0);
  for (int i = 0; i < 6; ++i) inject(stranger(), connect_pkt(146, "", "display"));
  EXPECT_EQ(kestrix_poll_responses(), 4);
}

}  // namespace
