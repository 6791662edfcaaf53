// setup_helpers.hpp -- a hook table that records every call the toolkit's
// loops make, keys typed on the display PC through SDL's queue, and a
// fixture that connects the library to the simulated tracker with its
// setup operator.
#ifndef KESTRIX_TESTS_SETUP_HELPERS_HPP
#define KESTRIX_TESTS_SETUP_HELPERS_HPP

#include <SDL.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "camera.hpp"
#include "exptsppt.h"
#include "keys.hpp"
#include "link_helpers.hpp"
#include "setup_operator.hpp"

namespace kxsetup {

// One hook call: its name and arguments.
struct Call {
  Call(std::string n, int x = 0, int y = 0, int z = 0) : name(std::move(n)), a(x), b(y), c(z) {}
  Call(const char* n, int x = 0, int y = 0, int z = 0) : name(n), a(x), b(y), c(z) {}
  std::string name;
  int a = 0, b = 0, c = 0;
  std::vector<uint8_t> data;  // the pixels of a line, the palette's r, g, b
  std::string text;           // the camera name of a title
  bool operator==(const Call& o) const { return name == o.name && a == o.a && b == o.b && c == o.c; }
};

inline void PrintTo(const Call& c, std::ostream* os) {
  *os << c.name << "(" << c.a << "," << c.b << "," << c.c << ")";
}

inline std::vector<Call>& calls() {
  static std::vector<Call> v;
  return v;
}
// Called after each call is recorded, on the loop's thread: tests type
// keys or change the tracker's state from here.
inline std::function<void(const Call&)>& on_call() {
  static std::function<void(const Call&)> f;
  return f;
}
inline INT16& setup_image_answer() {
  static INT16 v = 0;
  return v;
}

inline void record(Call c) {
  calls().push_back(c);
  if (on_call()) on_call()(calls().back());
}

inline HOOKFCNS recording_hooks() {
  HOOKFCNS h{};
  h.setup_cal_display_hook = []() -> INT16 {
    record({"setup_cal"});
    return 0;
  };
  h.exit_cal_display_hook = [] { record({"exit_cal"}); };
  h.record_abort_hide_hook = [] { record({"abort_hide"}); };
  h.setup_image_display_hook = [](INT16 w, INT16 hh) -> INT16 {
    record({"setup_image", w, hh});
    return setup_image_answer();
  };
  h.image_title_hook = [](INT16 t, char* name) {
    Call c{"title", t};
    c.text = name ? name : "(null)";
    record(c);
  };
  h.draw_image_line_hook = [](INT16 w, INT16 line, INT16 tot, byte* px) {
    Call c{"line", w, line, tot};
    c.data.assign(px, px + (w > 0 ? w : 0));
    record(c);
  };
  h.set_image_palette_hook = [](INT16 n, byte* r, byte* g, byte* b) {
    Call c{"palette", n};
    // All 130 entries of each table, red then green then blue.
    c.data.insert(c.data.end(), r, r + 130);
    c.data.insert(c.data.end(), g, g + 130);
    c.data.insert(c.data.end(), b, b + 130);
    record(c);
  };
  h.exit_image_display_hook = [] { record({"exit_image"}); };
  h.clear_cal_display_hook = [] { record({"clear_cal"}); };
  h.erase_cal_target_hook = [] { record({"erase"}); };
  h.draw_cal_target_hook = [](INT16 x, INT16 y) { record({"draw", x, y}); };
  h.cal_target_beep_hook = [] { record({"target_beep"}); };
  h.cal_done_beep_hook = [](INT16 e) { record({"done_beep", e}); };
  h.dc_done_beep_hook = [](INT16 e) { record({"dc_done_beep", e}); };
  h.dc_target_beep_hook = [] { record({"dc_target_beep"}); };
  return h;
}

// The calls of the given names only, in order; runs of "erase" are one
// (the target loop erases on every pass while the tracker's target
// position differs from the one drawn last).
inline std::vector<Call> only(const std::vector<std::string>& names, const std::vector<Call>& v = calls()) {
  std::vector<Call> out;
  for (auto& c : v) {
    bool want = false;
    for (auto& n : names) want = want || c.name == n;
    if (!want) continue;
    if (c.name == "erase" && !out.empty() && out.back().name == "erase") continue;
    out.push_back(c);
  }
  return out;
}

inline std::string show(const std::vector<Call>& v) {
  std::string s;
  for (auto& c : v) s += c.name + "(" + std::to_string(c.a) + "," + std::to_string(c.b) + ") ";
  return s;
}

// A key typed on the display PC.
inline void type_key(int sym) {
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.type = SDL_KEYDOWN;
  e.key.state = SDL_PRESSED;
  e.key.keysym.sym = static_cast<SDLKey>(sym);
  SDL_PushEvent(&e);
}
// The window closed: the program is being ended.
inline void close_window() {
  SDL_Event e{};
  e.type = SDL_QUIT;
  SDL_PushEvent(&e);
}

class SdlEnv : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError(); }
  void TearDown() override { SDL_Quit(); }
};

// Connected to a simulated tracker (127.0.0.2) with its operator, camera
// and keyboard; the recording hooks registered; no keys pending.
class SetupLink : public kxlink::SimLink {
 public:
  std::unique_ptr<kxsim::SetupOperator> op;
  std::unique_ptr<kxsim::SimCamera> camera;
  std::unique_ptr<kxsim::SimKeys> keys;

  void SetUp() override {
    SimLink::SetUp();
    if (IsSkipped()) return;
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
    }
    flush_getkey_queue();
    terminal_break(0);
    break_calibration = 0;
    allow_local_control = 1;
    allow_local_trigger = 1;
    calls().clear();
    on_call() = nullptr;
    setup_image_answer() = 0;
    HOOKFCNS h = recording_hooks();
    setup_graphic_hook_functions(&h);
  }
  void TearDown() override {
    on_call() = nullptr;
    terminal_break(0);
    close_kestrix_system();
    kestrix_quiet_mode(0);
    stop_tracker();
  }
  // The operator and the other parts go before the simulator they use.
  void stop_tracker() {
    op.reset();
    camera.reset();
    keys.reset();
    sim.reset();
  }

  // with_camera false: the test answers the image requests itself.
  void start(kxsim::OperatorConfig oc = {}, int model = 2, bool with_camera = true) {
    kxsim::SimConfig c;
    c.listen = "127.0.0.2";
    c.port = 0;
    c.model = model;
    close_kestrix_system();
    stop_tracker();
    sim = std::make_unique<kxsim::TrackerSim>(c);
    op = std::make_unique<kxsim::SetupOperator>(*sim, oc);
    if (with_camera) camera = std::make_unique<kxsim::SimCamera>(*sim);
    keys = std::make_unique<kxsim::SimKeys>(*sim);
    ASSERT_TRUE(sim->start());
    kxlink::Addr a(sim->address(), sim->port());
    kestrix_set_tracker_node(a.p());
    ASSERT_NO_FATAL_FAILURE(open_system());
    ASSERT_EQ(kestrix_open(), 0);
    ASSERT_TRUE(kxlink::eventually([&] { return sim->connected(); }));
  }

  // Command texts the library sent, without clock keeping and images.
  // While connected, a command answered by the tracker first makes sure
  // that everything sent before it has arrived.
  std::vector<std::string> sent_commands() const {
    if (kestrix_is_connected() == 1) kestrix_timed_command(1000, const_cast<char*>(kMarker));
    std::vector<std::string> v;
    for (auto& c : kxlink::user_commands(*sim))
      if (c.text.rfind("send_camera_image", 0) != 0 && c.text != kMarker) v.push_back(c.text);
    return v;
  }
  static constexpr char kMarker[] = "test_marker = 1";
};

}  // namespace kxsetup

#endif  // KESTRIX_TESTS_SETUP_HELPERS_HPP
