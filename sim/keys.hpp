// keys.hpp -- the simulated tracker's keyboard and response buttons.
//
// Keys typed and buttons pressed on the tracker go to the display PC as
// echo packets; the display PC's own keys and buttons, which it forwards
// as echo packets, are recorded (and logged with the simulator's log); a
// flush from the display PC is answered with an echo of the flush code
// carrying the button state bits.
//
// SimKeys attaches itself to a TrackerSim; its state stays valid for the
// simulator even if the SimKeys object goes away first.
#ifndef KESTRIX_SIM_KEYS_HPP
#define KESTRIX_SIM_KEYS_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "trackersim.hpp"

namespace kxsim {

// The fields of one echo packet.
struct KeyEvent {
  uint32_t time = 0;     // tracker time, ms
  uint16_t key = 0;      // key code; 0 for a button; 0xFFF0 a flush
  uint16_t keymods = 0;  // modifier bits (button state bits in a flush answer)
  int8_t action = 0;     // 10 pressed, -1 released
  uint8_t button = 0;    // 1..15 for a button, 0 for a key
  uint16_t kcode = 0;    // a second key code
};

inline constexpr uint16_t kFlushKey = 0xFFF0;
inline constexpr int8_t kPressed = 10;
inline constexpr int8_t kReleased = -1;

class SimKeys {
 public:
  explicit SimKeys(TrackerSim& sim);

  // A key typed on the tracker (time 0: the simulator's clock).
  bool type_key(uint16_t key, uint16_t keymods = 0, int8_t action = kPressed, uint16_t kcode = 0,
                uint32_t time = 0);
  // A response button pressed (down) or released; the button state bits
  // follow for buttons 1 to 15.
  bool press_button(uint8_t button, bool down, uint32_t time = 0);
  // Any echo packet, exactly as given (time 0 stays 0).
  bool send_echo(const KeyEvent& e);

  uint16_t button_states() const;           // bit n-1 while button n is held
  void set_button_states(uint16_t bits);
  // Called for every press_button() (button, down) after its echo was sent,
  // on the calling thread and without the keys' lock held; see
  // connect_keys() in datastream.hpp for the data stream's button events.
  void set_button_observer(std::function<void(uint8_t button, bool down)> obs);

  // What the display PC sent: its keys and buttons (flushes not included),
  // in order, and the number of flushes.
  std::vector<KeyEvent> received() const;
  size_t flushes() const;
  void clear();

  struct State;

 private:
  TrackerSim& sim_;
  std::shared_ptr<State> st_;
};

// Encodes one echo packet (header left for the sender to stamp, type set).
std::vector<uint8_t> encode_echo(const KeyEvent& e);

}  // namespace kxsim

#endif  // KESTRIX_SIM_KEYS_HPP
