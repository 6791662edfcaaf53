// simlink.cpp -- the command-line options of the simulated tracker's clock
// and link.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "trackersim.hpp"

namespace kxsim {

namespace {

// Does not return, so the code after a failed check can take the number as valid.
[[noreturn]] void bad_link(const char* opt, const char* v, const char* want) {
  std::fprintf(stderr, "kestrix-trackersim: bad %s '%s' (want %s)\n", opt, v, want);
  std::exit(2);
}

const char* link_value(int argc, char** argv, int& i) {
  if (i + 1 >= argc) {
    std::fprintf(stderr, "kestrix-trackersim: %s needs a value\n", argv[i]);
    std::exit(2);
  }
  return argv[++i];
}

// The text must be a number from end to end. The empty string needs its own test, because strtod
// would leave end on the terminator and it would pass as 0. Overflow such as "1e999" is caught by
// errno, "inf" and "nan" by isfinite. out is written even when the result is false.
bool number(const char* s, double lo, double hi, double& out) {
  if (!*s) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtod(s, &end);
  return errno == 0 && *end == '\0' && std::isfinite(out) && out >= lo && out <= hi;
}

// MS or MS:JITTER_MS, into microseconds.
LinkDelay delay(const char* opt, const char* v) {
  std::string s = v, j;
  // "20:5" splits into "20" and "5", giving 20000 us and 5000 us. "20:" leaves j empty, which
  // means no jitter, and "20:5:1" fails because "5:1" is not a number.
  if (const auto colon = s.find(':'); colon != std::string::npos) {
    j = s.substr(colon + 1);
    s.resize(colon);
  }
  LinkDelay d;
  double ms = 0, jit = 0;
  if (!number(s.c_str(), 0, 10000, ms) || (!j.empty() && !number(j.c_str(), 0, 10000, jit)))
    bad_link(opt, v, "MS or MS:JITTER_MS, 0 to 10000");
  d.delay_us = ms * 1000.0;
  d.jitter_us = jit * 1000.0;
  return d;
}

}  // namespace

// For an option it does not know it returns false with i and cfg unchanged, so the caller can try
// the option elsewhere.
bool parse_link_option(int argc, char** argv, int& i, SimConfig& cfg) {
  const std::string a = argv[i];
  double x = 0;
  if (a == "--clock-start") {
    const char* v = link_value(argc, argv, i);
    // The limit is the largest 32-bit value, which keeps the cast in range. "6e5" is accepted as
    // 600000, while 1.5 fails the floor test.
    if (!number(v, 0, 4294967295.0, x) || x != std::floor(x)) bad_link("--clock-start", v, "whole ms");
    cfg.clock_base_ms = static_cast<uint32_t>(x);
  } else if (a == "--clock-drift") {
    const char* v = link_value(argc, argv, i);
    if (!number(v, -10000, 10000, x)) bad_link("--clock-drift", v, "ppm, -10000 to 10000");
    cfg.clock_drift_ppm = x;
  } else if (a == "--link-delay") {
    // Sets both directions, so order on the command line counts: "--link-delay 20 --link-delay-up
    // 5" gives 5 ms up and 20 ms down, but the reverse order gives 20 ms both ways.
    cfg.delay_up = cfg.delay_down = delay("--link-delay", link_value(argc, argv, i));
  } else if (a == "--link-delay-up") {
    cfg.delay_up = delay("--link-delay-up", link_value(argc, argv, i));
  } else if (a == "--link-delay-down") {
    cfg.delay_down = delay("--link-delay-down", link_value(argc, argv, i));
  } else if (a == "--link-seed") {
    const char* v = link_value(argc, argv, i);
    if (!number(v, 0, 2147483647.0, x) || x != std::floor(x)) bad_link("--link-seed", v, "a whole number");
    cfg.link_seed = static_cast<uint64_t>(x);
  } else if (a == "--clock-log") {
    cfg.clock_log = link_value(argc, argv, i);
  } else {
    return false;
  }
  return true;
}

void link_usage(FILE* to) {
  std::fprintf(to,
               "The tracker's clock and the link (both directions run on this machine, so the\n"
               "truth is known exactly):\n"
               "  --clock-start MS       the tracker clock's reading at start (default 600000)\n"
               "  --clock-drift PPM      the tracker's clock runs PPM parts per million fast\n"
               "                         (negative: slow)\n"
               "  --link-delay MS[:J]    every datagram spends MS ms, give or take up to J ms\n"
               "                         (drawn evenly), on the way in each direction; a queue:\n"
               "                         datagrams keep their order\n"
               "  --link-delay-up MS[:J], --link-delay-down MS[:J]\n"
               "                         the same for one direction (up: to the tracker)\n"
               "  --link-seed N          seed of the delays drawn (default 1)\n"
               "  --clock-log FILE       the true mapping, a line a second: wall-clock us since\n"
               "                         the epoch and the tracker clock's reading then, us\n");
}

}  // namespace kxsim
