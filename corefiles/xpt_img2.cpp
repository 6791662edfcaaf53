// xpt_img2.cpp -- the camera image display of the toolkit: requests camera
// images one after another while the tracker is in camera-image mode, turns
// each image's palette block into colour tables, keeps the window title up
// to date and hands every line to the image hooks.
//
// What comes from the tracker is checked before it is used: palette
// indexes outside the 130-entry tables are skipped, ramps of one entry or
// falling ramps are computed without dividing by zero or wrapping, the
// special colour count is held to the six entries of the block, and an
// image is drawn only when its lines fit the 400-byte line buffers.  When
// the image size changes, the image display is set up again at the new
// size, so a drawing layer never gets lines longer than its surface.
#include <cstdint>
#include <cstring>

#include "display_keys.hpp"
#include "exptsppt.h"
#include "xl_atomic.hpp"
#include "xl_event.hpp"
#include "xl_link.h"

namespace {
namespace imgdisp {

constexpr int kColors = 130;   // palette entries 0..129
constexpr int kLineBuf = 400;  // longest line in pixels
constexpr int kMaxSpecial = 6;
constexpr UINT16 kTerminate = 0x7FFF;
// While an image streams in, the next packet follows the acknowledgement
// of the last within tens of microseconds: wait for it polling first.
constexpr UINT32 kLineSpinUs = 200;

byte rcolors[kColors], gcolors[kColors], bcolors[kColors];
int corneal_threshold = -1;
int last_corneal_threshold = -1;
int last_threshold = -1;
byte linebuf[kLineBuf];
byte unpacked[kLineBuf];
IMAGE_PALDATA pal;

char cam_none[] = "";
char cam_left[] = " LEFT  ";
char cam_head[] = " HEAD  ";
char cam_right[] = " RIGHT ";
char* const cam_names[4] = {cam_none, cam_left, cam_head, cam_right};

char* camera_name(int camera) { return camera >= 0 && camera <= 3 ? cam_names[camera] : cam_none; }

void set_entry(int index, int r, int g, int b) {
  if (index < 0 || index >= kColors) return;
  rcolors[index] = static_cast<byte>(r);
  gcolors[index] = static_cast<byte>(g);
  bcolors[index] = static_cast<byte>(b);
}

int clip255(int v) { return v > 255 ? 255 : v; }

// A colour ramp from the start entry (index and colour) to the end entry
// (index and increase).  Returns the number of indexes it spans.
int colour_ramp(int start, int end) {
  const auto& s = pal.spcolors[start];
  const auto& e = pal.spcolors[end];
  const int span = e.index - s.index;
  if (span < 0) return 0;
  for (int k = 0; k <= span; ++k) {
    if (span == 0) {
      set_entry(s.index, s.r, s.g, s.b);
      break;
    }
    set_entry(s.index + k, clip255(s.r + e.r * k / span), clip255(s.g + e.g * k / span),
              clip255(s.b + e.b * k / span));
  }
  return span + 1;
}

void load_palette() {
  const int first = pal.rfirst_color, last = pal.rlast_color;
  const int b0 = pal.rfirst_brite, b1 = pal.rlast_brite;
  int count = 0;
  if (last >= first) {
    const int span = last - first;
    for (int i = first; i <= last; ++i) {
      int level;
      if (span == 0) {
        level = b0;
      } else if (b1 >= b0) {
        const std::uint32_t step = static_cast<std::uint32_t>(i - first) *
                                   static_cast<std::uint32_t>(b1 - b0) /
                                   static_cast<std::uint32_t>(span);
        level = static_cast<byte>(static_cast<std::uint32_t>(b0) + step);
      } else {
        level = b0 + (i - first) * (b1 - b0) / span;  // falling: signed, toward zero
      }
      set_entry(i, level, level, level);
    }
    count = span + 1;
  }

  corneal_threshold = (pal.flags & 1) ? pal.extra[0] : -1;

  if (pal.flags & 2) count += colour_ramp(2, 3);
  if (pal.flags & 4) count += colour_ramp(4, 5);

  int nspecial = pal.nspecial;
  if (nspecial < 0) nspecial = 0;
  if (nspecial > kMaxSpecial) nspecial = kMaxSpecial;
  for (int i = 0; i < nspecial; ++i) {
    const auto& c = pal.spcolors[i];
    set_entry(c.index, c.r, c.g, c.b);
  }
  count += nspecial;

  if (count < 0) count = 0;
  if (count > kColors) count = kColors;
  call_set_image_palette(static_cast<INT16>(count), rcolors, gcolors, bcolors);
}

void unpack_type1(int width) {
  int p = 0, j = 0;
  while (p < width - 1) {
    unpacked[p++] = static_cast<byte>(linebuf[j] >> 4);
    unpacked[p++] = static_cast<byte>(linebuf[j] & 0x0F);
    ++j;
  }
  if (width & 1) unpacked[p] = static_cast<byte>(linebuf[j] >> 4);
}

bool in_image_mode() { return (kestrix_current_mode() & MODE_FLAG_IMAGE) != 0; }

// An image can be drawn when each of its lines fits the line buffers and
// the decoded line holds all of its pixels.
bool drawable(int width, int type) {
  if (width <= 0 || width > kLineBuf) return false;
  const int bytes = kx::load(rcved_image_byline);
  const int pixels = (type & 0x0F) == 1 ? 2 * bytes : bytes;
  return width <= pixels;
}

}  // namespace imgdisp
}  // namespace

extern "C" {

int get_corneal_threshold(void) { return imgdisp::corneal_threshold; }

void set_last_corneal_threshold(int new_thrushold) { imgdisp::last_corneal_threshold = new_thrushold; }

int get_last_corneal_threshold(void) { return imgdisp::last_corneal_threshold; }

INT16 image_mode_display(void) {
  using namespace imgdisp;
  const bool model2 = kestrix_get_tracker_version(nullptr) == 2;
  const INT16 req_type = model2 ? 3 : 1;
  const INT16 req_w = model2 ? 192 : 190;
  const INT16 req_h = model2 ? 160 : 120;
  const UINT32 start_wait = model2 ? 150 : 250;
  last_threshold = -1;
  last_corneal_threshold = -1;
  bool first = true;
  int shown_w = 0, shown_h = 0;  // the size the image display was set up for
  bool reload = false;  // a new palette came with an image that was not drawn
  std::uint32_t seen = kx::link_event_count();

  while (in_image_mode()) {
    if (kestrix_is_connected() == 1) kestrix_request_image(req_type, req_w, req_h);

    // Wait for the image to start.
    const UINT32 t0 = current_time();
    while (in_image_mode()) {
      if (current_time() - t0 > start_wait || kestrix_image_status() != 0) break;
      if (kx::display_keys::take_and_forward() == kTerminate) {
        call_exit_image_display();
        return static_cast<INT16>(kTerminate);
      }
      kx::wait_link_event(seen, 1);
    }

    INT16 width = 0, height = 0, type = 0;
    if (kestrix_image_data(&width, &height, &type) < 0) continue;
    const INT16 changed = kestrix_get_palette(&pal);
    if (!drawable(width, type)) {
      if (changed == 1) reload = true;
      kestrix_abort_image();  // not drawn; the next request asks again
      continue;
    }

    if (!first && (width != shown_w || height != shown_h)) {
      call_exit_image_display();
      first = true;
    }
    if (first) {
      if (call_setup_image_display(width, height) != 0) break;
      shown_w = width;
      shown_h = height;
      first = false;
      reload = false;
      load_palette();
      call_image_title(pal.threshold, camera_name(pal.camera));
    } else if (changed == 1 || reload) {
      reload = false;
      load_palette();
      call_image_title(pal.threshold, camera_name(pal.camera));
    } else if (pal.threshold != last_threshold || last_corneal_threshold != corneal_threshold) {
      last_threshold = pal.threshold;
      call_image_title(pal.threshold, camera_name(pal.camera));
    }

    // Receive the lines.
    const bool packed = (type & 0x0F) == 1;
    const UINT32 t1 = current_time();
    while (in_image_mode()) {
      if (current_time() - t1 > 250) break;
      kx::display_keys::take_and_forward();
      const INT16 line = kestrix_get_line(linebuf);
      if (line < 0) break;
      if (line == 0) {
        kx::wait_link_event(seen, 1, kLineSpinUs);
        continue;
      }
      byte* pixels = linebuf;
      if (packed) {
        unpack_type1(width);
        pixels = unpacked;
      }
      call_draw_image_line(width, line, height, pixels);
      if (line == height) break;
    }
  }
  call_exit_image_display();
  return 0;
}

}  // extern "C"
