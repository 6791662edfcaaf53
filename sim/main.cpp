// main.cpp -- kestrix-trackersim: a simulated tracker for developing
// experiments without the tracker PC.
//
//   kestrix-trackersim [--listen ADDR[:PORT]] [--model 1|2] [--name NAME]
//                      [--mode-switch-ms N] [--fail CMD=CODE]... [--quiet] ...
//
// It listens on 127.0.0.2:589 unless told otherwise, never broadcasts, logs
// every datagram it receives, and stops on SIGINT or SIGTERM.  The fault
// options are in simfaults.hpp.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "camera.hpp"
#include "datafile.hpp"
#include "datastream.hpp"
#include "keys.hpp"
#include "parse_number.hpp"
#include "participant_options.hpp"
#include "setup_operator.hpp"
#include "record_menu.hpp"
#include "simfaults.hpp"
#include "trackersim.hpp"

namespace {

// Carries the signal number from on_signal() to the blocking read at the end of main(): [0] is
// read there, [1] is written by the handler. Both stay -1 until pipe2() succeeds, so the handlers
// are installed after it.
int g_signal_pipe[2] = {-1, -1};

// Runs in signal context, where few functions may be called; write() is one of them, while stdio
// and locks are not. Stopping the simulator is therefore left to main(), which wakes up on the
// byte.
extern "C" void on_signal(int sig) {
  // The interrupted code may be about to test errno, which write() can change, so the old value is
  // put back at the end.
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t r = ::write(g_signal_pipe[1], &b, 1);
  (void)r;
  errno = saved;
}

// The text is a format string with a single %s, filled by the menu options' own usage. A literal
// percent sign added to it has to be doubled.
void usage(FILE* to) {
  std::fprintf(to,
               "usage: kestrix-trackersim [options]\n"
               "  --listen ADDR[:PORT]   address and UDP port to serve on (default 127.0.0.2:589)\n"
               "  --model 1|2            tracker model to identify as (default 2)\n"
               "  --name NAME            tracker name sent to display PCs (default kxsim)\n"
               "  --mode-switch-ms N     how long a mode switch stays pending (default 20)\n"
               "  --fail CMD=CODE        answer commands starting with CMD with result CODE\n"
               "                         (the value the display program's result call reports,\n"
               "                         e.g. --fail open_data_file=-5); CODE:TEXT also\n"
               "                         sends TEXT as the reply text; may be repeated\n"
               "  --reply CMD=TEXT       answer commands starting with CMD with result 0 and TEXT\n"
               "  --var NAME=VALUE       value returned for read requests of NAME; may be repeated\n"
               "  --refuse               refuse every connection (tracker busy)\n"
               "  --link-version N       link protocol version to report (default 3)\n"
               "  --display NAME         act as another display PC named NAME instead of a tracker\n"
               "                         (answers polls for display PCs; default port 4000)\n"
               "  --rate HZ              sample rate of the data stream: 250, 500, 1000 or 2000\n"
               "                         (default 1000; the \"sample_rate\" command changes it)\n"
               "  --seed N               seed of the simulated participant (default 1)\n"
               "  --screen WxH           size in pixels of the display the participant looks at\n"
               "                         (default 1024x768)\n"
               "  --data-dir DIR         where data files are recorded and served from\n"
               "                         (default: the current directory)\n"
               "  --operator keys|auto   the operator at the tracker: follows the keys the display\n"
               "                         program forwards (default), or calibrates, validates and\n"
               "                         leaves setup by itself once the display program entered it.\n"
               "                         Keys in the setup menu: c calibrate, v validate, Enter camera\n"
               "                         image (Enter or Escape: back), Escape leave setup; during a\n"
               "                         calibration or validation: space or Enter accept the target,\n"
               "                         Escape abort\n"
               "  --targets 3|5|9|13     calibration and validation targets (default 9)\n"
               "  --cal-result R         how a calibration ends: ok (default), abort, none (no result\n"
               "                         at all) or a number (positive: failed)\n"
               "  --val-result R         the same for a validation\n"
               "  --dc-result R          how a drift correction ends once accepted: ok or a number\n"
               "  --dc-never             a drift correction never ends\n"
               "  --auto-trigger MS      targets are accepted by themselves after MS ms\n"
               "                         (default 0: wait for the display program; auto: 600)\n"
               "  --move-targets MS      each target moves once, MS ms after it was shown\n"
               "  --drop-at-target N     close the connection instead of showing target N (from 0)\n"
               "  --silent-at-target N   fall silent instead of showing target N (from 0)\n"
               "%s"
               "  --camera-size WxH      a faulty tracker: camera images announce this size (1..32767\n"
               "                         each) whatever size was asked for and sent\n"
               "  --sent-items FILE      write every data item sent, as it is sent (for tests)\n"
               "  --quiet                log nothing\n"
               "  --help                 this text\n",
               kxsim::RecordMenuOptions::usage());
  kxsim::participant_usage(to);
  kxsim::fault_usage(to);
  kxsim::link_usage(to);
  std::fprintf(to,
               "A display program on the same machine whose own address is 127.0.0.1 ignores\n"
               "datagrams from 127.0.0.1, hence the default 127.0.0.2.\n");
}

// Splits at the first '=', so the value may hold more of them: "A=b=c" gives "A" and "b=c", and
// "A=" gives an empty value. A missing '=' or an empty key returns false and leaves both strings
// untouched, which the --fail branch relies on.
bool split_pair(const char* arg, std::string& key, std::string& value) {
  const char* eq = std::strchr(arg, '=');
  if (!eq || eq == arg) return false;
  key.assign(arg, eq);
  value = eq + 1;
  return true;
}

bool parse_int(const std::string& s, long lo, long hi, long& out) {
  return kxsim::parse_whole(s, lo, hi, out);
}

// Every data item the stream sent, in the order sent: after the line
// "KXSIM SENT ITEMS 1", one 288-byte record per item in host byte order:
// kind (1 byte: 0 sample, 1 eye event, 2 message, 3 other event,
// 4 block start/end), fate (1 byte: 0 sent, 1 dropped, 2 duplicated,
// 3 late), type (2), reported size (2), two zero bytes, packet sequence
// number (4), packet index (8), then the record as a receiver decodes it
// (ALL_DATA, 268 bytes).  Written as the stream goes, one flush per
// packet, so that a simulator that is killed leaves what it had sent.
void write_sent_items(FILE* f, const std::vector<kxsim::SentItem>& items) {
  for (const kxsim::SentItem& it : items) {
    // Zeroed first, so the two filler bytes at 6 and 7 are defined. The last field starts at 20
    // and takes 268 bytes, which fills the 288 exactly; if the type of data grows, this array must
    // grow with it or the last copy runs past its end.
    unsigned char rec[288] = {};
    rec[0] = static_cast<unsigned char>(it.kind);
    rec[1] = static_cast<unsigned char>(it.fate);
    std::memcpy(rec + 2, &it.type, 2);
    std::memcpy(rec + 4, &it.size, 2);
    std::memcpy(rec + 8, &it.sernum, 4);
    // Copied bytewise because the 8-byte index sits at offset 12, which is not a multiple of 8;
    // storing through a cast pointer could be misaligned.
    std::memcpy(rec + 12, &it.packet, 8);
    std::memcpy(rec + 20, &it.data, sizeof it.data);
    std::fwrite(rec, sizeof rec, 1, f);
  }
  std::fflush(f);
}

}  // namespace

// Options are first gathered into plain configuration objects, then the simulator and its
// attachments are built from them, started, and kept until a signal arrives. The exit status is 0
// after a signal or --help, 1 when a resource or the start fails, and 2 for bad options.
int main(int argc, char** argv) {
  kxsim::SimConfig cfg;
  cfg.listen = "127.0.0.2";
  cfg.log = true;
  kxsim::FaultOptions faults;
  cfg.history_limit = 10000;
  std::vector<kxsim::CommandRule> rules;
  kxsim::StreamConfig stream_cfg;
  kxsim::CameraConfig camera_cfg;
  stream_cfg.history_limit = 100000;
  std::vector<std::pair<std::string, std::string>> vars;
  bool port_given = false;
  kxsim::OperatorConfig op_cfg;
  bool trigger_given = false;
  kxsim::RecordMenuOptions menu_opts;
  std::string sent_items_path;
  kxsim::ParticipantOptions part_opts;

  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Steps i past the value, so a branch must call it exactly once. The next argument is taken
    // whatever it looks like: "--name --quiet" sets the name to "--quiet".
    auto value = [&](const char* what) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "kestrix-trackersim: %s needs a value\n", what);
        std::exit(2);
      }
      return argv[++i];
    };
    // Does not return, so the code after a failed check can rely on the parsed number being valid.
    auto bad = [&](const char* what, const char* v) {
      std::fprintf(stderr, "kestrix-trackersim: bad %s '%s'\n", what, v);
      std::exit(2);
    };
    long n = 0;
    std::string k, v;
    if (a == "--listen") {
      std::string s = value("--listen");
      // The last colon separates the port. ":600" changes the port and keeps the default address,
      // because the empty address part is not stored; a value without a colon keeps the port.
      size_t colon = s.rfind(':');
      if (colon != std::string::npos) {
        if (!parse_int(s.substr(colon + 1), 0, 65535, n)) bad("port", s.c_str());
        cfg.port = static_cast<uint16_t>(n);
        port_given = true;
        s = s.substr(0, colon);
      }
      if (!s.empty()) cfg.listen = s;
    } else if (a == "--model") {
      const char* s = value("--model");
      if (!parse_int(s, 1, 2, n)) bad("model", s);
      cfg.model = static_cast<int>(n);
    } else if (a == "--name") {
      cfg.name = value("--name");
    } else if (a == "--mode-switch-ms") {
      const char* s = value("--mode-switch-ms");
      if (!parse_int(s, 0, 60000, n)) bad("time", s);
      cfg.mode_switch_ms = static_cast<int>(n);
    } else if (a == "--fail") {
      const char* s = value("--fail");
      // CODE may be followed by ":TEXT", the reply text that goes with it.
      std::string text;
      bool has_text = false;
      // For "open_data_file=-5:disk full" k is "open_data_file", v becomes "-5" and text "disk
      // full". The text is copied before v is cut, and since the first colon splits, it may
      // contain colons itself.
      if (split_pair(s, k, v) && v.find(':') != std::string::npos) {
        text = v.substr(v.find(':') + 1);
        v.resize(v.find(':'));
        has_text = true;
      }
      // An argument that split_pair() refused leaves k empty and is caught here.
      if (k.empty() || !parse_int(v, -32767, 32767, n)) bad("--fail", s);
      kxsim::CommandRule& rule = kxsim::rule_for(rules, k);
      rule.result = static_cast<int>(n);
      // has_text tells "CODE:" from plain "CODE": the first sets an empty reply text, the second
      // leaves the rule's reply as it is.
      if (has_text) rule.reply = text;
    } else if (a == "--reply") {
      const char* s = value("--reply");
      if (!split_pair(s, k, v)) bad("--reply", s);
      kxsim::rule_for(rules, k).reply = v;
    } else if (a == "--var") {
      const char* s = value("--var");
      if (!split_pair(s, k, v)) bad("--var", s);
      vars.emplace_back(k, v);
    } else if (a == "--refuse") {
      cfg.refuse = true;
    } else if (a == "--link-version") {
      const char* s = value("--link-version");
      if (!parse_int(s, 0, 255, n)) bad("version", s);
      cfg.link_version = static_cast<int>(n);
    } else if (a == "--display") {
      cfg.role = kxsim::SimConfig::DisplayPC;
      cfg.display_name = value("--display");
    } else if (a == "--rate") {
      const char* s = value("--rate");
      // The range alone would let 750 through, so the value must also be one of the four listed
      // rates.
      if (!parse_int(s, 250, 2000, n) || (n != 250 && n != 500 && n != 1000 && n != 2000))
        bad("rate", s);
      stream_cfg.rate_hz = static_cast<int>(n);
    } else if (a == "--data-dir") {
      cfg.data_dir = value("--data-dir");
    } else if (a == "--seed") {
      const char* s = value("--seed");
      if (!parse_int(s, 0, 2147483647, n)) bad("seed", s);
      stream_cfg.participant.seed = static_cast<uint64_t>(n);
    } else if (a == "--screen") {
      const char* s = value("--screen");
      const std::string t = s;
      const size_t x = t.find('x');
      long w = 0, h = 0;
      // The test for a missing 'x' comes first because the later substr() calls need a valid
      // position. "1024x768" splits into 1024 and 768, and each side must lie in 16..3200.
      if (x == std::string::npos || !parse_int(t.substr(0, x), 16, 3200, w) ||
          !parse_int(t.substr(x + 1), 16, 3200, h))
        bad("screen size", s);
      stream_cfg.participant.screen_w = static_cast<int>(w);
      stream_cfg.participant.screen_h = static_cast<int>(h);
    } else if (a == "--camera-size") {
      const char* s = value("--camera-size");
      const std::string t = s;
      const size_t x = t.find('x');
      long w = 0, h = 0;
      if (x == std::string::npos || !parse_int(t.substr(0, x), 1, 32767, w) ||
          !parse_int(t.substr(x + 1), 1, 32767, h))
        bad("camera image size", s);
      camera_cfg.announce_width = static_cast<int>(w);
      camera_cfg.announce_height = static_cast<int>(h);
    } else if (a == "--operator") {
      const char* s = value("--operator");
      if (!kxsim::parse_operator_mode(s, op_cfg.automatic)) bad("operator", s);
    } else if (a == "--targets") {
      const char* s = value("--targets");
      if (!parse_int(s, 3, 13, n) || (n != 3 && n != 5 && n != 9 && n != 13)) bad("targets", s);
      op_cfg.targets = static_cast<int>(n);
    } else if (a == "--cal-result" || a == "--val-result" || a == "--dc-result") {
      // Passing the option itself makes the "needs a value" message name the one that was typed.
      // The three options share one parser, and the conditional below picks the field that gets
      // the result.
      const char* s = value(a.c_str());
      kxsim::SetupResult r;
      if (!kxsim::parse_setup_result(s, r)) bad("result", s);
      (a == "--cal-result" ? op_cfg.cal_result : a == "--val-result" ? op_cfg.val_result : op_cfg.dc_result) = r;
    } else if (a == "--dc-never") {
      op_cfg.dc_never = true;
    } else if (a == "--auto-trigger") {
      const char* s = value("--auto-trigger");
      if (!parse_int(s, 0, 600000, n)) bad("time", s);
      op_cfg.auto_trigger_ms = static_cast<int>(n);
      // Remembered apart from the value, since an explicit 0 means waiting for the display program
      // and must not be replaced by the automatic operator's 600 ms.
      trigger_given = true;
    } else if (a == "--move-targets") {
      const char* s = value("--move-targets");
      if (!parse_int(s, 1, 600000, n)) bad("time", s);
      op_cfg.move_after_ms = static_cast<int>(n);
    } else if (a == "--drop-at-target" || a == "--silent-at-target") {
      const char* s = value(a.c_str());
      // Targets are counted from 0 and the largest set has 13, hence 12 as the upper bound. With
      // fewer targets configured, a higher index is still accepted here.
      if (!parse_int(s, 0, 12, n)) bad("target", s);
      (a == "--drop-at-target" ? op_cfg.drop_at_target : op_cfg.silent_at_target) = static_cast<int>(n);
    } else if (kxsim::RecordMenuOptions::handles(a)) {
      const char* s = value(a.c_str());
      std::string err;
      if (!menu_opts.parse(a, s, err)) {
        std::fprintf(stderr, "kestrix-trackersim: bad %s '%s': %s\n", a.c_str(), s, err.c_str());
        std::exit(2);
      }
    } else if (a == "--sent-items") {
      sent_items_path = value("--sent-items");
    } else if (kxsim::parse_participant_option(argc, argv, i, stream_cfg, part_opts)) {
      // how the participant behaves
    } else if (kxsim::parse_fault_option(argc, argv, i, faults, rules) ||
               kxsim::parse_link_option(argc, argv, i, cfg)) {
      // a fault, clock or link option
    } else if (a == "--quiet") {
      cfg.log = false;
    } else if (a == "--help" || a == "-h") {
      // Takes effect as soon as it is reached: the options before it have already been checked,
      // and those after it are not looked at.
      usage(stdout);
      return 0;
    } else {
      std::fprintf(stderr, "kestrix-trackersim: unknown option '%s'\n", a.c_str());
      usage(stderr);
      return 2;
    }
  }
  // Decided after the loop because --display and --listen may come in either order. A port given
  // explicitly is kept, even if it equals the tracker's default.
  if (cfg.role == kxsim::SimConfig::DisplayPC && !port_given) cfg.port = 4000;
  if (!kxsim::finish_participant_options(stream_cfg, part_opts)) return 2;

  // Comes before sigaction(), so that a signal arriving right after the handlers are installed
  // finds a valid descriptor to write to.
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
    std::perror("kestrix-trackersim: pipe");
    return 1;
  }
  // Value-initialised, so sa_flags is 0 and SA_RESTART is off: a signal can make the blocking
  // read() below fail with EINTR, which its loop handles.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  // Has to precede the construction of the DataStream, which is given stream_cfg further down.
  kxsim::apply_stream_faults(stream_cfg, faults);
  // Declared before the objects that are built on it, so it is destroyed after them; SimKeys, for
  // one, holds a reference to it.
  kxsim::TrackerSim sim(cfg);
  for (auto& r : rules) sim.add_rule(r);
  for (auto& [name, val] : vars) sim.set_variable(name, val);
  // The operator of the setup procedure; attached before the keyboard, so
  // that it sees the display program's keys first.
  std::unique_ptr<kxsim::SetupOperator> setup_operator;
  // A display PC gets none of the tracker's parts. Their pointers stay null in that role, so later
  // code has to test them or cope with null.
  if (cfg.role == kxsim::SimConfig::Tracker) {
    if (op_cfg.automatic && !trigger_given) op_cfg.auto_trigger_ms = 600;
    op_cfg.screen_w = stream_cfg.participant.screen_w;
    op_cfg.screen_h = stream_cfg.participant.screen_h;
    setup_operator = std::make_unique<kxsim::SetupOperator>(sim, op_cfg);
  }
  // The tracker's keyboard and response buttons, and its camera images.
  std::unique_ptr<kxsim::SimKeys> keys;
  std::unique_ptr<kxsim::SimCamera> camera;
  // Declared before the stream, which writes into the data files: the
  // stream goes first.
  std::unique_ptr<kxsim::DataFiles> files;
  std::unique_ptr<kxsim::DataStream> stream;
  FILE* sent_items_file = nullptr;
  // The operator's record-abort menu and the scripted faults of recordings.
  std::unique_ptr<kxsim::RecordMenu> menu;
  if (cfg.role == kxsim::SimConfig::Tracker) {
    keys = std::make_unique<kxsim::SimKeys>(sim);
    camera = std::make_unique<kxsim::SimCamera>(sim, camera_cfg);
    // The data stream while recording, from a simulated participant.
    stream = std::make_unique<kxsim::DataStream>(sim, stream_cfg);
    if (!sent_items_path.empty()) {
      // Opened before sim.start(), so a path that cannot be written ends the program before it
      // serves anything.
      sent_items_file = std::fopen(sent_items_path.c_str(), "wb");
      if (!sent_items_file) {
        std::fprintf(stderr, "kestrix-trackersim: cannot write %s\n", sent_items_path.c_str());
        return 1;
      }
      std::fputs("KXSIM SENT ITEMS 1\n", sent_items_file);
      std::fflush(sent_items_file);
      // The sink keeps the bare FILE pointer and does not own it. It must be detached from the
      // stream before the file is closed, as the shutdown below does.
      stream->set_item_sink([f = sent_items_file](const std::vector<kxsim::SentItem>& its) {
        write_sent_items(f, its);
      });
    }
    // Data files: recorded on "open_data_file", served on "start_file_transfer".
    files = std::make_unique<kxsim::DataFiles>(sim);
    stream->set_data_files(files.get());
    // The camera image shows the participant's eye wherever it looks, in
    // setup as while recording; response buttons pressed on the tracker
    // also go into the data stream.
    kxsim::connect_camera(*stream, *camera);
    kxsim::connect_keys(*stream, *keys);
    // The participant looks at each calibration target.
    kxsim::DataStream* st = stream.get();
    // The participant looks at each calibration target; the results say
    // how far from them its gaze was measured.
    setup_operator->set_gaze_hook([st](double x, double y) { st->look_at(x, y); });
    setup_operator->set_release_hook([st] { st->release_gaze(); });
    setup_operator->set_measure_hook([st](double x, double y, double& dx, double& dy) {
      return st->measure_gaze(x, y, dx, dy);
    });
    menu = std::make_unique<kxsim::RecordMenu>(sim);
    // SIGKILL cannot be caught, so neither the shutdown below nor any destructor runs and buffered
    // output is lost. This is a case that the flush per packet in write_sent_items() provides for.
    menu->set_die_action([] { ::kill(::getpid(), SIGKILL); });
    menu_opts.apply_to(*menu);
  }
  // Built in both roles; for a display PC files.get() is null.
  auto fault_driver = std::make_unique<kxsim::FaultDriver>(sim, files.get(), faults);
  // Called once the rules, variables and attachments are all in place, so that the first datagram
  // already meets the complete configuration.
  if (!sim.start()) {
    std::fprintf(stderr, "kestrix-trackersim: %s\n", sim.start_error().c_str());
    return 1;
  }
  if (cfg.log) {
    std::printf("kestrix-trackersim: %s \"%s\" listening on %s:%u\n",
                cfg.role == kxsim::SimConfig::DisplayPC ? "display PC" : "tracker",
                cfg.role == kxsim::SimConfig::DisplayPC ? cfg.display_name.c_str() : cfg.name.c_str(),
                kxsim::ip_text(sim.address()).c_str(), unsigned{sim.port()});
    // Standard output is usually block-buffered when it goes to a pipe or file; without the flush,
    // a program waiting for this line would not see it until much later.
    std::fflush(stdout);
  }

  // Sleep until a signal arrives.
  unsigned char sig = 0;
  for (;;) {
    ssize_t r = ::read(g_signal_pipe[0], &sig, 1);
    if (r == 1) break;
    // An interrupted read is simply repeated, and the byte the handler wrote is then there to be
    // read. Any other error or an end of file also leads to the shutdown, with sig still 0.
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  // The order matters from here on. The menu and the fault driver go while the simulator still
  // exists and runs, then the simulator stops, then the item sink is detached, and the file is
  // closed last.
  menu.reset();
  fault_driver.reset();
  sim.stop();
  // The stream object lives until main() returns, so the sink holding the file pointer is removed
  // before fclose() makes that pointer invalid.
  if (stream) stream->set_item_sink(nullptr);
  if (sent_items_file && std::fclose(sent_items_file) != 0)
    std::fprintf(stderr, "kestrix-trackersim: cannot write %s\n", sent_items_path.c_str());
  if (cfg.log) {
    // The braces widen the byte to the int that %d expects; SIGINT prints as 2 and SIGTERM as 15.
    std::printf("kestrix-trackersim: stopped (signal %d)\n", int{sig});
    std::fflush(stdout);
  }
  return 0;
}
