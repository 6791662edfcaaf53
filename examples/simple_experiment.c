/* simple_experiment.c -- a small experiment session, written the way a
 * researcher would write one.
 *
 * It connects to the tracker (or to the simulated tracker), asks for the
 * tracker's version, configures it with a few commands, writes a message
 * into the tracker's data file, reads a tracker variable and the tracker's
 * clock, and closes the connection.
 *
 *   simple_experiment [TRACKER_ADDRESS]     e.g. simple_experiment 127.0.0.2
 *   simple_experiment --dummy              no tracker at all
 */
#include <kestrix.h>
#include <stdio.h>
#include <string.h>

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
    fprintf(stderr, "\nno connection to the tracker\n");
    close_kestrix_connection();
    return 1;
  }
  kestrix_get_tracker_version(version);
  printf("connected to %s (model %d)\n", dummy ? "no tracker (dummy mode)" : version,
         dummy ? 0 : (is_kestrix2 ? 2 : 1));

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
  }

  close_kestrix_connection();
  printf("closed\n");
  return 0;
}
