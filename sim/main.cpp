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
#include "simfaults.hpp"
#include "trackersim.hpp"

namespace {

int g_signal_pipe[2] = {-1, -1};

extern "C" void on_signal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t r = ::write(g_signal_pipe[1], &b, 1);
  (void)r;
  errno = saved;
}

void usage(FILE* to) {
  std::fprintf(to,
               "usage: kestrix-trackersim [options]\n"
               "  --listen ADDR[:PORT]   address and UDP port to serve on (default 127.0.0.2:589)\n"
               "  --model 1|2            tracker model to identify as (default 2)\n"
               "  --name NAME            tracker name sent to display PCs (default kxsim)\n"
               "  --mode-switch-ms N     how long a mode switch stays pending (default 20)\n"
               "  --fail CMD=CODE        answer commands starting with CMD with result CODE\n"
               "                         (the value the display program's result call reports,\n"
               "                         e.g. --fail open_data_file=-5); may be repeated\n"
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
               "  --quiet                log nothing\n"
               "  --help                 this text\n");
  kxsim::fault_usage(to);
  std::fprintf(to,
               "A display program on the same machine whose own address is 127.0.0.1 ignores\n"
               "datagrams from 127.0.0.1, hence the default 127.0.0.2.\n");
}

bool split_pair(const char* arg, std::string& key, std::string& value) {
  const char* eq = std::strchr(arg, '=');
  if (!eq || eq == arg) return false;
  key.assign(arg, eq);
  value = eq + 1;
  return true;
}

bool parse_int(const std::string& s, long lo, long hi, long& out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end || errno || v < lo || v > hi) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  kxsim::SimConfig cfg;
  cfg.listen = "127.0.0.2";
  cfg.log = true;
  kxsim::FaultOptions faults;
  cfg.history_limit = 10000;
  std::vector<kxsim::CommandRule> rules;
  kxsim::StreamConfig stream_cfg;
  stream_cfg.history_limit = 100000;
  std::vector<std::pair<std::string, std::string>> vars;
  bool port_given = false;

  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* what) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "kestrix-trackersim: %s needs a value\n", what);
        std::exit(2);
      }
      return argv[++i];
    };
    auto bad = [&](const char* what, const char* v) {
      std::fprintf(stderr, "kestrix-trackersim: bad %s '%s'\n", what, v);
      std::exit(2);
    };
    long n = 0;
    std::string k, v;
    if (a == "--listen") {
      std::string s = value("--listen");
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
      if (!split_pair(s, k, v) || !parse_int(v, -32767, 32767, n)) bad("--fail", s);
      kxsim::rule_for(rules, k).result = static_cast<int>(n);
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
      if (x == std::string::npos || !parse_int(t.substr(0, x), 16, 3200, w) ||
          !parse_int(t.substr(x + 1), 16, 3200, h))
        bad("screen size", s);
      stream_cfg.participant.screen_w = static_cast<int>(w);
      stream_cfg.participant.screen_h = static_cast<int>(h);
    } else if (kxsim::parse_fault_option(argc, argv, i, faults, rules)) {
      // a fault option
    } else if (a == "--quiet") {
      cfg.log = false;
    } else if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else {
      std::fprintf(stderr, "kestrix-trackersim: unknown option '%s'\n", a.c_str());
      usage(stderr);
      return 2;
    }
  }
  if (cfg.role == kxsim::SimConfig::DisplayPC && !port_given) cfg.port = 4000;

  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
    std::perror("kestrix-trackersim: pipe");
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  kxsim::apply_stream_faults(stream_cfg, faults);
  kxsim::TrackerSim sim(cfg);
  for (auto& r : rules) sim.add_rule(r);
  for (auto& [name, val] : vars) sim.set_variable(name, val);
  // The tracker's keyboard and response buttons, and its camera images.
  std::unique_ptr<kxsim::SimKeys> keys;
  std::unique_ptr<kxsim::SimCamera> camera;
  // Declared before the stream, which writes into the data files: the
  // stream goes first.
  std::unique_ptr<kxsim::DataFiles> files;
  std::unique_ptr<kxsim::DataStream> stream;
  if (cfg.role == kxsim::SimConfig::Tracker) {
    keys = std::make_unique<kxsim::SimKeys>(sim);
    camera = std::make_unique<kxsim::SimCamera>(sim);
    // The data stream while recording, from a simulated participant.
    stream = std::make_unique<kxsim::DataStream>(sim, stream_cfg);
    // Data files: recorded on "open_data_file", served on "start_file_transfer".
    files = std::make_unique<kxsim::DataFiles>(sim);
    stream->set_data_files(files.get());
    // The camera image shows the participant's eye wherever it looks, in
    // setup as while recording; response buttons pressed on the tracker
    // also go into the data stream.
    kxsim::connect_camera(*stream, *camera);
    kxsim::connect_keys(*stream, *keys);
  }
  auto fault_driver = std::make_unique<kxsim::FaultDriver>(sim, files.get(), faults);
  if (!sim.start()) {
    std::fprintf(stderr, "kestrix-trackersim: %s\n", sim.start_error().c_str());
    return 1;
  }
  if (cfg.log) {
    std::printf("kestrix-trackersim: %s \"%s\" listening on %s:%u\n",
                cfg.role == kxsim::SimConfig::DisplayPC ? "display PC" : "tracker",
                cfg.role == kxsim::SimConfig::DisplayPC ? cfg.display_name.c_str() : cfg.name.c_str(),
                kxsim::ip_text(sim.address()).c_str(), unsigned{sim.port()});
    std::fflush(stdout);
  }

  // Sleep until a signal arrives.
  unsigned char sig = 0;
  for (;;) {
    ssize_t r = ::read(g_signal_pipe[0], &sig, 1);
    if (r == 1) break;
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  fault_driver.reset();
  sim.stop();
  if (cfg.log) {
    std::printf("kestrix-trackersim: stopped (signal %d)\n", int{sig});
    std::fflush(stdout);
  }
  return 0;
}
