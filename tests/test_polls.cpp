// Polling the network for trackers and display PCs, answering polls, and
// node-to-node packets, between namespaced test hosts on the test bridge.
#include <set>

#include "w32_link_internal.hpp"
#include "link_helpers.hpp"

using namespace kxlink;

namespace {

std::atomic<int> g_node_packets{0};
void count_node_packets(const byte*, const void* pkt, UINT16 len) {
  if (len > 0 && static_cast<const byte*>(pkt)[0] == 255) ++g_node_packets;
}

constexpr uint32_t kNet = 0x0AE70000;  // 10.231.0.0

class Polls : public SimLink {
 public:
  std::vector<std::unique_ptr<kxtest::TestHost>> hosts;
  std::vector<std::unique_ptr<kxsim::TrackerSim>> sims;

  void TearDown() override {
    SimLink::TearDown();
    sims.clear();
    hosts.clear();
  }
  // A simulator bound to every address of a new test host 10.231.0.<octet>.
  kxsim::TrackerSim& add_host(int octet, kxsim::SimConfig cfg) {
    hosts.push_back(std::make_unique<kxtest::TestHost>(octet));
    cfg.listen = "0.0.0.0";  // a socket bound to one address hears no broadcasts
    bool started = false;
    hosts.back()->run([&] {
      sims.push_back(std::make_unique<kxsim::TrackerSim>(cfg));
      started = sims.back()->start();
    });
    EXPECT_TRUE(started) << octet;
    return *sims.back();
  }
  kxsim::TrackerSim& add_tracker(int octet) {
    kxsim::SimConfig cfg;
    cfg.name = "tracker " + std::to_string(octet);
    return add_host(octet, cfg);
  }
  kxsim::TrackerSim& add_display(int octet, const std::string& name) {
    kxsim::SimConfig cfg;
    cfg.role = kxsim::SimConfig::DisplayPC;
    cfg.port = 4000;
    cfg.display_name = name;
    cfg.display_tracker_name = "their tracker";
    return add_host(octet, cfg);
  }
};

TEST_F(Polls, SixTrackersAnswerFourAreKept) {
  for (int i = 11; i <= 16; ++i) add_tracker(i);
  ASSERT_NO_FATAL_FAILURE(open_system());
  ASSERT_EQ(kestrix_poll_trackers(), 0);
  for (auto& s : sims) ASSERT_TRUE(s->wait_for_count(99, 1, 2000));
  ASSERT_TRUE(eventually([] { return kestrix_poll_responses() == 4; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(kestrix_poll_responses(), 4);
  std::set<int> seen;
  for (INT16 i = 1; i <= 4; ++i) {
    KXNODE n;
    ASSERT_EQ(kestrix_get_node(i, &n), 0);
    EXPECT_EQ(n.addr[0], 10);
    EXPECT_EQ(n.addr[1], 231);
    EXPECT_EQ(n.addr[2], 0);
    EXPECT_EQ(n.addr[4] << 8 | n.addr[5], 589);
    EXPECT_EQ(std::string(n.name), "tracker " + std::to_string(n.addr[3]));
    seen.insert(n.addr[3]);
  }
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(kestrix_get_node(5, nullptr), -1);
  // The poll went out as one broadcast on the local network.
  for (auto& d : sims[0]->received()) {
    ASSERT_EQ(d.bytes.size(), 136u);
    EXPECT_EQ(d.bytes[20], 17);
    EXPECT_EQ(d.ip, kNet | 1);
    EXPECT_EQ(d.port, 4000);
  }
}

TEST_F(Polls, DisplayPcsAnswerTheirPoll) {
  add_tracker(11);
  add_display(21, "otherdisplay");
  ASSERT_NO_FATAL_FAILURE(open_system());
  ASSERT_EQ(kestrix_poll_remotes(), 0);
  ASSERT_TRUE(eventually([] { return kestrix_poll_responses() == 1; }));
  // A tracker's answer does not fit a poll for display PCs.
  inject(Addr(kNet | 11, 589), connect_pkt(145, "tracker 11"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(kestrix_poll_responses(), 1);
  KXNODE n;
  ASSERT_EQ(kestrix_get_node(1, &n), 0);
  EXPECT_TRUE(Addr(kNet | 21, 4000).same(n.addr));
  EXPECT_STREQ(n.name, "otherdisplay");
  EXPECT_EQ(sims[0]->count(99), 0u);  // the tracker heard nothing
  // And the reverse: a display PC's answer does not fit a poll for trackers.
  ASSERT_EQ(kestrix_poll_trackers(), 0);
  ASSERT_TRUE(eventually([] { return kestrix_poll_responses() == 1; }));
  inject(Addr(kNet | 21, 4000), connect_pkt(146, "", "otherdisplay"));
  EXPECT_EQ(kestrix_poll_responses(), 1);
}

// The library answers every poll for display PCs with its own name and the
// name of the tracker it is connected to.
TEST_F(Polls, LibraryAnswersPollForDisplayPcs) {
  add_tracker(11);
  auto& other = add_display(21, "otherdisplay");
  ASSERT_NO_FATAL_FAILURE(open_system());
  kestrix_set_name(const_cast<char*>("display one"));
  ASSERT_EQ(kestrix_open_node(Addr(kNet | 11, 589).p(), 0), 0);
  Bytes poll = connect_pkt(18, "", "otherdisplay");
  other.send_raw(poll.data(), poll.size(), kNet | 1, 4000);
  ASSERT_TRUE(other.wait_for_count(99, 1, 2000));
  auto d = other.received().at(0);
  ASSERT_EQ(d.bytes.size(), 136u);
  EXPECT_EQ(d.bytes[20], 146);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&d.bytes[66])), "display one");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&d.bytes[26])), "tracker 11");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&d.bytes[106])), "VANTORELLIX KESTRIX");
}

TEST_F(Polls, NodeToNodePackets) {
  auto& other = add_display(21, "otherdisplay");
  ASSERT_NO_FATAL_FAILURE(open_system());
  Addr to(kNet | 21, 4000);
  std::vector<uint8_t> data(421);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(kestrix_node_send(to.p(), data.data(), 421), -1);
  EXPECT_EQ(kestrix_node_send(to.p(), nullptr, 4), -1);
  EXPECT_EQ(kestrix_node_send(to.p(), data.data(), 420), 0);
  ASSERT_TRUE(eventually([&] { return other.node_packets().size() == 1; }));
  Bytes got = other.node_packets().at(0).bytes;
  ASSERT_EQ(got.size(), 426u);
  EXPECT_EQ(got[0], 255);
  EXPECT_EQ(got[1], 0);
  EXPECT_EQ(be16(got, 2), 420);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 420, got.begin() + 4));
  EXPECT_EQ(got[424], 0);
  EXPECT_EQ(got[425], 0);

  // Two packets before one read: only the second is kept.
  uint8_t buf[420];
  KXADDR from;
  EXPECT_EQ(kestrix_node_receive(from, buf), 0);
  g_node_packets = 0;
  kx_rx_observer = count_node_packets;
  for (uint8_t v : {uint8_t{1}, uint8_t{2}}) {
    Bytes p = {255, 0, 0, 3, v, v, v, 0, 0};
    other.send_raw(p.data(), p.size(), kNet | 1, 4000);
  }
  ASSERT_TRUE(eventually([] { return g_node_packets == 2; }));
  kx_rx_observer = nullptr;
  WIN32_enter_rx_exclusion();  // the second one's dispatch has ended
  WIN32_leave_rx_exclusion();
  EXPECT_EQ(kestrix_node_receive(from, buf), 3);
  EXPECT_TRUE(to.same(from));
  EXPECT_EQ(buf[0], 2);
  EXPECT_EQ(kestrix_node_receive(from, buf), 0);
}

}  // namespace
