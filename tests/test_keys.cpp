// Keys and buttons of the tracker: the echo packets it sends are queued
// and counted; the display PC's keys and buttons go out as echo packets;
// flushes and the tracker's answer to them.
#include "keys.hpp"
#include "link_helpers.hpp"
#include "xl_link.h"

using namespace kxlink;

namespace {

struct Read {
  UINT16 code;
  INT16 mods, state;
  UINT16 kcode;
  UINT32 time;
};

// The queue length as a program polls it (the receive thread writes it).
int queued() { return __atomic_load_n(&keq_size, __ATOMIC_ACQUIRE); }

Read read_one() {
  Read r{};
  r.code = kestrix_read_keybutton(&r.mods, &r.state, &r.kcode, &r.time);
  return r;
}

// An echo packet handed straight to the handler, as the dispatcher would.
void echo(uint16_t key, uint16_t mods, int8_t action, uint8_t button, uint16_t kcode = 0,
          uint32_t time = 0, size_t len = 32) {
  Bytes b(32, 0);
  b[0] = 2;
  put32(b, 20, time);
  put16(b, 24, key);
  put16(b, 26, mods);
  b[28] = static_cast<uint8_t>(action);
  b[29] = button;
  put16(b, 30, kcode);
  WIN32_enter_rx_exclusion();
  echo_handler(b.data(), static_cast<UINT16>(len));
  WIN32_leave_rx_exclusion();
}

// Echo packets (type 2) the simulator received, decoded.
std::vector<kxsim::KeyEvent> echoes_sent(const kxsim::TrackerSim& sim, std::vector<Bytes>* raw = nullptr) {
  std::vector<kxsim::KeyEvent> out;
  for (auto& d : sim.received()) {
    if (d.bytes.empty() || d.bytes[0] != 2) continue;
    const Bytes& b = d.bytes;
    if (raw) raw->push_back(b);
    out.push_back({be32(b, 20), be16(b, 24), be16(b, 26), static_cast<int8_t>(b[28]), b[29], be16(b, 30)});
  }
  return out;
}

class Keys : public SimLink {
 public:
  std::unique_ptr<kxsim::SimKeys> keys;
  void connect_with_keys() {
    ASSERT_NO_FATAL_FAILURE(start_sim());
    keys = std::make_unique<kxsim::SimKeys>(*sim);
    ASSERT_NO_FATAL_FAILURE(open_system());
    ASSERT_EQ(kestrix_open(), 0);
    ASSERT_TRUE(eventually([&] { return sim->connected(); }));
    kestrix_flush_keybuttons(1);
    ASSERT_TRUE(eventually([&] { return keys->flushes() == 1; }));
    ASSERT_TRUE(eventually([&] { return queued() == 0; }));
  }
  void TearDown() override {
    SimLink::TearDown();
    keys.reset();
  }
};

TEST_F(Keys, NothingIsReadBeforeTheLibraryIsOpen) {
  INT16 mods = 77;
  echo('a', 0, 10, 0);
  EXPECT_EQ(kestrix_read_keybutton(&mods, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(mods, 77);  // nothing stored
  EXPECT_EQ(kestrix_button_states(), 0);
  EXPECT_EQ(kestrix_last_button_press(nullptr), 0);
}

TEST_F(Keys, SeventeenKeysFromTheTrackerLoseTheFirst) {
  ASSERT_NO_FATAL_FAILURE(connect_with_keys());
  for (uint16_t k = 1; k <= 17; ++k)
    ASSERT_TRUE(keys->type_key(static_cast<uint16_t>(0x100 + k), 0x0102, 10, static_cast<uint16_t>(k * 3),
                               1000u + k));
  // The seventeenth echo is in when the queue holds keys 2 to 17: wait on
  // its last item rather than on the count, which reaches 16 one early.
  ASSERT_TRUE(eventually([&] { return sim->sent().size() >= 17 && queued() == 16; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(queued(), 16);
  for (uint16_t k = 2; k <= 17; ++k) {
    Read r = read_one();
    EXPECT_EQ(r.code, 0x100 + k);
    EXPECT_EQ(r.mods, 2);  // the low byte of the modifiers
    EXPECT_EQ(r.state, 10);
    EXPECT_EQ(r.kcode, k * 3);
    EXPECT_EQ(r.time, 1000u + k);
  }
  // Empty: 0, and the fields of the item read before.
  Read r = read_one();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.mods, 2);
  EXPECT_EQ(r.kcode, 17 * 3);
  EXPECT_EQ(r.time, 1017u);
  EXPECT_EQ(kestrix_read_keybutton(nullptr, nullptr, nullptr, nullptr), 0);
}

TEST_F(Keys, ButtonsSetTheirBitsTheLastPressAndTheQueue) {
  ASSERT_NO_FATAL_FAILURE(connect_with_keys());
  ASSERT_TRUE(keys->press_button(3, true, 5000));
  ASSERT_TRUE(eventually([] { return kestrix_button_states() == 0x0004; }));
  UINT32 t = 0;
  EXPECT_EQ(kestrix_last_button_press(&t), 3);
  EXPECT_EQ(t, 5000u);
  EXPECT_EQ(kestrix_last_button_press(&t), 0);  // read once
  ASSERT_TRUE(keys->press_button(3, false, 5100));
  ASSERT_TRUE(eventually([] { return kestrix_button_states() == 0; }));
  EXPECT_EQ(kestrix_last_button_press(nullptr), 0);  // a release is no press

  // Button 16 has no bit but is queued.
  ASSERT_TRUE(keys->press_button(16, true, 5200));
  ASSERT_TRUE(eventually([] { return queued() == 3; }));
  EXPECT_EQ(kestrix_button_states(), 0);
  EXPECT_EQ(kestrix_last_button_press(nullptr), 0);

  struct {
    INT16 mods, state;
    UINT32 time;
  } expect[] = {{3, 10, 5000}, {3, -1, 5100}, {16, 10, 5200}};
  for (auto& e : expect) {
    Read r = read_one();
    EXPECT_EQ(r.code, 0xFF00);
    EXPECT_EQ(r.mods, e.mods);
    EXPECT_EQ(r.state, e.state);
    EXPECT_EQ(r.kcode, 0);
    EXPECT_EQ(r.time, e.time);
  }
  EXPECT_EQ(read_one().code, 0);
}

TEST_F(Keys, StatesOtherThanPressAndReleaseArePassedThrough) {
  ASSERT_NO_FATAL_FAILURE(open_system());
  echo(0, 0, 10, 2);
  echo(0, 0, 5, 2);  // neither press nor release: bits unchanged, queued as it is
  echo('x', 0, 1, 0);
  EXPECT_EQ(kestrix_button_states(), 0x0002);
  EXPECT_EQ(read_one().state, 10);
  EXPECT_EQ(read_one().state, 5);
  Read r = read_one();
  EXPECT_EQ(r.code, 'x');
  EXPECT_EQ(r.state, 1);
  // A packet shorter than a whole echo is dropped.
  echo('y', 0, 10, 0, 0, 0, 31);
  EXPECT_EQ(queued(), 0);
}

TEST_F(Keys, TheFlushIsAnsweredWithTheButtonStates) {
  ASSERT_NO_FATAL_FAILURE(connect_with_keys());
  std::vector<Bytes> raw;
  auto sent = echoes_sent(*sim, &raw);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].key, 0xFFF0);
  EXPECT_EQ(sent[0].action, 0);
  EXPECT_EQ(raw[0][1], 20);  // hdrsize
  for (size_t i = 2; i < 24; ++i) EXPECT_EQ(raw[0][i], 0) << i;

  keys->type_key('q');
  ASSERT_TRUE(eventually([] { return queued() == 1; }));
  keys->set_button_states(0x0005);
  // The answer empties the queue and sets the button states.
  EXPECT_EQ(kestrix_flush_keybuttons(1), 0);
  ASSERT_TRUE(eventually([] { return kestrix_button_states() == 0x0005; }));
  EXPECT_EQ(queued(), 0);
  EXPECT_EQ(read_one().code, 0);
}

TEST_F(Keys, FlushWithoutAConnectionEmptiesTheQueueAndCanStopButtonQueueing) {
  ASSERT_NO_FATAL_FAILURE(open_system());
  echo('a', 0, 10, 0);
  echo(0, 0, 10, 4, 0, 42);
  ASSERT_EQ(queued(), 2);
  EXPECT_EQ(kestrix_flush_keybuttons(0), -100);
  EXPECT_EQ(queued(), 0);
  EXPECT_EQ(kestrix_last_button_press(nullptr), 0);
  EXPECT_EQ(kestrix_button_states(), 0x0008);  // the bits are the tracker's to clear
  echo(0, 0, -1, 4);
  EXPECT_EQ(queued(), 0);  // buttons are counted, not queued
  EXPECT_EQ(kestrix_button_states(), 0);
  echo('b', 0, 10, 0);
  EXPECT_EQ(read_one().code, 'b');
  EXPECT_EQ(kestrix_flush_keybuttons(1), -100);
  echo(0, 0, 10, 4);
  EXPECT_EQ(read_one().code, 0xFF00);
}

TEST_F(Keys, KeysAndButtonsGoToTheTrackerAsEchoPackets) {
  ASSERT_NO_FATAL_FAILURE(connect_with_keys());
  sim->clear_received();
  struct Case {
    UINT16 code, mods;
    INT16 state;
    kxsim::KeyEvent wire;
  } cases[] = {
      {0xFF00, 2, 10, {0, 0, 0, 10, 2, 0}},            // a button: number in `button`
      {0x3B00, 0, 10, {0, 0x3B00, 0, 10, 0, 0}},       // F1 pressed
      {'a', 0x0140, -1, {0, 'a', 0x0140, -1, 0, 0}},   // released, modifiers carried
      {0x4800, 0, 0x0101, {0, 0x4800, 0, 1, 0, 0}},    // only the low byte of the state
  };
  for (auto& c : cases) EXPECT_EQ(kestrix_send_keybutton(c.code, c.mods, c.state), 0);
  ASSERT_TRUE(eventually([&] { return keys->received().size() == std::size(cases); }));
  std::vector<Bytes> raw;
  auto sent = echoes_sent(*sim, &raw);
  ASSERT_EQ(sent.size(), std::size(cases));
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(raw[i].size(), 32u);
    EXPECT_EQ(raw[i][1], 20);
    for (size_t j = 2; j < 24; ++j) EXPECT_EQ(raw[i][j], 0) << j;
    EXPECT_EQ(sent[i].key, cases[i].wire.key);
    EXPECT_EQ(sent[i].keymods, cases[i].wire.keymods);
    EXPECT_EQ(sent[i].action, cases[i].wire.action);
    EXPECT_EQ(sent[i].button, cases[i].wire.button);
    EXPECT_EQ(sent[i].kcode, 0);
  }
  // Quiet mode above 1 sends nothing and reports success.
  kestrix_quiet_mode(2);
  EXPECT_EQ(kestrix_send_keybutton('z', 0, 10), 0);
  kestrix_quiet_mode(1);
  EXPECT_EQ(kestrix_send_keybutton('y', 0, 10), 0);  // level 1 still sends keys
  kestrix_quiet_mode(0);
  ASSERT_TRUE(eventually([&] { return keys->received().size() == std::size(cases) + 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(keys->received().back().key, 'y');
}

TEST_F(Keys, SendingWithoutAConnectionOrInDummyModeSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(start_sim());
  ASSERT_NO_FATAL_FAILURE(open_system());
  EXPECT_EQ(kestrix_send_keybutton('a', 0, 10), -100);
  EXPECT_EQ(kestrix_dummy_open(), 0);
  EXPECT_EQ(kestrix_send_keybutton('a', 0, 10), 0);
  EXPECT_EQ(kestrix_flush_keybuttons(1), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(sim->count(2), 0u);
}

}  // namespace
