// camera.cpp -- the simulated tracker's camera image stream.
#include "camera.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <utility>

#include "wire.hpp"

namespace kxsim {

namespace {

// Draws a synthetic eye picture, codes it line by line and hands it out as a sequence of image
// packets. A request command builds the whole coded stream in the shared State and sends the first
// packet; later acknowledgements take further packets from it until the stream runs out. One mutex
// in State guards the configuration, the image and the counters. Packets are cut under that lock
// but sent after it is released, so build has to run before next_packet, and send_run has to be
// entered without the lock.
constexpr size_t kMaxCoded = 500;   // coded bytes one packet may carry
constexpr int kMaxLine = 250;       // longest line in bytes
constexpr size_t kPalBytes = 48;
// Coded bytes start at 80 in the first packet, after 32 header bytes and the palette block, and at
// 24 in later ones, right after the sequence number and byte count.
constexpr size_t kFirstData = 32 + kPalBytes;
constexpr size_t kLaterData = 24;

// Palette indexes, one byte per pixel: a grey ramp 0..63, a blue ramp
// 64..95 for the pupil, a yellow ramp 96..127 for the corneal reflection,
// and two marks.
constexpr int kGreyLast8 = 63;
constexpr int kPupilRamp = 64, kPupilRampLast = 95;
constexpr int kCrRamp = 96, kCrRampLast = 127;
constexpr int kPupilMark = 128, kCrMark = 129;
// Two pixels per byte: a grey ramp 0..11 and two special colours.
constexpr int kGreyLast4 = 11;
constexpr int kPupil4 = 12, kCr4 = 13;

// Type 1 rounds up so that an odd last pixel still gets a byte: 5 pixels take 3 bytes. Type 2 pads
// to whole groups of four: 5 pixels take 8 bytes.
int line_bytes_for(int type, int width) {
  if (type == 1) return (width + 1) / 2;
  if (type == 2) return (width + 3) / 4 * 4;
  return width;
}

// The widest image whose line still fits kMaxLine. Type 2 stops at 248, because 249 pixels would
// be padded to 252 bytes.
int max_width_for(int type) {
  if (type == 1) return 2 * kMaxLine;
  if (type == 2) return kMaxLine / 4 * 4;
  return kMaxLine;
}

// Entries are four bytes each from offset 24, so i may run from 0 to 5; entry 5 fills bytes 44 to
// 47, the end of the block.
void put_spcolor(std::array<uint8_t, 48>& p, int i, int index, int r, int g, int b) {
  p[24 + 4 * i] = static_cast<uint8_t>(index);
  p[25 + 4 * i] = static_cast<uint8_t>(r);
  p[26 + 4 * i] = static_cast<uint8_t>(g);
  p[27 + 4 * i] = static_cast<uint8_t>(b);
}

// Parses "send_camera_image 0x1T W H"; false when it is not that.
bool parse_request(const std::string& text, int& type, int& w, int& h) {
  static const std::string prefix = "send_camera_image 0x1";
  if (text.compare(0, prefix.size(), prefix) != 0 || text.size() <= prefix.size()) return false;
  char t = text[prefix.size()];
  if (t < '0' || t > '9') return false;
  type = t - '0';
  const char* p = text.c_str() + prefix.size() + 1;
  char* end = nullptr;
  // strtol leaves end at p when it finds no number, which tells a missing size from a zero one.
  // Text after the second number is ignored.
  long x = std::strtol(p, &end, 10);
  if (end == p) return false;
  p = end;
  long y = std::strtol(p, &end, 10);
  if (end == p) return false;
  w = static_cast<int>(x);
  h = static_cast<int>(y);
  return true;
}

}  // namespace

std::array<uint8_t, 48> camera_palette(int type, const CameraConfig& cfg, uint16_t image_number) {
  std::array<uint8_t, 48> p{};
  const bool four_bit = type == 1;
  uint16_t flags = cfg.corneal_threshold ? 0x0001 : 0;
  if (!four_bit) flags |= 0x0006;  // both colour ramps
  p[0] = cfg.palette_id;
  // Number of indexes in use: 11 + 1 + 2 = 14 for type 1, and 129 + 1 = 130 for the others.
  p[1] = static_cast<uint8_t>(four_bit ? kGreyLast4 + 1 + 2 : kCrMark + 1);
  p[2] = cfg.camera;
  p[3] = cfg.threshold;
  wire::put16(p.data() + 4, flags);
  wire::put16(p.data() + 6, image_number);
  p[8] = cfg.corneal_threshold;  // extra[0]
  p[18] = 0;                    // grey ramp: first index, brightness
  p[19] = 0;
  p[20] = static_cast<uint8_t>(four_bit ? kGreyLast4 : kGreyLast8);
  p[21] = static_cast<uint8_t>(four_bit ? 220 : 252);
  wire::put16(p.data() + 22, 2);  // two special colours
  if (four_bit) {
    put_spcolor(p, 0, kPupil4, 0, 0, 200);
    put_spcolor(p, 1, kCr4, 255, 255, 0);
  } else {
    put_spcolor(p, 0, kPupilMark, 255, 0, 0);
    put_spcolor(p, 1, kCrMark, 0, 255, 0);
    // Colour ramps: start index and colour, end index and colour increase.
    put_spcolor(p, 2, kPupilRamp, 0, 0, 60);
    put_spcolor(p, 3, kPupilRampLast, 40, 80, 195);
    put_spcolor(p, 4, kCrRamp, 180, 180, 0);
    put_spcolor(p, 5, kCrRampLast, 75, 75, 60);
  }
  return p;
}

std::vector<uint8_t> code_line(const uint8_t* line, size_t n) {
  std::vector<uint8_t> rle;
  rle.reserve(n + 1);
  rle.push_back(1);
  for (size_t i = 0; i < n;) {
    size_t r = 1;
    while (i + r < n && r < 63 && line[i + r] == line[i]) ++r;
    if (r == 1 && line[i] < 0xC0) {
      rle.push_back(line[i]);
    } else {
      rle.push_back(static_cast<uint8_t>(0xC0 | r));
      rle.push_back(line[i]);
    }
    i += r;
  }
  // A tie goes to the raw form: 7 8 takes three bytes either way and is returned with flag 0.
  if (rle.size() < n + 1) return rle;
  std::vector<uint8_t> raw;
  raw.reserve(n + 1);
  raw.push_back(0);
  raw.insert(raw.end(), line, line + n);
  return raw;
}

// Each pixel takes the first shape that covers it, in the order reflection, pupil, skin, iris,
// sclera; the marks are drawn over the result. The generator is seeded afresh from seed and frame,
// so equal arguments give equal pixels.
std::vector<uint8_t> SimCamera::draw(int type, int width, int height, double nx, double ny,
                                     uint64_t seed, uint32_t frame) {
  const bool four_bit = type == 1;
  const int grey_last = four_bit ? kGreyLast4 : kGreyLast8;
  std::vector<uint8_t> px(static_cast<size_t>(width) * static_cast<size_t>(height));
  std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + frame);
  std::uniform_int_distribution<int> noise(0, 7);

  nx = std::clamp(nx, -1.0, 1.0);
  ny = std::clamp(ny, -1.0, 1.0);
  const double cx = width / 2.0, cy = height / 2.0;
  const double open_a = 0.46 * width, open_b = 0.40 * height;  // eye opening
  const double pcx = cx + nx * 0.22 * width, pcy = cy + ny * 0.16 * height;
  const double ri = 0.34 * height, rp = 0.13 * height;
  // The reflection follows the gaze far less than the pupil does (0.04 against 0.22 of the width),
  // so the distance between the two changes with the gaze.
  const double crx = cx + 0.05 * width + nx * 0.04 * width;
  const double cry = cy - 0.06 * height + ny * 0.03 * height;
  // The radius never falls below 2 pixels; at a height of 50 the factor alone would give 1.4.
  const double rc = std::max(2.0, 0.028 * height);

  auto level = [&](double frac) {  // a grey level as a fraction of white
    return static_cast<int>(std::lround(frac * grey_last));
  };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double fx = x + 0.5, fy = y + 0.5;
      const double ex = (fx - cx) / open_a, ey = (fy - cy) / open_b;
      const double dp = std::hypot(fx - pcx, fy - pcy);
      const double dc = std::hypot(fx - crx, fy - cry);
      int v;
      if (dc <= rc) {  // corneal reflection
        // The ramp is brightest in the middle: dc = 0 gives 127 and dc = rc gives 96.
        if (four_bit) v = kCr4;
        else v = kCrRamp + static_cast<int>((1.0 - dc / rc) * (kCrRampLast - kCrRamp));
      } else if (dp <= rp) {  // pupil, below the threshold
        // This ramp runs the other way, from 64 at the centre to 95 at the edge.
        if (four_bit) v = kPupil4;
        else v = kPupilRamp + static_cast<int>(dp / rp * (kPupilRampLast - kPupilRamp));
      } else {
        int g;
        if (ex * ex + ey * ey > 1.0) g = level(0.70 + 0.10 * fy / height);  // skin
        else if (dp <= ri) g = level(0.30 + 0.10 * (dp - rp) / (ri - rp));  // iris
        else g = level(0.85);                                                // sclera
        int n = noise(rng);  // a little noise: one level up or down now and then
        if (n == 0) g -= 1;
        else if (n == 1) g += 1;
        // Noise must not push a grey out of its ramp, as the index after grey_last (12 or 64)
        // belongs to the pupil.
        v = std::clamp(g, 0, grey_last);
      }
      px[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] =
          static_cast<uint8_t>(v);
    }
  }
  if (!four_bit) {  // crosshair on the pupil centre, dot on the reflection
    // Type 1 has no mark indexes, so it gets no marks. Each arm pixel is checked against the image
    // by itself, since a small image can cut the cross off. The dot comes last and wins where the
    // two overlap.
    const int ix = static_cast<int>(pcx), iy = static_cast<int>(pcy);
    for (int d = -3; d <= 3; ++d) {
      if (ix + d >= 0 && ix + d < width && iy >= 0 && iy < height)
        px[static_cast<size_t>(iy) * width + static_cast<size_t>(ix + d)] = kPupilMark;
      if (iy + d >= 0 && iy + d < height && ix >= 0 && ix < width)
        px[static_cast<size_t>(iy + d) * width + static_cast<size_t>(ix)] = kPupilMark;
    }
    const int jx = static_cast<int>(crx), jy = static_cast<int>(cry);
    if (jx >= 0 && jx < width && jy >= 0 && jy < height)
      px[static_cast<size_t>(jy) * width + static_cast<size_t>(jx)] = kCrMark;
  }
  return px;
}

struct SimCamera::State {
  explicit State(TrackerSim& s, CameraConfig c) : sim(s), cfg(std::move(c)) {}
  TrackerSim& sim;
  mutable std::mutex mu;
  CameraConfig cfg;
  CameraImage img;
  size_t next_offset = 0;  // next byte of the stream to send
  // Zero also marks the packet that carries the header and palette.
  uint16_t next_seq = 0;
  bool active = false;
  // sent counts packets when they are cut, just before they go out.
  size_t started = 0, sent = 0, acks = 0;
  uint16_t image_number = 0;

  // Builds the image for a request; called with mu held.
  void build(int type, int w, int h) {
    // Sizes out of range are pulled in rather than refused, so zero or negative values become 1.
    w = std::clamp(w, 1, max_width_for(type));
    h = std::clamp(h, 1, 1000);
    double nx = 0, ny = 0;
    const uint32_t t = sim.now_msec();
    // The drift repeats about every 8.2 seconds across (2 pi x 1300 ms) and 11.9 seconds down. It
    // overwrites whatever a failing gaze hook left in nx and ny.
    if (!cfg.gaze || !cfg.gaze(nx, ny)) {  // slow drift
      nx = 0.6 * std::sin(t / 1300.0);
      ny = 0.4 * std::sin(t / 1900.0);
    }
    ++image_number;
    // A request that arrives while an image is still being sent drops the rest of that image here.
    img = CameraImage{};
    img.type = type;
    img.width = w;
    img.height = h;
    img.line_bytes = line_bytes_for(type, w);
    img.image_number = image_number;
    img.pixels = SimCamera::draw(type, w, h, nx, ny, cfg.seed, image_number);
    img.palette = camera_palette(type, cfg, image_number);
    const size_t lb = static_cast<size_t>(img.line_bytes);
    // The zero fill matters: type 1 ORs its half bytes into the line, and type 2 leaves its
    // padding untouched.
    img.lines.assign(lb * static_cast<size_t>(h), 0);
    for (int y = 0; y < h; ++y) {
      const uint8_t* row = img.pixels.data() + static_cast<size_t>(y) * w;
      uint8_t* out = img.lines.data() + static_cast<size_t>(y) * lb;
      // Even pixels go to the high half: pixels 3 and 12 become 0x3C.
      if (type == 1) {
        for (int x = 0; x < w; ++x)
          out[x / 2] = static_cast<uint8_t>(out[x / 2] | (x % 2 ? row[x] : row[x] << 4));
      } else {
        std::copy(row, row + w, out);  // type 2 pads the line with zeros
      }
      auto coded = code_line(out, lb);
      img.stream.insert(img.stream.end(), coded.begin(), coded.end());
    }
    const size_t first = std::min(cfg.first_packet_bytes, kMaxCoded);
    // Unlike the first packet, a later one needs room for at least one byte, both for the division
    // below and so that sending moves on.
    const size_t later = std::clamp<size_t>(cfg.packet_bytes, 1, kMaxCoded);
    const size_t rest = img.stream.size() > first ? img.stream.size() - first : 0;
    // Rounds up: 1200 coded bytes at 500 per packet leave a rest of 700, so 1 + 1199 / 500 = 3
    // packets. The limits must match those in next_packet.
    img.packets = 1 + (rest + later - 1) / later;
    next_offset = 0;
    next_seq = 0;
    active = true;
    ++started;
  }

  // The next packet of the image; false when none is left.  mu held.
  bool next_packet(std::vector<uint8_t>& pkt) {
    if (!active) return false;
    const bool first = next_seq == 0;
    const size_t room = first ? std::min(cfg.first_packet_bytes, kMaxCoded)
                              : std::clamp<size_t>(cfg.packet_bytes, 1, kMaxCoded);
    const size_t left = img.stream.size() - next_offset;
    const size_t n = std::min(room, left);
    const size_t at = first ? kFirstData : kLaterData;
    pkt.assign(at + n, 0);
    pkt[0] = PKT_IMAGE;
    wire::put16(pkt.data() + 20, next_seq);
    wire::put16(pkt.data() + 22, static_cast<uint16_t>(n));
    if (first) {
      pkt[24] = static_cast<uint8_t>(img.type & 0x0F);
      pkt[25] = static_cast<uint8_t>(kPalBytes);
      const int byline = img.type == 2 ? img.line_bytes / 4 : img.line_bytes;
      wire::put16(pkt.data() + 26, static_cast<uint16_t>(byline));
      wire::put16(pkt.data() + 28, static_cast<uint16_t>(cfg.announce_width ? cfg.announce_width : img.width));
      wire::put16(pkt.data() + 30, static_cast<uint16_t>(cfg.announce_height ? cfg.announce_height : img.height));
      std::copy(img.palette.begin(), img.palette.end(), pkt.begin() + 32);
    }
    std::copy(img.stream.begin() + static_cast<std::ptrdiff_t>(next_offset),
              img.stream.begin() + static_cast<std::ptrdiff_t>(next_offset + n),
              pkt.begin() + static_cast<std::ptrdiff_t>(at));
    next_offset += n;
    ++next_seq;
    ++sent;
    if (next_offset >= img.stream.size()) active = false;
    return true;
  }
};

// Sends pkt and, while the packet just sent carried no coded bytes (it
// took no slot on the display PC, so no acknowledgement will come for it),
// the packets after it.
void SimCamera::send_run(const std::shared_ptr<State>& st, std::vector<uint8_t>& pkt) {
  for (;;) {
    st->sim.send_packet(pkt);
    // Offset 22 holds the coded byte count. Later packets carry at least one byte, so the loop
    // ends at the first of them.
    if (wire::get16(pkt.data() + 22) != 0) return;
    std::lock_guard<std::mutex> lk(st->mu);
    if (!st->next_packet(pkt)) return;
  }
}

SimCamera::SimCamera(TrackerSim& sim, CameraConfig cfg)
    : st_(std::make_shared<State>(sim, std::move(cfg))) {
  // The handlers capture the state and not this, so they do not depend on the SimCamera object
  // staying alive.
  std::shared_ptr<State> st = st_;
  sim.add_command_handler("send_camera_image", [st](const std::string& text, CommandRule& answer) {
    int type = 0, w = 0, h = 0;
    if (!parse_request(text, type, w, h)) return false;  // not a request: an unknown command
    std::vector<uint8_t> pkt;
    {
      // Building and cutting the first packet share one lock, so an acknowledgement on another
      // thread cannot take packet 0 in between.
      std::lock_guard<std::mutex> lk(st->mu);
      st->build(type, w, h);
      st->next_packet(pkt);
    }
    answer.result = 0;
    send_run(st, pkt);
    return true;
  });
  sim.add_request_handler(CMD_IMAGE_ACK, [st](const Datagram&, const CommandPacket& c) {
    // len serves as the number of buffers acknowledged: 3 releases up to three packets, 0 none.
    // The first one that finds no packet is still counted, then the loop stops.
    for (unsigned i = 0; i < c.len; ++i) {
      std::vector<uint8_t> pkt;
      {
        std::lock_guard<std::mutex> lk(st->mu);
        ++st->acks;
        if (!st->next_packet(pkt)) break;
      }
      send_run(st, pkt);
    }
    return true;
  });
}

CameraImage SimCamera::last_image() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->img;
}

size_t SimCamera::images_started() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->started;
}

size_t SimCamera::packets_sent() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->sent;
}

size_t SimCamera::acks() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->acks;
}

bool SimCamera::sending() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->active;
}

CameraConfig SimCamera::config() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->cfg;
}

// Gaze, seed and palette values take hold with the next request, while packet sizes are read again
// for each packet.
void SimCamera::set_config(const CameraConfig& cfg) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->cfg = cfg;
}

void SimCamera::set_gaze(std::function<bool(double& nx, double& ny)> gaze) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->cfg.gaze = std::move(gaze);
}

}  // namespace kxsim
