/* simple_experiment.c -- a small experiment session, written the way a
 * researcher would write one.
 *
 * It connects to the tracker (or to the simulated tracker), asks for the
 * tracker's version, configures it with a few commands, writes a message
 * into the tracker's data file, reads a tracker variable and the tracker's
 * clock, records one trial while showing the live gaze position, prints a
 * summary of what arrived, and closes the connection.  The tracker keeps
 * everything in a data file opened at the start; at the end the program
 * copies that file home into the folder "results".
 *
 *   simple_experiment [TRACKER_ADDRESS]     e.g. simple_experiment 127.0.0.2
 *   simple_experiment --dummy              no tracker at all
 */
#include <kestrix.h>
#include <stdio.h>
#include <string.h>

#define DATA_FILE "session.dat"
#define RESULTS_DIR "results/"

#define SCREEN_W 1024
#define SCREEN_H 768

/* Waits up to `msec` for the answer to a read request. */
static int wait_for_reply(char* buf, UINT32 msec) {
  UINT32 t0 = current_time();
  while (current_time() - t0 < msec) {
    if (kestrix_read_reply(buf) == 0) return 0;
    msec_delay(1);
  }
  return -1;
}

/* Waits up to `msec` for the answer to a time request. */
static UINT32 wait_for_time(UINT32 msec) {
  UINT32 t0 = current_time();
  while (current_time() - t0 < msec) {
    UINT32 t = kestrix_read_time();
    if (t) return t;
    msec_delay(1);
  }
  return 0;
}

/* Records one trial of `msec` milliseconds: samples and events go to the
 * tracker's data file and over the link.  Prints the gaze position and
 * pupil size a few times a second, then a summary. */
static int record_trial(UINT32 msec) {
  unsigned long samples = 0, lost = 0, messages = 0, other = 0;
  unsigned long events[DT_EYE_EVENT_LAST + 1] = {0};
  UINT32 t0, last_print = 0;
  ALL_DATA item;
  FSAMPLE fs;
  int eye, r;

  eyemsg_printf("TRIALID 1");
  /* Samples and events, both to the data file and over the link. */
  r = kestrix_data_start(KX_REC_ALL, 1);
  if (r != 0) {
    printf("recording did not start (%d)\n", r);
    return -1;
  }
  kestrix_wait_for_mode_ready(500);
  if (!kestrix_wait_for_block_start(1000, 1, 1)) {
    printf("no data arrived from the tracker\n");
    kestrix_data_stop();
    return -1;
  }
  eye = kestrix_eye_available();
  if (eye == EYE_BOTH) eye = EYE_LEFT;
  eyemsg_printf("SYNCTIME");

  t0 = current_time();
  while (current_time() - t0 < msec) {
    INT16 type;
    /* Take everything that has arrived, in stream order. */
    while ((type = kestrix_get_next_data(&item)) != 0) {
      if (type == DT_SAMPLE)
        ++samples;
      else if (type >= DT_EYE_EVENT_FIRST && type <= DT_EYE_EVENT_LAST)
        ++events[type];
      else if (type == DT_LOST_DATA)
        ++lost;
      else if (type == DT_MESSAGE)
        ++messages;
      else
        ++other;
    }
    /* And show where the participant looks, a few times a second. */
    if (current_time() - last_print >= 250 && kestrix_newest_float_sample(&fs) >= 0) {
      last_print = current_time();
      printf("  t=%-8u gaze %7.1f %7.1f  pupil %6.0f\n", (unsigned)fs.time, fs.gx[eye], fs.gy[eye],
             fs.pa[eye]);
    }
  }
  eyemsg_printf("TRIAL_RESULT 0");
  kestrix_data_stop();

  printf("trial: %lu samples, %lu messages, %lu other items, %lu lost-data reports\n", samples,
         messages, other, lost);
  printf("  fixations %lu, saccades %lu, blinks %lu (each eye counts)\n", events[DT_END_FIX],
         events[DT_END_SACC], events[DT_END_BLINK]);
  printf("tracker clock - local clock: %.3f ms\n", kestrix_time_offset() / 1000.0);
  return 0;
}

int main(int argc, char** argv) {
  int dummy = argc > 1 && strcmp(argv[1], "--dummy") == 0;
  char version[40] = "";
  char reply[200] = "";
  UINT32 tracker_ms;

  if (!dummy && argc > 1 && set_kestrix_address(argv[1]) != 0) {
    fprintf(stderr, "not a tracker address: %s\n", argv[1]);
    return 2;
  }

  /* One call opens the link and connects; failures are shown as alerts. */
  if (open_kestrix_connection(dummy ? 1 : 0) != 0) {
    fprintf(stderr, "\nno connection: %s\n", kestrix_last_error_text());
    close_kestrix_connection();
    return 1;
  }
  kestrix_get_tracker_version(version);
  printf("connected to %s (model %d)\n", dummy ? "no tracker (dummy mode)" : version,
         dummy ? 0 : (is_kestrix2 ? 2 : 1));

  /* Everything the tracker records this session goes into one data file. */
  printf("open_data_file          -> %d\n", open_data_file(DATA_FILE));

  /* Tell the tracker about the display and how to calibrate. */
  printf("screen_pixel_coords     -> %d\n",
         eyecmd_printf("screen_pixel_coords = 0 0 %d %d", SCREEN_W - 1, SCREEN_H - 1));
  printf("calibration_type        -> %d\n", eyecmd_printf("calibration_type = HV9"));
  printf("sample_rate             -> %d\n", eyecmd_printf("sample_rate = %d", 1000));

  /* Messages go into the tracker's data file, time-stamped there. */
  eyemsg_printf("DISPLAY_COORDS 0 0 %d %d", SCREEN_W - 1, SCREEN_H - 1);

  if (!dummy) {
    /* Ask the tracker for one of its settings. */
    kestrix_read_request("sample_rate");
    if (wait_for_reply(reply, 1000) == 0)
      printf("tracker says sample_rate = %s\n", reply);
    else
      printf("no answer to the read request\n");

    /* And for its clock. */
    kestrix_request_time();
    tracker_ms = wait_for_time(1000);
    printf("tracker time %u ms (local %u ms)\n", (unsigned)tracker_ms, (unsigned)current_time());

    /* One trial of three seconds. */
    record_trial(3000);

    /* Close the data file on the tracker and copy it home. */
    close_data_file();
    {
      INT32 size = receive_data_file(DATA_FILE, RESULTS_DIR, 1);
      if (size > 0)
        printf("data file received: %s%s, %ld bytes\n", RESULTS_DIR, DATA_FILE, (long)size);
      else
        printf("\ndata file not received (%ld)\n", (long)size);
    }
  }

  close_kestrix_connection();
  printf("closed\n");
  return 0;
}
