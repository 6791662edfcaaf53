// The camera image display: the requests for each tracker model, images
// from the simulated camera drawn line by line, the palette built from the
// palette block (hostile blocks included), the title, sizes the display
// cannot draw, a size that changes, a failed display setup and the
// terminate key.
#include <numeric>

#include "setup_helpers.hpp"

using namespace kxsetup;
using namespace kxlink;

namespace {

const auto* const sdl_env = ::testing::AddGlobalTestEnvironment(new SdlEnv);

// A palette block as sent (big-endian 16-bit fields).
struct Pal {
  uint8_t id = 1, camera = 1, threshold = 70;
  uint16_t flags = 0;
  uint8_t extra0 = 0;
  uint8_t rfirst_color = 0, rfirst_brite = 0, rlast_color = 63, rlast_brite = 252;
  int16_t nspecial = 0;
  uint8_t sp[6][4] = {};
  Bytes bytes() const {
    Bytes p(48, 0);
    p[0] = id;
    p[2] = camera;
    p[3] = threshold;
    put16(p, 4, flags);
    p[8] = extra0;
    p[18] = rfirst_color;
    p[19] = rfirst_brite;
    p[20] = rlast_color;
    p[21] = rlast_brite;
    put16(p, 22, static_cast<uint16_t>(nspecial));
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 4; ++j) p[24 + 4 * i + j] = sp[i][j];
    return p;
  }
};

// One image as the tracker sends it: type, size, line length and the raw
// line bytes (flag 0), all in its first packet.
struct Img {
  int type = 3, width = 8, height = 2, byline = 8;
  Pal pal;
  Bytes packet() const {
    Hdr h;
    h.type = 6;
    Bytes b = header(h);
    b.resize(32, 0);
    b[24] = static_cast<uint8_t>(type);
    b[25] = 48;
    put16(b, 26, static_cast<uint16_t>(byline));
    put16(b, 28, static_cast<uint16_t>(width));
    put16(b, 30, static_cast<uint16_t>(height));
    Bytes p = pal.bytes();
    b.insert(b.end(), p.begin(), p.end());
    Bytes data;
    for (int l = 0; l < height; ++l) {
      data.push_back(0);
      for (int i = 0; i < byline; ++i) data.push_back(static_cast<uint8_t>((l * 16 + i) & 0xFF));
    }
    put16(b, 22, static_cast<uint16_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return b;
  }
};

class ImageDisplay : public SetupLink {
 public:
  // The tracker in camera-image mode answers each request with the next
  // image of the list; after the last it leaves camera-image mode.
  void serve(std::vector<Img> images) {
    auto list = std::make_shared<std::vector<Img>>(std::move(images));
    auto next = std::make_shared<size_t>(0);
    kxsim::TrackerSim* s = sim.get();
    sim->add_command_handler("send_camera_image", [list, next, s](const std::string&, kxsim::CommandRule& a) {
      a.result = 0;
      if (*next < list->size()) {
        Bytes pkt = (*list)[(*next)++].packet();
        s->send_packet(pkt);
      } else {
        s->begin_mode_switch(kxsim::MODE_SETUP_MENU);
      }
      return true;
    });
    enter_image_mode();
  }
  void enter_image_mode() {
    sim->begin_mode_switch(kxsim::MODE_CAMERA_IMAGE);
    ASSERT_TRUE(eventually([] { return (kestrix_current_mode() & MODE_FLAG_IMAGE) != 0; }));
  }
  static std::vector<Call> palettes() { return only({"palette"}); }
};

// Both tracker models against the simulated camera: the request for each,
// and the pixels drawn equal those the camera coded.
TEST_F(ImageDisplay, EachModelGetsItsImage) {
  struct Case {
    int model;
    const char* request;
    int w, h;
  } cases[] = {{1, "send_camera_image 0x11 190 120", 190, 120},
               {2, "send_camera_image 0x13 192 160", 192, 160}};
  for (auto& k : cases) {
    SCOPED_TRACE(k.model);
    ASSERT_NO_FATAL_FAILURE(start({}, k.model));
    calls().clear();
    ASSERT_NO_FATAL_FAILURE(enter_image_mode());
    // Leave camera-image mode once two whole images have been drawn.
    int images = 0;
    std::vector<std::vector<uint8_t>> lines;
    on_call() = [&](const Call& c) {
      if (c.name != "line") return;
      if (c.b == 1) lines.clear();
      lines.push_back(c.data);
      if (c.b == c.c && ++images == 2) {
        sim->begin_mode_switch(kxsim::MODE_SETUP_MENU);
        eventually([] { return (kestrix_current_mode() & MODE_FLAG_IMAGE) == 0; });
      }
    };
    EXPECT_EQ(image_mode_display(), 0);
    EXPECT_EQ(images, 2);
    auto cmds = sim->commands();
    ASSERT_FALSE(cmds.empty());
    // One request per image (more when one came too slowly and was asked
    // for again), each for this model's type and size.
    size_t requests = 0;
    for (auto& c : cmds)
      if (c.rfind("send_camera_image", 0) == 0) {
        EXPECT_EQ(c, k.request);
        ++requests;
      }
    EXPECT_GE(requests, 2u);
    EXPECT_EQ(only({"setup_image", "exit_image"}),
              (std::vector<Call>{{"setup_image", k.w, k.h}, {"exit_image"}}));
    const kxsim::CameraImage img = camera->last_image();
    ASSERT_EQ(lines.size(), static_cast<size_t>(k.h));
    for (int y = 0; y < k.h; ++y)
      ASSERT_EQ(lines[static_cast<size_t>(y)],
                Bytes(img.pixels.begin() + y * k.w, img.pixels.begin() + (y + 1) * k.w))
          << "line " << y + 1;
    // The title: the first image, then once more for the threshold not
    // yet recorded as shown.
    auto titles = only({"title"});
    ASSERT_GE(titles.size(), 1u);
    EXPECT_EQ(titles[0].text, " LEFT  ");
    close_kestrix_system();
  }
}

TEST_F(ImageDisplay, TypeOneLinesUnpackTwoPixelsPerByte) {
  ASSERT_NO_FATAL_FAILURE(start({}, 1, false));
  Img odd;
  odd.type = 1;
  odd.width = 5;
  odd.byline = 3;
  odd.height = 1;
  ASSERT_NO_FATAL_FAILURE(serve({odd}));
  EXPECT_EQ(image_mode_display(), 0);
  auto lines = only({"line"});
  ASSERT_EQ(lines.size(), 1u);
  // Bytes 0x00 0x01 0x02: 0,0, 0,1, and the high four bits of the third.
  EXPECT_EQ(lines[0].data, (Bytes{0, 0, 0, 1, 0}));
}

TEST_F(ImageDisplay, PaletteFromTheBlock) {
  struct Case {
    const char* name;
    Pal pal;
    int count;
    // (index, r, g, b) that must hold
    std::vector<std::array<int, 4>> entries;
    int corneal;
  };
  std::vector<Case> cases;
  {
    Case c{"grey ramp 0..63", {}, 64, {{0, 0, 0, 0}, {1, 4, 4, 4}, {63, 252, 252, 252}}, -1};
    cases.push_back(c);
  }
  {
    Case c{"one-entry grey ramp", {}, 1, {{10, 77, 77, 77}}, -1};
    c.pal.rfirst_color = c.pal.rlast_color = 10;
    c.pal.rfirst_brite = 77;
    c.pal.rlast_brite = 200;
    cases.push_back(c);
  }
  {
    Case c{"falling grey ramp", {}, 11, {{0, 200, 200, 200}, {5, 150, 150, 150}, {10, 100, 100, 100}}, -1};
    c.pal.rlast_color = 10;
    c.pal.rfirst_brite = 200;
    c.pal.rlast_brite = 100;
    cases.push_back(c);
  }
  {
    Case c{"corneal threshold and colour ramps", {}, 64 + 4 + 1, {{64, 10, 20, 30}, {67, 255, 20, 90}, {70, 9, 8, 7}}, 210};
    c.pal.flags = 0x0007;
    c.pal.extra0 = 210;
    uint8_t sp[6][4] = {{0, 0, 0, 0}, {0, 0, 0, 0}, {64, 10, 20, 30}, {67, 250, 0, 60},
                        {70, 9, 8, 7}, {70, 100, 100, 100}};
    std::memcpy(c.pal.sp, sp, sizeof sp);
    cases.push_back(c);
  }
  {
    Case c{"indexes past the table, too many specials", {}, 130, {{129, 255, 255, 255}, {5, 1, 2, 3}}, -1};
    c.pal.rfirst_color = 100;
    c.pal.rlast_color = 255;
    c.pal.rfirst_brite = 255;
    c.pal.rlast_brite = 255;
    c.pal.nspecial = 100;
    uint8_t sp[6][4] = {{5, 1, 2, 3}, {250, 9, 9, 9}, {200, 9, 9, 9}, {130, 9, 9, 9},
                        {255, 9, 9, 9}, {129, 255, 255, 255}};
    std::memcpy(c.pal.sp, sp, sizeof sp);
    cases.push_back(c);
  }
  {
    Case c{"reversed ramps, negative special count", {}, 0, {}, -1};
    c.pal.rfirst_color = 20;
    c.pal.rlast_color = 10;
    c.pal.flags = 0x0002;
    uint8_t sp[6][4] = {{0, 0, 0, 0}, {0, 0, 0, 0}, {40, 1, 1, 1}, {30, 1, 1, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}};
    std::memcpy(c.pal.sp, sp, sizeof sp);
    c.pal.nspecial = -3;
    cases.push_back(c);
  }
  ASSERT_NO_FATAL_FAILURE(start({}, 2, false));
  std::vector<Img> imgs;
  for (size_t i = 0; i < cases.size(); ++i) {
    Img m;
    m.pal = cases[i].pal;
    m.pal.id = static_cast<uint8_t>(i + 1);  // each a new palette
    imgs.push_back(m);
  }
  std::vector<int> corneal;
  on_call() = [&](const Call& c) {
    if (c.name == "palette") corneal.push_back(get_corneal_threshold());
  };
  ASSERT_NO_FATAL_FAILURE(serve(imgs));
  EXPECT_EQ(image_mode_display(), 0);
  auto pals = palettes();
  ASSERT_EQ(pals.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(pals[i].a, cases[i].count);
    for (auto& e : cases[i].entries) {
      const size_t idx = static_cast<size_t>(e[0]);
      EXPECT_EQ(pals[i].data[idx], e[1]) << "red " << idx;
      EXPECT_EQ(pals[i].data[130 + idx], e[2]) << "green " << idx;
      EXPECT_EQ(pals[i].data[260 + idx], e[3]) << "blue " << idx;
    }
    EXPECT_EQ(corneal[i], cases[i].corneal);
  }
}

TEST_F(ImageDisplay, TitleFollowsPaletteAndThresholds) {
  ASSERT_NO_FATAL_FAILURE(start({}, 2, false));
  Img a;
  a.pal.id = 1;
  a.pal.camera = 7;  // no such camera: no name
  Img same = a;
  Img thr = a;
  thr.pal.threshold = 90;
  Img newpal = thr;
  newpal.pal.id = 2;
  newpal.pal.camera = 3;
  // The title hook records the corneal threshold shown.
  on_call() = [](const Call& c) {
    if (c.name == "title") set_last_corneal_threshold(get_corneal_threshold());
  };
  ASSERT_NO_FATAL_FAILURE(serve({a, same, same, thr, thr, newpal}));
  EXPECT_EQ(image_mode_display(), 0);
  auto titles = only({"title"});
  std::vector<std::pair<int, std::string>> got;
  for (auto& t : titles) got.emplace_back(t.a, t.text);
  // First image; the second, as the first path does not record the
  // threshold shown; the changed threshold; the new palette.
  EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{
                     {70, ""}, {70, ""}, {90, ""}, {90, " RIGHT "}}));
}

// Sizes the 400-byte line buffers cannot take, or that the decoded line
// does not fill, are not drawn; a size change sets the display up again.
TEST_F(ImageDisplay, ImageSizes) {
  ASSERT_NO_FATAL_FAILURE(start({}, 2, false));
  Img zero;
  zero.width = 0;
  Img wide;
  wide.type = 1;
  wide.byline = 210;
  wide.width = 420;
  Img longer;
  longer.width = 9;  // 8 bytes a line
  Img good;
  Img bigger;
  bigger.width = bigger.byline = 12;
  bigger.height = 3;
  bigger.pal.id = 2;
  ASSERT_NO_FATAL_FAILURE(serve({zero, wide, longer, good, bigger}));
  EXPECT_EQ(image_mode_display(), 0);
  EXPECT_EQ(only({"setup_image", "exit_image"}),
            (std::vector<Call>{{"setup_image", 8, 2}, {"exit_image"}, {"setup_image", 12, 3}, {"exit_image"}}));
  auto lines = only({"line"});
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], (Call{"line", 8, 1, 2}));
  EXPECT_EQ(lines[4], (Call{"line", 12, 3, 3}));
  EXPECT_EQ(palettes().size(), 2u);
}

TEST_F(ImageDisplay, AFailedDisplaySetupEndsTheDisplay) {
  ASSERT_NO_FATAL_FAILURE(start({}, 2, false));
  setup_image_answer() = -1;
  Img a;
  ASSERT_NO_FATAL_FAILURE(serve({a, a}));
  EXPECT_EQ(image_mode_display(), 0);
  EXPECT_EQ(calls(), (std::vector<Call>{{"setup_image", 8, 2}, {"exit_image"}}));
}

TEST_F(ImageDisplay, TheTerminateKeyWhileWaiting) {
  ASSERT_NO_FATAL_FAILURE(start({}, 2, false));
  // Requests are answered with nothing.
  sim->add_command_handler("send_camera_image", [](const std::string&, kxsim::CommandRule& a) {
    a.result = 0;
    return true;
  });
  ASSERT_NO_FATAL_FAILURE(enter_image_mode());
  close_window();
  EXPECT_EQ(image_mode_display(), 0x7FFF);
  EXPECT_EQ(calls(), (std::vector<Call>{{"exit_image"}}));
}

// The setup loop shows the camera image when the operator switches to it
// (Enter), and brings the calibration display back afterwards.
TEST_F(ImageDisplay, SetupShowsTheCameraImage) {
  ASSERT_NO_FATAL_FAILURE(start());
  on_call() = [this](const Call& c) {
    if (c.name == "line" && c.b == c.c) {
      op->camera_image(false);
      eventually([] { return (kestrix_current_mode() & MODE_FLAG_IMAGE) == 0; });
    }
    if (c.name == "exit_image") op->leave_setup();
  };
  std::thread t([this] {
    op->wait_for([this] { return op->phase() == kxsim::SetupPhase::Menu; }, 5000);
    op->camera_image(true);
  });
  EXPECT_EQ(do_tracker_setup(), 0);
  t.join();
  EXPECT_EQ(only({"setup_cal", "setup_image", "exit_image", "exit_cal"}),
            (std::vector<Call>{{"setup_cal"}, {"setup_image", 192, 160}, {"exit_image"}, {"setup_cal"},
                               {"exit_cal"}}));
}

}  // namespace
