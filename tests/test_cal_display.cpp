// The default calibration screen and the display start-up under SDL's
// dummy video driver: what reaches the screen surface is read back.
#include <SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "display_helpers.hpp"
#include "exptsppt.h"

using namespace kxdisplay;

namespace {

constexpr Uint32 kGrey = 0xB4B4B4;  // the default background, 180 180 180
INT16 override_result = 0;
INT16 setup_override() { return override_result; }

class CalDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    enter_asset_dir();
    if (!kestrix_window) {
      ASSERT_EQ(init_expt_graphics(nullptr, nullptr), 0);
    }
    SDL_Color fg{0, 0, 0, 0}, bg{180, 180, 180, 0};
    set_calibration_colors(&fg, &bg);
    set_target_size(16, 4);
    set_setup_cal_display_hook(nullptr, 0);
    clear_cal_display();
  }
  SDL_Surface* screen() { return kestrix_window; }
};

TEST_F(CalDisplay, OpensTheWholeDummyScreenAndRegistersTheDefaultLook) {
  // The dummy driver answers the mode query with its "any size" marker.
  const SDL_VideoInfo* vi = SDL_GetVideoInfo();
  ASSERT_EQ(SDL_ListModes(vi->vfmt, SDL_FULLSCREEN | SDL_HWSURFACE), reinterpret_cast<SDL_Rect**>(-1));
  EXPECT_EQ(dispinfo.width, 640);
  EXPECT_EQ(dispinfo.height, 480);
  EXPECT_EQ(dispinfo.right, 639);
  EXPECT_EQ(dispinfo.bottom, 479);
  EXPECT_EQ(dispinfo.bits, 32);
  EXPECT_EQ(dispinfo.winnt, -1);
  EXPECT_EQ(dispinfo.palsize, 0);
  ASSERT_EQ(screen(), SDL_GetVideoSurface());
  EXPECT_EQ(screen()->w, 640);
  EXPECT_EQ(screen()->format->BitsPerPixel, 32);
  EXPECT_TRUE(all_of(screen(), 0, 0, 640, 480, kGrey));

  HOOKFCNS* h = get_all_hook_functions();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->draw_cal_target_hook, &draw_cal_target);
  EXPECT_EQ(h->draw_image_line_hook, &draw_image_line);
  EXPECT_EQ(h->dc_done_beep_hook, &dc_done_beep);
  EXPECT_EQ(h->alert_printf_hook, nullptr);

  // Already open: nothing happens.
  HWND before = screen();
  EXPECT_EQ(init_expt_graphics(nullptr, nullptr), 0);
  EXPECT_EQ(screen(), before);

  DISPLAYINFO di{};
  get_display_information(&di);
  EXPECT_EQ(di.width, 640);
  EXPECT_EQ(di.bits, 32);
  const Printed p = capture([] { EXPECT_EQ(in_vertical_retrace(), 0); });
  EXPECT_EQ(p.out, "in_vertical_retrace not implemented yet \n");
}

// The disc and its hole, through the hook table as the toolkit calls them.
TEST_F(CalDisplay, TargetDiscAndHoleAreCentredWithTheirRadiiAndColours) {
  struct Case {
    UINT16 diameter, hole;
    int R, r;
    SDL_Color fg, bg;
    INT16 x, y;
  } cases[] = {
      {16, 4, 8, 2, {0, 0, 0, 0}, {180, 180, 180, 0}, 320, 240},
      {15, 3, 8, 2, {0, 0, 0, 0}, {180, 180, 180, 0}, 100, 50},
      {30, 10, 15, 5, {200, 0, 0, 0}, {0, 0, 120, 0}, 600, 400},
      {41, 1, 21, 1, {255, 255, 0, 0}, {10, 20, 30, 0}, 31, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "target " << c.diameter << "/" << c.hole << " at " << c.x << "," << c.y);
    SDL_Color fg = c.fg, bg = c.bg;
    set_calibration_colors(&fg, &bg);
    set_target_size(c.diameter, c.hole);
    const Uint32 F = rgb(fg), B = rgb(bg);
    ASSERT_TRUE(all_of(screen(), 0, 0, 640, 480, B));  // a new background clears
    call_draw_cal_target(c.x, c.y);

    // The disc: its extent is symmetric about the centre and is the radius.
    int minx = INT_MAX, maxx = INT_MIN, miny = INT_MAX, maxy = INT_MIN;
    for (int y = 0; y < 480; ++y)
      for (int x = 0; x < 640; ++x)
        if (rgb_at(screen(), x, y) != B) {
          EXPECT_EQ(rgb_at(screen(), x, y), F);
          minx = std::min(minx, x), maxx = std::max(maxx, x);
          miny = std::min(miny, y), maxy = std::max(maxy, y);
        }
    EXPECT_EQ(minx + maxx, 2 * c.x);
    EXPECT_EQ(miny + maxy, 2 * c.y);
    EXPECT_GE(maxx - c.x, c.R - 1);
    EXPECT_LE(maxx - c.x, c.R);
    EXPECT_GE(maxy - c.y, c.R - 1);
    EXPECT_LE(maxy - c.y, c.R);
    // The hole, in the background colour, on the same centre.
    EXPECT_EQ(rgb_at(screen(), c.x, c.y), B);
    for (int d : {-(c.r - 1), c.r - 1}) {
      EXPECT_EQ(rgb_at(screen(), c.x + d, c.y), B);
      EXPECT_EQ(rgb_at(screen(), c.x, c.y + d), B);
    }
    for (int d : {-(c.r + 1), c.r + 1}) {
      EXPECT_EQ(rgb_at(screen(), c.x + d, c.y), F);
      EXPECT_EQ(rgb_at(screen(), c.x, c.y + d), F);
    }
    // Erasing restores the background over the whole disc.
    call_erase_cal_target();
    EXPECT_TRUE(all_of(screen(), 0, 0, 640, 480, B));
  }
}

TEST_F(CalDisplay, EraseAfterClearAndColoursWithoutBackgroundDrawNothing) {
  put_rgb(screen(), 320, 240, 0x123456);
  erase_cal_target();  // no target drawn since the clear
  EXPECT_EQ(rgb_at(screen(), 320, 240), 0x123456u);

  SDL_Color fg{0, 200, 0, 0};
  const Printed p = capture([&] { set_calibration_colors(&fg, nullptr); });
  EXPECT_EQ(p.out, "Setting Calibration Colors \n");
  EXPECT_EQ(rgb_at(screen(), 320, 240), 0x123456u);  // not redrawn
  draw_cal_target(100, 100);
  EXPECT_EQ(rgb_at(screen(), 105, 100), 0x00C800u);
  EXPECT_EQ(rgb_at(screen(), 100, 100), kGrey);
}

TEST_F(CalDisplay, SetupFollowsItsOverrideHook) {
  put_rgb(screen(), 10, 10, 0x123456);
  set_setup_cal_display_hook(setup_override, 0);
  override_result = 1;  // the program draws its own screen
  EXPECT_EQ(call_setup_cal_display(), 0);
  EXPECT_EQ(cal_graphics_enabled, 0);
  EXPECT_EQ(in_calibration, 1);
  EXPECT_EQ(rgb_at(screen(), 10, 10), 0x123456u);

  override_result = -1;
  EXPECT_EQ(setup_cal_display(), -1);
  EXPECT_EQ(cal_graphics_enabled, 0);

  set_setup_cal_display_hook(nullptr, 0);
  EXPECT_EQ(setup_cal_display(), 0);
  EXPECT_EQ(cal_graphics_enabled, 1);
  EXPECT_EQ(rgb_at(screen(), 10, 10), kGrey);
  call_exit_cal_display();
  EXPECT_EQ(in_calibration, 0);
}

// Positions come from the network: anything at all, on the screen and on a
// small surface of the program's own, draws only inside the surface.
TEST_F(CalDisplay, TargetsAtTheInt16ExtremesStayInsideTheSurface) {
  const INT16 lo = INT16_MIN, hi = INT16_MAX;
  const INT16 xs[] = {lo, -9, -3, 0, 320, 639, 642, hi};
  const INT16 ys[] = {lo, -2, 0, 240, 479, 485, hi};
  for (UINT16 size : {UINT16{16}, UINT16{200}, UINT16{65535}}) {
    set_target_size(size, 4);
    for (INT16 x : xs)
      for (INT16 y : ys) {
        draw_cal_target(x, y);
        erase_cal_target();
      }
  }
  EXPECT_TRUE(all_of(screen(), 0, 0, 640, 480, kGrey));

  set_target_size(16, 4);
  draw_cal_target(-5, 240);  // partly off the left edge
  EXPECT_EQ(rgb_at(screen(), 0, 240), 0u);
  EXPECT_EQ(rgb_at(screen(), 2, 240), 0u);
  EXPECT_EQ(rgb_at(screen(), 4, 240), kGrey);

  // A disc far larger than the surface covers all of it.
  release_kestrix_window();
  SDL_Surface* own = SDL_CreateRGBSurface(SDL_SWSURFACE, 50, 40, 32, 0xFF0000, 0xFF00, 0xFF, 0);
  ASSERT_EQ(set_kestrix_window(own), 0);
  set_target_size(65535, 0);
  for (INT16 x : xs)
    for (INT16 y : ys) draw_cal_target(x, y);
  draw_cal_target(25, 20);
  EXPECT_TRUE(all_of(own, 0, 0, 50, 19, 0));
  EXPECT_TRUE(all_of(own, 0, 21, 50, 19, 0));
  release_kestrix_window();
  SDL_FreeSurface(own);
}

TEST_F(CalDisplay, AProgramsOwnSurfaceIsUsedAndNeverFreed) {
  close_expt_graphics();
  ASSERT_EQ(kestrix_window, nullptr);
  SDL_Surface* own = SDL_CreateRGBSurface(SDL_SWSURFACE, 200, 100, 32, 0xFF0000, 0xFF00, 0xFF, 0);
  ASSERT_NE(own, nullptr);
  SDL_FillRect(own, nullptr, 0);
  ASSERT_EQ(init_expt_graphics(own, nullptr), 0);
  EXPECT_EQ(kestrix_window, own);
  EXPECT_TRUE(all_of(own, 0, 0, 200, 100, kGrey));
  draw_cal_target(100, 50);
  EXPECT_EQ(rgb_at(own, 105, 50), 0u);

  close_expt_graphics();
  EXPECT_EQ(kestrix_window, nullptr);
  // Still the program's: writing to it is fine (the sanitizer would see a
  // use after free), and nothing draws on it any more.
  SDL_FillRect(own, nullptr, SDL_MapRGB(own->format, 1, 2, 3));
  draw_cal_target(100, 50);
  clear_cal_display();
  set_target_size(16, 4);
  EXPECT_TRUE(all_of(own, 0, 0, 200, 100, 0x010203));
  SDL_FreeSurface(own);

  // Released, the display opens again.
  ASSERT_EQ(init_expt_graphics(nullptr, nullptr), 0);
  EXPECT_EQ(kestrix_window, SDL_GetVideoSurface());
}

TEST_F(CalDisplay, NothingDrawsOrSoundsWithoutAWindow) {
  release_kestrix_window();
  const Printed p = capture([] {
    clear_cal_display();
    draw_cal_target(10, 10);
    erase_cal_target();
    SDL_Color bg{1, 2, 3, 0};
    set_calibration_colors(nullptr, &bg);
    cal_target_beep();
    playSound(const_cast<char*>("no-such-file.wav"));
    EXPECT_EQ(setup_cal_display(), -1);
  });
  EXPECT_EQ(p.out, "Setting Calibration Colors \nNo valid calibration window.\n");
  EXPECT_EQ(p.err, "");
  terminal_break(1);  // a program being closed is not told
  EXPECT_EQ(capture([] { EXPECT_EQ(setup_cal_display(), -1); }).out, "");
  terminal_break(0);
  EXPECT_EQ(set_kestrix_window(nullptr), -1);
}

TEST_F(CalDisplay, AMissingFontLeavesNoWindowAndTheNextStartTriesAgain) {
  release_kestrix_window();
  const std::string dir = empty_dir();
  ASSERT_EQ(chdir(dir.c_str()), 0);
  Printed p = capture([] { EXPECT_EQ(init_expt_graphics(nullptr, nullptr), -1); });
  EXPECT_NE(p.err.find("Could not load font font02.png \n"), std::string::npos) << p.err;
  EXPECT_EQ(kestrix_window, nullptr);
  p = capture([] { EXPECT_EQ(init_expt_graphics(nullptr, nullptr), -1); });
  EXPECT_NE(p.err.find("Could not load font"), std::string::npos);
  enter_asset_dir();
  rmdir(dir.c_str());
  EXPECT_EQ(init_expt_graphics(nullptr, nullptr), 0);
  EXPECT_NE(kestrix_window, nullptr);
}

// With the "any size" marker the size SDL already has is kept.
TEST_F(CalDisplay, AnySizeMarkerKeepsTheCurrentVideoSize) {
  release_kestrix_window();
  ASSERT_NE(SDL_SetVideoMode(800, 600, 32, SDL_SWSURFACE), nullptr);
  get_display_information(nullptr);
  EXPECT_EQ(dispinfo.width, 800);
  EXPECT_EQ(dispinfo.height, 600);
  EXPECT_EQ(dispinfo.bottom, 599);
  ASSERT_EQ(init_expt_graphics(nullptr, nullptr), 0);
  EXPECT_EQ(kestrix_window->w, 800);
  // Back to the size the other tests expect.
  release_kestrix_window();
  ASSERT_NE(SDL_SetVideoMode(640, 480, 32, SDL_SWSURFACE), nullptr);
  ASSERT_EQ(init_expt_graphics(nullptr, nullptr), 0);
  EXPECT_EQ(dispinfo.width, 640);
}

}  // namespace
