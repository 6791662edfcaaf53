// The default camera image view under SDL's dummy video driver: placement,
// magnification, the colour table, the title, and hostile sizes and lines.
#include <SDL.h>
#include <gtest/gtest.h>

#include <vector>

#include "display_helpers.hpp"
#include "exptsppt.h"
#include "sdl_draw.hpp"

using namespace kxdisplay;

namespace {

constexpr Uint32 kGrey = 0xB4B4B4;
const Uint32 kColours[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};

INT16 exit_override_result = 0;
INT16 exit_override() { return exit_override_result; }

class CamDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    enter_asset_dir();
    if (!kestrix_window) {
      ASSERT_EQ(init_expt_graphics(nullptr, nullptr), 0);
    }
    screen_ = kestrix_window;
    saved_ = dispinfo;
    set_exit_image_display_hook(nullptr, 0);
    byte r[4] = {255, 0, 0, 255}, g[4] = {0, 255, 0, 255}, b[4] = {0, 0, 255, 255};
    call_set_image_palette(4, r, g, b);
  }
  void TearDown() override {
    set_exit_image_display_hook(nullptr, 0);
    call_exit_image_display();
    if (own_) {
      release_kestrix_window();
      SDL_FreeSurface(own_);
      own_ = nullptr;
      set_kestrix_window(screen_);
    }
    dispinfo = saved_;
    clear_cal_display();
  }
  // A window of the program's own of the given size, with the display
  // description saying that height.
  SDL_Surface* window(int w, int h) {
    own_ = SDL_CreateRGBSurface(SDL_SWSURFACE, w, h, 32, 0xFF0000, 0xFF00, 0xFF, 0);
    set_kestrix_window(own_);
    dispinfo.width = w;
    dispinfo.height = h;
    clear_cal_display();
    return own_;
  }
  // One image whose pixel (x, y) has palette index (x / 2 + y) % 4.
  static void send_image(INT16 w, INT16 h) {
    std::vector<byte> line(static_cast<size_t>(w));
    for (INT16 y = 0; y < h; ++y) {
      for (INT16 x = 0; x < w; ++x) line[static_cast<size_t>(x)] = static_cast<byte>((x / 2 + y) % 4);
      call_draw_image_line(w, static_cast<INT16>(y + 1), h, line.data());
    }
  }
  SDL_Surface* screen_ = nullptr;
  SDL_Surface* own_ = nullptr;
  DISPLAYINFO saved_{};
};

TEST_F(CamDisplay, ImageIsCentredAndMagnifiedForTheDisplayHeight) {
  struct Case {
    int win_w, win_h, mag;
  } cases[] = {{640, 379, 1}, {640, 380, 2}, {640, 480, 2}, {800, 499, 2}, {800, 500, 3}, {1280, 1024, 3}};
  const INT16 W = 192, H = 160;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.win_w << "x" << c.win_h);
    SDL_Surface* s = window(c.win_w, c.win_h);
    ASSERT_EQ(call_setup_image_display(W, H), 0);
    send_image(W, H);
    const int rw = W * c.mag, rh = H * c.mag;
    const int rx = (c.win_w - rw) / 2, ry = (c.win_h - rh) / 2;
    // Every shown pixel is the image pixel it magnifies, in exact blocks,
    // coloured through the palette.
    bool exact = true;
    for (int y = std::max(ry, 0); y < std::min(ry + rh, c.win_h) && exact; ++y)
      for (int x = rx; x < rx + rw; ++x) {
        const int ix = (x - rx) / c.mag, iy = (y - ry) / c.mag;
        if (rgb_at(s, x, y) != kColours[(ix / 2 + iy) % 4]) {
          ADD_FAILURE() << "pixel " << x << "," << y;
          exact = false;
          break;
        }
      }
    // The image's edges: background just outside.
    EXPECT_TRUE(rx <= 0 || rgb_at(s, rx - 1, c.win_h / 2) == kGrey);
    EXPECT_TRUE(rx + rw >= c.win_w || rgb_at(s, rx + rw, c.win_h / 2) == kGrey);
    EXPECT_TRUE(ry <= 0 || rgb_at(s, c.win_w / 2, ry - 1) == kGrey);
    call_exit_image_display();
    TearDown();
  }
}

TEST_F(CamDisplay, TitleIsDrawnUnderTheImageAndShownWithTheNextImage) {
  SDL_Surface* s = window(1280, 1024);
  ASSERT_EQ(setup_image_display(192, 160), 0);
  const int below = (1024 - 480) / 2 + 480 + 10;  // image bottom + 10
  call_image_title(70, const_cast<char*>(" LEFT  "));
  send_image(192, 160);
  int dark = 0;
  for (int y = below; y < below + 26; ++y)
    for (int x = 352; x < 352 + 600; ++x)
      if (rgb_at(s, x, y) != kGrey) ++dark;
  EXPECT_GT(dark, 50) << "no title text under the image";
  // Nothing above the title area or outside it was touched.
  EXPECT_TRUE(all_of(s, 0, below - 9, 1280, 8, kGrey));
  EXPECT_TRUE(all_of(s, 0, below + 27, 1280, 1024 - below - 27, kGrey));
  EXPECT_TRUE(all_of(s, 0, below, 351, 26, kGrey));
}

// The title's text, compared with the same text drawn in the same font.
TEST_F(CamDisplay, TitleReadsCameraAndThresholdInFourColumns) {
  ASSERT_EQ(get_corneal_threshold(), -1);  // no palette with a corneal threshold yet
  ASSERT_NE(kx::draw::GetCurrentFont(), nullptr);
  SDL_Surface* s = window(1280, 1024);
  ASSERT_EQ(setup_image_display(192, 160), 0);
  image_title(70, const_cast<char*>(" LEFT  "));
  SDL_Surface* want = SDL_CreateRGBSurface(SDL_SWSURFACE, 1280, 1024, 32, 0xFF0000, 0xFF00, 0xFF, 0);
  SDL_FillRect(want, nullptr, SDL_MapRGB(want->format, 180, 180, 180));
  const int x = 352, y = 272 + 480 + 10;
  kx::draw::PutString(want, x, y, "Camera:  LEFT     Threshold:  70");
  int differ = 0;
  for (int yy = y - 2; yy < y + 30; ++yy)
    for (int xx = 0; xx < 1280; ++xx)
      if (rgb_at(s, xx, yy) != rgb_at(want, xx, yy)) ++differ;
  EXPECT_EQ(differ, 0);
  SDL_FreeSurface(want);
}

TEST_F(CamDisplay, EveryByteValueHasAColourAndExtraEntriesAreIgnored) {
  window(640, 300);  // magnification 1
  std::vector<byte> r(1000), g(1000), b(1000);
  for (int i = 0; i < 1000; ++i) {
    r[i] = static_cast<byte>(i);
    g[i] = static_cast<byte>(255 - i);
    b[i] = static_cast<byte>(i ^ 0x55);
  }
  set_image_palette(1000, r.data(), g.data(), b.data());
  ASSERT_EQ(setup_image_display(256, 1), 0);
  std::vector<byte> line(256);
  for (int i = 0; i < 256; ++i) line[i] = static_cast<byte>(i);
  draw_image_line(256, 1, 1, line.data());
  const int x0 = (640 - 256) / 2, y0 = (300 - 1) / 2;
  for (int i = 0; i < 256; ++i) {
    const Uint32 want = (Uint32(i) << 16) | (Uint32(255 - i) << 8) | Uint32(i ^ 0x55);
    ASSERT_EQ(rgb_at(own_, x0 + i, y0), want) << "index " << i;
  }
  set_image_palette(-3, r.data(), g.data(), b.data());  // nothing
  set_image_palette(5, nullptr, g.data(), b.data());
}

TEST_F(CamDisplay, HostileSizesAndLinesStayInsideTheImage) {
  window(640, 300);
  for (auto [w, h] : {std::pair<INT16, INT16>{0, 10}, {10, 0}, {-5, -5}, {INT16_MIN, 4}, {INT16_MAX, INT16_MAX}}) {
    EXPECT_EQ(setup_image_display(w, h), -1) << w << "x" << h;
  }
  // A new size makes a new surface.
  ASSERT_EQ(setup_image_display(4, 4), 0);
  ASSERT_EQ(setup_image_display(8, 2), 0);
  std::vector<byte> big(40000, 2);  // blue
  const INT16 lines[] = {INT16_MIN, -1, 0, 3, INT16_MAX};
  for (INT16 line : lines) draw_image_line(INT16_MAX, line, 99, big.data());
  draw_image_line(8, 1, 99, nullptr);
  draw_image_line(INT16_MAX, 1, 2, big.data());
  draw_image_line(-7, 2, 2, big.data());  // shows the image: row 2 untouched
  const int x0 = (640 - 8) / 2, y0 = (300 - 2) / 2;
  EXPECT_TRUE(all_of(own_, x0, y0, 8, 1, 0x0000FF));
  EXPECT_TRUE(all_of(own_, x0, y0 + 1, 8, 1, 0x000000));
  EXPECT_EQ(rgb_at(own_, x0 + 8, y0), kGrey);
}

// SDL writes a clipped blit's rectangle back; the image keeps its place.
TEST_F(CamDisplay, AClippedImageKeepsItsPlace) {
  SDL_Surface* s = window(100, 80);  // magnification 1, image larger than the window
  ASSERT_EQ(setup_image_display(200, 100), 0);
  for (int pass = 0; pass < 2; ++pass) {
    send_image(200, 100);
    // Window (0, 0) shows image pixel (50, 10).
    EXPECT_EQ(rgb_at(s, 0, 0), kColours[(50 / 2 + 10) % 4]) << "pass " << pass;
    EXPECT_EQ(rgb_at(s, 99, 79), kColours[(149 / 2 + 89) % 4]) << "pass " << pass;
  }
}

TEST_F(CamDisplay, SecondSetupKeepsTheImageAndLeavingClears) {
  SDL_Surface* s = window(640, 300);
  in_calibration = 1;
  ASSERT_EQ(setup_image_display(20, 10), 0);
  send_image(20, 10);
  const int x0 = (640 - 20) / 2, y0 = (300 - 10) / 2;
  EXPECT_EQ(rgb_at(s, x0, y0), kColours[0]);
  ASSERT_EQ(setup_image_display(20, 10), 0);  // same size: nothing cleared
  EXPECT_EQ(rgb_at(s, x0, y0), kColours[0]);

  // An exit override that takes over leaves the screen as it is.
  set_exit_image_display_hook(exit_override, 0);
  exit_override_result = 1;
  call_exit_image_display();
  EXPECT_EQ(rgb_at(s, x0, y0), kColours[0]);
  EXPECT_EQ(in_calibration, 1);

  set_exit_image_display_hook(nullptr, 0);
  ASSERT_EQ(setup_image_display(20, 10), 0);
  call_exit_image_display();
  EXPECT_TRUE(all_of(s, 0, 0, 640, 300, kGrey));
  EXPECT_EQ(in_calibration, 0);
  // Lines after leaving go nowhere.
  send_image(20, 10);
  EXPECT_TRUE(all_of(s, 0, 0, 640, 300, kGrey));
}

TEST_F(CamDisplay, NothingReachesAReleasedWindow) {
  SDL_Surface* s = window(640, 300);
  ASSERT_EQ(setup_image_display(20, 10), 0);
  release_kestrix_window();
  send_image(20, 10);
  image_title(50, const_cast<char*>("x"));
  refresh_camera_image();  // no window: image mode ends
  EXPECT_TRUE(all_of(s, 0, 0, 640, 300, kGrey));
  set_kestrix_window(s);  // so TearDown releases it again
}

}  // namespace
