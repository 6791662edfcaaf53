// The simulated tracker's parts working together: the camera image shows
// the participant's eye where the data stream's participant looks (in setup
// and while recording), and response buttons pressed on the tracker come
// back both as key/button echoes and as button events in the data stream.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "camera.hpp"
#include "datastream.hpp"
#include "kestrix.h"
#include "keys.hpp"
#include "link_helpers.hpp"
#include "trackersim.hpp"

namespace {

using namespace kxsim;
using kxlink::eventually;

class SimWiring : public kxlink::SimLink {};

struct Point {
  double x, y;
};

// Centre of the pupil in a coded image: the mean position of the pixels in
// the palette's first special colour (the pupil's).
Point pupil_centre(const CameraImage& img) {
  const uint8_t pupil = img.palette[24];
  double sx = 0, sy = 0;
  size_t n = 0;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x)
      if (img.pixels[static_cast<size_t>(y) * img.width + x] == pupil) {
        sx += x;
        sy += y;
        ++n;
      }
  EXPECT_GT(n, 100u) << "no pupil in the image";
  return n ? Point{sx / n, sy / n} : Point{-1, -1};
}

TEST_F(SimWiring, CameraPupilFollowsTheGaze) {
  ASSERT_NO_FATAL_FAILURE(connect());
  StreamConfig cfg;
  // No blinks, quick fixations, and the participant's own saccades small,
  // so that the gaze stays near each point it is sent to.
  cfg.participant.blink_rate_hz = 0;
  cfg.participant.max_fixation_ms = 400;
  cfg.participant.min_saccade_deg = cfg.participant.max_saccade_deg = 1.0;
  DataStream ds(*sim, cfg);
  SimCamera camera(*sim);
  connect_camera(ds, camera);

  constexpr int kW = 192, kH = 160;
  auto image_looking_at = [&](double x, double y) -> Point {
    ds.look_at(x, y);
    EXPECT_TRUE(eventually(
        [&] {
          double gx = 0, gy = 0;
          return ds.gaze_now(gx, gy) && std::hypot(gx - x, gy - y) < 80;
        },
        5000))
        << "the gaze did not reach " << x << ", " << y;
    const size_t before = camera.images_started();
    kestrix_abort_image();
    EXPECT_EQ(kestrix_request_image(1, kW, kH), 0);
    EXPECT_TRUE(eventually([&] { return camera.images_started() == before + 1; }));
    const CameraImage img = camera.last_image();
    EXPECT_EQ(img.width, kW);
    EXPECT_EQ(img.height, kH);
    return pupil_centre(img);
  };

  // In setup, with no recording: the participant keeps looking about.
  const Point left = image_looking_at(150, 384), right = image_looking_at(874, 384);
  EXPECT_GT(right.x - left.x, 0.2 * kW);
  EXPECT_LT(std::abs(right.y - left.y), 0.05 * kH);

  // While recording: the newest sample's gaze.
  ASSERT_EQ(kestrix_data_start(0x0C, 0), 0);
  ASSERT_TRUE(ds.wait_samples(20, 2000));
  const Point top = image_looking_at(512, 120), bottom = image_looking_at(512, 648);
  EXPECT_GT(bottom.y - top.y, 0.12 * kH);
  EXPECT_LT(std::abs(bottom.x - top.x), 0.05 * kW);
  kestrix_abort();
  EXPECT_TRUE(ds.wait_recordings(1, 3000));
}

TEST_F(SimWiring, TrackerButtonsReachTheDataStream) {
  ASSERT_NO_FATAL_FAILURE(connect());
  SimKeys keys(*sim);
  DataStream ds(*sim);
  connect_keys(ds, keys);

  // Held before the recording: no event, but part of the state that follows.
  ASSERT_TRUE(keys.press_button(1, true));
  ASSERT_EQ(kestrix_data_start(0x0C, 0), 0);
  ASSERT_TRUE(ds.wait_samples(20, 2000));
  ASSERT_TRUE(keys.press_button(3, true));
  ASSERT_TRUE(keys.press_button(3, false));

  // The echo reached the library's button state and last press as before.
  EXPECT_TRUE(eventually([] { return kestrix_last_button_press(nullptr) == 3; }));

  // The stream sent the two button words (state in the low byte, the
  // button that changed in the high byte) ...
  auto sent_buttons = [&] {
    std::vector<uint16_t> words;
    for (const SentItem& it : ds.sent_items())
      if (it.kind == ItemKind::IoEvent && it.type == DT_BUTTONS) words.push_back(it.data.io.data);
    return words;
  };
  ASSERT_TRUE(eventually([&] { return sent_buttons().size() >= 2; }));
  const std::vector<uint16_t> want{0x0405, 0x0401};
  EXPECT_EQ(sent_buttons(), want);

  // ... and the library returns them from its data queue.
  std::vector<uint16_t> got;
  std::vector<UINT16> sample_buttons;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.size() < 2 && std::chrono::steady_clock::now() < end) {
    ALL_DATA d;
    std::memset(&d, 0, sizeof d);
    const INT16 t = kestrix_get_next_data(&d);
    if (t == DT_BUTTONS) got.push_back(d.io.data);
    else if (t == DT_SAMPLE) sample_buttons.push_back(d.is.buttons);
    else if (!t) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(got, want);
  // The samples before the presses carry the held button.
  ASSERT_FALSE(sample_buttons.empty());
  EXPECT_EQ(sample_buttons.front() & 0xFF, 0x01);
  kestrix_abort();
  EXPECT_TRUE(ds.wait_recordings(1, 3000));
}

}  // namespace
