// modes.hpp -- the simulated tracker's operating state: its mode code, the
// pending flag of a mode switch, recording, playback and drift correction.
#ifndef KESTRIX_SIM_MODES_HPP
#define KESTRIX_SIM_MODES_HPP

#include <cstdint>

#include "trackersim.hpp"

namespace kxsim {

// The header's dstatus bit that says playback is running.
inline constexpr uint8_t kDstatusPlayback = 0x02;

struct ModeState {
  int mode = MODE_IDLE;
  bool pending = false;
  uint64_t generation = 0;  // counts switches, so a stale end of switch is ignored

  bool recording = false;
  uint16_t recording_flags = 0;
  bool playback = false;

  bool drift_active = false;
  int drift_x = 0, drift_y = 0;
  int mode_before_drift = MODE_IDLE;

  // Starts a switch; returns its generation for end_switch().
  uint64_t begin_switch(int m) {
    mode = m;
    pending = true;
    return ++generation;
  }
  // Ends the switch of that generation; false if a later switch or a forced
  // mode replaced it.
  bool end_switch(uint64_t g) {
    if (g != generation || !pending) return false;
    pending = false;
    return true;
  }
  void force(int m, bool p) {
    mode = m;
    pending = p;
    ++generation;
  }
};

}  // namespace kxsim

#endif  // KESTRIX_SIM_MODES_HPP
