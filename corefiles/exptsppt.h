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

/* Override hooks of the default SDL graphics, apart from the hook table.
 * A setter stores its hook (null removes it), ignores `options` and
 * returns 0; a hook stays set until its setter is called again.  A hook
 * that is consulted is called before its default function draws, with that
 * function's arguments.  Six are consulted, six only stored:
 *
 *   setter                          consulted by        the hook's result
 *   set_setup_cal_display_hook      setup_cal_display   -1: the setup fails
 *                                                       with -1; 0: default
 *                                                       graphics on, display
 *                                                       cleared; other: the
 *                                                       default graphics off
 *   set_record_abort_hide_hook      record_abort_hide   ignored
 *   set_image_title_hook            image_title         nonzero: no default title
 *   set_draw_image_line_hook        draw_image_line     nonzero: no default line
 *   set_set_image_palette_hook      set_image_palette   nonzero: no default palette
 *   set_exit_image_display_hook     exit_image_display  nonzero: image mode ends
 *                                                       without the default
 *                                                       clean-up
 *   set_clear_cal_display_hook, set_erase_cal_target_hook,
 *   set_draw_cal_target_hook, set_exit_cal_display_hook, set_cal_sound_hook,
 *   set_setup_image_display_hook    nothing: stored only, no effect */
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

/* ==== Camera image display ==== */

/* Shows the tracker's camera image through the image hooks while the
 * tracker is in camera-image mode.  0 when the tracker leaves that mode or
 * the image display cannot be set up; 0x7FFF on the terminate key. */
KX_API INT16 image_mode_display(void);
/* The corneal threshold of the latest palette, -1 when it carries none. */
KX_API int get_corneal_threshold(void);
/* A title hook records here the corneal threshold its title now shows. */
KX_API void set_last_corneal_threshold(int new_thrushold);
KX_API int get_last_corneal_threshold(void);

/* ==== Setup, calibration and drift correction ==== */

/* Nonzero (default 1): keys pressed on the display PC are forwarded to the
 * tracker while the loops run. */
extern KX_API INT16 allow_local_control;
/* Nonzero (default 1): space on the display PC accepts the target fixation. */
extern KX_API INT16 allow_local_trigger;

/* The whole setup procedure: 0 when the tracker leaves its setup modes (or
 * on Escape with a dummy connection); 27 when broken off (exit_calibration,
 * the application ending, the connection lost); -1 when not connected or
 * the tracker never entered setup; 0x7FFF on the terminate key. */
KX_API INT16 do_tracker_setup(void);
/* Calibration, validation or drift-correction targets while the tracker is
 * in target mode.  Returns the latest result (1000: none in the last
 * pass), -1 when broken off or not connected, 0x7FFF on the terminate key. */
KX_API INT16 target_mode_display(void);
/* One drift correction at (x, y); draw nonzero: the target is drawn and
 * removed here; allow_setup nonzero: an abort goes into the setup menu.
 * Returns 0 on success, the tracker's positive failure code, 27 on abort,
 * -1 when broken off, not connected or the tracker never started it,
 * 0x7FFF on the terminate key or when the application is ending. */
KX_API INT16 do_drift_correct(INT16 x, INT16 y, INT16 draw, INT16 allow_setup);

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

/* ==== Default SDL display ==== */

/* The display start-up: opens SDL's full-screen surface as the calibration
 * window, loads the text font and clears the screen.  The library's own
 * display description; 1 while the retrace notice applies; 0 after SDL's
 * audio could not be started. */
extern KX_API DISPLAYINFO dispinfo;
extern KX_API int video_retrace_works;
extern KX_API int sdlaudio;

/* s: the program's own surface, or null to open the full-screen display.
 * 0 on success or when a window is already set; -1 when the video mode or
 * the font "font02.png" (read from the working directory) fails; no window
 * is set then.  Registers the default graphics hooks when the program has
 * registered no table of its own. */
KX_API INT16 init_expt_graphics(HWND s, DISPLAYINFO* info);
/* Forgets the window (a later init_expt_graphics opens the display again). */
KX_API void close_expt_graphics(void);
KX_API void get_display_information(DISPLAYINFO* di);
KX_API void wait_for_video_refresh(void);
KX_API INT16 in_vertical_retrace(void);
KX_API void wait_for_drawing(HWND hwnd);
KX_API void clear_window(HWND hwnd, COLORREF color);

/* The calibration screen.  SDL's colour record (r, g, b, unused). */
struct SDL_Color;

/* The loaded sound, shared with SDL's audio thread: read it only between
 * SDL_LockAudio and SDL_UnlockAudio. */
typedef struct {
  int freq;          /* samples per second */
  UINT16 format;     /* SDL audio format code */
  byte channels;     /* 1 mono, 2 stereo */
  byte* sound;       /* sample data, null when none is loaded */
  UINT32 soundlen;   /* length of the sample data in bytes */
  UINT32 soundpos;   /* play position in bytes */
  int done;          /* set when the sound has played to its end */
} KXWAVE;

extern KX_API HWND kestrix_window;                       /* null: no window */
extern KX_API struct SDL_Color cal_foreground_color;     /* target disc */
extern KX_API struct SDL_Color cal_background_color;     /* screen and hole */
extern KX_API int cal_graphics_enabled;
extern KX_API int in_calibration;
extern KX_API KXWAVE wave;

/* 0, or -1 for a null window.  The window stays the program's. */
KX_API INT16 set_kestrix_window(HWND hwnd);
/* Forgets the window; a program's own surface is never freed. */
KX_API void release_kestrix_window(void);
KX_API HWND validate_window(HWND hwnd);
KX_API INT16 setup_cal_display(void);
KX_API void exit_cal_display(void);
KX_API void clear_cal_display(void);
KX_API void draw_cal_target(INT16 x, INT16 y);
KX_API void erase_cal_target(void);
KX_API void record_abort_hide(void);
KX_API void cal_target_beep(void);
KX_API void dc_target_beep(void);
KX_API void cal_done_beep(INT16 error);
KX_API void dc_done_beep(INT16 error);
KX_API void cal_sound(int sound);
/* Plays a WAV file to its end (the call waits for it). */
KX_API void playSound(const char* sound);
/* Target diameter and hole diameter in pixels (defaults 16 and 4). */
KX_API void set_target_size(UINT16 diameter, UINT16 holesize);
/* Either may be null; a new background clears the screen. */
KX_API void set_calibration_colors(struct SDL_Color* fg, struct SDL_Color* bg);
KX_API void set_cal_sounds(const char* ontarget, const char* ongood, const char* onbad);
KX_API void set_dcorr_sounds(const char* ontarget, const char* ongood, const char* onbad);
KX_API void save_system_colors(void);
KX_API void restore_system_colors(void);
KX_API void MessageBox(void* unused);
KX_API int MessageBeep(int x);

/* The camera image, centred in the calibration window and magnified by 1,
 * 2 or 3 for the display height, with its title underneath.  The
 * rectangle below is only stored. */
extern KX_API INT16 camera_image_window_l;
extern KX_API INT16 camera_image_window_t;
extern KX_API INT16 camera_image_window_r;
extern KX_API INT16 camera_image_window_b;

/* 0; -1 (image mode not entered) for a size below 1 or above 2048. */
KX_API INT16 setup_image_display(INT16 width, INT16 height);
KX_API void image_title(INT16 threshold, char* cam_name);
KX_API void draw_image_line(INT16 width, INT16 line, INT16 totlines, byte* pixels);
KX_API void set_image_palette(INT16 ncolors, byte* r, byte* g, byte* b);
KX_API void exit_image_display(void);
KX_API void refresh_camera_image(void);
KX_API INT16 set_camera_image_position(int l, int t, int r, int b);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KESTRIX_EXPTSPPT_H */
