// simlog.hpp -- readable one-line descriptions of link datagrams, for the
// simulator's log.
#ifndef KESTRIX_SIM_SIMLOG_HPP
#define KESTRIX_SIM_SIMLOG_HPP

#include <cstddef>
#include <cstdint>
#include <string>

namespace kxsim {

// What the datagram is, with its decoded fields, e.g.
//   connect code 2 from kxdisplay
//   command #430271 "set_idle_mode"
//   message "TRIALID 1"
std::string describe_datagram(const uint8_t* p, size_t n);

// Printable form of text: quotes, control characters escaped.
std::string quoted(const std::string& s);

}  // namespace kxsim

#endif  // KESTRIX_SIM_SIMLOG_HPP
