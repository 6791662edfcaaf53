// linux_keys.cpp -- keys pressed on the display PC, from the SDL 1.2 event
// queue of the experiment window, turned into the library's key codes and
// kept in a small key queue for the toolkit's loops; the
// application-terminated flag that a window-close event sets.
//
// Application thread only (it owns the SDL event queue); no locks.  This
// key queue is not the tracker's key and button queue: the two meet only in
// echo_key, which passes each local key on to the tracker.
#include <SDL.h>

#include "display_keys.hpp"
#include "exptsppt.h"
#include "kestrix.h"
#include "stop_signal.hpp"

namespace {
namespace localkeys {

constexpr UINT16 kTerminate = 0x7FFF;

struct DisplayKeyItem {
  UINT16 code;  // key code
  INT16 type;   // 0: from the keyboard; 10: the termination entry
  UINT32 time_ms;  // current_time() when queued
};
static_assert(sizeof(DisplayKeyItem) == 8);

constexpr int kQueueLen = 16;
DisplayKeyItem display_keys[kQueueLen];
int display_keys_head = 0;
int display_keys_tail = 0;
int display_key_count = 0;

int application_terminated_flag = 0;
int alt_rtn = 0;  // alternates the termination code

void clear_display_keys() {
  display_keys_head = 0;
  display_keys_tail = 0;
  display_key_count = 0;
}

// Appends; 1 when the oldest entry had to be dropped.
int write_display_key(UINT16 code, INT16 type, UINT32 time) {
  display_keys[display_keys_tail] = DisplayKeyItem{code, type, time};
  display_keys_tail = (display_keys_tail + 1) % kQueueLen;
  if (display_key_count == kQueueLen) {
    display_keys_head = (display_keys_head + 1) % kQueueLen;
    return 1;
  }
  ++display_key_count;
  return 0;
}

// -1 for a null k; 1 with the termination entry while the application is
// marked terminated (the queue is left alone); 0 when empty; else 1 with
// the oldest entry, which is removed.
int read_display_key(DisplayKeyItem* k) {
  if (!k) return -1;
  if (application_terminated_flag || kx::stop_signalled()) {
    *k = DisplayKeyItem{kTerminate, 10, 0};
    return 1;
  }
  if (display_key_count == 0) return 0;
  *k = display_keys[display_keys_head];
  display_keys_head = (display_keys_head + 1) % kQueueLen;
  --display_key_count;
  return 1;
}

UINT16 translate_symbol(int sym) {
  switch (sym) {
    case SDLK_UP: return 0x4800;
    case SDLK_DOWN: return 0x5000;
    case SDLK_RIGHT: return 0x4D00;
    case SDLK_LEFT: return 0x4B00;
    case SDLK_PAGEUP: return 0x4900;
    case SDLK_PAGEDOWN: return 0x5100;
    case SDLK_F1: return 0x3B00;
    case SDLK_F2: return 0x3C00;
    case SDLK_F3: return 0x3D00;
    case SDLK_F4: return 0x3E00;
    case SDLK_F5: return 0x3F00;
    case SDLK_F6: return 0x4000;
    case SDLK_F7: return 0x4100;
    case SDLK_F8: return 0x4200;
    case SDLK_F9: return 0x4300;
    case SDLK_F10: return 0x4400;
    case 1: return 0;  // 1 is the "ignore" code of the loops, never a key
    default: return static_cast<UINT16>(sym);  // Backspace, Tab, Return, Escape, letters, ...
  }
}

// The alternating answer while a break is in force: 0x7FFF three times
// out of four, 0 every fourth time.
UINT16 break_code() {
  ++alt_rtn;
  return (alt_rtn % 4) != 0 ? kTerminate : 0;
}

}  // namespace localkeys
}  // namespace

extern "C" {

UINT16 translate_key_message(SDL_Event* event) {
  if (!event || event->type != SDL_KEYDOWN) return 0;
  return localkeys::translate_symbol(event->key.keysym.sym);
}

UINT16 process_key_messages(SDL_Event* event) {
  if (!event || event->type != SDL_KEYDOWN) return 0;
  UINT16 code = translate_key_message(event);
  if (code == 0) return 1;
  localkeys::write_display_key(code, 0, current_time());
  return code;
}

INT16 message_pump(HWND /*dialog_hook*/) {
  SDL_Event ev;
  while (SDL_PollEvent(&ev) > 0) {
    if (ev.type == SDL_QUIT) terminal_break(1);
    process_key_messages(&ev);
  }
  return break_pressed();
}

INT16 key_message_pump(void) {
  SDL_Event ev;
  SDL_PumpEvents();
  while (SDL_PeepEvents(&ev, 1, SDL_GETEVENT, SDL_KEYDOWNMASK) > 0) process_key_messages(&ev);
  return break_pressed();
}

void pump_delay(UINT32 del) {
  const UINT32 start_ms = current_time();
  for (;;) {
    const UINT32 elapsed_ms = current_time() - start_ms;
    if (elapsed_ms >= del) break;
    if (del > 20 && elapsed_ms < del - 20) message_pump(nullptr);
  }
}

UINT16 read_getkey_queue(void) {
  if (break_pressed()) return localkeys::break_code();
  localkeys::DisplayKeyItem k;
  return localkeys::read_display_key(&k) == 1 ? k.code : 0;
}

UINT16 getkey(void) { return kx::display_keys::take(); }

UINT16 echo_key(void) { return kx::display_keys::take_and_forward(); }

void flush_getkey_queue(void) { localkeys::clear_display_keys(); }

void terminal_break(INT16 assrt) {
  exit_calibration();
  localkeys::application_terminated_flag = assrt ? 1 : 0;
}

INT16 application_terminated(void) {
  // A stop signal (kestrix_stop_on_signals) counts as the terminate key.
  return kx::display_keys::ending() ? 1 : 0;
}

short GetAsyncKeyState(int key) {
  SDL_Event ev;
  if (SDL_PeepEvents(&ev, 1, SDL_GETEVENT, SDL_KEYDOWNMASK) <= 0) return 0;
  return ev.key.keysym.sym == key ? static_cast<short>(0x8000) : 0;
}

INT16 escape_pressed(void) { return (GetAsyncKeyState(SDLK_ESCAPE) & 0x8000) ? 1 : 0; }

INT16 break_pressed(void) {
  if (localkeys::application_terminated_flag || kx::stop_signalled()) return 1;
  if (!(GetAsyncKeyState(SDLK_LCTRL) & 0x8000)) return 0;
  if (!(GetAsyncKeyState(SDLK_RCTRL) & 0x8000)) return 0;
  return (GetAsyncKeyState(67) & 0x8000) ? 1 : 0;
}

}  // extern "C"

// ---- the toolkit's way in ----

UINT16 kx::display_keys::take() noexcept {
  message_pump(nullptr);
  return read_getkey_queue();
}

UINT16 kx::display_keys::take_and_forward() noexcept {
  message_pump(nullptr);
  if (break_pressed()) return localkeys::break_code();
  localkeys::DisplayKeyItem k;
  if (localkeys::read_display_key(&k) != 1) return 0;
  if (k.code == 0 || k.code == 1 || k.code == localkeys::kTerminate) return k.code;
  kestrix_send_keybutton(k.code, 0, static_cast<INT16>(k.type == 0 ? 10 : 1));
  return k.code;
}

bool kx::display_keys::ending() noexcept {
  return localkeys::application_terminated_flag != 0 || kx::stop_signalled();
}
