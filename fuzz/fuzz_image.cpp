// fuzz_image.cpp -- camera image packets from a hostile tracker: arbitrary
// first packets (image header and palette block) and line data, decoded by
// kestrix_get_line and drawn through the default SDL camera display under
// SDL's dummy video driver, the way the image display loop hands them on:
// image size and palette first, then each line, unpacked for type 1.  An
// image whose first packet holds all of it is then shown once more by
// image_mode_display itself, with the tracker in camera-image mode until
// its last line is drawn.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "exptsppt.h"
#include "fuzz_link.hpp"
#include "linkfmt.h"

namespace {

byte line[IMAGE_MAX_LINE + 8];
byte unpacked[2 * IMAGE_MAX_LINE + 8];
byte reds[256], greens[256], blues[256];

// The colours of a palette block as the image display would set them: a
// grey ramp and the special colours, at most 130 entries.
void set_palette(const IMAGE_PALDATA& p) {
  int n = 0;
  for (int i = p.rfirst_color; i <= p.rlast_color && n < 130; ++i, ++n)
    reds[n] = greens[n] = blues[n] = static_cast<byte>(p.rfirst_brite + (p.rlast_brite - p.rfirst_brite) * n / 130);
  for (int i = 0; i < p.nspecial && i < 6; ++i) {
    const auto& c = p.spcolors[i];
    if (c.index < 130) {
      reds[c.index] = c.r;
      greens[c.index] = c.g;
      blues[c.index] = c.b;
    }
  }
  call_set_image_palette(static_cast<INT16>(n), reds, greens, blues);
}

void set_tracker_mode(INT16 mode) {
  WIN32_enter_rx_exclusion();
  current_kestrix_mode = mode;
  WIN32_leave_rx_exclusion();
}

// The default line drawing, then the tracker leaves camera-image mode once
// the last line is drawn: image_mode_display returns after one image.
void (*default_draw_line)(INT16, INT16, INT16, byte*) = nullptr;
void draw_line_then_leave(INT16 width, INT16 l, INT16 totlines, byte* pixels) {
  if (default_draw_line) default_draw_line(width, l, totlines, pixels);
  if (l >= totlines) set_tracker_mode(1);
}

// A loop that never sees its last line (it cannot, for a sound image) is
// ended after a second: the tracker leaves camera-image mode.
std::atomic<long long> leave_at_ms{0};
long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
#ifdef KX_ASSET_DIR
  if (chdir(KX_ASSET_DIR) != 0) std::perror(KX_ASSET_DIR);
#endif
  kxfuzz::open_and_connect("fuzz_image");
  kestrix_set_notice_handler([](INT32, const char*) {});
  if (init_expt_graphics(nullptr, nullptr) != 0) {
    std::fprintf(stderr, "fuzz_image: cannot open the off-screen display\n");
    std::exit(2);
  }
  HOOKFCNS hooks = *get_all_hook_functions();
  default_draw_line = hooks.draw_image_line_hook;
  hooks.draw_image_line_hook = draw_line_then_leave;
  setup_graphic_hook_functions(&hooks);
  std::thread([] {
    for (;;) {
      const long long at = leave_at_ms.load();
      if (at && now_ms() > at) {
        set_tracker_mode(1);
        leave_at_ms.store(0);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  kxfuzz::stay_connected();
  kestrix_request_image(3, 192, 160);
  int shown_w = 0, shown_h = 0;
  kxfuzz::Packets in{data, size};
  const uint8_t* at;
  std::size_t n;
  uint8_t pkt[KX_MAX_PACKET];
  uint8_t first[KX_MAX_PACKET];
  std::size_t first_len = 0;
  bool whole_in_first = false;  // the first packet held a whole image that was drawn
  for (int index = 0; in.next(at, n); ++index) {
    std::memset(pkt, 0, sizeof pkt);
    std::memcpy(pkt, at, n < sizeof pkt ? n : sizeof pkt);
    pkt[0] = IMG_PKT_TYPE;  // every packet is an image packet
    const std::size_t len = n < PHDR_SIZE ? PHDR_SIZE : (n < sizeof pkt ? n : sizeof pkt);
    if (index == 0) {
      std::memcpy(first, pkt, len);
      first_len = len;
    }
    kxfuzz::deliver(kxfuzz::tracker, pkt, len);
    for (int guard = 0; guard < 1000; ++guard) {
      const INT16 l = kestrix_get_line(line);
      if (l <= 0) break;
      INT16 w = 0, h = 0, type = 0;
      kestrix_image_data(&w, &h, &type);
      // As the image display: only an image whose lines hold all of its
      // pixels and fit its line buffers is drawn.
      int bytes = rcved_image_byline;
      if (bytes > IMAGE_MAX_LINE) bytes = IMAGE_MAX_LINE;
      const int pixels_held = (type & 0x0F) == 1 ? 2 * bytes : bytes;
      if (w <= 0 || h <= 0 || w > 400 || w > pixels_held) break;
      if (w != shown_w || h != shown_h) {
        if (shown_w) call_exit_image_display();
        if (call_setup_image_display(w, h) != 0) break;
        shown_w = w;
        shown_h = h;
        IMAGE_PALDATA pal{};
        kestrix_get_palette(&pal);
        set_palette(pal);
        call_image_title(pal.threshold, const_cast<char*>("fuzz"));
      }
      byte* pixels = line;
      if ((type & 0x0F) == 1) {  // two pixels a byte, high four bits first
        for (int x = 0; x < w; ++x) unpacked[x] = static_cast<byte>(x % 2 ? line[x / 2] & 0x0F : line[x / 2] >> 4);
        pixels = unpacked;
      }
      call_draw_image_line(w, l, h, pixels);
      if (index == 0 && l == h) whole_in_first = true;
    }
  }
  if (shown_w) call_exit_image_display();
  kestrix_abort_image();

  if (whole_in_first) {
    // The display loop itself: the image is waiting when it starts (quiet
    // mode keeps its own request from clearing it).
    kestrix_request_image(3, 192, 160);
    kxfuzz::deliver(kxfuzz::tracker, first, first_len);
    kestrix_quiet_mode(1);
    set_tracker_mode(2);
    leave_at_ms.store(now_ms() + 1000);
    image_mode_display();
    leave_at_ms.store(0);
    kestrix_quiet_mode(0);
    set_tracker_mode(1);
    kestrix_abort_image();
  }
  return 0;
}
