// link_helpers.hpp -- small helpers for the connection, command and status
// tests: addresses, crafted packets, delivery straight to the dispatcher,
// and a fixture that opens the library against the simulated tracker.
#ifndef KESTRIX_TESTS_LINK_HELPERS_HPP
#define KESTRIX_TESTS_LINK_HELPERS_HPP

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kestrix.h"
#include "testnet.hpp"
#include "trackersim.hpp"
#include "wire.hpp"

namespace kxlink {

using Bytes = std::vector<uint8_t>;

struct Addr {
  KXADDR a{};
  Addr(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3, uint16_t port) {
    a[0] = b0;
    a[1] = b1;
    a[2] = b2;
    a[3] = b3;
    a[4] = static_cast<uint8_t>(port >> 8);
    a[5] = static_cast<uint8_t>(port);
  }
  explicit Addr(uint32_t ip_host, uint16_t port)
      : Addr(static_cast<uint8_t>(ip_host >> 24), static_cast<uint8_t>(ip_host >> 16),
             static_cast<uint8_t>(ip_host >> 8), static_cast<uint8_t>(ip_host), port) {}
  byte* p() { return a; }
  bool same(const byte* o) const { return std::memcmp(a, o, 6) == 0; }
};

inline uint16_t be16(const Bytes& b, size_t off) {
  return static_cast<uint16_t>(b.at(off) << 8 | b.at(off + 1));
}
inline uint32_t be32(const Bytes& b, size_t off) {
  return uint32_t{b.at(off)} << 24 | uint32_t{b.at(off + 1)} << 16 | uint32_t{b.at(off + 2)} << 8 |
         b.at(off + 3);
}
inline void put16(Bytes& b, size_t off, uint16_t v) {
  b.at(off) = static_cast<uint8_t>(v >> 8);
  b.at(off + 1) = static_cast<uint8_t>(v);
}
inline void put32(Bytes& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(off + i) = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The 20-byte header, as the simulator's packet code writes it: a test
// header is that of a status packet unless the test says otherwise.
struct Hdr : kxsim::wire::Header {
  Hdr() {
    type = 3;
    hdrsize = kxsim::wire::kHeader;
  }
};

inline Bytes header(const Hdr& h) {
  Bytes b(kxsim::wire::kHeader, 0);
  kxsim::wire::write_header(b.data(), h);
  return b;
}

// A status packet: header, status type, four result words, text.
inline Bytes status(uint16_t st, std::array<int16_t, 4> r = {}, const std::string& text = {},
                    Hdr h = {}) {
  Bytes b = kxsim::wire::encode_status(h.sernum, st, r, text);
  h.type = 3;
  kxsim::wire::write_header(b.data(), h);
  return b;
}

inline constexpr char kId[] = "VANTORELLIX KESTRIX";

// A connect packet as a tracker or another display PC would send it.  A
// name may fill its whole 40-byte field, without the terminator the
// simulator always leaves, so that tests can send what a faulty peer might.
inline Bytes connect_pkt(uint8_t code, const std::string& eye_name = {},
                         const std::string& rem_name = {}, const std::string& id = kId,
                         uint8_t vermaj = 3) {
  Hdr h;
  Bytes b = kxsim::wire::encode_connect(h, code, vermaj, 0, {}, {}, kxsim::wire::id_from_text(id));
  std::memcpy(b.data() + 26, eye_name.data(), std::min(eye_name.size(), kxsim::wire::kNameField));
  std::memcpy(b.data() + 66, rem_name.data(), std::min(rem_name.size(), kxsim::wire::kNameField));
  return b;
}

// Hands one datagram to the dispatcher as the receive thread would: with
// the rx exclusion held, from an exact-size copy of the bytes.
inline void inject(Addr from, const Bytes& pkt) {
  Bytes copy = pkt;
  WIN32_enter_rx_exclusion();
  xlink_rx_process(from.p(), copy.empty() ? nullptr : copy.data(), 0,
                   static_cast<UINT16>(copy.size()));
  WIN32_leave_rx_exclusion();
}

// Reads and writes of library words that the receive thread may write at
// the same moment.
template <class T>
T peek(T& v) {
  return std::atomic_ref<T>(v).load();
}
template <class T, class U>
void poke(T& v, U x) {
  std::atomic_ref<T>(v).store(static_cast<T>(x));
}

inline bool eventually(const std::function<bool()>& pred, int timeout_ms = 2000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

inline long elapsed_ms(std::chrono::steady_clock::time_point t0) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - t0)
                               .count());
}

// Connects the open library to a tracker that exists only as packets
// delivered to the dispatcher: the acceptance is handed in while the
// attempt waits.  Nothing listens at the address, so whatever the library
// sends there afterwards is lost on loopback.
inline INT16 fake_connect(Addr tracker, const Bytes& accept) {
  std::atomic<int> result{1 << 20};
  std::thread t([&] { result = kestrix_open_node(tracker.p(), 0); });
  while (result.load() == (1 << 20)) {
    inject(tracker, accept);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  t.join();
  return static_cast<INT16>(result.load());
}

inline Addr fake_tracker() { return Addr(127, 0, 0, 2, 589); }
inline Addr stranger() { return Addr(127, 0, 0, 3, 4001); }

// Commands (type 22) the simulator received, as (serial, text).
struct SimCommand {
  uint32_t sernum;
  std::string text;
  Bytes bytes;
};
inline std::vector<SimCommand> sim_commands(const kxsim::TrackerSim& sim, uint8_t cmdtype = 22) {
  std::vector<SimCommand> out;
  for (auto& d : sim.received()) {
    if (d.bytes.size() < 30 || d.bytes[0] != 1 || d.bytes[25] != cmdtype) continue;
    std::string text;
    for (size_t i = 28; i < d.bytes.size() && d.bytes[i]; ++i) text += static_cast<char>(d.bytes[i]);
    out.push_back({be32(d.bytes, 4), text, d.bytes});
  }
  return out;
}
// The library's own clock-keeping command, sent whenever the tracker has
// been quiet for a while; tests that count commands leave it out.
inline bool is_sync(const std::string& text) { return text.rfind("link_update_interval", 0) == 0; }
inline std::vector<SimCommand> user_commands(const kxsim::TrackerSim& sim) {
  std::vector<SimCommand> out;
  for (auto& c : sim_commands(sim))
    if (!is_sync(c.text)) out.push_back(c);
  return out;
}

// Opens the library and (on request) connects it to a simulator on loopback.
class SimLink : public ::testing::Test {
 public:
  std::unique_ptr<kxsim::TrackerSim> sim;

  void SetUp() override { KX_REQUIRE_TESTNET(); }
  void TearDown() override {
    close_kestrix_system();
    kestrix_quiet_mode(0);
    sim.reset();
  }

  void start_sim(kxsim::SimConfig cfg = {}) {
    sim = std::make_unique<kxsim::TrackerSim>(cfg);
    ASSERT_TRUE(sim->start());
    Addr a(sim->address(), sim->port());
    kestrix_set_tracker_node(a.p());
  }
  Addr sim_addr() const { return Addr(sim->address(), sim->port()); }
  void open_system() { ASSERT_EQ(open_kestrix_system(30000, nullptr), 0xFFFF); }
  void connect(kxsim::SimConfig cfg = {}) {
    ASSERT_NO_FATAL_FAILURE(start_sim(cfg));
    ASSERT_NO_FATAL_FAILURE(open_system());
    ASSERT_EQ(kestrix_open(), 0);
    ASSERT_TRUE(eventually([&] { return sim->connected(); }));
  }
};

}  // namespace kxlink

#endif  // KESTRIX_TESTS_LINK_HELPERS_HPP
