// wire.hpp -- the simulator's own packet encoders and decoders.
//
// Big-endian store/load helpers, a bounded reader that never reads past the
// bytes that arrived, and the layouts of the packets the simulated tracker
// receives and sends.  Written independently of the display PC library.
#ifndef KESTRIX_SIM_WIRE_HPP
#define KESTRIX_SIM_WIRE_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "trackersim.hpp"

namespace kxsim::wire {

inline void put8(uint8_t* p, uint8_t v) { p[0] = v; }
inline void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Reads big-endian fields from a received datagram.  Once a read would go
// past the end, ok() turns false and every further read yields zero.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  size_t left() const { return ok_ ? n_ - pos_ : 0; }
  void seek(size_t pos) {
    if (pos > n_) ok_ = false;
    else pos_ = pos;
  }
  uint8_t u8() { return need(1) ? p_[pos_++] : 0; }
  uint16_t u16() {
    if (!need(2)) return 0;
    uint16_t v = get16(p_ + pos_);
    pos_ += 2;
    return v;
  }
  uint32_t u32() {
    if (!need(4)) return 0;
    uint32_t v = get32(p_ + pos_);
    pos_ += 4;
    return v;
  }
  // A text field of n bytes: the characters up to the first zero byte.
  std::string text(size_t n) {
    if (!need(n)) return {};
    size_t k = 0;
    while (k < n && p_[pos_ + k] != 0) ++k;
    std::string s(reinterpret_cast<const char*>(p_ + pos_), k);
    pos_ += n;
    return s;
  }
  const uint8_t* bytes(size_t n) {
    if (!need(n)) return nullptr;
    const uint8_t* q = p_ + pos_;
    pos_ += n;
    return q;
  }

 private:
  bool need(size_t k) {
    if (!ok_ || n_ - pos_ < k) {
      ok_ = false;
      return false;
    }
    return true;
  }
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
  bool ok_ = true;
};

inline constexpr size_t kHeader = kHeaderSize;
inline constexpr size_t kMax = kMaxDatagram;

// The 20-byte header that starts every packet.
struct Header {
  uint8_t type = 0;
  uint8_t hdrsize = 0;
  uint8_t cmode = 0;
  uint8_t pendmode = 0;
  uint32_t sernum = 0;
  uint32_t tx_msec = 0;
  uint16_t tx_usec = 0;
  uint16_t status = 0;
  uint16_t flags = 0;
  uint8_t dstatus = 0;
  uint8_t pendcmd = 0;
};
void write_header(uint8_t* p, const Header& h);
Header read_header(Reader& r);

// ---- connection control (type 99) ----
inline constexpr size_t kConnectSize = 136;
inline constexpr size_t kNameField = 40;
inline constexpr size_t kIdField = 30;
// What every connect packet's identification field starts with.
inline constexpr char kIdText[] = "VANTORELLIX KESTRIX";
inline constexpr size_t kIdLen = sizeof(kIdText) - 1;  // 19

enum ConnectCode : uint8_t {
  CONNECT_BUSYTEST = 1,
  CONNECT_OPEN = 2,
  CONNECT_LISTEN = 3,
  CONNECT_CLOSE = 16,
  CONNECT_POLL_TRACKERS = 17,
  CONNECT_POLL_DISPLAYS = 18,
  CONNECT_ACCEPTED = 129,
  CONNECT_BUSY = 130,
  CONNECT_CLOSED = 144,
  CONNECT_TRACKER_HERE = 145,
  CONNECT_DISPLAY_HERE = 146,
};

struct ConnectPacket {
  Header hdr;
  uint8_t code = 0;
  uint8_t vermaj = 0;
  uint8_t vermin = 0;
  std::string eye_name;
  std::string rem_name;
  std::array<uint8_t, kIdField> id{};
  bool id_valid() const;  // starts with kIdText
};
// False when the datagram is shorter than a connect packet.
bool decode_connect(const uint8_t* p, size_t n, ConnectPacket& out);
// Builds a whole connect packet; names are cut to 39 characters.
std::vector<uint8_t> encode_connect(const Header& hdr, uint8_t code, uint8_t vermaj,
                                    uint8_t vermin, const std::string& eye_name,
                                    const std::string& rem_name,
                                    const std::array<uint8_t, kIdField>& id);
// The identification field: kIdText, then the model's version text.
std::array<uint8_t, kIdField> tracker_id(int model);
std::array<uint8_t, kIdField> id_from_text(const std::string& text);

// ---- command packet (type 1) ----
struct CommandFields {
  uint32_t sernum = 0;
  uint32_t exectime = 0;
  uint8_t priority = 0;
  uint8_t cmdtype = 0;
  uint16_t len = 0;
  std::string text;
};
// False when shorter than 30 + len bytes (the text and its two trailing
// zero bytes did not all arrive).  A packet without text (len 0, or an
// image buffer acknowledgement whose len is a count) has an empty text.
bool decode_command(const uint8_t* p, size_t n, CommandFields& out);
std::vector<uint8_t> encode_command(uint32_t sernum, uint8_t cmdtype, const std::string& text,
                                    uint32_t exectime = 0);

// ---- message packet (type 5) ----
bool decode_message(const uint8_t* p, size_t n, uint32_t& sernum, std::string& text);
std::vector<uint8_t> encode_message(uint32_t sernum, const std::string& text);

// ---- status packet (type 3) ----
inline constexpr size_t kStatusFixed = 32;  // header, type, result[4], len
// Builds a status packet; the header is left for the sender to stamp
// (type and sernum are set).  Text is cut to fit one datagram.
std::vector<uint8_t> encode_status(uint32_t sernum, uint16_t status_type,
                                   const std::array<int16_t, 4>& result, const std::string& text);
struct StatusFields {
  Header hdr;
  uint16_t type = 0;
  std::array<int16_t, 4> result{};
  std::string text;  // len bytes (cut to what arrived)
};
bool decode_status(const uint8_t* p, size_t n, StatusFields& out);

// ---- bitmap upload (type 6 from a display PC) ----
bool decode_bitmap(const uint8_t* p, size_t n, uint16_t& seq, uint16_t& imglen);

// ---- node-to-node packet (type 255) ----
inline constexpr size_t kRemoteMax = 420;
// False unless len is 1..420 and all len data bytes arrived.
bool decode_remote(const uint8_t* p, size_t n, std::vector<uint8_t>& data);
std::vector<uint8_t> encode_remote(const void* data, size_t n);

// ---- echo packet (type 2) ----
struct EchoFields {
  uint32_t time = 0;
  uint16_t key = 0;
  uint16_t keymods = 0;
  int8_t action = 0;
  uint8_t button = 0;
  uint16_t kcode = 0;
};
inline constexpr size_t kEchoSize = 32;
bool decode_echo(const uint8_t* p, size_t n, EchoFields& out);

}  // namespace kxsim::wire

#endif  // KESTRIX_SIM_WIRE_HPP
