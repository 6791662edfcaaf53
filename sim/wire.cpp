// wire.cpp -- packet layouts of the simulated tracker.
#include "wire.hpp"

#include <algorithm>
#include <cstring>

namespace kxsim::wire {

// Stores the fields big-endian at fixed offsets that fill bytes 0 to 19. There is no bounds check,
// so p must point at 20 writable bytes; the encoders here size their packets first.
void write_header(uint8_t* p, const Header& h) {
  put8(p + 0, h.type);
  put8(p + 1, h.hdrsize);
  put8(p + 2, h.cmode);
  put8(p + 3, h.pendmode);
  put32(p + 4, h.sernum);
  put32(p + 8, h.tx_msec);
  put16(p + 12, h.tx_usec);
  put16(p + 14, h.status);
  put16(p + 16, h.flags);
  put8(p + 18, h.dstatus);
  put8(p + 19, h.pendcmd);
}

// Reads in exactly the order write_header stores, leaving r at byte 20 where the packet's own
// fields begin. A short datagram yields zeros for the fields that did not arrive and turns r.ok()
// false, so callers test it afterwards.
Header read_header(Reader& r) {
  Header h;
  h.type = r.u8();
  h.hdrsize = r.u8();
  h.cmode = r.u8();
  h.pendmode = r.u8();
  h.sernum = r.u32();
  h.tx_msec = r.u32();
  h.tx_usec = r.u16();
  h.status = r.u16();
  h.flags = r.u16();
  h.dstatus = r.u8();
  h.pendcmd = r.u8();
  return h;
}

// ---- connection control ----

bool ConnectPacket::id_valid() const {
  // Compares just the first 19 bytes; the version text after them may differ.
  return std::memcmp(id.data(), kIdText, kIdLen) == 0;
}

// The reads add up to kConnectSize: 20 header, 6 fixed bytes, two 40-byte names and the 30-byte id
// make 136. A short packet is refused before out is touched.
bool decode_connect(const uint8_t* p, size_t n, ConnectPacket& out) {
  if (n < kConnectSize) return false;
  Reader r(p, n);
  out.hdr = read_header(r);
  out.code = r.u8();
  out.vermaj = r.u8();
  out.vermin = r.u8();
  r.u8();   // pad
  r.u16();  // port
  out.eye_name = r.text(kNameField);
  out.rem_name = r.text(kNameField);
  const uint8_t* id = r.bytes(kIdField);
  if (!r.ok() || !id) return false;
  std::memcpy(out.id.data(), id, kIdField);
  return true;
}

static void put_name(uint8_t* field, const std::string& name) {
  // At most 39 characters, always terminated (the field is zeroed).
  size_t n = std::min(name.size(), kNameField - 1);
  std::memcpy(field, name.data(), n);
}

std::vector<uint8_t> encode_connect(const Header& hdr, uint8_t code, uint8_t vermaj,
                                    uint8_t vermin, const std::string& eye_name,
                                    const std::string& rem_name,
                                    const std::array<uint8_t, kIdField>& id) {
  std::vector<uint8_t> pkt(kConnectSize, 0);
  Header h = hdr;
  // Whatever type the caller's header holds is replaced; the other header fields go out as given.
  h.type = 99;
  write_header(pkt.data(), h);
  pkt[20] = code;
  pkt[21] = vermaj;
  pkt[22] = vermin;
  put_name(pkt.data() + 26, eye_name);
  put_name(pkt.data() + 66, rem_name);
  std::memcpy(pkt.data() + 106, id.data(), kIdField);
  return pkt;
}

// Text beyond 30 bytes is cut, and shorter text leaves zeros behind it. A full 30-byte text has no
// terminator.
std::array<uint8_t, kIdField> id_from_text(const std::string& text) {
  std::array<uint8_t, kIdField> id{};
  std::memcpy(id.data(), text.data(), std::min(text.size(), kIdField));
  return id;
}

std::array<uint8_t, kIdField> tracker_id(int model) {
  // Model 1 puts a blank at position 20; later models continue the
  // identification text with their product version ("KESTRIX II 5.04"
  // counted from position 12).
  if (model == 1) return id_from_text(std::string(kIdText) + "1 2.10");
  return id_from_text(std::string(kIdText) + " II 5.04");
}

// ---- command packet ----

bool decode_command(const uint8_t* p, size_t n, CommandFields& out) {
  Reader r(p, n);
  Header h = read_header(r);
  out.sernum = h.sernum;
  out.exectime = r.u32();
  out.priority = r.u8();
  out.cmdtype = r.u8();
  out.len = r.u16();
  if (!r.ok()) return false;
  out.text.clear();
  if (n < size_t{30} + out.len) return false;
  // An image buffer acknowledgement carries a count in len and zero bytes.
  out.text = r.text(out.len);
  return r.ok();
}

std::vector<uint8_t> encode_command(uint32_t sernum, uint8_t cmdtype, const std::string& text,
                                    uint32_t exectime) {
  // Counts the terminator, but only when there is text: "abc" gives len 4 and a 34-byte packet,
  // while empty text gives len 0 and 30 bytes.
  size_t len = text.empty() ? 0 : text.size() + 1;
  std::vector<uint8_t> pkt(30 + len, 0);
  Header h;
  h.type = 1;
  h.sernum = sernum;
  write_header(pkt.data(), h);
  put32(pkt.data() + 20, exectime);
  pkt[25] = cmdtype;
  put16(pkt.data() + 26, static_cast<uint16_t>(len));
  std::memcpy(pkt.data() + 28, text.data(), text.size());
  return pkt;
}

// ---- message packet ----

bool decode_message(const uint8_t* p, size_t n, uint32_t& sernum, std::string& text) {
  Reader r(p, n);
  Header h = read_header(r);
  r.u32();  // exectime
  r.u8();   // force
  r.u8();   // type
  uint16_t len = r.u16();
  // Checked before the outputs are written, so a refused packet leaves sernum and text as they
  // were.
  if (!r.ok() || n < size_t{30} + len) return false;
  sernum = h.sernum;
  text = r.text(len);
  return r.ok();
}

std::vector<uint8_t> encode_message(uint32_t sernum, const std::string& text) {
  // Unlike encode_command, an empty text still counts its terminator, giving len 1 and 31 bytes.
  size_t len = text.size() + 1;
  std::vector<uint8_t> pkt(30 + len, 0);
  Header h;
  h.type = 5;
  h.sernum = sernum;
  write_header(pkt.data(), h);
  pkt[24] = 1;
  put16(pkt.data() + 26, static_cast<uint16_t>(len));
  std::memcpy(pkt.data() + 28, text.data(), text.size());
  return pkt;
}

// ---- status packet ----

std::vector<uint8_t> encode_status(uint32_t sernum, uint16_t status_type,
                                   const std::array<int16_t, 4>& result, const std::string& text) {
  // No terminator is counted or added here; decode_status relies on the length alone.
  size_t len = std::min(text.size(), kMax - kStatusFixed);
  std::vector<uint8_t> pkt(kStatusFixed + len, 0);
  Header h;
  h.type = 3;
  h.sernum = sernum;
  write_header(pkt.data(), h);
  put16(pkt.data() + 20, status_type);
  // The cast keeps the bit pattern, so -1 travels as 0xFFFF and decode_status turns it back into
  // -1.
  for (size_t i = 0; i < 4; ++i) put16(pkt.data() + 22 + 2 * i, static_cast<uint16_t>(result[i]));
  put16(pkt.data() + 30, static_cast<uint16_t>(len));
  std::memcpy(pkt.data() + 32, text.data(), len);
  return pkt;
}

bool decode_status(const uint8_t* p, size_t n, StatusFields& out) {
  Reader r(p, n);
  out.hdr = read_header(r);
  out.type = r.u16();
  for (auto& v : out.result) v = static_cast<int16_t>(r.u16());
  uint16_t len = r.u16();
  if (!r.ok()) return false;
  // A truncated text is accepted, not refused: len 10 with 6 bytes left gives 6 characters.
  size_t take = std::min<size_t>(len, r.left());
  const uint8_t* t = r.bytes(take);
  out.text.assign(reinterpret_cast<const char*>(t), t ? take : 0);
  return true;
}

// ---- bitmap upload ----

bool decode_bitmap(const uint8_t* p, size_t n, uint16_t& seq, uint16_t& imglen) {
  Reader r(p, n);
  read_header(r);
  seq = r.u16();
  imglen = r.u16();
  // Extra bytes are allowed: imglen 100 needs at least 124. seq and imglen are set even on
  // failure.
  return r.ok() && n >= size_t{24} + imglen;
}

// ---- node-to-node packet ----

bool decode_remote(const uint8_t* p, size_t n, std::vector<uint8_t>& data) {
  Reader r(p, n);
  r.u8();  // type
  r.u8();  // pad
  uint16_t len = r.u16();
  if (!r.ok() || len < 1 || len > kRemoteMax) return false;
  const uint8_t* d = r.bytes(len);
  if (!d) return false;
  data.assign(d, d + len);
  return true;
}

std::vector<uint8_t> encode_remote(const void* data, size_t n) {
  // Anything beyond 420 bytes is dropped without notice to the caller.
  n = std::min(n, kRemoteMax);
  // Four leading bytes plus two zero bytes after the data, which decode_remote does not require.
  std::vector<uint8_t> pkt(n + 6, 0);
  pkt[0] = 255;
  put16(pkt.data() + 2, static_cast<uint16_t>(n));
  // The guard lets data be null when n is 0.
  if (n) std::memcpy(pkt.data() + 4, data, n);
  return pkt;
}

// ---- echo packet ----

bool decode_echo(const uint8_t* p, size_t n, EchoFields& out) {
  // The reads below use exactly these 32 bytes, so out is either filled whole or left untouched.
  if (n < kEchoSize) return false;
  Reader r(p, n);
  read_header(r);
  out.time = r.u32();
  out.key = r.u16();
  out.keymods = r.u16();
  // Signed on the wire: byte 0xFF becomes -1.
  out.action = static_cast<int8_t>(r.u8());
  out.button = r.u8();
  out.kcode = r.u16();
  return r.ok();
}

}  // namespace kxsim::wire
