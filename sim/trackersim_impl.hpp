// trackersim_impl.hpp -- the simulated tracker's inner state and the
// declarations of its connection, command and request handling (the bodies
// are in trackersim_impl.cpp); shared by trackersim.cpp and
// commands_builtin.cpp, included by nothing else.
#ifndef KESTRIX_SIM_TRACKERSIM_IMPL_HPP
#define KESTRIX_SIM_TRACKERSIM_IMPL_HPP

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "commands.hpp"
#include "modes.hpp"
#include "simclock.hpp"
#include "simlog.hpp"
#include "timer_queue.hpp"
#include "wire.hpp"

namespace kxsim {

using Clock = std::chrono::steady_clock;

// Holds the simulator's state and does the event thread's work. loop() waits on the socket and a
// wake descriptor, passes each datagram to handle(), then runs the timers that are due. handle()
// records the datagram, offers it to the registered handlers and otherwise lets builtin() choose
// the connection, command or request code by its first byte. mu guards the shared state; changes
// made under it leave their sends and callbacks as Steps, run after release because those lock mu
// again. Delayed answers and the ends of mode switches go through the timers.
struct Peer {
  uint32_t ip = 0;
  uint16_t port = 0;
  bool operator==(const Peer&) const = default;
};

// Work gathered under the lock and carried out after it is released: sends
// and callbacks, in order.
using Steps = std::vector<std::function<void()>>;

// Call it with neither mu nor order_mu held, as steps may lock both. A step must not add to the
// vector being run, which could move it under the loop.
inline void run_steps(Steps& steps) {
  for (auto& s : steps) s();
  steps.clear();
}

// A text shorter than the prefix does not match, since compare() takes what is there: "ab" against
// "abc" is unequal. An empty prefix matches everything.
inline bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}


struct TrackerSim::Impl {
  explicit Impl(SimConfig c)
      : cfg(std::move(c)), refuse(cfg.refuse), up(cfg.delay_up, cfg.link_seed), down(cfg.delay_down, cfg.link_seed + 1) {
    id = cfg.id_text.empty() ? wire::tracker_id(cfg.model) : wire::id_from_text(cfg.id_text);
  }

  SimConfig cfg;
  std::array<uint8_t, wire::kIdField> id{};
  SimClock clock;

  // -1 means closed. Changed under mu, and only while no event thread runs.
  int fd = -1;
  int wakefd = -1;
  uint32_t bound_ip = 0;
  uint16_t bound_port = 0;
  std::thread thread;

  mutable std::mutex mu;
  // Taken around stamping a packet's header and sending it, so that
  // packets leave in the order their headers were stamped: a header on the
  // wire is never older than one sent before it.  Taken before mu.
  std::mutex order_mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  // Grows with each datagram and is not reset when rx is trimmed or cleared, so a waiter can rely
  // on it where rx.size() could shrink.
  uint64_t rx_generation = 0;
  std::vector<Datagram> rx, tx;
  std::array<size_t, 256> counts{};
  std::vector<std::string> msgs, cmds, reads;
  std::vector<Datagram> nodes;

  RuleTable rules;
  std::map<std::string, std::string> vars;
  std::vector<std::pair<std::string, CommandHandler>> cmd_handlers;
  std::array<std::vector<PacketHandler>, 256> pkt_handlers;
  std::map<uint8_t, std::vector<RequestHandler>> req_handlers;
  std::function<void(bool, uint16_t)> rec_obs;
  std::function<void(bool)> play_obs;
  std::function<void(int)> mode_obs;

  bool refuse;
  // Atomic so that transmit() can test it before it locks mu.
  std::atomic<bool> silent{false};
  // The one peer that holds the connection. It may also ask to listen and then stands in both
  // places; receivers_locked() leaves out the duplicate.
  std::optional<Peer> controller;
  std::vector<Peer> listeners;
  ModeState ms;
  uint16_t status_word = 0, flags_word = 0;
  uint8_t dstatus = 0, pendcmd = 0;
  bool file_open = false;
  std::string file_name;
  std::string start_error;

  TimerQueue timers;  // guarded by mu
  // The link's two directions.  Datagrams on their way to the tracker are
  // held by the event thread alone; those on their way out are queued by
  // any sender, under mu, and sent by the event thread when due.
  DelayLine up, down;
  struct Outbound {
    Clock::time_point due;
    std::vector<uint8_t> bytes;
    Peer to;
  };
  std::deque<std::pair<Clock::time_point, Datagram>> inbound;
  std::deque<Outbound> outbound;
  FILE* clock_log = nullptr;  // the true mapping, written by the event thread
  // The time request answered last by answer_time_at_once (event thread).
  std::pair<uint32_t, uint32_t> time_answered{0, 0};

  // A time request is answered the moment it arrives, before the datagram
  // is recorded and logged, as a tracker's link code answers it: the time
  // in its answer is then as close to the request's arrival as it can be.
  // Not when a test handles such requests itself.
  void answer_time_at_once(const Datagram& d);
  std::mutex log_mu;
  int routine_last = 0;  // kind of the routine request logged last (guarded by log_mu)
  int routine_more = 0;  // routine requests of that kind not logged since

  // ---- helpers that expect mu held ----

  void trim_history(std::vector<Datagram>& v);
  wire::Header header_locked(uint8_t type, uint32_t sernum) const;
  void stamp_locked(std::vector<uint8_t>& pkt) const;
  std::vector<Peer> receivers_locked() const;
  void schedule_locked(int delay_ms, std::function<void()> fn);
  void wake() const;

  // ---- sending (mu not held) ----

  bool transmit(const std::vector<uint8_t>& bytes, Peer to);

  // A step that stamps pkt when it runs and sends it to one peer.
  std::function<void()> send_step(std::vector<uint8_t> pkt, Peer to);

  // A step that sends a header update (status type 0) to every receiver.
  std::function<void()> update_step();
  std::vector<uint8_t> connect_answer(uint8_t code, const std::string& rem_name);

  // ---- mode changes (mu held); steps collect what follows ----

  // A mode switch with pendmode set.  It ends after wait_ms with a header
  // update; with wait_ms < 0 it ends in `after` instead (used when the
  // command's answer is late, so that the answer still shows the switch
  // pending and the end follows it).
  void begin_switch_locked(int mode, int wait_ms, bool announce, Steps& steps, Steps* after = nullptr);

  // The observer ends the stream's blocks and returns once their last
  // packet has gone: as a tracker does, before it answers the command or
  // reports its new mode.
  void stop_recording_locked(Steps& steps);
  void drop_connection_effects_locked(Steps& steps);

  // Applies a built-in command accepted with result 0.  `now` are steps run
  // at once (mode observer), `after` those that follow the answer.  May turn
  // the answer into an error for malformed arguments.
  void apply_builtin_locked(Builtin b, const std::string& text, CommandRule& ans, int switch_wait,
                            Steps& now, Steps& after);
  bool send_all(uint16_t type, std::array<int16_t, 4> result, const std::string& text, uint32_t sernum);
  bool send_to(Peer p, uint16_t type, std::array<int16_t, 4> result, const std::string& text, uint32_t sernum);
  bool finish_drift(int result, const std::string& text);

  // ---- receiving ----

  // Streams of routine requests (file blocks, image buffer acknowledgements,
  // playback requests) are logged by their first datagram and a count, so
  // the log stays readable during a file transfer or a camera image.
  static int routine_kind(const Datagram& d);
  void flush_routine_locked();
  void log_line(const Datagram& d, const std::string& note);
  void log_note(const std::string& text);

  // A packet that only a connected display PC may send: commands and read
  // requests, keys and buttons, bitmaps.  A time request is answered to
  // any node.
  static bool needs_connection(const std::vector<uint8_t>& b);
  bool known_locked(Peer from) const;
  void handle(Datagram d);
  std::string builtin(const Datagram& d);

  uint32_t now_msec() const { return clock.msec(); }

  std::string on_connect(const uint8_t* p, size_t n, Peer from);
  std::string on_command_packet(const Datagram& d, Peer from);
  std::string on_command(const wire::CommandFields& c, Peer from);

  // ---- the event thread ----

  void loop();

  // Datagrams whose time on the link is over: those for the tracker are
  // handled, the tracker's own are sent.
  void run_due_link();

  // The true mapping of the tracker's clock, a line a second.
  void start_clock_log();
  void log_clock_line();
  void run_due_timers();
};

}  // namespace kxsim

#endif  // KESTRIX_SIM_TRACKERSIM_IMPL_HPP
