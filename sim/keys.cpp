// keys.cpp -- the simulated tracker's keyboard and response buttons.
#include "keys.hpp"

#include <mutex>
#include <utility>

#include "wire.hpp"

namespace kxsim {

// Shared by SimKeys and the packet handler it registers, so it lives as long as either holds it.
// mu guards every field.
struct SimKeys::State {
  mutable std::mutex mu;
  uint16_t buttons = 0;
  std::vector<KeyEvent> got;
  size_t flushes = 0;
  std::function<void(uint8_t, bool)> on_button;
};

// Fields sit at fixed offsets up to byte 31; bytes not set here stay zero.
std::vector<uint8_t> encode_echo(const KeyEvent& e) {
  std::vector<uint8_t> p(wire::kEchoSize, 0);
  p[0] = PKT_ECHO;
  wire::put32(p.data() + 20, e.time);
  wire::put16(p.data() + 24, e.key);
  wire::put16(p.data() + 26, e.keymods);
  p[28] = static_cast<uint8_t>(e.action);
  p[29] = e.button;
  wire::put16(p.data() + 30, e.kcode);
  return p;
}

// The handler keeps its own reference to the state but only a plain pointer to the simulator,
// which must exist whenever the handler runs. A flush key is counted and answered, not added to
// the received keys.
SimKeys::SimKeys(TrackerSim& sim) : sim_(sim), st_(std::make_shared<State>()) {
  std::shared_ptr<State> st = st_;
  TrackerSim* s = &sim;
  sim.add_packet_handler(PKT_ECHO, [st, s](const Datagram& d) {
    wire::EchoFields f;
    if (!wire::decode_echo(d.bytes.data(), d.bytes.size(), f)) return false;  // built-in notes it
    KeyEvent e{f.time, f.key, f.keymods, f.action, f.button, f.kcode};
    uint16_t bits;
    {
      std::lock_guard<std::mutex> lk(st->mu);
      if (e.key != kFlushKey) {
        st->got.push_back(e);
        return true;
      }
      ++st->flushes;
      // Copied under the lock so that the answer is sent without holding it.
      bits = st->buttons;
    }
    KeyEvent answer;
    answer.time = s->now_msec();
    answer.key = kFlushKey;
    // Only buttons 1 to 8 fit in the answer: states 0x0103 are reported as 0x03.
    answer.keymods = static_cast<uint16_t>(bits & 0xFF);
    auto pkt = encode_echo(answer);
    s->send_packet_to(pkt, d.ip, d.port);
    return true;
  });
}

bool SimKeys::send_echo(const KeyEvent& e) {
  auto pkt = encode_echo(e);
  return sim_.send_packet(pkt);
}

bool SimKeys::type_key(uint16_t key, uint16_t keymods, int8_t action, uint16_t kcode, uint32_t time) {
  KeyEvent e;
  // A time of 0 means now.
  e.time = time ? time : sim_.now_msec();
  e.key = key;
  e.keymods = keymods;
  e.action = action;
  e.kcode = kcode;
  return send_echo(e);
}

bool SimKeys::press_button(uint8_t button, bool down, uint32_t time) {
  std::function<void(uint8_t, bool)> obs;
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    // Button 3 maps to bit 0x0004. A number outside 1 to 15 changes no state but is still echoed
    // and passed to the observer.
    if (button >= 1 && button <= 15) {
      const uint16_t bit = static_cast<uint16_t>(1u << (button - 1));
      st_->buttons = down ? (st_->buttons | bit) : (st_->buttons & ~bit);
    }
    // The observer is copied here and called after the lock is released, so it may call back into
    // SimKeys without deadlock. It runs even if the echo could not be sent.
    obs = st_->on_button;
  }
  KeyEvent e;
  e.time = time ? time : sim_.now_msec();
  e.action = down ? kPressed : kReleased;
  e.button = button;
  const bool sent = send_echo(e);
  if (obs) obs(button, down);
  return sent;
}

void SimKeys::set_button_observer(std::function<void(uint8_t button, bool down)> obs) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->on_button = std::move(obs);
}

uint16_t SimKeys::button_states() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->buttons;
}

// Sets the states silently: no echo is sent and the observer is not called.
void SimKeys::set_button_states(uint16_t bits) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->buttons = bits;
}

std::vector<KeyEvent> SimKeys::received() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->got;
}

size_t SimKeys::flushes() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->flushes;
}

// Button states and the observer are kept.
void SimKeys::clear() {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->got.clear();
  st_->flushes = 0;
}

}  // namespace kxsim
