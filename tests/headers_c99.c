/* Every public header compiles as strict C99, and the library's names link
 * from C. */
#include "eye_data.h"
#include "eyetypes.h"
#include "circularbuffer.h"
#include "exptsppt.h"
#include "kestrix.h"
#include "linkfmt.h"
#include "syslink.h"

#include <stdio.h>
#include <string.h>

int main(void) {
  ALL_DATA d;
  ILINKDATA* s = 0;
  (void)s;
  (void)d;
  /* A few names from across the library, referenced so that the link
   * proves they are exported unmangled. */
  void (*fns[])(void) = {
      (void (*)(void))current_time,
      (void (*)(void))xlink_initialize,
      (void (*)(void))WIN32_enter_rx_exclusion,
      (void (*)(void))getkey,
      (void (*)(void))kestrix_get_line,
      (void (*)(void))kestrix_read_keybutton,
      (void (*)(void))call_setup_cal_display,
      (void (*)(void))newCircularBuffer,
      (void (*)(void))init_expt_graphics,
      (void (*)(void))draw_cal_target,
  };
  /* The table of result codes expands in C as a program would use it, and
   * the library's texts agree with it. */
#define CODE_TEXT(name, text) {name, text},
  static const struct {
    long code;
    const char* text;
  } codes[] = {KX_RESULT_CODES(CODE_TEXT)};
#undef CODE_TEXT
  size_t i;
  for (i = 0; i < sizeof fns / sizeof fns[0]; ++i)
    if (*(void* volatile*)&fns[i] == 0) return 1;
  for (i = 0; i < sizeof codes / sizeof codes[0]; ++i)
    if (strcmp(kestrix_result_text((INT32)codes[i].code), codes[i].text) != 0) return 1;
  printf("%d exported names resolved\n", (int)(sizeof fns / sizeof fns[0]));
  return sizeof(ALL_DATA) == 268 ? 0 : 1;
}
