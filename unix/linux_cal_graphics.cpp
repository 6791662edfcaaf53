// linux_cal_graphics.cpp -- the default calibration screen on SDL 1.2: the
// calibration window, clearing, the target disc with its hole, and the
// feedback sounds played through SDL's audio callback.
//
// Drawing runs on the application thread.  The mixing function runs on
// SDL's audio thread, which holds SDL's audio lock while it mixes; the
// application thread touches the sound record only under that same lock.
#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alert.hpp"
#include "diagnostics.hpp"
#include "exptsppt.h"
#include "graphic_hooks.hpp"
#include "linux_graphics.hpp"
#include "sdl_draw.hpp"

HWND kestrix_window = nullptr;
SDL_Color cal_foreground_color = {0, 0, 0, 0};
SDL_Color cal_background_color = {180, 180, 180, 0};
int cal_graphics_enabled = 1;
int in_calibration = 0;
KXWAVE wave = {0, 0, 0, nullptr, 0, 0, 0};

namespace {

constexpr INT16 kNone = -32768;
INT16 target_x = kNone;  // the target drawn last, kNone when none is
INT16 target_y = kNone;
int outer_radius = 8;
int hole_radius = 2;

bool window_owned = false;  // opened by the library, not the program's
int audio_open = 0;
SDL_AudioSpec device{};  // the format the audio device was opened with

Uint32 map(SDL_Surface* s, const SDL_Color& c) { return SDL_MapRGB(s->format, c.r, c.g, c.b); }

Uint16 clamp16(long v) { return static_cast<Uint16>(std::clamp<long>(v, 0, 65535)); }

// Fills what the display description covers, from the top-left corner.
void fill_display(SDL_Surface* s) {
  SDL_Rect all{0, 0, clamp16(dispinfo.width), clamp16(dispinfo.height)};
  SDL_FillRect(s, &all, map(s, cal_background_color));  // SDL clips to the surface
}

// A sound that cannot be played is shown as an alert: the text, then the
// bell in its place.
void sound_alert(const char* what, const char* detail) {
  char text[512];
  std::snprintf(text, sizeof text, "%s%s\n", what, detail ? detail : "");
  kx::write_alert(text);
}

void fillerup(void*, Uint8* stream, int len) {
  if (!wave.sound || len <= 0) return;
  const Uint32 left = wave.soundpos < wave.soundlen ? wave.soundlen - wave.soundpos : 0;
  if (static_cast<Uint32>(len) >= left) {
    wave.done = 1;
    len = static_cast<int>(left);
  }
  if (len <= 0) return;
  SDL_MixAudio(stream, wave.sound + wave.soundpos, static_cast<Uint32>(len), SDL_MIX_MAXVOLUME);
  wave.soundpos += static_cast<Uint32>(len);
  kx::notice(KX_NOTICE_DIAGNOSTIC, "fillerup \n");
}

// The file's samples in the device's format, in memory of our own (freed
// with free); null when the file cannot be read or converted.
Uint8* load_sound(const char* name, Uint32* len, SDL_AudioSpec* spec) {
  Uint8* data = nullptr;
  Uint32 n = 0;
  if (!SDL_LoadWAV(name, spec, &data, &n)) return nullptr;
  SDL_AudioCVT cvt{};
  int need = 0;
  if (audio_open) {
    need = SDL_BuildAudioCVT(&cvt, spec->format, spec->channels, spec->freq, device.format, device.channels,
                             device.freq);
    if (need < 0) {
      SDL_FreeWAV(data);
      return nullptr;
    }
  }
  const size_t room = need > 0 ? static_cast<size_t>(n) * static_cast<size_t>(cvt.len_mult) : n;
  auto* copy = static_cast<Uint8*>(std::malloc(room ? room : 1));
  if (!copy) {
    SDL_FreeWAV(data);
    return nullptr;
  }
  std::memcpy(copy, data, n);
  SDL_FreeWAV(data);
  if (need > 0) {
    cvt.buf = copy;
    cvt.len = static_cast<int>(n);
    if (SDL_ConvertAudio(&cvt) < 0) {
      std::free(copy);
      return nullptr;
    }
    n = static_cast<Uint32>(cvt.len_cvt);
  }
  *len = n;
  return copy;
}

}  // namespace

namespace kx::graphics {

void set_window_owned(bool owned) { window_owned = owned; }

Uint32 background_pixel(SDL_Surface* s) { return map(s, cal_background_color); }

}  // namespace kx::graphics

extern "C" {

HWND validate_window(HWND hwnd) {
  pump_delay(10);
  kx::notice(KX_NOTICE_NOT_IMPLEMENTED, "validate_window Not Implemented yet \n");
  return hwnd;
}

INT16 set_kestrix_window(HWND hwnd) {
  exit_calibration();
  if (!validate_window(hwnd)) return -1;
  kestrix_window = hwnd;
  window_owned = false;
  target_x = target_y = kNone;
  in_calibration = 0;
  terminal_break(0);
  return 0;
}

void release_kestrix_window(void) {
  if (!kestrix_window) return;
  // SDL keeps its own display surface until the next video mode or its
  // shutdown (freeing it is a no-op); a program's surface stays the
  // program's.  Either way the window is forgotten, so nothing draws on it
  // again and a later init_expt_graphics opens the display anew.
  if (window_owned && kestrix_window != SDL_GetVideoSurface()) SDL_FreeSurface(kestrix_window);
  kestrix_window = nullptr;
  window_owned = false;
  target_x = target_y = kNone;
}

INT16 setup_cal_display(void) {
  if (!kestrix_window) {
    if (!application_terminated()) kx::notice(KX_NOTICE_DIAGNOSTIC, "No valid calibration window.\n");
    return -1;
  }
  INT16 result = kx::override_hooks.setup_cal_display ? kx::override_hooks.setup_cal_display() : 0;
  cal_graphics_enabled = 0;
  if (result == -1) return -1;
  if (result == 0) {
    cal_graphics_enabled = 1;
    clear_cal_display();
  }
  in_calibration = 1;
  return 0;
}

void clear_cal_display(void) {
  if (!kestrix_window) return;
  fill_display(kestrix_window);
  kx::graphics::show(kestrix_window);
  target_x = target_y = kNone;
}

void exit_cal_display(void) {
  clear_cal_display();
  in_calibration = 0;
}

void draw_cal_target(INT16 x, INT16 y) {
  if (!kestrix_window) return;
  target_x = x;
  target_y = y;
  kx::draw::Draw_FillEllipse(kestrix_window, x, y, outer_radius, outer_radius,
                             map(kestrix_window, cal_foreground_color));
  kx::draw::Draw_FillEllipse(kestrix_window, x, y, hole_radius, hole_radius,
                             map(kestrix_window, cal_background_color));
  kx::graphics::show(kestrix_window);
}

void erase_cal_target(void) {
  if (!kestrix_window) return;
  if (target_x == kNone || target_y == kNone) return;
  kx::draw::Draw_FillEllipse(kestrix_window, target_x, target_y, outer_radius, outer_radius,
                             map(kestrix_window, cal_background_color));
  kx::graphics::show(kestrix_window);
  target_x = target_y = kNone;
}

void record_abort_hide(void) {
  if (kx::override_hooks.record_abort_hide) kx::override_hooks.record_abort_hide();
}

void set_target_size(UINT16 diameter, UINT16 holesize) {
  outer_radius = (static_cast<int>(diameter) + 1) / 2;
  hole_radius = (static_cast<int>(holesize) + 1) / 2;
}

void set_calibration_colors(SDL_Color* fg, SDL_Color* bg) {
  kx::notice(KX_NOTICE_DIAGNOSTIC, "Setting Calibration Colors \n");
  if (fg) cal_foreground_color = *fg;
  if (bg) {
    cal_background_color = *bg;
    if (kestrix_window) {
      fill_display(kestrix_window);
      kx::graphics::show(kestrix_window);
    }
  }
}

void playSound(const char* sound) {
  if (!kestrix_window || !sound) return;
  SDL_AudioSpec spec{};
  Uint32 len = 0;
  Uint8* data = load_sound(sound, &len, &spec);
  if (!data) {
    sound_alert("Couldn't load ", sound);
    return;
  }
  if (!audio_open) {
    spec.callback = fillerup;
    spec.userdata = nullptr;
    // With no obtained record SDL converts to exactly this format, so the
    // device keeps the first sound's format; later sounds are converted.
    if (SDL_OpenAudio(&spec, nullptr) < 0) {
      sound_alert("Couldn't open audio: ", SDL_GetError());
      std::free(data);
      return;
    }
    device = spec;
    audio_open = 1;
  }
  // Swap the sound under the audio lock, so the mixing function never sees
  // a half-replaced record; the old data is freed once it cannot be read.
  SDL_LockAudio();
  Uint8* old = wave.sound;
  wave.freq = device.freq;
  wave.format = device.format;
  wave.channels = device.channels;
  wave.sound = data;
  wave.soundlen = len;
  wave.soundpos = 0;
  wave.done = 0;
  SDL_UnlockAudio();
  std::free(old);

  SDL_PauseAudio(0);
  for (;;) {
    SDL_LockAudio();
    const int done = wave.done;
    SDL_UnlockAudio();
    if (done || SDL_GetAudioStatus() != SDL_AUDIO_PLAYING) break;
    SDL_Delay(1000);
  }
  SDL_PauseAudio(1);  // idle until the next sound
}

void cal_sound(int) { playSound(const_cast<char*>("calsound.wav")); }
void cal_target_beep(void) { playSound(const_cast<char*>("caltargetbeep.wav")); }
void cal_done_beep(INT16) { playSound(const_cast<char*>("caldonebeep.wav")); }
void dc_target_beep(void) { playSound(const_cast<char*>("dctargetbeep.wav")); }
void dc_done_beep(INT16) { playSound(const_cast<char*>("dcdonebeep.wav")); }

void set_cal_sounds(const char*, const char*, const char*) { kx::notice(KX_NOTICE_NOT_IMPLEMENTED, "set_cal_sounds not implemented yet \n"); }
void set_dcorr_sounds(const char*, const char*, const char*) { kx::notice(KX_NOTICE_NOT_IMPLEMENTED, "set_dcorr_sounds not implemented yet \n"); }
void save_system_colors(void) {}
void restore_system_colors(void) {}
void MessageBox(void*) {}
int MessageBeep(int) { return 0; }

}  // extern "C"
