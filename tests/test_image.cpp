// Camera images: requests, image packets with their sequence, the line
// decoder (raw and run-length lines split anywhere across packets), the
// palette, hostile packets, and whole images from the simulated tracker
// decoded and compared pixel for pixel.
#include <algorithm>
#include <numeric>

#include "camera.hpp"
#include "link_helpers.hpp"
#include "xl_link.h"

using namespace kxlink;

namespace {

constexpr size_t kPal = 48;

Bytes palette_block(uint8_t id, uint16_t flags = 0, uint16_t image_number = 0, int16_t nspecial = 0) {
  Bytes p(kPal, 0);
  p[0] = id;
  p[1] = 130;
  p[2] = 2;
  p[3] = 77;
  put16(p, 4, flags);
  put16(p, 6, image_number);
  p[8] = 201;
  p[18] = 0;
  p[19] = 10;
  p[20] = 63;
  p[21] = 252;
  put16(p, 22, static_cast<uint16_t>(nspecial));
  for (size_t i = 24; i < kPal; ++i) p[i] = static_cast<uint8_t>(i);
  return p;
}

struct First {
  int type = 3, byline = 10, width = 10, height = 3;
  Bytes pal = palette_block(9);
  int palsize = 48;
  int imglen = -1;  // -1: the size of the data
};

Bytes first_packet(const First& f, const Bytes& data) {
  Hdr h;
  h.type = 6;
  Bytes b = header(h);
  b.resize(32, 0);
  put16(b, 20, 0);
  put16(b, 22, static_cast<uint16_t>(f.imglen < 0 ? data.size() : static_cast<size_t>(f.imglen)));
  b[24] = static_cast<uint8_t>(f.type);
  b[25] = static_cast<uint8_t>(f.palsize);
  put16(b, 26, static_cast<uint16_t>(f.byline));
  put16(b, 28, static_cast<uint16_t>(f.width));
  put16(b, 30, static_cast<uint16_t>(f.height));
  b.insert(b.end(), f.pal.begin(), f.pal.end());
  b.resize(32 + static_cast<size_t>(f.palsize), 0);  // the coded bytes follow the palette block
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

Bytes later_packet(uint16_t seq, const Bytes& data, int imglen = -1) {
  Hdr h;
  h.type = 6;
  Bytes b = header(h);
  b.resize(24, 0);
  put16(b, 20, seq);
  put16(b, 22, static_cast<uint16_t>(imglen < 0 ? data.size() : static_cast<size_t>(imglen)));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

class Image : public SimLink {
 public:
  // Connected to a simulator that answers the request command but sends no
  // image by itself: the tests hand image packets to the dispatcher.
  void connect_quiet() {
    ASSERT_NO_FATAL_FAILURE(connect());
    sim->add_command_handler("send_camera_image", [](const std::string&, kxsim::CommandRule& a) {
      a.result = 0;
      return true;
    });
  }
  void request() { ASSERT_EQ(kestrix_request_image(3, 10, 3), 0); }
  void deliver(const Bytes& pkt) { inject(sim_addr(), pkt); }

  // Delivers the packets one at a time, reading lines whenever the decoder
  // waits for data; returns the lines read.
  std::vector<Bytes> feed(const std::vector<Bytes>& pkts, int linelen) {
    std::vector<Bytes> lines;
    for (auto& p : pkts) {
      deliver(p);
      for (;;) {
        Bytes buf(300, 0xEE);
        INT16 n = kestrix_get_line(buf.data());
        if (n <= 0) break;
        EXPECT_EQ(n, static_cast<INT16>(lines.size() + 1));
        EXPECT_EQ(buf[static_cast<size_t>(linelen)], 0xEE) << "wrote past the line";
        buf.resize(static_cast<size_t>(linelen));
        lines.push_back(buf);
      }
    }
    return lines;
  }
};

// Runs first in this binary: the stored palette starts out all zero, so
// the first image counts as a palette change only with a non-zero id.
TEST_F(Image, PaletteChangesFollowThePaletteId) {
  ASSERT_NO_FATAL_FAILURE(connect_quiet());
  IMAGE_PALDATA pal{};
  EXPECT_EQ(kestrix_get_palette(&pal), -1);  // no image yet
  struct {
    uint8_t id;
    INT16 changed;
  } seq[] = {{0, 0}, {3, 1}, {3, 0}, {4, 1}};
  for (auto& s : seq) {
    SCOPED_TRACE(int{s.id});
    request();
    First f;
    f.pal = palette_block(s.id, 0x0007, 0x1234, 3);
    deliver(first_packet(f, {}));
    EXPECT_EQ(kestrix_get_palette(&pal), s.changed);
    EXPECT_EQ(kestrix_image_data(nullptr, nullptr, nullptr), s.changed);
    EXPECT_EQ(pal.palette_id, s.id);
  }
  // The copy has its 16-bit fields in host order and the rest as sent.
  EXPECT_EQ(pal.flags, 0x0007);
  EXPECT_EQ(pal.image_number, 0x1234);
  EXPECT_EQ(pal.nspecial, 3);
  EXPECT_EQ(pal.camera, 2);
  EXPECT_EQ(pal.threshold, 77);
  EXPECT_EQ(pal.extra[0], 201);
  EXPECT_EQ(pal.rlast_color, 63);
  EXPECT_EQ(pal.rlast_brite, 252);
  EXPECT_EQ(pal.spcolors[0].index, 24);
  EXPECT_EQ(pal.spcolors[5].b, 47);
  EXPECT_EQ(last_loaded_palette.nspecial, 3);
}

TEST_F(Image, RequestsCarryTypeAndSizeAndRefuseBadTypes) {
  ASSERT_NO_FATAL_FAILURE(connect_quiet());
  struct Case {
    INT16 type, x, y;
    INT16 result;
    const char* text;
  } cases[] = {
      {0, 190, 120, 0, "send_camera_image 0x10 190 120"},
      {3, 192, 160, 0, "send_camera_image 0x13 192 160"},
      {9, -5, 32767, 0, "send_camera_image 0x19 -5 32767"},
      {10, 190, 120, -1, nullptr},
      {-1, 190, 120, -1, nullptr},
  };
  std::vector<std::string> want;
  for (auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(kestrix_request_image(c.type, c.x, c.y), c.result);
    if (c.text) {
      want.push_back(c.text);
      EXPECT_EQ(receive_pending, 1);
      EXPECT_EQ(receiving_image, 0);
    }
  }
  ASSERT_TRUE(eventually([&] { return user_commands(*sim).size() == want.size(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  auto got = user_commands(*sim);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].text, want[i]);
}

TEST_F(Image, DummyModeRequestsNothing) {
  ASSERT_NO_FATAL_FAILURE(open_system());
  ASSERT_EQ(kestrix_dummy_open(), 0);
  receive_pending = 0;
  EXPECT_EQ(kestrix_request_image(3, 192, 160), 0);
  EXPECT_EQ(receive_pending, 0);
  Bytes buf(256);
  EXPECT_EQ(kestrix_get_line(buf.data()), -1);
  EXPECT_EQ(kestrix_image_status(), 0);
}

TEST_F(Image, TheFirstPacketStartsTheImageEvenWithoutData) {
  ASSERT_NO_FATAL_FAILURE(connect_quiet());
  request();
  First f;
  f.type = 0xA2;  // high bits unused; type 2 counts the line in fours
  f.byline = 10;
  f.width = 40;
  f.height = 7;
  deliver(first_packet(f, {}));
  EXPECT_EQ(receiving_image, 1);
  EXPECT_EQ(receive_pending, 0);
  EXPECT_EQ(image_rx_started, 1);
  EXPECT_EQ(rcved_image_type, 2);
  EXPECT_EQ(rcved_image_byline, 40);
  INT16 w = 0, h = 0, t = 0;
  EXPECT_GE(kestrix_image_data(&w, &h, &t), 0);
  EXPECT_EQ(w, 40);
  EXPECT_EQ(h, 7);
  EXPECT_EQ(t, 2);
  EXPECT_EQ(kestrix_image_status(), 1);
  Bytes buf(256);
  EXPECT_EQ(kestrix_get_line(buf.data()), 0);  // no line yet
}

// Three lines of ten bytes: raw; coded with runs, literals and a run of
// nothing; coded with a run that passes the end of the line.  Split at
// every point between two packets, and one byte per packet.
TEST_F(Image, LinesDecodeTheSameWhereverThePacketsSplit) {
  ASSERT_NO_FATAL_FAILURE(connect_quiet());
  const Bytes stream = {
      0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xFF,                    // raw (0xFF is plain data here)
      1, 0xC3, 0xD0, 0x41, 0xC0, 0x99, 0xC2, 0x07, 0xC4, 0xC1,  // coded
      1, 0x10, 0x11, 0xCF, 0x5A,                            // coded; the run passes the end
  };
  const std::vector<Bytes> want = {
      {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xFF},
      {0xD0, 0xD0, 0xD0, 0x41, 0x07, 0x07, 0xC1, 0xC1, 0xC1, 0xC1},
      {0x10, 0x11, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A},
  };
  std::vector<std::vector<Bytes>> splits;
  for (size_t s = 0; s <= stream.size(); ++s) {
    First f;
    splits.push_back({first_packet(f, Bytes(stream.begin(), stream.begin() + static_cast<long>(s))),
                      later_packet(1, Bytes(stream.begin() + static_cast<long>(s), stream.end()))});
  }
  std::vector<Bytes> bytewise = {first_packet(First{}, {})};
  for (size_t i = 0; i < stream.size(); ++i)
    bytewise.push_back(later_packet(static_cast<uint16_t>(i + 1), {stream[i]}));
  splits.push_back(bytewise);

  for (size_t c = 0; c < splits.size(); ++c) {
    SCOPED_TRACE("case " + std::to_string(c));
    request();
    auto lines = feed(splits[c], 10);
    EXPECT_EQ(lines, want);
    EXPECT_EQ(receiving_image, 0);
    EXPECT_EQ(image_rx_completed, 1);
    Bytes buf(256);
    EXPECT_EQ(kestrix_get_line(buf.data()), -1);
    EXPECT_EQ(kestrix_image_status(), 0);
  }
}

TEST_F(Image, OutOfSequencePacketsAndAbortsEndTheImage) {
  ASSERT_NO_FATAL_FAILURE(connect_quiet());
  Bytes buf(256);
  struct Case {
    const char* what;
    std::function<void(Image&)> act;
  } cases[] = {
      {"sequence number 2 after the first", [](Image& t) { t.deliver(later_packet(2, {0})); }},
      {"a first packet nobody asked for", [](Image& t) { t.deliver(first_packet(First{}, {})); }},
      {"sequence number repeated", [](Image& t) {
         t.deliver(later_packet(1, {0}));
         t.deliver(later_packet(1, {0}));
       }},
      {"aborted by the program", [](Image&) { kestrix_abort_image(); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    request();
    deliver(first_packet(First{}, {0, 1, 2}));
    ASSERT_EQ(receiving_image, 1);
    c.act(*this);
    EXPECT_EQ(receiving_image, 0);
    EXPECT_EQ(receive_pending, 0);
    EXPECT_EQ(image_rx_started, 0);
    EXPECT_EQ(kestrix_get_line(buf.data()), -1);
    EXPECT_EQ(kestrix_image_status(), 0);
    EXPECT_EQ(kestrix_get_palette(nullptr), -1);
  }
  // Idle: packets are ignored.
  deliver(first_packet(First{}, {}));
  EXPECT_EQ(receiving_image, 0);
}

TEST_F(Image, ANewRequestDropsWhatIsLeftOfTheOldImage) {
  ASSERT_NO_FATAL_FAILURE(connect_quiet());
  request();
  deliver(first_packet(First{}, {0, 9, 9, 9}));
  request();  // ends the old image for the caller at once
  EXPECT_EQ(receiving_image, 0);
  Bytes buf(256);
  EXPECT_EQ(kestrix_get_line(buf.data()), -1);
  deliver(later_packet(1, {9, 9, 9}));  // in the old sequence: kept, then thrown away
  EXPECT_EQ(receive_pending, 1);
  Bytes raw = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  Bytes stream = raw;
  stream.insert(stream.end(), raw.begin(), raw.end());
  stream.insert(stream.end(), raw.begin(), raw.end());
  auto lines = feed({first_packet(First{}, stream)}, 10);
  ASSERT_EQ(lines.size(), 3u);
  for (auto& l : lines) EXPECT_EQ(l, Bytes(raw.begin() + 1, raw.end()));
}

// Packets that claim more than a slot, a line buffer or the datagram holds
// are refused; none of them may write past a buffer (the address sanitizer
// build checks that), and the image ends as a sequence error would.
TEST_F(Image, HostilePacketsAreRefused) {
  ASSERT_NO_FATAL_FAILURE(connect_quiet());
  auto first_with = [](auto change, Bytes data = {}) {
    First f;
    change(f);
    return first_packet(f, data);
  };
  auto cut = [](Bytes b, size_t n) {
    b.resize(n);
    return b;
  };
  struct Case {
    const char* what;
    std::vector<Bytes> pkts;
    bool receiving;  // still receiving afterwards
  } cases[] = {
      {"first imglen above a slot", {first_with([](First&) {}, Bytes(501, 0))}, false},
      {"first imglen above what arrived", {first_with([](First& f) { f.imglen = 400; }, Bytes(10, 0))}, false},
      {"line longer than the line buffer", {first_with([](First& f) { f.byline = 251; })}, false},
      {"type 2 line longer than the buffer", {first_with([](First& f) { f.type = 2; f.byline = 63; })}, false},
      {"no lines", {first_with([](First& f) { f.height = 0; })}, false},
      {"palette cut short", {cut(first_with([](First&) {}), 60)}, false},
      {"palette size past the datagram",
       {cut(first_with([](First& f) { f.palsize = 255; f.imglen = 10; }), 90)}, false},
      {"later imglen above a slot", {first_with([](First&) {}), later_packet(1, Bytes(556, 0), 600)}, false},
      {"later imglen above what arrived", {first_with([](First&) {}), later_packet(1, Bytes(10, 0), 30)}, false},
      {"a packet without a sequence number", {first_with([](First&) {}), Bytes{6, 20, 0, 0}}, true},
      {"longest line, widest width", {first_with([](First& f) { f.byline = 250; f.width = 65535; })}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    kestrix_abort_image();
    request();
    for (auto& p : c.pkts) deliver(p);
    EXPECT_EQ(receiving_image, c.receiving ? 1 : 0);
    EXPECT_LE(rcved_image_byline, 250);
    Bytes buf(300, 0xEE);
    INT16 n = kestrix_get_line(buf.data());
    EXPECT_LE(n, 0);
    EXPECT_EQ(buf[250], 0xEE);
  }
}

// ---- whole images from the simulated tracker ----

struct Stream {
  const char* what;
  int model;
  INT16 type, width, height;
  size_t packet_bytes, first_bytes;
};

void PrintTo(const Stream& s, std::ostream* os) { *os << s.what; }

class SimImage : public Image, public ::testing::WithParamInterface<Stream> {};

TEST_P(SimImage, DecodesPixelForPixel) {
  const Stream& s = GetParam();
  kxsim::SimConfig cfg;
  cfg.model = s.model;
  ASSERT_NO_FATAL_FAILURE(connect(cfg));
  kxsim::CameraConfig cam;
  cam.packet_bytes = s.packet_bytes;
  cam.first_packet_bytes = s.first_bytes;
  kxsim::SimCamera camera(*sim, cam);

  size_t packets = 0;
  for (int image = 0; image < 2; ++image) {
    SCOPED_TRACE(image);
    const byte id_before = last_loaded_palette.palette_id;
    ASSERT_EQ(kestrix_request_image(s.type, s.width, s.height), 0);
    ASSERT_TRUE(eventually([] { return kestrix_image_status() != 0; }));
    kxsim::CameraImage sent = camera.last_image();
    ASSERT_EQ(sent.width, s.width);
    ASSERT_EQ(sent.height, s.height);
    INT16 w = 0, h = 0, t = 0;
    EXPECT_GE(kestrix_image_data(&w, &h, &t), 0);
    EXPECT_EQ(w, s.width);
    EXPECT_EQ(h, s.height);
    EXPECT_EQ(t, s.type);
    EXPECT_EQ(rcved_image_byline, sent.line_bytes);
    IMAGE_PALDATA pal{};
    EXPECT_EQ(kestrix_get_palette(&pal), sent.palette[0] != id_before ? 1 : 0);
    EXPECT_EQ(pal.palette_id, sent.palette[0]);
    EXPECT_EQ(pal.threshold, sent.palette[3]);
    EXPECT_EQ(pal.flags, be16(Bytes(sent.palette.begin(), sent.palette.end()), 4));

    const size_t lb = static_cast<size_t>(sent.line_bytes);
    std::vector<uint8_t> decoded;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int last = 0;
    while (last < s.height && std::chrono::steady_clock::now() < deadline) {
      Bytes buf(256, 0xEE);
      INT16 n = kestrix_get_line(buf.data());
      ASSERT_GE(n, 0) << "the image ended early after line " << last;
      if (n == 0) continue;
      ASSERT_EQ(n, last + 1);
      last = n;
      ASSERT_EQ(buf[lb], 0xEE);
      decoded.insert(decoded.end(), buf.begin(), buf.begin() + static_cast<long>(lb));
    }
    ASSERT_EQ(last, s.height);
    EXPECT_EQ(image_rx_completed, 1);
    EXPECT_EQ(kestrix_image_status(), 0);
    ASSERT_EQ(decoded, sent.lines);

    // Unpacked to one byte per pixel, the lines are the simulator's pixels.
    std::vector<uint8_t> pixels;
    for (int y = 0; y < s.height; ++y) {
      const uint8_t* line = decoded.data() + static_cast<size_t>(y) * lb;
      for (int x = 0; x < s.width; ++x)
        pixels.push_back(s.type == 1 ? (x % 2 ? line[x / 2] & 0x0F : line[x / 2] >> 4) : line[x]);
    }
    EXPECT_EQ(pixels, sent.pixels);
    // One acknowledgement per packet the decoder took (a first packet
    // without coded bytes takes no slot).
    packets += sent.packets - (s.first_bytes == 0 ? 1 : 0);
    EXPECT_TRUE(eventually([&] { return camera.acks() == packets; }))
        << camera.acks() << " acknowledgements for " << packets << " packets";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, SimImage,
    ::testing::Values(Stream{"model 1", 1, 1, 190, 120, 500, 500},
                      Stream{"model 2", 2, 3, 192, 160, 500, 500},
                      Stream{"model 2, small packets", 2, 3, 192, 160, 37, 0},
                      Stream{"odd width, two pixels per byte", 1, 1, 5, 9, 3, 1},
                      Stream{"lines counted in fours", 2, 2, 40, 12, 61, 17}),
    [](const auto& info) {
      std::string n = info.param.what;
      std::replace_if(n.begin(), n.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
      return n;
    });

}  // namespace
