// parse_number.hpp -- a whole decimal number in a range, read from text
// (command-line options, operator scripts, setup results).
#ifndef KESTRIX_SIM_PARSE_NUMBER_HPP
#define KESTRIX_SIM_PARSE_NUMBER_HPP

#include <cerrno>
#include <cstdlib>
#include <string>

namespace kxsim {

// The whole of s is a decimal number from lo to hi.  False (out unchanged)
// for an empty text, anything after the number, or a value out of range.
inline bool parse_whole(const std::string& s, long lo, long hi, long& out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end || errno || v < lo || v > hi) return false;
  out = v;
  return true;
}

}  // namespace kxsim

#endif  // KESTRIX_SIM_PARSE_NUMBER_HPP
