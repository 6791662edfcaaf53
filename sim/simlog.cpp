// simlog.cpp -- readable descriptions of datagrams.
#include "simlog.hpp"

#include <cstdio>

#include "wire.hpp"

namespace kxsim {

// Goes byte by byte as unsigned char, so bytes from 0x80 up compare as large values instead of
// negative ones. Text outside ASCII is escaped per byte: the bytes C3 A9 become \xC3\xA9.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Cuts the result at 159 characters. Callers therefore append free text such as commands and names
// to the result instead of passing it in. The arguments go through C varargs and must match the
// format, hence the unsigned{} and int{} conversions at the calls.
static std::string fmt(const char* f, auto... args) {
  char b[160];
  std::snprintf(b, sizeof b, f, args...);
  return b;
}

// Some command types reuse general fields: an image buffer ack carries its count in len, and a
// file block request its offset in exectime. Unknown types still show number, type and text.
static std::string describe_command(const uint8_t* p, size_t n) {
  wire::CommandFields c;
  if (!wire::decode_command(p, n, c)) return fmt("command packet, malformed (%zu bytes)", n);
  switch (c.cmdtype) {
    case 22: return fmt("command #%u ", c.sernum) + quoted(c.text);
    case 21: return fmt("read request #%u ", c.sernum) + quoted(c.text);
    case 40: return fmt("time request #%u", c.sernum);
    case 50: return fmt("image buffer ack #%u count %u", c.sernum, unsigned{c.len});
    case 60: return fmt("file block request #%u offset %u", c.sernum, c.exectime);
    case 61: return fmt("playback data request #%u", c.sernum);
    default: return fmt("command packet #%u type %u ", c.sernum, unsigned{c.cmdtype}) + quoted(c.text);
  }
}

static const char* connect_code_name(uint8_t code) {
  switch (code) {
    case 1: return "connect (busy test)";
    case 2: return "connect";
    case 3: return "listen";
    case 16: return "disconnect";
    case 17: return "poll for trackers";
    case 18: return "poll for display PCs";
    case 129: return "accepted";
    case 130: return "busy";
    case 144: return "closed";
    case 145: return "tracker answer";
    case 146: return "display PC answer";
    default: return "unknown";
  }
}

// Picks the decoder by the first byte. A packet its decoder refuses is reported as short or
// malformed with its size, so bad input still gives a line for the log.
std::string describe_datagram(const uint8_t* p, size_t n) {
  // Must come first, since everything below reads p[0].
  if (n == 0) return "empty datagram";
  // Node packets (255) are exempt from the size limit and are described in their own case.
  if (n > wire::kMax && p[0] != 255) return fmt("type %u, oversize (%zu bytes)", unsigned{p[0]}, n);
  switch (p[0]) {
    case 1:
      return describe_command(p, n);
    case 2: {
      wire::EchoFields e;
      if (!wire::decode_echo(p, n, e)) return fmt("echo packet, short (%zu bytes)", n);
      // The flush code sits in the key field, so it is tested before the packet is read as a
      // button or a key.
      if (e.key == 0xFFF0) return "key/button flush";
      // A button number other than zero marks a button packet; with zero the key fields count.
      if (e.button) return fmt("button %u action %d", unsigned{e.button}, int{e.action});
      return fmt("key 0x%04X mods 0x%04X action %d", unsigned{e.key}, unsigned{e.keymods}, int{e.action});
    }
    case 3: {
      wire::StatusFields s;
      if (!wire::decode_status(p, n, s)) return fmt("status packet, short (%zu bytes)", n);
      return fmt("status type %u #%u result %d ", unsigned{s.type}, s.hdr.sernum, int{s.result[0]}) +
             quoted(s.text);
    }
    case 4:
      return fmt("data packet, %zu bytes", n);
    case 5: {
      uint32_t ser = 0;
      std::string text;
      if (!wire::decode_message(p, n, ser, text)) return fmt("message packet, malformed (%zu bytes)", n);
      return "message " + quoted(text);
    }
    case 6: {
      uint16_t seq = 0, len = 0;
      if (!wire::decode_bitmap(p, n, seq, len)) return fmt("image/bitmap packet, malformed (%zu bytes)", n);
      return fmt("bitmap packet seq %u, %u bytes", unsigned{seq}, unsigned{len});
    }
    case 7:
      return fmt("file packet, %zu bytes", n);
    case 99: {
      wire::ConnectPacket c;
      if (!wire::decode_connect(p, n, c)) return fmt("connect packet, short (%zu bytes)", n);
      std::string s = fmt("connect code %u", unsigned{c.code});
      // For these codes the sender's name is shown, or "(no name)" when empty. The other codes
      // leave it out.
      if (c.code == 1 || c.code == 2 || c.code == 3 || c.code == 16 || c.code == 17 || c.code == 18)
        s += " from " + (c.rem_name.empty() ? std::string("(no name)") : c.rem_name);
      s += std::string(" (") + connect_code_name(c.code) + ")";
      if (!c.eye_name.empty()) s += " tracker " + quoted(c.eye_name);
      // A bad identification is added to the description, so the decoded fields stay visible.
      if (!c.id_valid()) s += ", bad identification";
      return s;
    }
    case 255: {
      // The length field occupies bytes 2 and 3, so four bytes are needed. It is printed beside
      // the real size to show any difference.
      if (n < 4) return fmt("node packet, short (%zu bytes)", n);
      return fmt("node packet, len %u (%zu bytes)", unsigned{wire::get16(p + 2)}, n);
    }
    default:
      return fmt("type %u, %zu bytes", unsigned{p[0]}, n);
  }
}

}  // namespace kxsim
