// tool.hpp -- what the subcommands of the kestrix command share: exit
// codes, the tracker address, opening the link and connecting, and the
// terminal helpers for status lines.
#ifndef KESTRIX_TOOLS_TOOL_HPP
#define KESTRIX_TOOLS_TOOL_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "kestrix.h"

namespace kxtool {

// Exit codes; every failure also prints its cause in words on stderr.
enum Exit : int {
  kOk = 0,
  kFailed = 1,     // the tracker answered with an error, or the job failed
  kUsage = 2,      // bad command line, not a valid address, own address
  kNoAnswer = 3,   // the tracker did not answer
  kBusy = 4,       // the tracker is connected to another display PC
  kLinkError = 5,  // the link could not open (port in use, network set-up)
  kDataLost = 6,   // data were lost (stream) or the file did not arrive whole
  kInterrupted = 130,
};

// The longest wait a command line may ask for, ms.
inline constexpr int kMaxWaitMs = 3600 * 1000;
// The largest camera image the image display shows: a line of at most 400
// pixels, at most 2048 lines.  Larger sizes, asked for or announced by the
// tracker, are refused.
inline constexpr int kMaxImageWidth = 400;
inline constexpr int kMaxImageHeight = 2048;

// Options every subcommand that opens the link understands.
struct LinkOptions {
  int local_port = 4000;  // this PC's link port
};

// A tracker address: "a.b.c.d" or "a.b.c.d:port".
struct Target {
  std::string text;   // as given
  KXADDR node{};      // address and port, network order
  uint32_t ip = 0;    // host order
  uint16_t port = 589;
};

// Parses text into t; false (with the reason in `why`) when it is not an
// IPv4 address with an optional port.
bool parse_target(const std::string& text, Target& t, std::string& why);

// "a.b.c.d:port" of a node address.
std::string node_text(const byte* node);

// Prints "kestrix: " and the message on stderr.
void error(const std::string& msg);

// Opens the link (no connection).  On failure says why and returns the
// exit code; kOk when open.  queue_bytes: size of the data queue.
int open_link(const LinkOptions& lo, UINT16 queue_bytes);
// Opens the link and connects to the tracker at t; says why on failure.
int connect(const LinkOptions& lo, const Target& t, UINT16 queue_bytes = 30000);
// Disconnects (when connected) and closes the link.
void disconnect();

// The mode flags in words, e.g. "idle" or "recording".
std::string mode_text(INT16 flags);

// True when fd is a terminal.
bool is_terminal(int fd);

// Set when the user pressed Ctrl-C (or the process got SIGTERM).
bool interrupted();
void catch_interrupts();

// Byte counts and durations in words: "1.2 MB", "0:05".
std::string bytes_text(double n);
std::string duration_text(double seconds);

// Subcommands (argument parsing is in kestrix.cpp).
struct StreamOptions {
  int rate = 0;           // 0: leave the tracker's rate
  double seconds = 0;     // 0: until Ctrl-C or the recording ends
  std::string csv;        // samples to this file
  bool events = false;
  std::string bids;       // a BIDS dataset into this folder
  std::string subject = "01", task = "stream";  // its labels
  std::vector<int> screen_px = {1024, 768};     // the participant's screen, as given
  std::vector<int> screen_mm = {400, 300};
  int distance_mm = 600;
};
int run_stream(const LinkOptions& lo, const Target& t, const StreamOptions& so);

// Shows the clock model as it settles, for `seconds`.
int run_clock(const LinkOptions& lo, const Target& t, double seconds);

struct FetchOptions {
  std::string file;       // on the tracker PC
  std::string dest;       // local file or directory; empty: the current directory
};
int run_fetch(const LinkOptions& lo, const Target& t, const FetchOptions& fo);

struct ImageOptions {
  std::string out;
  int type = -1;          // -1: as the tracker model suggests
  int width = 0, height = 0;
  int scale = 1;
};
int run_image(const LinkOptions& lo, const Target& t, const ImageOptions& io);

struct RelayOptions {
  std::string pub;        // ZeroMQ endpoint to bind, e.g. tcp://*:5570
  std::string name;       // tracker name in the topics; empty: the name the tracker gives
  double seconds = 0;     // 0: until Ctrl-C
  int hwm = 10000;        // messages queued per subscriber before it loses some
  int sndbuf = 0;         // kernel send buffer per connection, bytes (0: the system's)
  std::string cpu = "any";  // processor of all its threads: a number, or "any" (the scheduler's choice)
};
int run_relay(const LinkOptions& lo, const Target& t, const RelayOptions& ro);

// kestrix record: runs the recorder of the Python package.
int run_record(const std::vector<std::string>& args);

}  // namespace kxtool

#endif  // KESTRIX_TOOLS_TOOL_HPP
