// The graphics hook table: registration, dispatch, empty entries, and the
// override hook setters.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <unistd.h>

#include "exptsppt.h"
#include "graphic_hooks.hpp"

namespace {

// Fake hooks append their name and arguments to one shared string, and the tests compare it with
// an exact expected text, so a wrong argument, a missing call and a wrong order all show up. Tests
// that read the log clear it after registering and before the calls they check. The registered
// table outlives a test, so later tests register their own before dispatching, while the first one
// relies on nothing having been registered yet.
std::string calls;
INT16 setup_result = 0;

INT16 setup_cal() { calls += "setup;"; return setup_result; }
void draw_target(INT16 x, INT16 y) { calls += "draw " + std::to_string(x) + "," + std::to_string(y) + ";"; }
void erase_target() { calls += "erase;"; }
INT16 image_setup(INT16 w, INT16 h) { calls += "img " + std::to_string(w) + "x" + std::to_string(h) + ";"; return 5; }
void line(INT16 w, INT16 l, INT16 t, byte* p) {
  calls += "line " + std::to_string(w) + "," + std::to_string(l) + "/" + std::to_string(t) + "=" +
           std::to_string(p[0]) + ";";
}
void done_beep(INT16 e) { calls += "done " + std::to_string(e) + ";"; }
// The result depends on the event's type, so one check covers both the pointer going in and the
// value coming back: type 3 gives -2 - 3 = -5.
INT16 input_key(InputEvent* e) { return static_cast<INT16>(-2 - e->type); }
void alert(const char* m) { calls += std::string("alert ") + m + ";"; }

// Captures what a call writes to a standard stream.
std::string capture(FILE* stream, const std::function<void()>& fn) {
  // Text already buffered must go to the real stream before the descriptor is redirected, or it
  // would end up in the captured output.
  std::fflush(stream);
  char path[] = "/tmp/kxhooksXXXXXX";
  int fd = mkstemp(path);
  int saved = dup(fileno(stream));
  dup2(fd, fileno(stream));
  fn();
  // Flushed while the descriptor still points at the temporary file; after the restore, buffered
  // output would go to the original stream and be missing from the result.
  std::fflush(stream);
  dup2(saved, fileno(stream));
  close(saved);
  std::string out;
  // Descriptors made by dup2 share one file offset, so it stands after the written text and
  // reading would find nothing without this seek.
  lseek(fd, 0, SEEK_SET);
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  unlink(path);
  return out;
}

TEST(Hooks, EmptyBeforeTheFirstRegistration) {
  // Runs first in this binary.
  EXPECT_EQ(get_all_hook_functions(), nullptr);
  // Without a table, hooks that return a value give 0, and the void calls further down only have
  // to return.
  EXPECT_EQ(call_setup_cal_display(), 0);
  EXPECT_EQ(call_setup_image_display(10, 10), 0);
  InputEvent e{};
  EXPECT_EQ(call_get_input_key_hook(&e), 0);
  byte px = 0;
  call_draw_cal_target(1, 2);
  call_draw_image_line(1, 1, 1, &px);
  call_exit_cal_display();
  call_cal_done_beep(-1);
}

TEST(Hooks, DispatchPassesArgumentsAndResults) {
  HOOKFCNS t{};
  t.setup_cal_display_hook = setup_cal;
  t.draw_cal_target_hook = draw_target;
  t.setup_image_display_hook = image_setup;
  t.draw_image_line_hook = line;
  t.cal_done_beep_hook = done_beep;
  t.get_input_key_hook = input_key;
  t.alert_printf_hook = alert;
  setup_graphic_hook_functions(&t);
  t.draw_cal_target_hook = nullptr;  // the caller's table was copied
  calls.clear();
  // The fake reads this variable when it is called, so setting it after registration still decides
  // the result.
  setup_result = -7;
  EXPECT_EQ(call_setup_cal_display(), -7);
  call_draw_cal_target(320, -240);
  EXPECT_EQ(call_setup_image_display(192, 160), 5);
  byte px[2] = {42, 0};
  call_draw_image_line(192, 3, 160, px);
  call_cal_done_beep(-1);
  call_erase_cal_target();  // empty entry
  call_alert_printf_hook("50%s");
  EXPECT_EQ(calls, "setup;draw 320,-240;img 192x160;line 192,3/160=42;done -1;alert 50%s;");
  InputEvent e{};
  e.type = 3;
  EXPECT_EQ(call_get_input_key_hook(&e), -5);
}

TEST(Hooks, ARegistrationReplacesEveryEntry) {
  HOOKFCNS t{};
  t.draw_cal_target_hook = draw_target;
  t.erase_cal_target_hook = erase_target;
  setup_graphic_hook_functions(&t);
  // The draw entry is null here, and that null must overwrite the earlier hook instead of leaving
  // it active.
  HOOKFCNS u{};
  u.erase_cal_target_hook = erase_target;
  setup_graphic_hook_functions(&u);
  calls.clear();
  call_draw_cal_target(1, 1);
  call_erase_cal_target();
  EXPECT_EQ(calls, "erase;");
}

TEST(Hooks, TheStoredTableTakesEffectOnlyWhenRegisteredAgain) {
  HOOKFCNS t{};
  t.erase_cal_target_hook = erase_target;
  setup_graphic_hook_functions(&t);
  HOOKFCNS* s = get_all_hook_functions();
  ASSERT_NE(s, nullptr);
  EXPECT_NE(s, &t);
  s->draw_cal_target_hook = draw_target;
  calls.clear();
  call_draw_cal_target(1, 1);
  EXPECT_EQ(calls, "");  // changed but not registered
  // Source and stored table are the same object here, so registration must keep its entries:
  // clearing the destination before copying would lose both hooks.
  setup_graphic_hook_functions(s);
  EXPECT_EQ(get_all_hook_functions(), s);
  call_draw_cal_target(4, 5);
  call_erase_cal_target();
  EXPECT_EQ(calls, "draw 4,5;erase;");
}

TEST(Hooks, AlertWithoutAHookWritesTheTextUnchangedThenABell) {
  setup_graphic_hook_functions(nullptr);  // clears every entry
  std::string out;
  // The captures are nested so that each stream is collected separately, which shows that the text
  // goes to stderr and the bell to stdout.
  std::string err = capture(stderr, [&] {
    out = capture(stdout, [] { call_alert_printf_hook("100% done %d"); });
  });
  EXPECT_EQ(err, "100% done %d");
  EXPECT_EQ(out, "\a");
}

INT16 title_override(INT16, char*) { return 1; }
INT16 sound_override(int) { return 0; }

TEST(Hooks, OverrideSettersStoreAndRemove) {
  EXPECT_EQ(set_image_title_hook(title_override, 99), 0);
  EXPECT_EQ(set_cal_sound_hook(sound_override, 0), 0);
  EXPECT_EQ(kx::override_hooks.image_title, title_override);
  EXPECT_EQ(kx::override_hooks.cal_sound, sound_override);
  EXPECT_EQ(kx::override_hooks.draw_image_line, nullptr);
  EXPECT_EQ(set_image_title_hook(nullptr, 0), 0);
  EXPECT_EQ(kx::override_hooks.image_title, nullptr);
}

}  // namespace
