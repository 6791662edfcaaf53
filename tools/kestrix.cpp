// kestrix.cpp -- the kestrix command: everyday chores with an eye tracker.
//
//   kestrix poll                          trackers and display PCs on the local networks
//   kestrix info ADDR                     what the tracker is and what it does now
//   kestrix cmd ADDR "text"               one command: its result and reply text
//   kestrix read ADDR VARIABLE            one tracker variable
//   kestrix stream ADDR [...]             live samples to the terminal or a CSV file
//   kestrix fetch ADDR FILE [DEST]        the tracker's data file home
//   kestrix image ADDR OUT.png            one camera image as a picture
//   kestrix clock ADDR [--seconds N]      the clock model as it settles
//   kestrix sim [...]                     the simulated tracker
//
// ADDR is a.b.c.d or a.b.c.d:port (port 589 when left out).
#include <limits.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "tool.hpp"

namespace kxtool {
namespace {

using Clock = std::chrono::steady_clock;

// The main help, stream's footer and relay's footer all print this one text. The numbers are
// written out by hand, so a change to an exit constant must be repeated here.
const char* const kExitCodes =
    "Exit status: 0 done; 1 the tracker reported an error or the job failed; 2 bad command\n"
    "line or address; 3 no answer from the tracker; 4 tracker busy (another display PC is\n"
    "connected); 5 the link cannot open (port in use, network set-up); 6 data lost.";

// Sends one poll, waits, then prints whoever answered. The count is added to found rather than
// stored, so that run_poll can sum two calls. Silence is not a failure here: the result is kOk
// unless the poll could not be sent.
int poll_kind(bool remotes, int wait_ms, int& found) {
  const INT16 r = remotes ? kestrix_poll_remotes() : kestrix_poll_trackers();
  // A positive result is worded as an errno value; a negative one is taken to mean that the link
  // is not open.
  if (r != 0) {
    error(std::string("cannot send the poll: ") + (r > 0 ? std::strerror(r) : "link not open"));
    return kLinkError;
  }
  // The full wait is spent even if answers come early, because the number of nodes that will
  // answer is not known beforehand.
  std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
  const int n = kestrix_poll_responses();
  std::printf("%s\n", remotes ? "display PCs:" : "trackers:");
  if (n == 0) std::printf("  (none answered)\n");
  // The library numbers the nodes from 1, hence the inclusive upper bound. A node that cannot be
  // fetched is left out of the list without ending it.
  for (int i = 1; i <= n; ++i) {
    KXNODE node{};
    if (kestrix_get_node(static_cast<INT16>(i), &node) != 0) continue;
    std::printf("  %-24s %s\n", node.name[0] ? node.name : "(no name)", node_text(node.addr).c_str());
  }
  found += n;
  return kOk;
}

// Opens the link without connecting to a tracker, which is why poll needs no ADDR. Once open, the
// link is closed on every path before the result is judged.
int run_poll(const LinkOptions& lo, int wait_ms, bool trackers_only) {
  int rc = open_link(lo, 0);
  if (rc != kOk) return rc;
  int found = 0;
  rc = poll_kind(false, wait_ms, found);
  // The second poll is skipped when the first could not be sent, so the same link error is not
  // reported twice.
  if (rc == kOk && !trackers_only) rc = poll_kind(true, wait_ms, found);
  close_kestrix_system();
  // Piped output is buffered while stderr is not; without the flush the error below could appear
  // ahead of the lists.
  std::fflush(stdout);
  // The sum of both polls decides: no tracker but one display PC still ends with kOk, unless
  // --trackers left the second poll out.
  if (rc == kOk && found == 0) {
    error("nothing answered the poll on the local networks");
    return kNoAnswer;
  }
  return rc;
}

// connect() has already explained its failure and closed the link, so its code is passed on as it
// is. After kOk, this function owes a disconnect().
int run_info(const LinkOptions& lo, const Target& t) {
  int rc = connect(lo, t);
  if (rc != kOk) return rc;
  char version[40] = "";
  const INT16 model = kestrix_get_tracker_version(version);
  // The tracker's clock, asked for directly.
  kestrix_request_time();
  UINT32 ttime = 0;
  const auto t0 = Clock::now();
  // Zero means that no answer has come yet. The read stands before the deadline test, so an answer
  // arriving during the last sleep is still taken.
  while ((ttime = kestrix_read_time()) == 0 && Clock::now() - t0 < std::chrono::seconds(1))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const INT16 mode = kestrix_current_mode();
  std::printf("tracker     %s at %s\n", current_link_state.eye_name[0] ? current_link_state.eye_name : "(no name)",
              node_text(t.node).c_str());
  std::printf("version     %s (model %d, link version %u.%u)\n", version, int{model}, unsigned{link_version},
              unsigned{minor_version});
  std::printf("mode        %s\n", mode_text(mode).c_str());
  // The offset comes in microseconds and is shown in milliseconds with its sign: 2500 prints as
  // +2.500 ms.
  if (ttime) std::printf("clock       %u ms (tracker minus this PC: %+.3f ms)\n", ttime, kestrix_time_offset() / 1000.0);
  else std::printf("clock       (no answer to the time request)\n");
  std::printf("this PC     %s at %s\n", current_link_state.our_name, node_text(current_link_state.our_address).c_str());
  disconnect();
  return kOk;
}

// Sends one command and sorts the outcome into three: no answer, not sent, or answered by the
// tracker. The length is checked before connecting, so over-long text costs no connection; exactly
// KX_MAX_TEXT characters still pass.
int run_cmd(const LinkOptions& lo, const Target& t, const std::string& text, int timeout_ms) {
  if (text.size() > KX_MAX_TEXT) {
    error("the command is too long: at most " + std::to_string(KX_MAX_TEXT) + " characters");
    return kUsage;
  }
  int rc = connect(lo, t);
  if (rc != kOk) return rc;
  // The library call takes a writable char pointer, so the text goes in as a local copy instead of
  // the caller's const string.
  std::string buf = text;
  const INT16 r = kestrix_timed_command(static_cast<UINT32>(timeout_ms), buf.data());
  // The order of these tests matters, since one number carries all outcomes. If r is 5 and
  // kestrix_command_result() also gives 5, the tracker itself answered 5 and the exit code is
  // kFailed; if the two differ, 5 is an errno from sending and the exit code is kLinkError.
  if (r == KX_NO_REPLY) {
    error("no answer to the command within " + std::to_string(timeout_ms) + " ms");
    rc = kNoAnswer;
  } else if (r > 0 && kestrix_command_result() != r) {  // a send error, not the tracker's result
    error(std::string("cannot send the command: ") + std::strerror(r));
    rc = kLinkError;
  } else {
    // Starting empty lets the test below leave out the reply line when the tracker sent no text.
    char reply[200] = "";
    kestrix_last_message(reply);
    std::printf("result %d%s\n", int{r}, r == 0 ? " (success)" : " (error)");
    if (reply[0]) std::printf("reply  %s\n", reply);
    rc = r == 0 ? kOk : kFailed;
  }
  // All three outcomes meet here instead of returning early, so the connection is ended whatever
  // the result.
  disconnect();
  return rc;
}

// Asks for a variable and then polls for its value. r first holds the result of sending the
// request and afterwards the state of the reply.
int run_read(const LinkOptions& lo, const Target& t, const std::string& var, int timeout_ms) {
  if (var.size() > KX_MAX_TEXT) {
    error("the variable name is too long");
    return kUsage;
  }
  int rc = connect(lo, t);
  if (rc != kOk) return rc;
  std::string buf = var;
  INT16 r = kestrix_read_request(buf.data());
  // Must start empty: after an answer, an empty string is what tells "no such value" from a value.
  char value[200] = "";
  if (r != 0) {
    error(std::string("cannot send the read request: ") + (r > 0 ? std::strerror(r) : "not connected"));
    rc = kLinkError;
  } else {
    const auto t0 = Clock::now();
    // Reading before looking at the clock gives even --timeout 0 one try, and picks up an answer
    // that came during the last sleep.
    while ((r = kestrix_read_reply(value)) == KX_NO_REPLY &&
           Clock::now() - t0 < std::chrono::milliseconds(timeout_ms))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (r == KX_NO_REPLY) {
      error("no answer to the read request within " + std::to_string(timeout_ms) + " ms");
      rc = kNoAnswer;
    } else if (!value[0]) {
      error("the tracker has no value for " + var);
      // The tracker did answer, so this is a failed job and not kNoAnswer.
      rc = kFailed;
    } else {
      std::printf("%s\n", value);
    }
  }
  disconnect();
  return rc;
}

// The simulated tracker is its own program: found next to this one (an
// installed tree), in the build tree's sim/ folder, or on PATH.
int run_sim(const std::vector<std::string>& args) {
  // Candidate paths in order of preference. If the link to the running program cannot be read, the
  // list stays empty and the PATH search alone remains.
  std::vector<std::string> tries;
  char self[PATH_MAX];
  // readlink does not end the text with a zero; the byte held back in the size leaves room for the
  // one added below.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = 0;
    std::string dir(self);
    // Cuts the program's own name off: /opt/bin/kestrix gives /opt/bin, and so
    // /opt/bin/kestrix-trackersim and /opt/bin/../sim/kestrix-trackersim.
    dir = dir.substr(0, dir.rfind('/'));
    tries.push_back(dir + "/kestrix-trackersim");
    tries.push_back(dir + "/../sim/kestrix-trackersim");
  }
  // exec wants writable char pointers ending in a null. They point into name and copy, so both
  // must stay alive and unchanged until the exec calls.
  std::vector<char*> argv;
  std::string name = "kestrix-trackersim";
  argv.push_back(name.data());
  std::vector<std::string> copy = args;
  // The reference matters: pointers taken from a by-value loop variable would dangle after each
  // turn.
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A successful exec discards whatever stdio still holds, so pending output has to leave first.
  std::fflush(stdout);
  // execv returns only on failure, in which case the loop moves on to the next path and finally to
  // the PATH search. Reaching the error below means that every attempt failed; errno is then the
  // one from execvp.
  for (const auto& p : tries)
    if (::access(p.c_str(), X_OK) == 0) ::execv(p.c_str(), argv.data());
  ::execvp(name.c_str(), argv.data());
  error("cannot start the simulated tracker (kestrix-trackersim): " + std::string(std::strerror(errno)));
  return kFailed;
}

}  // namespace
}  // namespace kxtool

// Sets up every subcommand's options on local variables, parses, then runs the one subcommand
// chosen and returns its exit code. The parser writes through references, so these variables must
// outlive app.parse().
int main(int argc, char** argv) {
  using namespace kxtool;
  // "kestrix sim ..." hands every argument to the simulator unparsed.
  if (argc >= 2 && std::strcmp(argv[1], "sim") == 0) {
    // Skips the program's name and the word sim; run_sim puts its own argv[0] in front.
    std::vector<std::string> rest(argv + 2, argv + argc);
    return run_sim(rest);
  }
  // Like sim, record bypasses the parser, so its options, --help included, reach the recorder
  // untouched. This works on the first argument only.
  if (argc >= 2 && std::strcmp(argv[1], "record") == 0) {
    std::vector<std::string> rest(argv + 2, argv + argc);
    return run_record(rest);
  }

  CLI::App app{"kestrix: everyday chores with a Kestrix eye tracker over the link.\n"
               "ADDR is the tracker's address, a.b.c.d or a.b.c.d:port (port 589 when left out)."};
  app.footer(kExitCodes);
  // Exactly one subcommand must be given; a bare "kestrix" is a parse error and ends with kUsage.
  app.require_subcommand(1);
  LinkOptions lo;
  app.add_option("--port", lo.local_port, "this PC's link port (default 4000)")->capture_default_str();

  // addr and timeout_ms are shared by several subcommands. That works because a single one runs
  // per call.
  std::string addr;
  int timeout_ms = 1000;
  auto add_addr = [&](CLI::App* sc) { sc->add_option("ADDR", addr, "the tracker, a.b.c.d[:port]")->required(); };

  // The wait applies to each poll: with the default, listing trackers and display PCs takes about
  // one second, and --trackers halves it.
  int poll_wait = 500;
  bool trackers_only = false;
  auto* poll = app.add_subcommand("poll", "list the trackers and display PCs answering on the local networks");
  poll->add_option("--wait", poll_wait, "how long to wait for answers, ms")
      ->capture_default_str()
      ->check(CLI::Range(0, kMaxWaitMs));
  poll->add_flag("--trackers", trackers_only, "trackers only");

  auto* info = app.add_subcommand("info", "the tracker's name, version, mode and clock");
  add_addr(info);

  std::string text;
  auto* cmd = app.add_subcommand("cmd", "send one command; prints its result and the reply text");
  add_addr(cmd);
  cmd->add_option("TEXT", text, "the command, e.g. \"sample_rate = 500\"")->required();
  cmd->add_option("--timeout", timeout_ms, "how long to wait for the result, ms")
      ->capture_default_str()
      ->check(CLI::Range(0, kMaxWaitMs));

  std::string var;
  auto* read = app.add_subcommand("read", "read one tracker variable");
  add_addr(read);
  read->add_option("VARIABLE", var, "the variable's name")->required();
  read->add_option("--timeout", timeout_ms, "how long to wait for the answer, ms")
      ->capture_default_str()
      ->check(CLI::Range(0, kMaxWaitMs));

  StreamOptions so;
  auto* stream = app.add_subcommand("stream", "record and show live samples (and events), or write them as CSV");
  stream->footer(std::string(
      "On a terminal: a few samples a second in words, under a status line (rate, lost-data\n"
      "reports). Piped, or with --csv: every sample as a CSV row in the columns of\n"
      "docs/data-format.md (times in ms, gaze in pixels, pupil area in the tracker's units,\n"
      "words as decimal numbers, missing values empty). Events never share the samples'\n"
      "file: --events needs --csv (they go to FILE_events.csv) or --bids. --bids DIR writes\n"
      "the recording as run 1 of a BIDS dataset (screen geometry as given by the options).\n"
      "--seconds counts tracker time from the first sample. Lost data are reported where\n"
      "they happened and in the exit status (6).\n\n") + kExitCodes);
  add_addr(stream);
  stream->add_option("--rate", so.rate, "sample rate to set first, Hz (250, 500, 1000, 2000)");
  stream->add_option("--seconds", so.seconds, "how long, seconds of tracker time (default: until Ctrl-C)");
  stream->add_option("--csv", so.csv, "write the samples to this CSV file (events, with --events, to FILE_events.csv)");
  stream->add_flag("--events", so.events, "also the events: fixations, saccades, blinks, messages, buttons");
  stream->add_option("--bids", so.bids, "also write a BIDS dataset into this folder (samples and events)");
  stream->add_option("--subject", so.subject, "BIDS subject label (letters and digits)")->capture_default_str();
  stream->add_option("--task", so.task, "BIDS task label (letters and digits)")->capture_default_str();
  // Takes two values after the one option, width then height, as in --screen 1920 1080.
  stream->add_option("--screen", so.screen_px, "screen resolution for BIDS, pixels (W H)")->expected(2);
  stream->add_option("--screen-mm", so.screen_mm, "screen size for BIDS, millimetres (W H; default 400 300)")
      ->expected(2);
  stream->add_option("--distance-mm", so.distance_mm, "eye-to-screen distance for BIDS, millimetres")
      ->capture_default_str();

  FetchOptions fo;
  auto* fetch = app.add_subcommand(
      "fetch", "copy a data file from the tracker PC; a progress bar on a terminal, none when piped");
  add_addr(fetch);
  fetch->add_option("FILE", fo.file, "the file's name on the tracker PC")->required();
  fetch->add_option("DEST", fo.dest,
                    "local file, or a folder (existing, or ending in /); default: the current folder");

  ImageOptions io;
  auto* image = app.add_subcommand("image", "take one camera image and write it as a PNG picture");
  add_addr(image);
  image->add_option("OUT", io.out, "the PNG file to write")->required();
  image->add_option("--type", io.type, "image type 0..9 (default: 3 for a model 2 tracker, else 1)");
  image->add_option("--width", io.width, "image width requested (default 192, or 190 for type 1)")
      ->check(CLI::Range(1, kMaxImageWidth));
  image->add_option("--height", io.height, "image height requested (default 160, or 120 for type 1)")
      ->check(CLI::Range(1, kMaxImageHeight));
  // No range check is attached here; the limits are applied after parsing, just before run_image.
  image->add_option("--scale", io.scale, "enlarge the picture by this whole factor")->capture_default_str();

  double clock_seconds = 10;
  auto* clock = app.add_subcommand(
      "clock", "show the model of the tracker's clock as it settles: offset, drift, error bound, round trips");
  add_addr(clock);
  clock->add_option("--seconds", clock_seconds, "how long to watch, seconds")->capture_default_str();

  // Gives sim its line in the help. The running itself is done at the top of main, before the
  // parser is built.
  app.add_subcommand("sim", "run the simulated tracker (kestrix sim --help lists its options)");

  RelayOptions ro;
  auto* relay = app.add_subcommand(
      "relay", "listen to a tracker another display PC runs and republish its live stream on ZeroMQ");
  relay->footer(std::string("Topics kestrix/<tracker>/samples, .../events, .../status; the message layout is in\n"
                            "docs/relay.md. On a terminal a status line shows the rate, subscribers and\n"
                            "lost-data reports.\n\n") + kExitCodes);
  add_addr(relay);
  relay->add_option("--pub", ro.pub, "ZeroMQ endpoint to publish on, e.g. tcp://*:5570")->required();
  relay->add_option("--name", ro.name, "tracker name in the topics (default: the name the tracker gives)");
  relay->add_option("--seconds", ro.seconds, "stop after this many seconds (default: until Ctrl-C)");
  relay->add_option("--hwm", ro.hwm, "messages queued per subscriber before it loses some")->capture_default_str();
  relay->add_option("--sndbuf", ro.sndbuf, "kernel send buffer per subscriber, bytes (default: the system's)");
  relay->add_option("--cpu", ro.cpu,
                    "processor that runs all the relay's threads (one kept free for it), or any: wherever the "
                    "system puts them")
      ->capture_default_str();

  // Listed for the help as well; run_record has already taken over when record is the first
  // argument.
  app.add_subcommand("record", "subscribe to relays and write one BIDS dataset (kestrix record --help)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // This handler must come before the one for ParseError, which is a base class of CallForHelp.
    // exit() prints the help and gives 0.
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // exit() prints the message, but the library's own error number is dropped: the exit status
    // promised in the footer for a bad command line is 2. A zero code, which marks a request and
    // not an error, stays 0.
    app.exit(e);
    return e.get_exit_code() == 0 ? 0 : kUsage;
  }

  // Installed after sim and record have branched off, because an ignored SIGPIPE would be
  // inherited through exec.
  catch_interrupts();
  // Whatever the tracker announces, running out of memory ends the command
  // in words and with an exit code, never with an abort.
  try {
    // Stands before the address is parsed, since poll has no ADDR and the empty text would be
    // refused. Testing a subcommand tells whether it was given on the command line.
    if (*poll) return run_poll(lo, poll_wait, trackers_only);

    Target t;
    std::string why;
    if (!parse_target(addr, t, why)) {
      error(why);
      return kUsage;
    }
    if (*relay) return run_relay(lo, t, ro);
    if (*clock) {
      // Written as a negated range so that NaN, which fails every comparison, is refused too.
      // 86400 seconds, one day, is still accepted.
      if (!(clock_seconds > 0 && clock_seconds <= 86400)) {
        error("--seconds must be more than 0 and at most 86400");
        return kUsage;
      }
      return run_clock(lo, t, clock_seconds);
    }
    if (*info) return run_info(lo, t);
    if (*cmd) return run_cmd(lo, t, text, timeout_ms);
    if (*read) return run_read(lo, t, var, timeout_ms);
    if (*stream) return run_stream(lo, t, so);
    if (*fetch) return run_fetch(lo, t, fo);
    if (*image) {
      if (io.scale < 1 || io.scale > 16) {
        error("--scale must be from 1 to 16");
        return kUsage;
      }
      return run_image(lo, t, io);
    }
  } catch (const std::bad_alloc&) {
    error("out of memory");
    // Can be called whatever stage the command had reached, because disconnect() asks for the
    // connection's state before closing it.
    disconnect();
    return kFailed;
  }
  return kUsage;
}
