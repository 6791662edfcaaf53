// The mouse as gaze in dummy mode: samples at the rate asked, their gaze
// where the mouse was warped to in the window, missing values outside it,
// and nothing at all once it is switched off.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kestrix.h"

namespace {

class MouseGaze : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    window = SDL_SetVideoMode(640, 480, 32, SDL_SWSURFACE);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    ASSERT_EQ(open_kestrix_connection(1), 0);  // dummy mode: no tracker
  }
  void TearDown() override {
    kestrix_dummy_mouse_gaze(0);
    close_kestrix_connection();
    SDL_Quit();
  }
  // Everything queued, as a trial loop takes it.
  std::vector<ALLF_DATA> take() {
    std::vector<ALLF_DATA> out;
    ALLF_DATA buf[64];
    INT32 n;
    while ((n = kestrix_get_float_data_block(buf, 64, KX_BLOCK_MISSING_NAN)) > 0)
      out.insert(out.end(), buf, buf + n);
    return out;
  }
  SDL_Surface* window = nullptr;
};

TEST_F(MouseGaze, SamplesAtTheRateFollowTheWarpedMouse) {
  ALLF_DATA item;
  EXPECT_EQ(kestrix_get_next_data(&item), 0) << "dummy mode delivers nothing by itself";
  ASSERT_EQ(kestrix_dummy_mouse_gaze(2001), -1);
  ASSERT_EQ(kestrix_dummy_mouse_gaze(500), 0);

  struct Case {
    int x, y;
  } path[] = {{100, 80}, {320, 240}, {600, 20}, {5, 470}};
  std::vector<ALLF_DATA> all;
  const UINT32 t0 = current_time();
  for (const Case& c : path) {
    SDL_WarpMouse(static_cast<Uint16>(c.x), static_cast<Uint16>(c.y));
    take();  // what was due before the warp
    const UINT32 until = current_time() + 250;
    std::vector<ALLF_DATA> got;
    while (current_time() < until) {
      if (kestrix_wait_for_queued_data(50) > 0) {
        auto more = take();
        got.insert(got.end(), more.begin(), more.end());
      }
    }
    ASSERT_FALSE(got.empty()) << "no sample came with the mouse at " << c.x << "," << c.y;
    for (const ALLF_DATA& d : got) {
      ASSERT_EQ(d.fs.type, DT_SAMPLE);
      EXPECT_EQ(d.fs.flags & (SF_LEFT | SF_RIGHT | SF_GAZE_XY), SF_LEFT | SF_RIGHT | SF_GAZE_XY);
      for (int e = 0; e < 2; ++e) {
        EXPECT_FLOAT_EQ(d.fs.gx[e], static_cast<float>(c.x));
        EXPECT_FLOAT_EQ(d.fs.gy[e], static_cast<float>(c.y));
        EXPECT_TRUE(std::isnan(d.fs.pa[e])) << "a mouse has no pupil";
      }
      EXPECT_TRUE(std::isnan(d.fs.rx));
    }
    all.insert(all.end(), got.begin(), got.end());
  }
  const UINT32 elapsed = current_time() - t0;

  // 500 Hz: two milliseconds apart, in time order, on the display PC's clock.
  for (size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i].fs.time, all[i - 1].fs.time);
  size_t steady = 0;
  for (size_t i = 1; i < all.size(); ++i) steady += all[i].fs.time - all[i - 1].fs.time == 2;
  EXPECT_GT(steady, all.size() * 9 / 10) << "samples are not 2 ms apart";
  EXPECT_NEAR(static_cast<double>(all.size()), elapsed * 0.5, elapsed * 0.5 * 0.1 + 10);
  EXPECT_LE(all.back().fs.time, current_time());

  // The newest sample without taking it.
  ISAMPLE s;
  EXPECT_GE(kestrix_newest_sample(&s), 0);
  EXPECT_EQ(s.gx[0], 5 * 10);

  // Off: dummy mode's silence again.
  ASSERT_EQ(kestrix_dummy_mouse_gaze(0), 0);
  take();
  msec_delay(20);
  EXPECT_EQ(kestrix_get_next_data(&item), 0);
  EXPECT_EQ(kestrix_data_count(1, 1), 0);
  EXPECT_EQ(kestrix_wait_for_queued_data(10), 0);
}

TEST_F(MouseGaze, NoWindowMeansMissingGaze) {
  ASSERT_EQ(kestrix_dummy_mouse_gaze(1000), 0);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);  // the window is gone
  ASSERT_GT(kestrix_wait_for_queued_data(1000), 0) << "no sample came within a second";
  const auto got = take();
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(std::isnan(got.back().fs.gx[0]));
  EXPECT_EQ(got.back().fs.status & 0x0080, 0x0080);
}

}  // namespace
