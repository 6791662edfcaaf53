// xdisplay_driver -- opens the default display on a real X server, draws a
// calibration and a camera image through the default hooks, captures the
// whole screen after each as a PNG and checks the pictures by pixels.
//
//   xdisplay_driver ARTEFACT-DIR
//
// Run by xvfb-display.sh on a virtual X display.  Each scene is one
// function drawing through the hook table as the toolkit's loops do; a
// scene that runs the whole setup procedure against the simulated tracker
// slots in beside them.  Exit status 0 when every check holds.
#include <SDL.h>
#include <SDL_image.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "exptsppt.h"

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
  close_expt_graphics();
  std::printf("%s\n", failures ? "FAILED" : "passed");
  return failures ? 1 : 0;
}
