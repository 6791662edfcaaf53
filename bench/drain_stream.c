/* drain_stream.c -- the baseline for the kestrix command's stream: a plain
 * C loop that records from the tracker at 2000 Hz and drains the samples
 * into a file as raw records, without formatting, for SECONDS of tracker
 * time.  It waits for data the way the command does (half a millisecond
 * when nothing is queued).  Prints "samples N lost M".
 *
 *   drain_stream ADDR PORT SECONDS OUTFILE LOCALPORT
 */
#include <kestrix.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  KXADDR node;
  char opts[40], rate[] = "sample_rate = 2000";
  ALL_DATA item;
  unsigned long samples = 0, lost = 0;
  UINT32 first = 0, span;
  int have_first = 0, port;
  FILE* out;
  UINT32 t0;
  if (argc != 6) return 2;
  memset(node, 0, sizeof node);
  if (text_to_kxaddr(argv[1], node, 0) != 0) return 2;
  port = atoi(argv[2]);
  node[4] = (byte)(port >> 8);
  node[5] = (byte)port;
  span = (UINT32)(atof(argv[3]) * 1000.0);
  out = fopen(argv[4], "wb");
  if (!out) return 1;
  snprintf(opts, sizeof opts, "remport=%s", argv[5]);
  if (open_kestrix_system(65000, opts) != 0xFFFF) return 1;
  kestrix_set_tracker_node(node);
  if (kestrix_open() != 0) return 1;
  if (kestrix_timed_command(1000, rate) != 0) return 1;
  if (kestrix_data_start(0x04, 0) != 0) return 1;
  t0 = current_time();
  while (!(kestrix_current_mode() & MODE_FLAG_RECORD) && current_time() - t0 < 2000) usleep(1000);
  for (;;) {
    INT16 t = kestrix_get_next_dataex(&item);
    if (t == 0) {
      usleep(500);
      continue;
    }
    if (t == DT_LOST_DATA) {
      ++lost;
      continue;
    }
    if (t != DT_SAMPLE) continue;
    if (!have_first) {
      have_first = 1;
      first = item.is.time;
    }
    if (item.is.time - first >= span) break;
    ++samples;
    fwrite(&item.is, sizeof item.is, 1, out);
  }
  kestrix_data_stop();
  kestrix_wait_for_mode_ready(500);
  kestrix_close(1);
  close_kestrix_system();
  fclose(out);
  printf("samples %lu lost %lu\n", samples, lost);
  return 0;
}
