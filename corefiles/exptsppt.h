/* exptsppt.h -- the experiment toolkit: input event records, the graphics
 * hook table, the display description, keyboard input and the input event
 * history.
 *
 * Plain C; compiles as C99 and as C++.  Every name here is exported
 * unmangled.  The sections follow the toolkit's modules.
 */
#ifndef KESTRIX_EXPTSPPT_H
#define KESTRIX_EXPTSPPT_H

#include "eyetypes.h"

/* SDL 1.2 records, used by pointer only. */
struct SDL_Surface;
union SDL_Event;

#ifdef __cplusplus
extern "C" {
#endif

/* ==== Display records ==== */

/* A window: the SDL surface drawn into. */
typedef struct SDL_Surface* HWND;

/* A colour, 0x00RRGGBB. */
typedef UINT32 COLORREF;

typedef struct {
  INT32 left;    /* first column */
  INT32 top;     /* first row */
  INT32 right;   /* last column (width - 1) */
  INT32 bottom;  /* last row (height - 1) */
  INT32 width;   /* display width in pixels */
  INT32 height;  /* display height in pixels */
  INT32 bits;    /* bits per pixel */
  INT32 palsize; /* palette size (0: no palette) */
  INT32 palrsvd; /* palette entries reserved by the system */
  INT32 pages;   /* display pages */
  float refresh; /* refresh rate in Hz */
  INT32 winnt;   /* platform marker */
} DISPLAYINFO;

/* ==== Input events ==== */

/* The kinds in `type` are chosen by whoever fills the events; the search
 * calls select events by a mask ANDed with `type`. */
typedef struct {
  byte type;  /* event kind */
  byte state; /* key state */
  short key;  /* key code */
} KeyInput;

typedef struct {
  byte type;   /* event kind */
  byte which;  /* which mouse */
  byte state;  /* button state */
  UINT16 x, y; /* pointer position */
  UINT16 xrel, yrel; /* motion since the last event */
} MouseMotionEvent;

typedef struct {
  byte type;   /* event kind */
  byte which;  /* which mouse */
  byte button; /* which button */
  byte state;  /* pressed or released */
  UINT16 x, y; /* pointer position */
} MouseButtonEvent;

typedef union {
  byte type; /* the kind, shared by all members */
  KeyInput key;
  MouseMotionEvent motion;
  MouseButtonEvent button;
} InputEvent;

/* The history of input events (31 events; the oldest is dropped when
 * full).  It exists from the first kestrix_flush_input_event on; before
 * that the calls below do nothing and return 0. */
KX_API void kestrix_flush_input_event(void);
KX_API int processMouseEvents(InputEvent* event);
KX_API int kestrix_peep_input_event(InputEvent* event, int mask);
KX_API int kestrix_peep_last_input_event(InputEvent* event, int mask);
KX_API int kestrix_get_input_event(InputEvent* event, int mask);

/* ==== Graphics hooks ==== */

/* The table of display and sound functions the toolkit calls through.
 * An empty (null) entry makes its call do nothing, or return 0. */
typedef struct {
  INT16 (*setup_cal_display_hook)(void);
  void (*exit_cal_display_hook)(void);
  void (*record_abort_hide_hook)(void);
  INT16 (*setup_image_display_hook)(INT16 width, INT16 height);
  void (*image_title_hook)(INT16 threshold, char* cam_name);
  void (*draw_image_line_hook)(INT16 width, INT16 line, INT16 totlines, byte* pixels);
  void (*set_image_palette_hook)(INT16 ncolors, byte* r, byte* g, byte* b);
  void (*exit_image_display_hook)(void);
  void (*clear_cal_display_hook)(void);
  void (*erase_cal_target_hook)(void);
  void (*draw_cal_target_hook)(INT16 x, INT16 y);
  void (*cal_target_beep_hook)(void);
  void (*cal_done_beep_hook)(INT16 error);
  void (*dc_done_beep_hook)(INT16 error);
  void (*dc_target_beep_hook)(void);
  INT16 (*get_input_key_hook)(InputEvent* event);
  void (*alert_printf_hook)(const char* msg);
} HOOKFCNS;

/* Registers a table: all 17 entries are copied from *hooks (the caller's
 * table need not outlive the call).  Null clears every entry. */
KX_API void setup_graphic_hook_functions(HOOKFCNS* hooks);
/* The library's stored copy of the table registered last; null before the
 * first registration.  Change an entry there and register it again. */
KX_API HOOKFCNS* get_all_hook_functions(void);

KX_API INT16 call_setup_cal_display(void);
KX_API void call_exit_cal_display(void);
KX_API void call_record_abort_hide(void);
KX_API INT16 call_setup_image_display(INT16 width, INT16 height);
KX_API void call_image_title(INT16 threshold, char* cam_name);
KX_API void call_draw_image_line(INT16 width, INT16 line, INT16 totlines, byte* pixels);
KX_API void call_set_image_palette(INT16 ncolors, byte* r, byte* g, byte* b);
KX_API void call_exit_image_display(void);
KX_API void call_clear_cal_display(void);
KX_API void call_erase_cal_target(void);
KX_API void call_draw_cal_target(INT16 x, INT16 y);
KX_API void call_cal_target_beep(void);
KX_API void call_cal_done_beep(INT16 error);
KX_API void call_dc_done_beep(INT16 error);
KX_API void call_dc_target_beep(void);
KX_API INT16 call_get_input_key_hook(InputEvent* event);
/* With no alert hook: msg unchanged to standard error, then a bell to
 * standard output. */
KX_API void call_alert_printf_hook(const char* msg);

/* Override hooks consulted by the default SDL graphics before they draw;
 * each gets the arguments of the function it overrides.  A setter stores
 * its hook (null removes it), ignores `options` and returns 0. */
typedef INT16 (*KX_VOID_OVERRIDE)(void);
typedef INT16 (*KX_SIZE_OVERRIDE)(INT16 width, INT16 height);
typedef INT16 (*KX_TITLE_OVERRIDE)(INT16 threshold, char* cam_name);
typedef INT16 (*KX_LINE_OVERRIDE)(INT16 width, INT16 line, INT16 totlines, byte* pixels);
typedef INT16 (*KX_PALETTE_OVERRIDE)(INT16 ncolors, byte* r, byte* g, byte* b);
typedef INT16 (*KX_TARGET_OVERRIDE)(INT16 x, INT16 y);
typedef INT16 (*KX_SOUND_OVERRIDE)(int sound);

KX_API INT16 set_setup_cal_display_hook(KX_VOID_OVERRIDE hookfn, int options);
KX_API INT16 set_clear_cal_display_hook(KX_VOID_OVERRIDE hookfn, int options);
KX_API INT16 set_erase_cal_target_hook(KX_VOID_OVERRIDE hookfn, int options);
KX_API INT16 set_draw_cal_target_hook(KX_TARGET_OVERRIDE hookfn, int options);
KX_API INT16 set_exit_cal_display_hook(KX_VOID_OVERRIDE hookfn, int options);
KX_API INT16 set_record_abort_hide_hook(KX_VOID_OVERRIDE hookfn, int options);
KX_API INT16 set_cal_sound_hook(KX_SOUND_OVERRIDE hookfn, int options);
KX_API INT16 set_setup_image_display_hook(KX_SIZE_OVERRIDE hookfn, int options);
KX_API INT16 set_image_title_hook(KX_TITLE_OVERRIDE hookfn, int options);
KX_API INT16 set_draw_image_line_hook(KX_LINE_OVERRIDE hookfn, int options);
KX_API INT16 set_set_image_palette_hook(KX_PALETTE_OVERRIDE hookfn, int options);
KX_API INT16 set_exit_image_display_hook(KX_VOID_OVERRIDE hookfn, int options);

/* ==== Keyboard ==== */

/* Key codes: 0 no key; 0x7FFF terminate (the program is being closed);
 * 0x4800 up, 0x5000 down, 0x4D00 right, 0x4B00 left, 0x4900 page up,
 * 0x5100 page down, 0x3B00 to 0x4400 F1 to F10; otherwise the SDL key
 * symbol (lower-case character codes for letters). */

/* Set to 1 by exit_calibration; each setup, calibration and drift
 * correction loop clears it when it starts and ends when it sees it set. */
extern KX_API int break_calibration;
KX_API void exit_calibration(void);
KX_API void terminal_break(INT16 assrt);
KX_API INT16 application_terminated(void);

KX_API UINT16 translate_key_message(union SDL_Event* event);
KX_API UINT16 process_key_messages(union SDL_Event* event);
KX_API INT16 message_pump(HWND dialog_hook);
KX_API INT16 key_message_pump(void);
KX_API void pump_delay(UINT32 del);
KX_API UINT16 getkey(void);
KX_API UINT16 read_getkey_queue(void);
KX_API UINT16 echo_key(void);
KX_API void flush_getkey_queue(void);
KX_API short GetAsyncKeyState(int key);
KX_API INT16 escape_pressed(void);
KX_API INT16 break_pressed(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KESTRIX_EXPTSPPT_H */
