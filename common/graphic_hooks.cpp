// graphic_hooks.cpp -- the table of display and sound hooks the toolkit
// calls through, and the override hooks of the default SDL graphics.
//
// Application thread only; nothing here is locked.
#include "diagnostics.hpp"
#include "graphic_hooks.hpp"

#include "alert.hpp"

namespace kx {
constinit OverrideHooks override_hooks{};
}  // namespace kx

namespace {

// The stored table lives for the whole process.  Its storage is static, so
// registering can never fail for want of memory; `stored` stays null until
// the first registration, as callers of get_all_hook_functions expect.
constinit HOOKFCNS stored_table{};
constinit HOOKFCNS* stored = nullptr;

// The active entries: a copy taken at each registration, so changing the
// stored table without registering it again changes nothing.
constinit HOOKFCNS active{};

}  // namespace

extern "C" {

void setup_graphic_hook_functions(HOOKFCNS* hooks) {
  if (!stored) stored = &stored_table;
  HOOKFCNS incoming{};
  if (hooks) incoming = *hooks;  // a null table clears every entry
  if (hooks != stored) *stored = incoming;
  active = incoming;
}

HOOKFCNS* get_all_hook_functions(void) { return stored; }

INT16 call_setup_cal_display(void) {
  return active.setup_cal_display_hook ? active.setup_cal_display_hook() : 0;
}
void call_exit_cal_display(void) {
  if (active.exit_cal_display_hook) active.exit_cal_display_hook();
}
void call_record_abort_hide(void) {
  if (active.record_abort_hide_hook) active.record_abort_hide_hook();
}
INT16 call_setup_image_display(INT16 width, INT16 height) {
  return active.setup_image_display_hook ? active.setup_image_display_hook(width, height) : 0;
}
void call_image_title(INT16 threshold, char* cam_name) {
  if (active.image_title_hook) active.image_title_hook(threshold, cam_name);
}
void call_draw_image_line(INT16 width, INT16 line, INT16 totlines, byte* pixels) {
  if (active.draw_image_line_hook) active.draw_image_line_hook(width, line, totlines, pixels);
}
void call_set_image_palette(INT16 ncolors, byte* r, byte* g, byte* b) {
  if (active.set_image_palette_hook) active.set_image_palette_hook(ncolors, r, g, b);
}
void call_exit_image_display(void) {
  if (active.exit_image_display_hook) active.exit_image_display_hook();
}
void call_clear_cal_display(void) {
  if (active.clear_cal_display_hook) active.clear_cal_display_hook();
}
void call_erase_cal_target(void) {
  if (active.erase_cal_target_hook) active.erase_cal_target_hook();
}
void call_draw_cal_target(INT16 x, INT16 y) {
  if (active.draw_cal_target_hook) active.draw_cal_target_hook(x, y);
}
void call_cal_target_beep(void) {
  if (active.cal_target_beep_hook) active.cal_target_beep_hook();
}
void call_cal_done_beep(INT16 error) {
  if (active.cal_done_beep_hook) active.cal_done_beep_hook(error);
}
void call_dc_done_beep(INT16 error) {
  if (active.dc_done_beep_hook) active.dc_done_beep_hook(error);
}
void call_dc_target_beep(void) {
  if (active.dc_target_beep_hook) active.dc_target_beep_hook();
}
INT16 call_get_input_key_hook(InputEvent* event) {
  return active.get_input_key_hook ? active.get_input_key_hook(event) : 0;
}

void call_alert_printf_hook(const char* msg) {
  if (active.alert_printf_hook) {
    active.alert_printf_hook(msg);
    return;
  }
  kx::write_alert(msg);  // the text goes out as it is: it is not a format
}

#define KX_OVERRIDE_SETTER(name, type, field)  \
  INT16 name(type hookfn, int /*options*/) {   \
    kx::override_hooks.field = hookfn;         \
    return 0;                                  \
  }

KX_OVERRIDE_SETTER(set_setup_cal_display_hook, KX_VOID_OVERRIDE, setup_cal_display)
KX_OVERRIDE_SETTER(set_clear_cal_display_hook, KX_VOID_OVERRIDE, clear_cal_display)
KX_OVERRIDE_SETTER(set_erase_cal_target_hook, KX_VOID_OVERRIDE, erase_cal_target)
KX_OVERRIDE_SETTER(set_draw_cal_target_hook, KX_TARGET_OVERRIDE, draw_cal_target)
KX_OVERRIDE_SETTER(set_exit_cal_display_hook, KX_VOID_OVERRIDE, exit_cal_display)
KX_OVERRIDE_SETTER(set_record_abort_hide_hook, KX_VOID_OVERRIDE, record_abort_hide)
KX_OVERRIDE_SETTER(set_cal_sound_hook, KX_SOUND_OVERRIDE, cal_sound)
KX_OVERRIDE_SETTER(set_setup_image_display_hook, KX_SIZE_OVERRIDE, setup_image_display)
KX_OVERRIDE_SETTER(set_image_title_hook, KX_TITLE_OVERRIDE, image_title)
KX_OVERRIDE_SETTER(set_draw_image_line_hook, KX_LINE_OVERRIDE, draw_image_line)
KX_OVERRIDE_SETTER(set_set_image_palette_hook, KX_PALETTE_OVERRIDE, set_image_palette)
KX_OVERRIDE_SETTER(set_exit_image_display_hook, KX_VOID_OVERRIDE, exit_image_display)

#undef KX_OVERRIDE_SETTER

}  // extern "C"
