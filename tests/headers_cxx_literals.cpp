// A C++ program passes string literals to every call that only reads its
// text: this file builds with -Werror and -pedantic-errors, so a header
// parameter that asks for a writable char* where the library only reads
// would fail the build.  Nothing is called unless an argument is given.
#include "exptsppt.h"
#include "kestrix.h"

int main(int argc, char**) {
  if (argc < 2) return 0;
  byte node[16] = {};
  char out[4096] = "";
  open_kestrix_system(30000, "remport=4000");
  xlink_initialize("eyeport=589");
  kestrix_set_name("display");
  copy_connect_name(out, "display");
  text_to_kxaddr("127.0.0.2", node, 0);
  set_kestrix_address("127.0.0.2");
  kestrix_send_command("sample_rate = 500");
  kestrix_send_message("TRIALID 1");
  kestrix_node_send_message(node, "hello");
  kestrix_read_request("screen_distance");
  kestrix_timed_command(1000, "calibration_type = HV9");
  eyecmd_printf("screen_pixel_coords = 0 0 %d %d", 1023, 767);
  eyemsg_printf("STIMULUS_AT %d %d", 1, 2);
  open_data_file("demo.dat");
  kestrix_request_file_read("demo.dat");
  start_file_receive("demo.dat", out, 0);
  receive_data_file("demo.dat", "results/", 1);
  splice_fname("demo.dat", "results", out);
  check_filename_characters("demo.dat");
  file_exists("demo.dat");
  create_path("results/", 0, 1);
  set_cal_sounds("", "", "off");
  set_dcorr_sounds("", "", "off");
  playSound("calsound.wav");
  close_kestrix_system();
  return 0;
}
