// link.cpp -- addresses, opening the link, connecting, and small helpers of
// the kestrix command.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tool.hpp"

namespace kxtool {

namespace {

// Shared between the signal handler and the code that calls interrupted(). Nothing here resets it,
// so one signal stays in force until the program ends.
std::atomic<bool> g_interrupted{false};

// Does nothing but set the flag, since very little is allowed inside a signal handler. The running
// command has to look at interrupted() and wind itself down.
extern "C" void on_interrupt(int) { g_interrupted.store(true); }

// The library's console notices and alerts stay out of the command's
// output: every failure is explained by the command itself, in the
// library's words (kestrix_last_error_text).
extern "C" void drop_notice(INT32, const char*) {}

}  // namespace

// Splits text at its last colon, checks the port, and has the library read the host part. On
// failure why holds the message and t may be only partly filled, so the caller must not use it.
bool parse_target(const std::string& text, Target& t, std::string& why) {
  t = Target{};
  t.text = text;
  std::string host = text;
  // Without a colon t.port keeps the default that Target{} gave it.
  const size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    const std::string p = text.substr(colon + 1);
    char* end = nullptr;
    // strtol reports an overflow through errno but does not clear it on success, so an old value
    // would spoil the test below.
    errno = 0;
    long v = p.empty() ? -1 : std::strtol(p.c_str(), &end, 10);
    // The test for an empty port comes first because end is still null in that case. Trailing
    // characters, as in 589x, are caught by *end.
    if (p.empty() || *end || errno || v < 1 || v > 65535) {
      why = "'" + text + "' is not a valid address: the port must be a number from 1 to 65535";
      return false;
    }
    t.port = static_cast<uint16_t>(v);
  }
  KXADDR node{};
  if (host.empty() || text_to_kxaddr(host.data(), node, 0) != 0) {
    why = "'" + text + "' is not a valid address (expected a.b.c.d or a.b.c.d:port, e.g. 127.0.0.2)";
    return false;
  }
  // The port follows the four address bytes, high byte first: 589 is stored as 2 and 77, since 2 *
  // 256 + 77 = 589. node_text puts it together the same way.
  node[4] = static_cast<byte>(t.port >> 8);
  node[5] = static_cast<byte>(t.port);
  std::memcpy(t.node, node, sizeof node);
  t.ip = uint32_t{node[0]} << 24 | uint32_t{node[1]} << 16 | uint32_t{node[2]} << 8 | node[3];
  return true;
}

std::string node_text(const byte* node) {
  char b[32];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u:%u", node[0], node[1], node[2], node[3],
                unsigned{node[4]} << 8 | node[5]);
  return b;
}

void error(const std::string& msg) { std::fprintf(stderr, "kestrix: %s\n", msg.c_str()); }

// Explains any failure on stderr itself, so callers just pass the code on. After kOk the caller
// has to close the link.
int open_link(const LinkOptions& lo, UINT16 queue_bytes) {
  if (lo.local_port < 1 || lo.local_port > 65535) {
    error("--port must be from 1 to 65535");
    return kUsage;
  }
  // Set before opening, so that notices raised by the opening itself are dropped too.
  kestrix_set_notice_handler(drop_notice);
  std::string opts = "remport=" + std::to_string(lo.local_port);
  // 0xFFFF is the success value here, not an error.
  if (open_kestrix_system(queue_bytes, opts.c_str()) == 0xFFFF) return kOk;
  std::string why = kestrix_last_error_text();
  if (why.empty()) why = "the link cannot open (check the network set-up)";
  // Depends on the library's wording; if that text changes, the hint about --port silently
  // disappears.
  if (why.find(" is taken by another program") != std::string::npos) why += "; or choose another port with --port";
  error(why);
  return kLinkError;
}

// Opens the link and then the tracker connection. On failure it closes the link again, so
// disconnect() is owed only after kOk.
int connect(const LinkOptions& lo, const Target& t, UINT16 queue_bytes) {
  int rc = open_link(lo, queue_bytes);
  if (rc != kOk) return rc;
  KXADDR node;
  std::memcpy(node, t.node, sizeof node);
  kestrix_set_tracker_node(node);
  const INT16 r = kestrix_open();
  if (r == 0) return kOk;
  // This machine's own address fails at once with the time-out's result.
  bool own = false;
  // Compares the four address bytes and leaves the port out. A time-out on such an address counts
  // as a wrong argument, kUsage, instead of a silent tracker.
  for (int i = 0; i < num_ip_addresses && i < 16; ++i) own = own || std::memcmp(our_ip_addresses[i], t.node, 4) == 0;
  error(kestrix_last_error_text());
  switch (r) {
    case KX_ERR_TIMEOUT: rc = own ? kUsage : kNoAnswer; break;
    case KX_ERR_BUSY: rc = kBusy; break;
    case KX_ERR_VERSION: rc = kFailed; break;
    default: rc = kLinkError; break;
  }
  close_kestrix_system();
  return rc;
}

// Closes the connection only if there is one, then the link in either case.
void disconnect() {
  if (kestrix_is_connected() == 1) kestrix_close(1);
  close_kestrix_system();
}

// Several flags can be set at once and are joined with commas, as in "recording, camera image".
// The not-connected flag overrides all others.
std::string mode_text(INT16 flags) {
  const UINT16 f = static_cast<UINT16>(flags);
  if (f & MODE_FLAG_NOT_CONNECTED) return "not connected";
  struct Name {
    UINT16 bit;
    const char* text;
  };
  static const Name names[] = {
      {MODE_FLAG_IDLE, "idle"},         {MODE_FLAG_SETUP, "setup menu"},
      {MODE_FLAG_RECORD, "recording"},  {MODE_FLAG_TARGET, "calibration targets"},
      {MODE_FLAG_DRIFTCORR, "drift correction"}, {MODE_FLAG_IMAGE, "camera image"},
      {MODE_FLAG_USER_MENU, "operator menu"},    {MODE_FLAG_PLAYBACK, "playback"},
  };
  std::string s;
  for (const Name& n : names)
    if (f & n.bit) s += (s.empty() ? "" : ", ") + std::string(n.text);
  return s.empty() ? "unknown" : s;
}

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

bool interrupted() { return g_interrupted.load(); }

void catch_interrupts() {
  // Zeroed flags leave SA_RESTART off, so a blocking system call can return early with EINTR and
  // the flag gets noticed sooner.
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // A reader that goes away (kestrix stream | head) shows as a write error,
  // so that the command still stops the recording and disconnects.
  signal(SIGPIPE, SIG_IGN);
}

// Uses decimal units, not powers of 1024: 1536 gives "1.5 kB".
std::string bytes_text(double n) {
  char b[32];
  if (n < 1000) std::snprintf(b, sizeof b, "%.0f B", n);
  else if (n < 1e6) std::snprintf(b, sizeof b, "%.1f kB", n / 1e3);
  else if (n < 1e9) std::snprintf(b, sizeof b, "%.1f MB", n / 1e6);
  else std::snprintf(b, sizeof b, "%.2f GB", n / 1e9);
  return b;
}

std::string duration_text(double s) {
  if (s < 0) s = 0;
  // Rounds to the nearest second before splitting, so 59.5 becomes 60 and prints as "1:00", not
  // "0:60". 3661 prints as "1:01:01".
  const long t = static_cast<long>(s + 0.5);
  char b[32];
  if (t >= 3600) std::snprintf(b, sizeof b, "%ld:%02ld:%02ld", t / 3600, t / 60 % 60, t % 60);
  else std::snprintf(b, sizeof b, "%ld:%02ld", t / 60, t % 60);
  return b;
}

}  // namespace kxtool
