// xdisplay_driver -- opens the default display on a real X server, draws a
// calibration and a camera image through the default hooks, captures the
// whole screen after each as a PNG and checks the pictures by pixels.
//
//   xdisplay_driver ARTEFACT-DIR
//
// Run by xvfb-display.sh on a virtual X display (inside the private test
// network).  The first two scenes draw through the hook table as the
// toolkit's loops do; the third runs the whole setup procedure against the
// simulated tracker on 127.0.0.2, whose operator shows the camera image and
// then calibrates, and captures the screen from inside the default hooks
// while a target and an image are up.  Exit status 0 when every check
// holds.
#include <SDL.h>
#include <SDL_image.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "camera.hpp"
#include "exptsppt.h"
#include "kestrix.h"
#include "setup_operator.hpp"
#include "trackersim.hpp"

namespace {

int failures = 0;
std::string artefacts;

#define CHECK(cond, ...)                                             \
  do {                                                               \
    if (!(cond)) {                                                   \
      std::fprintf(stderr, "FAILED %s:%d: %s: ", __FILE__, __LINE__, #cond); \
      std::fprintf(stderr, __VA_ARGS__);                             \
      std::fputc('\n', stderr);                                      \
      ++failures;                                                    \
    }                                                                \
  } while (0)

// The whole X screen as the server shows it, kept as ARTEFACT-DIR/NAME.png.
SDL_Surface* capture(const char* name) {
  const std::string path = artefacts + "/" + name + ".png";
  const std::string cmd = "xwd -root -silent | /usr/bin/convert xwd:- png:'" + path + "'";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "capture failed: %s\n", cmd.c_str());
    return nullptr;
  }
  SDL_Surface* shot = IMG_Load(path.c_str());
  if (!shot) std::fprintf(stderr, "cannot read %s: %s\n", path.c_str(), IMG_GetError());
  return shot;
}

Uint32 rgb_at(SDL_Surface* s, int x, int y) {
  if (x < 0 || y < 0 || x >= s->w || y >= s->h) return 0xFFFFFFFFu;
  const Uint8* p = static_cast<const Uint8*>(s->pixels) + y * s->pitch + x * s->format->BytesPerPixel;
  Uint32 v = 0;
  std::memcpy(&v, p, s->format->BytesPerPixel);
  Uint8 r, g, b;
  SDL_GetRGB(v, s->format, &r, &g, &b);
  return (Uint32{r} << 16) | (Uint32{g} << 8) | b;
}

constexpr Uint32 kGrey = 0xB4B4B4;

// Targets where a tracker would put them: the last one stays on screen,
// the one before it must be gone.
void calibration_scene() {
  CHECK(call_setup_cal_display() == 0, "setup");
  struct P {
    INT16 x, y;
  } points[] = {{512, 384}, {90, 80}, {930, 690}};
  for (const P& p : points) {
    call_erase_cal_target();
    call_draw_cal_target(p.x, p.y);
  }
  SDL_Surface* shot = capture("calibration");
  CHECK(shot, "no capture");
  if (!shot) return;
  CHECK(shot->w == dispinfo.width && shot->h == dispinfo.height, "screen %dx%d", shot->w, shot->h);
  const P last = points[2];
  CHECK(rgb_at(shot, last.x, last.y) == kGrey, "hole at the target centre");
  for (int d : {-5, 5}) {
    CHECK(rgb_at(shot, last.x + d, last.y) == 0, "disc at %+d,0", d);
    CHECK(rgb_at(shot, last.x, last.y + d) == 0, "disc at 0,%+d", d);
  }
  for (int d : {-9, 9}) CHECK(rgb_at(shot, last.x + d, last.y) == kGrey, "background at %+d,0", d);
  // Everything else on the screen is the cleared background.
  int other = 0;
  for (int y = 0; y < shot->h; ++y)
    for (int x = 0; x < shot->w; ++x)
      if ((std::abs(x - last.x) > 8 || std::abs(y - last.y) > 8) && rgb_at(shot, x, y) != kGrey) ++other;
  CHECK(other == 0, "%d stray pixels", other);
  SDL_FreeSurface(shot);
  call_exit_cal_display();
}

// A camera image with a four-colour palette and its title, at the
// magnification for this display.
void camera_scene() {
  const INT16 W = 192, H = 160;
  byte r[4] = {255, 0, 0, 255}, g[4] = {0, 255, 0, 255}, b[4] = {0, 0, 255, 255};
  const Uint32 colours[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
  CHECK(call_setup_image_display(W, H) == 0, "image setup");
  call_set_image_palette(4, r, g, b);
  call_image_title(70, const_cast<char*>(" LEFT  "));
  std::vector<byte> line(W);
  for (INT16 y = 0; y < H; ++y) {
    for (INT16 x = 0; x < W; ++x) line[x] = static_cast<byte>((x / 8 + y / 8) % 4);
    call_draw_image_line(W, static_cast<INT16>(y + 1), H, line.data());
  }
  SDL_Surface* shot = capture("camera");
  CHECK(shot, "no capture");
  if (!shot) return;
  const int mag = dispinfo.height < 380 ? 1 : dispinfo.height < 500 ? 2 : 3;
  const int rw = W * mag, rh = H * mag, rx = (shot->w - rw) / 2, ry = (shot->h - rh) / 2;
  int wrong = 0;
  for (int y = ry; y < ry + rh; ++y)
    for (int x = rx; x < rx + rw; ++x)
      if (rgb_at(shot, x, y) != colours[((x - rx) / mag / 8 + (y - ry) / mag / 8) % 4]) ++wrong;
  CHECK(wrong == 0, "%d image pixels wrong (image at %d,%d, %dx%d)", wrong, rx, ry, rw, rh);
  CHECK(rgb_at(shot, rx - 1, ry) == kGrey && rgb_at(shot, rx + rw, ry + rh - 1) == kGrey, "image edges");
  int title = 0;
  for (int y = ry + rh + 10; y < ry + rh + 40; ++y)
    for (int x = rx; x < rx + rw; ++x)
      if (rgb_at(shot, x, y) != kGrey) ++title;
  CHECK(title > 50, "no title under the image");
  SDL_FreeSurface(shot);
  call_exit_image_display();
}

// Checks a captured target: the hole at (x, y), the disc around it.
void check_target(SDL_Surface* shot, int x, int y) {
  CHECK(rgb_at(shot, x, y) == kGrey, "hole at %d,%d", x, y);
  for (int d : {-5, 5}) {
    CHECK(rgb_at(shot, x + d, y) == 0 && rgb_at(shot, x, y + d) == 0, "disc around %d,%d", x, y);
  }
  CHECK(rgb_at(shot, x + 10, y) == kGrey && rgb_at(shot, x - 10, y) == kGrey, "disc edge at %d,%d", x, y);
}

// ---- the whole setup procedure against the simulated tracker ----

std::atomic<int> targets_drawn{0};
std::atomic<bool> image_captured{false};
std::atomic<bool> target_captured{false};
constexpr int kCaptureAtTarget = 2;

void capturing_draw_target(INT16 x, INT16 y) {
  draw_cal_target(x, y);
  if (++targets_drawn != kCaptureAtTarget) return;
  SDL_Surface* shot = capture("setup-calibration");
  CHECK(shot, "no capture");
  if (shot) {
    check_target(shot, x, y);
    SDL_FreeSurface(shot);
  }
  target_captured = true;
}

void capturing_image_line(INT16 width, INT16 line, INT16 totlines, byte* pixels) {
  draw_image_line(width, line, totlines, pixels);
  if (line != totlines || image_captured) return;
  SDL_Surface* shot = capture("setup-camera");
  CHECK(shot, "no capture");
  if (shot) {
    // The simulated camera's image, magnified and centred; its title below.
    const int mag = dispinfo.height < 380 ? 1 : dispinfo.height < 500 ? 2 : 3;
    const int rw = width * mag, rh = totlines * mag, rx = (shot->w - rw) / 2, ry = (shot->h - rh) / 2;
    int image = 0;
    for (int y = ry; y < ry + rh; y += 4)
      for (int x = rx; x < rx + rw; x += 4)
        if (rgb_at(shot, x, y) != kGrey) ++image;
    CHECK(image > rw * rh / 32, "no camera image inside %d,%d %dx%d", rx, ry, rw, rh);
    int outside = 0;
    for (int x = 0; x < shot->w; ++x) {
      if (rgb_at(shot, x, ry - 1) != kGrey) ++outside;
      if (rgb_at(shot, x, ry + rh + 5) != kGrey) ++outside;
    }
    for (int y = ry; y < ry + rh; ++y) {
      if (rgb_at(shot, rx - 1, y) != kGrey) ++outside;
      if (rgb_at(shot, rx + rw, y) != kGrey) ++outside;
    }
    CHECK(outside == 0, "%d pixels drawn just outside the image", outside);
    int title = 0;
    for (int y = ry + rh + 10; y < ry + rh + 40; ++y)
      for (int x = rx; x < rx + rw; ++x)
        if (rgb_at(shot, x, y) != kGrey) ++title;
    CHECK(title > 50, "no title under the image");
    SDL_FreeSurface(shot);
  }
  image_captured = true;
}

void setup_scene() {
  kxsim::SimConfig cfg;
  cfg.listen = "127.0.0.2";  // the library ignores its own address
  cfg.model = 2;
  kxsim::TrackerSim sim(cfg);
  if (!sim.start()) {
    CHECK(false, "the simulator does not start");
    return;
  }
  kxsim::OperatorConfig oc;
  oc.targets = 5;
  oc.screen_w = dispinfo.width;
  oc.screen_h = dispinfo.height;
  oc.auto_trigger_ms = 300;
  kxsim::SetupOperator op(sim, oc);
  kxsim::SimCamera camera(sim);
  const uint32_t ip = sim.address();
  KXADDR node = {static_cast<byte>(ip >> 24), static_cast<byte>(ip >> 16), static_cast<byte>(ip >> 8),
                 static_cast<byte>(ip), static_cast<byte>(sim.port() >> 8), static_cast<byte>(sim.port())};
  kestrix_set_tracker_node(node);
  if (open_kestrix_system(30000, nullptr) != 0xFFFF || kestrix_open() != 0) {
    CHECK(false, "cannot connect to the simulator");
    close_kestrix_system();
    return;
  }
  HOOKFCNS* table = get_all_hook_functions();
  table->draw_cal_target_hook = capturing_draw_target;
  table->draw_image_line_hook = capturing_image_line;
  setup_graphic_hook_functions(table);

  // The operator at the tracker PC: camera image first, then a calibration,
  // then out of setup.
  std::atomic<bool> script_ok{true};
  std::thread script([&] {
    using kxsim::SetupPhase;
    auto in = [&](SetupPhase p) { return op.wait_for([&] { return op.phase() == p; }, 10000); };
    auto flag = [&](std::atomic<bool>& f) { return op.wait_for([&] { return f.load(); }, 10000); };
    bool ok = in(SetupPhase::Menu) && op.camera_image(true) && flag(image_captured) && op.camera_image(false) &&
              in(SetupPhase::Menu) && op.calibrate() && flag(target_captured) && in(SetupPhase::Menu);
    script_ok = ok;
    op.leave_setup();
  });
  const INT16 result = do_tracker_setup();
  script.join();
  CHECK(script_ok, "the setup did not go through camera image and calibration");
  CHECK(result == 0, "do_tracker_setup returned %d", result);
  kestrix_close(1);
  close_kestrix_system();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ARTEFACT-DIR\n", argv[0]);
    return 2;
  }
  artefacts = argv[1];
  if (chdir(KX_ASSET_DIR) != 0) {
    std::perror(KX_ASSET_DIR);
    return 2;
  }
  DISPLAYINFO info{};
  if (init_expt_graphics(nullptr, &info) != 0) return 1;
  std::printf("display %dx%d at %d bits\n", info.width, info.height, info.bits);
  calibration_scene();
  camera_scene();
  // The link may only be opened inside the private test network.
  const char* testnet = std::getenv("KX_TESTNET");
  if (testnet && std::strcmp(testnet, "1") == 0) {
    setup_scene();
  } else {
    std::printf("setup scene skipped: not inside the private test network\n");
  }
  close_expt_graphics();
  std::printf("%s\n", failures ? "FAILED" : "passed");
  return failures ? 1 : 0;
}
