// simfaults.cpp -- the simulator's fault and tracker-event options.
#include "simfaults.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "datafile.hpp"
#include "datastream.hpp"
#include "parse_number.hpp"

namespace kxsim {

namespace {

// Every caller counts on this not returning: none of them has a path for carrying on with the
// refused value.
[[noreturn]] void bad(const char* opt, const char* v, const char* want) {
  std::fprintf(stderr, "kestrix-trackersim: bad %s '%s' (%s)\n", opt, v, want);
  std::exit(2);
}

// Leaves i on the value, so a caller that then moves i on by one lands on the next option. The
// value is taken as it stands, even when it begins with dashes.
const char* value_of(int argc, char** argv, int& i) {
  if (i + 1 >= argc) {
    std::fprintf(stderr, "kestrix-trackersim: %s needs a value\n", argv[i]);
    std::exit(2);
  }
  return argv[++i];
}

// "0.05" or "5%", from 0 to 1.
double fraction(const char* opt, const char* v) {
  char* end = nullptr;
  errno = 0;
  double x = std::strtod(v, &end);
  // For "5%" strtod stops at the percent sign, x goes from 5 to 0.05, and end moves past the sign
  // so that the check for trailing text below passes. In "5%x" end stays on the sign and the value
  // is refused.
  if (end != v && *end == '%' && end[1] == 0) {
    x /= 100.0;
    ++end;
  }
  // Written as a negated range test so that NaN, which fails every comparison, is refused too. The
  // range is checked after the division: "150%" arrives here as 1.5.
  if (end == v || *end || errno || !(x >= 0.0 && x <= 1.0)) bad(opt, v, "a fraction from 0 to 1, or a percentage");
  return x;
}

double seconds(const char* opt, const char* v) {
  char* end = nullptr;
  errno = 0;
  const double x = std::strtod(v, &end);
  // Zero is refused because the timed faults count as off unless they are above 0. The upper limit
  // keeps the later conversion to clock ticks within range.
  if (end == v || *end || errno || !(x > 0.0 && x < 1e6)) bad(opt, v, "seconds, more than 0");
  return x;
}

long integer(const char* opt, const char* v, long lo, long hi) {
  long x = 0;
  if (!parse_whole(v, lo, hi, x)) bad(opt, v, "a whole number in range");
  return x;
}

}  // namespace

// The reference points into the vector, and a later call that adds a rule may move the elements,
// so use it before calling again.
CommandRule& rule_for(std::vector<CommandRule>& rules, const std::string& prefix) {
  for (CommandRule& r : rules)
    if (r.prefix == prefix) return r;
  rules.push_back(CommandRule{prefix, 0, "", 0, false});
  return rules.back();
}

// Handles one option per call. Giving an option twice keeps the later value, while --delay and
// --never for different commands each get a rule of their own.
bool parse_fault_option(int argc, char** argv, int& i, FaultOptions& f, std::vector<CommandRule>& rules) {
  const std::string a = argv[i];
  if (a == "--fault-seed") {
    // The upper limit fits in 32 bits, so the driver's narrowing of the seed for the file faults
    // loses nothing.
    f.seed = static_cast<uint64_t>(integer("--fault-seed", value_of(argc, argv, i), 0, 2147483647L));
  } else if (a == "--stream-loss") {
    f.stream_loss = fraction("--stream-loss", value_of(argc, argv, i));
  } else if (a == "--stream-duplicate") {
    f.stream_duplicate = fraction("--stream-duplicate", value_of(argc, argv, i));
  } else if (a == "--stream-late") {
    f.stream_late = fraction("--stream-late", value_of(argc, argv, i));
  } else if (a == "--file-loss") {
    f.file_loss = fraction("--file-loss", value_of(argc, argv, i));
  } else if (a == "--file-duplicate") {
    f.file_duplicate = fraction("--file-duplicate", value_of(argc, argv, i));
  } else if (a == "--file-delay") {
    f.file_delay = fraction("--file-delay", value_of(argc, argv, i));
  } else if (a == "--file-delay-ms") {
    f.file_delay_ms = static_cast<int>(integer("--file-delay-ms", value_of(argc, argv, i), 0, 60000));
  } else if (a == "--file-end-at") {
    // Offset 0 is a valid request, which is why "not asked for" is -1 and the driver tests for >=
    // 0.
    f.file_end_at = integer("--file-end-at", value_of(argc, argv, i), 0, 2147483647L);
  } else if (a == "--delay") {
    const char* v = value_of(argc, argv, i);
    const char* eq = std::strchr(v, '=');
    // The first '=' splits the value: "abc=200" gives the prefix "abc" and 200 ms. An empty prefix
    // is refused, and a prefix given this way cannot itself contain '='.
    if (!eq || eq == v) bad("--delay", v, "CMD=MS");
    rule_for(rules, std::string(v, eq)).delay_ms = static_cast<int>(integer("--delay", eq + 1, 0, 600000));
  } else if (a == "--never") {
    const char* v = value_of(argc, argv, i);
    if (!*v) bad("--never", v, "a command");
    rule_for(rules, v).never = true;
  } else if (a == "--drop-after") {
    f.drop_after_s = seconds("--drop-after", value_of(argc, argv, i));
  } else if (a == "--silent-after") {
    f.silent_after_s = seconds("--silent-after", value_of(argc, argv, i));
  } else if (a == "--drop-first-packet") {
    f.drop_first_packet = true;
  } else if (a == "--drop-last-packet") {
    f.drop_last_packet = true;
  } else if (a == "--recording-ends-after") {
    f.recording_ends_after_s = seconds("--recording-ends-after", value_of(argc, argv, i));
  } else {
    return false;
  }
  return true;
}

void fault_usage(FILE* to) {
  std::fprintf(to,
               "Faults (random ones repeat for a seed):\n"
               "  --fault-seed N         seed of every random fault (default 1)\n"
               "  --stream-loss F        fraction of data packets never sent (0.05 or 5%%)\n"
               "  --stream-duplicate F   fraction of data packets sent twice\n"
               "  --stream-late F        fraction of data packets sent after the packet that follows\n"
               "  --file-loss F          fraction of file transfer answers never sent\n"
               "  --file-duplicate F     fraction of file transfer answers sent twice\n"
               "  --file-delay F         fraction of file transfer answers sent late, by\n"
               "  --file-delay-ms MS     (default 1500: later than the display PC waits)\n"
               "  --file-end-at OFFSET   answer the block request for OFFSET by ending the transfer\n"
               "  --delay CMD=MS         answer commands starting with CMD this much later\n"
               "  --never CMD            never answer commands starting with CMD\n"
               "                         (--fail, --reply, --delay and --never on the same CMD combine;\n"
               "                         they come before the built-in commands and settings)\n"
               "  --drop-after S         close each connection S seconds after it opened\n"
               "  --silent-after S       S seconds after the first connection, send nothing and answer\n"
               "                         nothing any more (a tracker PC that hangs)\n"
               "  --recording-ends-after S  every recording ends by itself after S seconds\n"
               "  --drop-first-packet    never send a recording's first data packet (its block start)\n"
               "  --drop-last-packet     never send a recording's last data packet (its block end)\n");
}

// Covers the data stream only; the faults of file answers are handed over by FaultDriver's
// constructor.
void apply_stream_faults(StreamConfig& cfg, const FaultOptions& f) {
  cfg.drop_fraction = f.stream_loss;
  cfg.duplicate_fraction = f.stream_duplicate;
  cfg.reorder_fraction = f.stream_late;
  cfg.seed = f.seed;
  cfg.drop_first_packet = f.drop_first_packet;
  cfg.drop_last_packet = f.drop_last_packet;
}

// Shared by the driver, its thread and the packet handler. mu guards quit and warned; sim and f
// are set before the thread starts and only read afterwards, so they need no lock.
struct FaultDriver::State {
  TrackerSim* sim = nullptr;
  FaultOptions f;
  std::mutex mu;
  std::condition_variable cv;
  bool quit = false;
  std::set<uint32_t> warned;  // display PCs told about already
  std::thread thread;

  void run() {
    using Clock = std::chrono::steady_clock;
    // Turns fractional seconds into clock ticks, so 2.5 becomes 2500 ms and can be compared with a
    // difference of time points.
    auto after = [](double s) { return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); };
    // The was_ flags hold what the previous pass saw, so that a start shows up as a change from
    // false to true.
    bool was_connected = false, was_recording = false, went_silent = false, ever_connected = false;
    Clock::time_point connected_at{}, recording_at{};
    std::unique_lock<std::mutex> lk(mu);
    while (!quit) {
      // Polls about every 10 ms, so a timed event can come that much late. The destructor's notify
      // cuts the wait short, and a spurious wake-up merely polls early.
      cv.wait_for(lk, std::chrono::milliseconds(10));
      if (quit) break;
      // The simulator is called without mu held, so this loop never waits on it while keeping the
      // lock that the packet handler and the destructor need.
      lk.unlock();
      const auto now = Clock::now();
      const bool connected = sim->connected();
      if (connected && !was_connected) {
        connected_at = now;
        if (!ever_connected && f.silent_after_s > 0) sim->note("the tracker goes silent in " + std::to_string(f.silent_after_s) + " s");
        ever_connected = true;
      }
      was_connected = connected;
      if (connected && f.drop_after_s > 0 && now - connected_at >= after(f.drop_after_s)) {
        sim->note("dropping the connection, as asked");
        sim->close_connection();
        // Makes the next pass treat any connection it finds as new and restart connected_at.
        // Otherwise a display PC that reconnects between two polls would inherit the old start
        // time and be dropped at once.
        was_connected = false;
      }
      if (ever_connected && !went_silent && f.silent_after_s > 0 && now - connected_at >= after(f.silent_after_s)) {
        // Never reset, so the simulator is told to go silent once at most.
        went_silent = true;
        sim->set_silent(true);
      }
      const bool recording = sim->recording();
      if (recording && !was_recording) recording_at = now;
      was_recording = recording;
      if (recording && f.recording_ends_after_s > 0 && now - recording_at >= after(f.recording_ends_after_s)) {
        sim->end_recording();
        // As with the dropped connection: a recording that begins before the next poll gets its
        // own start time.
        was_recording = false;
      }
      // The loop condition reads quit, and wait_for needs the lock held on entry.
      lk.lock();
    }
  }
};

FaultDriver::FaultDriver(TrackerSim& sim, DataFiles* files, const FaultOptions& f)
    : st_(std::make_shared<State>()) {
  st_->sim = &sim;
  st_->f = f;
  // The file faults are left untouched unless one was asked for. A delay length alone does not
  // count, since it has no effect without a fraction of answers to delay.
  if (files && (f.file_loss > 0 || f.file_duplicate > 0 || f.file_delay > 0 || f.file_end_at >= 0)) {
    FileFaults ff;
    ff.drop = f.file_loss;
    ff.duplicate = f.file_duplicate;
    ff.delay = f.file_delay;
    ff.delay_ms = f.file_delay_ms;
    ff.seed = static_cast<uint32_t>(f.seed);
    ff.end_at_offset = f.file_end_at;
    files->set_faults(ff);
  }
  // A display PC whose own address is the one the simulator answers from
  // drops every answer: say so once per display PC.
  std::weak_ptr<State> w = st_;
  sim.add_packet_handler(PKT_CONNECT, [w](const Datagram& d) {
    // The handler holds only a weak pointer, so it may outlive the driver: once the state is gone,
    // lock() gives null and it does nothing. It returns false on every path, whether or not it
    // printed the note.
    auto s = w.lock();
    if (!s) return false;
    const uint32_t own = s->sim->address();
    const bool same = d.ip == own || (own == 0 && d.ip == 0x7F000001u);
    if (!same) return false;
    {
      std::lock_guard<std::mutex> lk(s->mu);
      // insert reports false for an address already in the set. The port is not part of the key,
      // so reconnecting from another port does not repeat the note. The lock is released before
      // note() is called.
      if (!s->warned.insert(d.ip).second) return false;
    }
    s->sim->note("note: the display PC at " + ip_text(d.ip) + ":" + std::to_string(d.port) +
                 " has this simulator's own address; it ignores datagrams from its own addresses and "
                 "will hear no answer. Listen on another address, e.g. --listen 127.0.0.2");
    return false;
  });
  // Without a timed fault no thread is started, and the destructor then finds nothing to join.
  if (f.drop_after_s > 0 || f.silent_after_s > 0 || f.recording_ends_after_s > 0) {
    // A plain pointer is enough, because the destructor joins the thread before st_ lets go of the
    // state.
    State* raw = st_.get();
    st_->thread = std::thread([raw] { raw->run(); });
  }
}

// quit is set under mu, so the thread sees it either in its own test or after the notify. The join
// must come before the members are destroyed, since the thread uses the state through a plain
// pointer.
FaultDriver::~FaultDriver() {
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    st_->quit = true;
  }
  st_->cv.notify_all();
  if (st_->thread.joinable()) st_->thread.join();
}

}  // namespace kxsim
