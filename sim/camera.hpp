// camera.hpp -- the simulated tracker's camera image stream.
//
// On the camera image request command ("send_camera_image 0x1T W H") the
// simulator draws a synthetic eye image: skin and iris background, a dark
// pupil disc and a small bright corneal reflection, the pupil moving with
// the gaze (or a slow drift) and a little noise.  It codes it the way the
// request asks: image type 1 with two pixels per byte (high four bits
// first), any other type with one byte per pixel (type 2 gives the line
// length in units of four bytes); each line is a flag byte and then the
// line raw (flag 0) or run-length coded (flag 1), whichever is shorter.
// The coded stream goes out in image packets numbered from 0, the first
// with the image header and the palette block, one packet per image buffer
// acknowledgement from the display PC.
//
// Everything here is written from the packet layouts and shares no code
// with the display PC library.  The pixels coded last are kept so that a
// test can compare what the display PC decoded.
#ifndef KESTRIX_SIM_CAMERA_HPP
#define KESTRIX_SIM_CAMERA_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "trackersim.hpp"

namespace kxsim {

struct CameraConfig {
  uint64_t seed = 7;           // noise
  size_t packet_bytes = 500;   // coded bytes per packet, 1..500
  size_t first_packet_bytes = 500;  // coded bytes in the first packet, 0..500
  uint8_t palette_id = 1;      // changes tell the display to rebuild its colours
  uint8_t threshold = 68;      // image threshold (shown in the title)
  uint8_t corneal_threshold = 210;  // 0: none (flags bit 0 clear)
  uint8_t camera = 1;          // 0..3
  // A faulty tracker: the size the image header announces, whatever was
  // drawn and sent (0: the size drawn).
  int announce_width = 0, announce_height = 0;
  // Where the eye looks, each in -1..1 (left/top to right/bottom); false
  // when unknown (then a slow drift is used).  Called once per image, with
  // the camera's lock held: it must not call back into the camera.
  std::function<bool(double& nx, double& ny)> gaze;
};

// One coded image as the simulator sent it.
struct CameraImage {
  int type = 0;           // image type (low four bits)
  int width = 0, height = 0;
  int line_bytes = 0;     // bytes per line as decoded (for type 2: 4 x the header's byline)
  std::vector<uint8_t> pixels;  // width x height palette indexes, row by row
  std::vector<uint8_t> lines;   // height x line_bytes: each line's bytes as coded
  std::array<uint8_t, 48> palette{};  // the palette block as sent (big-endian fields)
  std::vector<uint8_t> stream;  // the coded stream (flag bytes and line data)
  size_t packets = 0;     // packets the image takes
  uint16_t image_number = 0;
};

// The 48-byte palette block for an image type (grey ramp, colour ramps,
// special colours, thresholds), as sent.
std::array<uint8_t, 48> camera_palette(int type, const CameraConfig& cfg, uint16_t image_number);

// Codes one line: flag byte and data, raw or run-length, whichever is
// shorter.
std::vector<uint8_t> code_line(const uint8_t* line, size_t n);

class SimCamera {
 public:
  explicit SimCamera(TrackerSim& sim, CameraConfig cfg = {});

  // The image coded last (or being sent); empty before the first request.
  CameraImage last_image() const;
  size_t images_started() const;     // requests answered
  size_t packets_sent() const;       // image packets sent in all
  size_t acks() const;               // image buffer acknowledgements received
  bool sending() const;              // packets of the current image are left
  CameraConfig config() const;
  void set_config(const CameraConfig& cfg);  // the gaze hook included
  // Sets only the gaze hook (empty: the slow drift); see connect_camera()
  // in datastream.hpp for the simulated participant's gaze.
  void set_gaze(std::function<bool(double& nx, double& ny)> gaze);

  // Draws the pixels of an image for a type and size with the eye looking
  // at (nx, ny); frame varies the noise.
  static std::vector<uint8_t> draw(int type, int width, int height, double nx, double ny,
                                   uint64_t seed, uint32_t frame);

  struct State;

 private:
  static void send_run(const std::shared_ptr<State>& st, std::vector<uint8_t>& pkt);
  std::shared_ptr<State> st_;
};

}  // namespace kxsim

#endif  // KESTRIX_SIM_CAMERA_HPP
