/* hello_link.c -- the smallest program that uses libkestrix: it opens the
 * link, prints this display PC's addresses and the library clocks, and
 * closes the link again.  It needs no tracker.
 *
 *   cc hello_link.c $(pkg-config --cflags --libs kestrix) -o hello_link
 */
#include <kestrix.h>
#include <stdio.h>

int main(void) {
  char version[40];
  int i;

  kestrix_dll_version(version);
  printf("libkestrix %s\n", version);

  if (open_kestrix_system(30000, NULL) == 0) {
    fprintf(stderr, "cannot open the link\n");
    return 1;
  }
  for (i = 0; i < num_ip_addresses; ++i)
    printf("local address %d: %u.%u.%u.%u\n", i, our_ip_addresses[i][0], our_ip_addresses[i][1],
           our_ip_addresses[i][2], our_ip_addresses[i][3]);
  printf("display PC port %u\n", (unsigned)((our_address[4] << 8) | our_address[5]));
  msec_delay(5);
  printf("clock: %u ms, %u us since the link opened\n", (unsigned)current_time(),
         (unsigned)current_usec());
  close_kestrix_system();
  return 0;
}
