// addr_text.hpp -- dotted IPv4 text and the default tracker address (internal;
// not installed).
//
// One rule reads address text everywhere, text_to_kxaddr's: up to four
// numbers, each read as the standard unsigned conversion with automatic
// base reads it (leading blanks and a sign accepted, a leading 0x
// hexadecimal, a leading 0 octal, no digits reading as 0), each at most
// 255, separated by single points; one point may follow the fourth.  It is
// written so that the compiler can run it, which checks the build's default
// tracker address and makes the exported address constant-initialised.
#ifndef KESTRIX_ADDR_TEXT_HPP
#define KESTRIX_ADDR_TEXT_HPP

#include "kestrix.h"
#include "platform.hpp"  // the ports

// The tracker address the library tries when the program names none; a
// build setting.
#ifndef KX_DEFAULT_TRACKER_IP
#define KX_DEFAULT_TRACKER_IP "100.1.1.1"
#endif

namespace kx {

struct Ip4 {
  byte b[4];
  bool ok;
};

namespace ip4_detail {

constexpr int digit(char c, int base) {
  int d = c >= '0' && c <= '9'   ? c - '0'
          : c >= 'a' && c <= 'z' ? c - 'a' + 10
          : c >= 'A' && c <= 'Z' ? c - 'A' + 10
                                 : 99;
  return d < base ? d : -1;
}

constexpr bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads one number at s as strtoul(s, &end, 0) does; returns end.  The
// value is 256 (too large) for anything strtoul would read above 255,
// negative numbers and overflow included.
constexpr const char* number(const char* s, unsigned& value) {
  const char* p = s;
  while (blank(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int base = 10;
  if (*p == '0') {
    base = 8;
    if ((p[1] == 'x' || p[1] == 'X') && digit(p[2], 16) >= 0) {
      base = 16;
      p += 2;
    }
  }
  const char* first = p;
  unsigned v = 0;
  for (int d; (d = digit(*p, base)) >= 0; ++p) v = v > 255 ? 256 : v * base + static_cast<unsigned>(d);
  if (p == first) {  // no digits: nothing is read
    value = 0;
    return s;
  }
  value = negative && v != 0 ? 256 : (v > 255 ? 256 : v);
  return p;
}

}  // namespace ip4_detail

constexpr Ip4 parse_ip4(const char* text) {
  Ip4 r{{0, 0, 0, 0}, false};
  if (!text || !*text) return r;
  unsigned v[4] = {0, 0, 0, 0};
  int count = 0;
  const char* p = text;
  while (count < 4) {
    p = ip4_detail::number(p, v[count]);
    if (v[count++] > 255) return r;
    if (*p == '\0') break;
    if (*p != '.') return r;
    ++p;
    if (*p == '\0') break;
  }
  if (*p != '\0' || count < 4) return r;
  for (int i = 0; i < 4; ++i) r.b[i] = static_cast<byte>(v[i]);
  r.ok = true;
  return r;
}

inline constexpr Ip4 kDefaultTrackerIp = parse_ip4(KX_DEFAULT_TRACKER_IP);
static_assert(kDefaultTrackerIp.ok, "KX_DEFAULT_TRACKER_IP must be a dotted IPv4 address");
static_assert(parse_ip4("010.0.0.1").b[0] == 8 && parse_ip4("0x0A.1.1.1").b[0] == 10 &&
                  parse_ip4("10.1.1.1.").ok && !parse_ip4("10.1.1").ok && !parse_ip4("1.2.3.256").ok,
              "the address rule");

}  // namespace kx

#endif  // KESTRIX_ADDR_TEXT_HPP
