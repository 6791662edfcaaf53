// stream_shared.hpp -- what the stream generator and the recording runtime
// (datastream.cpp) both use: the recording flags' bits (commands.hpp), the
// eye mask and the events queued from outside the participant.
#ifndef KESTRIX_SIM_STREAM_SHARED_HPP
#define KESTRIX_SIM_STREAM_SHARED_HPP

#include <cstdint>
#include <string>

#include "commands.hpp"
#include "stream_generator.hpp"

namespace kxsim {

inline uint8_t eye_mask(Eyes e) { return static_cast<uint8_t>(e); }  // bit 0 left, bit 1 right

// A message, button, input or other I/O event waiting for the next sample.
struct Ext {
  uint16_t code = 0;
  uint16_t data = 0;
  std::string text;
};

}  // namespace kxsim

#endif  // KESTRIX_SIM_STREAM_SHARED_HPP
