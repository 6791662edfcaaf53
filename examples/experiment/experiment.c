/* experiment.c -- a whole eye-tracking experiment, as a researcher writes
 * one: open the display, connect, set the tracker up, calibrate and
 * validate, run three trials with a moving stimulus (each with a drift
 * correction first), copy the tracker's data file home, and write what the
 * link delivered as CSV files, a picture of each trial and a summary.
 *
 *   experiment [options] [TRACKER_ADDRESS]      e.g. experiment 127.0.0.2
 *
 * Options:
 *   --out DIR       where the results go (default experiment-out); the
 *                   program works inside it
 *   --assets DIR    where the font and the calibration sounds are, when
 *                   DIR/font02.png is not in the output directory yet
 *   --trials N      number of trials (default 3)
 *   --trial-ms MS   length of a trial (default 3000)
 *   --window WxH    size of the window (default 1024x768)
 *   --fullscreen    the full-screen display instead of a window
 *   --sound         play the calibration sounds (each holds the loop for
 *                   about a second)
 *   --dummy         no tracker at all
 *   --bids DIR      also write a BIDS dataset into DIR (relative to --out
 *                   unless absolute): each trial a run
 *   --subject LABEL, --task LABEL   its labels (default 01, picture)
 *   --screen-mm WxH the screen's visible size (default 400x300) and
 *   --distance-mm D the eye-to-screen distance (default 600), written into
 *                   the dataset as given
 *
 * Without a display (no DISPLAY in the environment) it draws off-screen
 * through SDL's dummy video driver; with one it opens a real window.
 *
 * What the operator at the tracker chooses when a trial is broken off:
 * menu item 2 repeats the trial (once), item 3 goes on with the next
 * trial, item 4 ends the experiment.
 */
#include <SDL.h>
#include <SDL_gfxPrimitives.h>
#include <errno.h>
#include <exptsppt.h>
#include <kestrix.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "csv_out.h"
#include "png_out.h"
#include "stimulus.h"
#include "summary.h"
#include "trial_data.h"
#include "trial_picture.h"

#ifndef KX_EXPERIMENT_ASSETS
#define KX_EXPERIMENT_ASSETS ""
#endif

#define DATA_FILE "demo.dat"
#define RESULTS_DIR "results"
#define MAX_TRIALS 20
#define MAX_RUNS (2 * MAX_TRIALS)

/* What the trial calls (start_recording, check_recording,
 * check_record_exit) return. */
enum {
  REC_RUNNING = 0,     /* recording runs, or nothing to handle */
  REC_FAILED = -1,     /* did not start, or stopped without the operator's menu */
  REC_MENU_ITEM_2 = 1, /* the operator broke the trial off and chose item 2 */
  REC_MENU_ITEM_3 = 2, /* ... item 3 */
  REC_END = 3          /* item 4, the link lost or the program ending */
};

typedef struct {
  const char* address;
  const char* out_dir;
  const char* assets;
  int trials;
  UINT32 trial_ms;
  int width, height;
  int fullscreen, sound, dummy;
  const char* bids_dir;
  const char* subject;
  const char* task;
  int screen_mm[2];
  int distance_mm;
} options;

static options opt = {NULL, "experiment-out", KX_EXPERIMENT_ASSETS, 3, 3000, 1024, 768, 0, 0, 0,
                      NULL, "01", "picture", {400, 300}, 600};

/* ---- captures of what the toolkit shows ------------------------------ */

static int targets_shown;
static int images_shown;
static int calibration_saved, camera_saved;

/* The default target drawing, then a picture of the screen at the fifth
 * calibration target. */
static void draw_target_and_capture(INT16 x, INT16 y) {
  draw_cal_target(x, y);
  if (calibration_saved || (kestrix_current_mode() & MODE_FLAG_DRIFTCORR)) return;
  if (++targets_shown == 5 && kestrix_window)
    calibration_saved = png_save_surface(kestrix_window, "calibration.png") == 0;
}

/* The default line drawing, then a picture of the screen once the second
 * whole camera image is on it (the title under an image appears with the
 * image after it). */
static void draw_line_and_capture(INT16 width, INT16 line, INT16 totlines, byte* pixels) {
  draw_image_line(width, line, totlines, pixels);
  if (line != totlines || camera_saved) return;
  if (++images_shown == 2 && kestrix_window)
    camera_saved = png_save_surface(kestrix_window, "camera.png") == 0;
}

/* The operator broke a trial off: the stimulus goes away. */
static void hide_stimulus(void) {
  if (!kestrix_window) return;
  SDL_FillRect(kestrix_window, NULL,
               SDL_MapRGB(kestrix_window->format, cal_background_color.r, cal_background_color.g,
                          cal_background_color.b));
  SDL_Flip(kestrix_window);
}

static void register_hooks(void) {
  HOOKFCNS h;
  memset(&h, 0, sizeof h);
  h.setup_cal_display_hook = setup_cal_display;
  h.exit_cal_display_hook = exit_cal_display;
  h.record_abort_hide_hook = hide_stimulus;
  h.setup_image_display_hook = setup_image_display;
  h.image_title_hook = image_title;
  h.draw_image_line_hook = draw_line_and_capture;
  h.set_image_palette_hook = set_image_palette;
  h.exit_image_display_hook = exit_image_display;
  h.clear_cal_display_hook = clear_cal_display;
  h.erase_cal_target_hook = erase_cal_target;
  h.draw_cal_target_hook = draw_target_and_capture;
  if (opt.sound) {
    h.cal_target_beep_hook = cal_target_beep;
    h.cal_done_beep_hook = cal_done_beep;
    h.dc_done_beep_hook = dc_done_beep;
    h.dc_target_beep_hook = dc_target_beep;
  }
  setup_graphic_hook_functions(&h);
}

/* ---- set-up ------------------------------------------------------------ */

static void usage(FILE* to) {
  fprintf(to,
          "usage: experiment [--out DIR] [--assets DIR] [--trials N] [--trial-ms MS]\n"
          "                  [--window WxH] [--fullscreen] [--sound] [--dummy]\n"
          "                  [--bids DIR [--subject LABEL] [--task LABEL] [--screen-mm WxH]\n"
          "                  [--distance-mm D]] [TRACKER_ADDRESS]\n");
}

static int parse_args(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : NULL;
    char* end = NULL;
    if (!strcmp(a, "--help") || !strcmp(a, "-h")) {
      usage(stdout);
      exit(0);
    } else if (!strcmp(a, "--fullscreen")) {
      opt.fullscreen = 1;
    } else if (!strcmp(a, "--sound")) {
      opt.sound = 1;
    } else if (!strcmp(a, "--dummy")) {
      opt.dummy = 1;
    } else if (a[0] == '-' && a[1] == '-') {
      if (!v) {
        fprintf(stderr, "experiment: %s needs a value\n", a);
        return -1;
      }
      ++i;
      if (!strcmp(a, "--out")) {
        opt.out_dir = v;
      } else if (!strcmp(a, "--assets")) {
        opt.assets = v;
      } else if (!strcmp(a, "--trials")) {
        long n = strtol(v, &end, 10);
        if (*end || n < 1 || n > MAX_TRIALS) {
          fprintf(stderr, "experiment: --trials takes 1 to %d\n", MAX_TRIALS);
          return -1;
        }
        opt.trials = (int)n;
      } else if (!strcmp(a, "--trial-ms")) {
        long n = strtol(v, &end, 10);
        if (*end || n < 200 || n > 600000) {
          fprintf(stderr, "experiment: --trial-ms takes 200 to 600000\n");
          return -1;
        }
        opt.trial_ms = (UINT32)n;
      } else if (!strcmp(a, "--bids")) {
        opt.bids_dir = v;
      } else if (!strcmp(a, "--subject") || !strcmp(a, "--task")) {
        size_t k = 0;
        while (v[k] && ((v[k] >= 'a' && v[k] <= 'z') || (v[k] >= 'A' && v[k] <= 'Z') ||
                        (v[k] >= '0' && v[k] <= '9')))
          ++k;
        if (!k || v[k]) {
          fprintf(stderr, "experiment: %s takes letters and digits only\n", a);
          return -1;
        }
        if (a[2] == 's') opt.subject = v;
        else opt.task = v;
      } else if (!strcmp(a, "--screen-mm")) {
        int w = 0, h = 0;
        char x = 0;
        if (sscanf(v, "%d%c%d", &w, &x, &h) != 3 || x != 'x' || w < 10 || h < 10 || w > 100000 ||
            h > 100000) {
          fprintf(stderr, "experiment: --screen-mm takes WIDTHxHEIGHT in millimetres, e.g. 400x300\n");
          return -1;
        }
        opt.screen_mm[0] = w;
        opt.screen_mm[1] = h;
      } else if (!strcmp(a, "--distance-mm")) {
        long n = strtol(v, &end, 10);
        if (*end || n < 10 || n > 100000) {
          fprintf(stderr, "experiment: --distance-mm takes 10 to 100000\n");
          return -1;
        }
        opt.distance_mm = (int)n;
      } else if (!strcmp(a, "--window")) {
        int w = 0, h = 0;
        char x = 0;
        if (sscanf(v, "%d%c%d", &w, &x, &h) != 3 || x != 'x' || w < 320 || h < 240 || w > 8192 ||
            h > 8192) {
          fprintf(stderr, "experiment: --window takes WIDTHxHEIGHT, e.g. 1024x768\n");
          return -1;
        }
        opt.width = w;
        opt.height = h;
      } else {
        fprintf(stderr, "experiment: unknown option %s\n", a);
        usage(stderr);
        return -1;
      }
    } else if (!opt.address) {
      opt.address = a;
    } else {
      usage(stderr);
      return -1;
    }
  }
  return 0;
}

/* Copies src to dst; 0 when done. */
static int copy_file(const char* src, const char* dst) {
  FILE* in = fopen(src, "rb");
  if (!in) return -1;
  FILE* out = fopen(dst, "wb");
  if (!out) {
    fclose(in);
    return -1;
  }
  char buf[8192];
  size_t n;
  int rc = 0;
  while ((n = fread(buf, 1, sizeof buf, in)) > 0)
    if (fwrite(buf, 1, n, out) != n) rc = -1;
  if (ferror(in)) rc = -1;
  fclose(in);
  if (fclose(out) != 0) rc = -1;
  return rc;
}

/* The default display reads its font and sounds from the working
 * directory: bring them there when they are missing. */
static void bring_assets(void) {
  static const char* const files[] = {"font02.png",        "calsound.wav",     "caltargetbeep.wav",
                                      "caldonebeep.wav",   "dctargetbeep.wav", "dcdonebeep.wav"};
  for (size_t i = 0; i < sizeof files / sizeof files[0]; ++i) {
    char src[4200];
    if (access(files[i], R_OK) == 0 || !opt.assets || !opt.assets[0]) continue;
    snprintf(src, sizeof src, "%s/%s", opt.assets, files[i]);
    if (copy_file(src, files[i]) != 0 && i == 0)
      fprintf(stderr, "experiment: no %s here and none in %s (--assets DIR)\n", files[i],
              opt.assets);
  }
}

/* Drawing off-screen: nobody sees the display or presses its keys. */
static int offscreen;

static SDL_Surface* open_display(void) {
  if (!getenv("SDL_VIDEODRIVER") && !getenv("DISPLAY")) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    printf("no display: drawing off-screen (SDL's dummy video driver)\n");
  }
  {
    const char* d = getenv("SDL_VIDEODRIVER");
    offscreen = d && !strcmp(d, "dummy");
  }
  /* Without sounds no sound device is needed. */
  if (!opt.sound && !getenv("SDL_AUDIODRIVER")) setenv("SDL_AUDIODRIVER", "dummy", 1);
  if (opt.fullscreen) {
    if (init_expt_graphics(NULL, NULL) != 0) return NULL;
    opt.width = dispinfo.width;
    opt.height = dispinfo.height;
  } else {
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) < 0) {
      fprintf(stderr, "experiment: cannot start SDL: %s\n", SDL_GetError());
      return NULL;
    }
    SDL_Surface* s = SDL_SetVideoMode(opt.width, opt.height, 32, SDL_SWSURFACE);
    if (!s) {
      fprintf(stderr, "experiment: cannot open a %dx%d window: %s\n", opt.width, opt.height,
              SDL_GetError());
      return NULL;
    }
    SDL_WM_SetCaption("libkestrix experiment", "experiment");
    if (init_expt_graphics(s, NULL) != 0) return NULL;
  }
  register_hooks();
  return kestrix_window;
}

/* The library's console notices and alerts go to library.log in the
 * output folder, so that a normal run shows none of them. */
static FILE* library_log;

static void log_notice(INT32 kind, const char* text) {
  static const char* const kinds[] = {"", "not implemented", "note", "error", "alert"};
  if (!library_log) return;
  fprintf(library_log, "%s: %s\n", kind >= 1 && kind <= 4 ? kinds[kind] : "note", text);
  fflush(library_log);
}

/* One tracker command; says so when the tracker does not accept it. */
static INT16 command(const char* what, INT16 result) {
  if (result != KX_OK) printf("  %s: %s (%d)\n", what, kestrix_result_text(result), result);
  return result;
}

static void set_up_tracker(void) {
  const int w = opt.width, h = opt.height;
  command("screen_pixel_coords", eyecmd_printf("screen_pixel_coords = 0 0 %d %d", w - 1, h - 1));
  eyemsg_printf("DISPLAY_COORDS 0 0 %d %d", w - 1, h - 1);
  command("calibration_type", eyecmd_printf("calibration_type = HV9"));
  command("sample_rate", eyecmd_printf("sample_rate = 1000"));
  command("link_sample_data",
          eyecmd_printf("link_sample_data = LEFT,RIGHT,GAZE,GAZERES,AREA,STATUS,BUTTON"));
  command("link_event_data", eyecmd_printf("link_event_data = GAZE,GAZERES,AREA,VELOCITY,STATUS"));
  command("link_event_filter",
          eyecmd_printf("link_event_filter = LEFT,RIGHT,FIXATION,SACCADE,BLINK,MESSAGE,BUTTON"));
}

/* ---- trials ------------------------------------------------------------ */

static ALLF_DATA batch[64];

/* Takes everything queued; returns how many items came. */
static INT32 drain(trial_data* t) {
  INT32 total = 0, n;
  while ((n = kestrix_get_float_data_block(batch, (INT32)(sizeof batch / sizeof batch[0]), 0)) > 0) {
    if (!(t->rate_hz > 0)) {
      /* The rate in tenths of a hertz, as the data blocks announce it. */
      const ILINKDATA* ls = (const ILINKDATA*)kestrix_data_status();
      if (ls && ls->samrate) t->rate_hz = ls->samrate / 10.0;
    }
    for (INT32 i = 0; i < n; ++i) trial_add(t, &batch[i]);
    total += n;
  }
  return total;
}

/* After recording stopped: what is still on its way, until the tracker has
 * closed its data blocks (at most half a second). */
static void drain_rest(trial_data* t) {
  const UINT32 t0 = current_time();
  drain(t);
  while (kestrix_in_data_block(1, 1) && current_time() - t0 < 500) {
    if (kestrix_wait_for_queued_data(20) < 0) break; /* the link is gone */
    drain(t);
  }
  drain(t);
}

/* The display's frame interval: a 60 Hz screen. */
#define FRAME_MS 16

static void draw_stimulus(double ms) {
  SDL_Surface* s = kestrix_window;
  double x, y;
  if (!s) return;
  stimulus_position(ms, opt.width, opt.height, &x, &y);
  SDL_FillRect(s, NULL,
               SDL_MapRGB(s->format, cal_background_color.r, cal_background_color.g,
                          cal_background_color.b));
  filledCircleRGBA(s, (Sint16)x, (Sint16)y, STIMULUS_RADIUS_PX, 20, 40, 120, 255);
  SDL_Flip(s);
}

static trial_outcome outcome_of(INT16 r) {
  switch (r) {
    case REC_RUNNING: return TRIAL_COMPLETED;
    case REC_MENU_ITEM_2: return TRIAL_REPEAT;
    case REC_MENU_ITEM_3: return TRIAL_SKIPPED;
    case REC_END: return TRIAL_EXPERIMENT_END;
    default: return TRIAL_FAILED;
  }
}

/* Runs one trial into t; returns the recording result that ended it. */
static INT16 run_trial(trial_data* t) {
  INT16 r;
  eyemsg_printf("TRIALID %d", t->number);
  t->display_w = opt.width;
  t->display_h = opt.height;

  /* Drift correction at the middle of the display, where the stimulus
   * starts; an aborted one runs the setup and is tried again. */
  for (int tries = 0; tries < 3 && !(opt.dummy && offscreen); ++tries) {
    t->drift_result = do_drift_correct((INT16)(opt.width / 2), (INT16)(opt.height / 2), 1, 1);
    kestrix_cal_message(t->drift_message);
    if (t->drift_result != KX_ABORTED) break;
  }
  if (t->drift_result == KX_TERMINATE || !kestrix_is_connected()) return REC_END;

  r = start_recording(1, 1, 1, 1);
  if (r != REC_RUNNING) {
    t->result = r;
    t->outcome = r == REC_END ? TRIAL_EXPERIMENT_END : TRIAL_FAILED;
    printf("  recording did not start: %s (%d)\n", kestrix_trial_result_text(r), r);
    return r;
  }
  {
    const int eye = kestrix_eye_available();
    t->eye = eye == EYE_RIGHT ? EYE_RIGHT : EYE_LEFT;
  }
  eyemsg_printf("STIMULUS_START");
  const UINT32 t0 = current_time();
  t->stim_start = (UINT32)(kestrix_tracker_time() / 1000.0);
  UINT32 next_frame = 0, now = 0;
  for (;;) {
    r = check_recording();
    if (r != REC_RUNNING) break;
    now = current_time() - t0;
    if (now >= opt.trial_ms) break;
    if (getkey() == KX_TERMINATE) {
      r = REC_END;
      break;
    }
    drain(t);
    /* A frame every FRAME_MS; each says where its dot is, so that the
     * data file (and a simulated participant) know what was shown. */
    if (now >= next_frame) {
      double x, y;
      draw_stimulus(now);
      stimulus_position(now, opt.width, opt.height, &x, &y);
      eyemsg_printf("STIMULUS_AT %.0f %.0f", x, y);
      while (next_frame <= now) next_frame += FRAME_MS;
    }
    /* Until more data is queued, at most until the next frame. */
    kestrix_wait_for_queued_data(next_frame > now + 1 ? next_frame - now - 1 : 1);
  }
  t->stim_duration = now < opt.trial_ms ? now : opt.trial_ms;
  if (r == REC_RUNNING) eyemsg_printf("TRIAL_END");
  hide_stimulus();
  stop_recording();
  drain_rest(t);
  if (r == REC_RUNNING) r = check_record_exit();
  t->result = r;
  t->outcome = outcome_of(r);
  t->clock_offset_ms = kestrix_time_offset() / 1000.0;
  return r;
}

/* ---- results ----------------------------------------------------------- */

static int write_csv(const char* name, const trial_data* trials, size_t n,
                     int (*fn)(FILE*, const trial_data*, size_t)) {
  FILE* f = fopen(name, "w");
  if (!f) {
    fprintf(stderr, "experiment: cannot write %s: %s\n", name, strerror(errno));
    return -1;
  }
  int rc = fn(f, trials, n);
  if (fclose(f) != 0) rc = -1;
  if (rc) fprintf(stderr, "experiment: error writing %s\n", name);
  return rc;
}

int main(int argc, char** argv) {
  static trial_data runs[MAX_RUNS];
  static char pictures[MAX_RUNS][40];
  size_t nruns = 0;
  summary_files files;
  int failures = 0;

  if (parse_args(argc, argv) != 0) return 2;
  memset(&files, 0, sizeof files);
  files.data_file_bytes = opt.dummy ? 0 : -1; /* with no tracker there is no data file */

  if (opt.address && set_kestrix_address((char*)opt.address) != 0) {
    fprintf(stderr, "experiment: not a tracker address: %s\n", opt.address);
    return 2;
  }
  {
    /* A final "/" makes the library create the last directory too. */
    char dir[4096];
    snprintf(dir, sizeof dir, "%s/", opt.out_dir);
    create_path(dir, 1, 1);
  }
  if (chdir(opt.out_dir) != 0) {
    fprintf(stderr, "experiment: cannot work in %s: %s\n", opt.out_dir, strerror(errno));
    return 1;
  }
  if (!getcwd(files.dir, sizeof files.dir)) snprintf(files.dir, sizeof files.dir, "%s", opt.out_dir);
  library_log = fopen("library.log", "w");
  if (library_log) kestrix_set_notice_handler(log_notice);
  /* Ctrl-C (or SIGTERM) ends the trial as the terminate key would: the
   * recording stops and the data file still comes home.  A second one ends
   * the program at once. */
  kestrix_stop_on_signals();
  bring_assets();

  if (!open_display()) {
    fprintf(stderr, "experiment: no display\n");
    return 1;
  }
  printf("display: %dx%d%s\n", opt.width, opt.height, opt.fullscreen ? ", full screen" : "");

  if (open_kestrix_connection(opt.dummy ? 1 : 0) != 0) {
    if (kestrix_last_error_text()[0])
      fprintf(stderr, "experiment: no connection: %s\n", kestrix_last_error_text());
    else
      fprintf(stderr, "experiment: no connection to the tracker at %s\n",
              opt.address ? opt.address : "its default address");
    close_kestrix_connection();
    close_expt_graphics();
    return 1;
  }
  static char version[40] = "";
  kestrix_get_tracker_version(version);
  printf("connected to %s\n", opt.dummy ? "no tracker (dummy mode)" : version);

  command("open_data_file", open_data_file(DATA_FILE));
  set_up_tracker();

  /* With no tracker the setup and the drift corrections wait for the keys
   * of the person at the display PC (Escape leaves the setup, space
   * accepts a drift correction): without a display nobody can press them. */
  if (opt.dummy && offscreen) {
    printf("no tracker and no display: setup and drift corrections left out\n");
  } else {
    if (opt.dummy) printf("no tracker: Escape leaves the setup, space accepts a drift correction\n");
    printf("setup: calibration and validation on the tracker\n");
    const INT16 r = do_tracker_setup();
    if (r != KX_OK) printf("  setup ended with %s (%d)\n", kestrix_result_text(r), r);
    /* The tracker's word on the last calibration or validation. */
    kestrix_cal_message(files.validation);
    if (files.validation[0]) printf("  %s\n", files.validation);
  }

  /* The trials; one broken off with "repeat" runs once more. */
  int end = 0;
  for (int number = 1; number <= opt.trials && !end; ++number) {
    for (int attempt = 1; attempt <= 2 && nruns < MAX_RUNS; ++attempt) {
      trial_data* t = &runs[nruns++];
      trial_init(t, number, attempt);
      printf("trial %d%s\n", number, attempt > 1 ? " again" : "");
      const INT16 r = run_trial(t);
      printf("  %s\n", trial_outcome_text(t->outcome));
      if (application_terminated()) printf("  interrupted: the experiment ends here\n");
      else if (!opt.dummy && !kestrix_is_connected()) printf("  the link is lost: %s\n", kestrix_last_error_text());
      if (r == REC_END || !kestrix_is_connected()) {
        end = 1;
        break;
      }
      if (t->outcome != TRIAL_REPEAT) break;
    }
  }

  /* The tracker's data file comes home. */
  eyemsg_printf("EXPERIMENT_END");
  if (!opt.dummy && kestrix_is_connected()) {
    set_offline_mode();
    command("close_data_file", close_data_file());
    const INT32 size = receive_data_file(DATA_FILE, RESULTS_DIR, 1);
    if (size > 0) {
      char what[300];
      files.data_file_bytes = size;
      snprintf(what, sizeof what, "%s/%s (%ld bytes)", RESULTS_DIR, DATA_FILE, (long)size);
      summary_add_file(&files, "tracker data file", what);
    } else {
      printf("the data file did not arrive: %s\n",
             kestrix_last_error_text()[0] ? kestrix_last_error_text() : kestrix_result_text(size));
      ++failures;
    }
  }
  close_kestrix_connection();

  /* What the link delivered, as files. */
  if (write_csv("samples.csv", runs, nruns, csv_write_samples) == 0)
    summary_add_file(&files, "samples", "samples.csv");
  else
    ++failures;
  if (write_csv("events.csv", runs, nruns, csv_write_events) == 0)
    summary_add_file(&files, "events", "events.csv");
  else
    ++failures;
  if (opt.bids_dir) {
    kxd_bids_info b;
    kxd_bids_defaults(&b);
    b.subject = opt.subject;
    b.task = opt.task;
    b.screen_px[0] = opt.width;
    b.screen_px[1] = opt.height;
    b.screen_m[0] = opt.screen_mm[0] / 1000.0;
    b.screen_m[1] = opt.screen_mm[1] / 1000.0;
    b.distance_m = opt.distance_mm / 1000.0;
    b.calibration_type = "HV9";
    /* The errors of the last validation, when the tracker reported one that passed. */
    kxd_validation_errors(files.validation, &b.cal_avg_deg, &b.cal_max_deg);
    b.software_version = version[0] && !opt.dummy ? version : NULL;
    b.start_message = "STIMULUS_START";
    b.end_message = "TRIAL_END";
    if (bids_write_trials(opt.bids_dir, &b, runs, nruns) == 0) {
      summary_add_file(&files, "BIDS dataset", opt.bids_dir);
    } else {
      fprintf(stderr, "experiment: cannot write the BIDS dataset %s: %s\n", opt.bids_dir,
              strerror(errno));
      ++failures;
    }
  }
  for (size_t i = 0; i < nruns; ++i) {
    const trial_data* t = &runs[i];
    SDL_Surface* pic = trial_picture(t, opt.width, opt.height, opt.width / 2, opt.height / 2);
    if (t->attempt > 1)
      snprintf(pictures[i], sizeof pictures[i], "trial%d-%d.png", t->number, t->attempt);
    else
      snprintf(pictures[i], sizeof pictures[i], "trial%d.png", t->number);
    if (pic && png_save_surface(pic, pictures[i]) == 0)
      summary_add_file(&files, "trial picture", pictures[i]);
    else
      ++failures;
    if (pic) SDL_FreeSurface(pic);
  }
  if (calibration_saved) summary_add_file(&files, "calibration screen", "calibration.png");
  if (camera_saved) summary_add_file(&files, "camera image", "camera.png");

  summary_add_file(&files, "summary", "summary.txt");
  printf("\n== summary\n");
  summary_print(stdout, runs, nruns, &files);
  {
    FILE* f = fopen("summary.txt", "w");
    if (f) {
      summary_print(f, runs, nruns, &files);
      fclose(f);
    }
  }
  for (size_t i = 0; i < nruns; ++i) trial_free(&runs[i]);
  close_expt_graphics();
  kestrix_set_notice_handler(NULL);
  if (library_log) fclose(library_log);
  /* Stopped by a signal: everything was written, but the run is not whole. */
  if (application_terminated()) return 130;
  return failures ? 1 : 0;
}
