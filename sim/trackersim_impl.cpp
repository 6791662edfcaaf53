// trackersim_impl.cpp -- the simulated tracker's event thread, its link
// delays and timers, and its connection, command and request handling.
#include "trackersim_impl.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>

namespace kxsim {

// Gives clock requests their reply before the datagram is recorded, logged or passed on, so that
// work adds nothing to the round trip a display PC measures. It is only a shortcut: when a handler
// for command packets or for CMD_TIME is registered, it sends nothing and leaves the request to
// handle(). Must be called without mu, which send_to() takes.
void TrackerSim::Impl::answer_time_at_once(const Datagram& d) {
  const auto& b = d.bytes;
  if (cfg.role != SimConfig::Tracker || b.size() < 30 || b.size() > wire::kMax || b[0] != PKT_COMMAND ||
      b[25] != CMD_TIME || silent.load(std::memory_order_relaxed))
    return;
  const uint32_t sernum = wire::get32(b.data() + 4);
  {
    std::lock_guard<std::mutex> lk(mu);
    if (!pkt_handlers[PKT_COMMAND].empty() || req_handlers.count(CMD_TIME)) return;
  }
  // Remembered so that on_command_packet(), which sees the same datagram a moment later, logs the
  // request but sends no second reply.
  time_answered = {d.ip, sernum};
  send_to(Peer{d.ip, d.port}, STAT_TIME_REPLY, {}, {}, sernum);
}

// Lets the history overshoot before cutting it back, so that the costly erase at the front is
// rare. With a limit of 100 the vector grows to 126 entries, and the 127th makes it drop the
// oldest 27 at once. A limit of 0 keeps everything.
void TrackerSim::Impl::trim_history(std::vector<Datagram>& v) {
  size_t lim = cfg.history_limit;
  if (lim && v.size() > lim + lim / 4 + 1) v.erase(v.begin(), v.end() - static_cast<std::ptrdiff_t>(lim));
}

// Takes the mode, the status words and the clock as they are at this moment, so call it as late as
// possible before sending. The caller holds mu.
wire::Header TrackerSim::Impl::header_locked(uint8_t type, uint32_t sernum) const {
  wire::Header h;
  h.type = type;
  h.hdrsize = 20;
  h.cmode = static_cast<uint8_t>(ms.mode);
  h.pendmode = ms.pending ? 1 : 0;
  h.sernum = sernum;
  clock.split(h.tx_msec, h.tx_usec);
  h.status = status_word;
  h.flags = flags_word;
  h.dstatus = dstatus;
  h.pendcmd = pendcmd;
  return h;
}

void TrackerSim::Impl::stamp_locked(std::vector<uint8_t>& pkt) const {
  if (pkt.size() < wire::kHeader) pkt.resize(wire::kHeader, 0);
  // The type and serial number are read back out of the packet first, because write_header() then
  // writes the whole header over them.
  wire::Header h = header_locked(pkt[0], wire::get32(pkt.data() + 4));
  wire::write_header(pkt.data(), h);
}

// The controller comes first. A display PC that opened the connection and later asked to listen is
// in both places, and the check keeps it from getting each packet twice.
std::vector<Peer> TrackerSim::Impl::receivers_locked() const {
  std::vector<Peer> v;
  if (controller) v.push_back(*controller);
  for (const auto& l : listeners)
    if (!controller || !(l == *controller)) v.push_back(l);
  return v;
}

void TrackerSim::Impl::schedule_locked(int delay_ms, std::function<void()> fn) {
  timers.post(delay_ms, std::move(fn));
  // The event thread may be asleep with a timeout worked out before this timer existed. Waking it
  // makes loop() compute the timeout again; otherwise a short delay could run late.
  wake();
}

void TrackerSim::Impl::wake() const {
  if (wakefd >= 0) {
    uint64_t one = 1;
    ssize_t r = ::write(wakefd, &one, sizeof one);
    (void)r;
  }
}

// Takes mu itself, so no caller may hold it. With a delayed downlink, true means only that the
// packet was queued. A packet stopped by silence or a closed socket does not enter the sent
// history, while one that sendto() fails on does.
bool TrackerSim::Impl::transmit(const std::vector<uint8_t>& bytes, Peer to) {
  if (silent.load(std::memory_order_relaxed)) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(to.ip);
  sa.sin_port = htons(to.port);
  std::lock_guard<std::mutex> lk(mu);
  if (fd < 0) return false;
  if (down.active()) {
    // run_due_link() and loop() look only at the front of this queue, so they rely on due times
    // that do not decrease from one entry to the next.
    outbound.push_back(Outbound{down.due(Clock::now()), bytes, to});
    tx.push_back(Datagram{to.ip, to.port, bytes, clock.msec()});
    trim_history(tx);
    wake();
    return true;
  }
  ssize_t r = ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  tx.push_back(Datagram{to.ip, to.port, bytes, clock.msec()});
  trim_history(tx);
  return r == static_cast<ssize_t>(bytes.size());
}

// Builds a step that stamps the packet when it runs, not when it is made, so a delayed answer
// carries the mode and clock of its departure. order_mu spans stamping and sending, which keeps
// packets of different threads leaving in the order of their time stamps. It is taken before mu,
// never the other way round, so a step must not run with mu held.
std::function<void()> TrackerSim::Impl::send_step(std::vector<uint8_t> pkt, Peer to) {
  return [this, pkt = std::move(pkt), to]() mutable {
    std::lock_guard<std::mutex> order(order_mu);
    {
      std::lock_guard<std::mutex> lk(mu);
      stamp_locked(pkt);
    }
    transmit(pkt, to);
  };
}

std::function<void()> TrackerSim::Impl::update_step() {
  return [this] {
    std::lock_guard<std::mutex> order(order_mu);
    std::vector<std::pair<std::vector<uint8_t>, Peer>> out;
    {
      std::lock_guard<std::mutex> lk(mu);
      // The receivers are looked up when the step runs, so a display PC that has left since the
      // step was queued gets nothing.
      for (const Peer& p : receivers_locked()) {
        auto pkt = wire::encode_status(0, STAT_HEADER_UPDATE, {}, {});
        stamp_locked(pkt);
        out.emplace_back(std::move(pkt), p);
      }
    }
    for (auto& [pkt, p] : out) transmit(pkt, p);
  };
}

std::vector<uint8_t> TrackerSim::Impl::connect_answer(uint8_t code, const std::string& rem_name) {
  std::lock_guard<std::mutex> lk(mu);
  return wire::encode_connect(header_locked(99, 0), code, static_cast<uint8_t>(cfg.link_version),
                              static_cast<uint8_t>(cfg.minor_version), cfg.name, rem_name, id);
}

// Starts the switch at once but only queues what must happen outside the lock: the caller holds
// mu, and runs steps after releasing it. The end of the switch either becomes a timer or, with a
// negative wait_ms and a list in after, is appended there so that it follows the command's answer.
// Without such a list a negative wait counts as 0.
void TrackerSim::Impl::begin_switch_locked(int mode, int wait_ms, bool announce, Steps& steps, Steps* after) {
  uint64_t g = ms.begin_switch(mode);
  if (mode_obs) steps.push_back([obs = mode_obs, mode] { obs(mode); });
  if (announce) steps.push_back(update_step());
  auto end = [this, g] {
    bool ended;
    {
      std::lock_guard<std::mutex> lk(mu);
      // g ties this ending to the switch that created it. The header update goes out only if
      // end_switch() reports that the switch really ended here.
      ended = ms.end_switch(g);
    }
    if (ended) update_step()();
  };
  if (wait_ms < 0 && after) after->push_back(std::move(end));
  else schedule_locked(std::max(wait_ms, 0), std::move(end));
}

// Does nothing when no recording runs, so the observer hears of one stop for each recording,
// whichever path ends it. The observer is queued because it may call back into the simulator,
// which would lock mu again.
void TrackerSim::Impl::stop_recording_locked(Steps& steps) {
  if (!ms.recording) return;
  ms.recording = false;
  if (rec_obs) steps.push_back([obs = rec_obs] { obs(false, 0); });
}

// Returns the tracker to idle after its controller has gone. The queued observers hear of the
// recording's end first, then the playback's, then the mode change. No header update is queued
// here, unlike in an ordinary mode switch.
void TrackerSim::Impl::drop_connection_effects_locked(Steps& steps) {
  stop_recording_locked(steps);
  if (ms.playback) {
    ms.playback = false;
    dstatus &= static_cast<uint8_t>(~kDstatusPlayback);
    if (play_obs) steps.push_back([obs = play_obs] { obs(false); });
  }
  ms.drift_active = false;
  // A switch to idle that is still pending also counts as a change: pendmode is cleared and the
  // observer is told, though the mode code stays the same.
  if (ms.mode != MODE_IDLE || ms.pending) {
    ms.force(MODE_IDLE, false);
    if (mode_obs) steps.push_back([obs = mode_obs] { obs(MODE_IDLE); });
  }
}

bool TrackerSim::Impl::send_all(uint16_t type, std::array<int16_t, 4> result, const std::string& text, uint32_t sernum) {
  std::vector<Peer> to;
  {
    std::lock_guard<std::mutex> lk(mu);
    to = receivers_locked();
  }
  bool ok = !to.empty();
  // send_to() stands before ok in the expression so that a failure with one receiver does not keep
  // the packet from the others. The result is true only if there was a receiver and no send
  // failed.
  for (const Peer& p : to) ok = send_to(p, type, result, text, sernum) && ok;
  return ok;
}

bool TrackerSim::Impl::send_to(Peer p, uint16_t type, std::array<int16_t, 4> result, const std::string& text, uint32_t sernum) {
  auto pkt = wire::encode_status(sernum, type, result, text);
  std::lock_guard<std::mutex> order(order_mu);
  {
    std::lock_guard<std::mutex> lk(mu);
    stamp_locked(pkt);
  }
  return transmit(pkt, p);
}

bool TrackerSim::Impl::finish_drift(int result, const std::string& text) {
  Steps steps;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (!ms.drift_active) return false;
    // Cleared under the lock before anything is sent, so when two threads finish the same drift
    // correction, one gets false and the result goes out once.
    ms.drift_active = false;
  }
  send_all(STAT_HIDE_TARGET, {}, {}, 0);
  // Target and result go out before the switch begins, so their headers still show the mode of the
  // drift correction. The header update for the earlier mode follows them.
  send_all(STAT_CAL_RESULT, {static_cast<int16_t>(result), 0, 0, 0}, text, 0);
  {
    std::lock_guard<std::mutex> lk(mu);
    begin_switch_locked(ms.mode_before_drift, cfg.mode_switch_ms, true, steps);
  }
  run_steps(steps);
  return true;
}

// Picks out the requests that come in long runs (image acknowledgements, file blocks, playback
// data) so that the log can fold them. The command type is byte 25, hence the minimum of 26 bytes.
int TrackerSim::Impl::routine_kind(const Datagram& d) {
  if (d.bytes.size() < 26 || d.bytes[0] != PKT_COMMAND) return 0;
  int cmdtype = d.bytes[25];
  return (cmdtype == 50 || cmdtype == 60 || cmdtype == 61) ? cmdtype : 0;
}

void TrackerSim::Impl::flush_routine_locked() {
  if (routine_more > 0)
    std::fprintf(cfg.log_to, "%10s  ... and %d more like it\n", "", routine_more);
  routine_more = 0;
}

// Prints the first of a run of routine requests and only counts the rest. Five file block requests
// followed by a message give one request line, "... and 4 more like it", then the message. The
// count appears only when something else is logged; the caller and the notes of folded requests
// are not shown.
void TrackerSim::Impl::log_line(const Datagram& d, const std::string& note) {
  if (!cfg.log || !cfg.log_to) return;
  std::string what = describe_datagram(d.bytes.data(), d.bytes.size());
  std::lock_guard<std::mutex> lk(log_mu);
  int kind = routine_kind(d);
  if (kind != 0 && kind == routine_last) {
    ++routine_more;
    return;
  }
  flush_routine_locked();
  routine_last = kind;
  std::fprintf(cfg.log_to, "%10.3f  %s:%u  %s%s%s\n", d.sim_msec / 1000.0, ip_text(d.ip).c_str(),
               unsigned{d.port}, what.c_str(), note.empty() ? "" : " -> ", note.c_str());
  std::fflush(cfg.log_to);
}

void TrackerSim::Impl::log_note(const std::string& text) {
  if (!cfg.log || !cfg.log_to) return;
  std::lock_guard<std::mutex> lk(log_mu);
  flush_routine_locked();
  // Ends the run, so the next routine request after a note is printed in full again.
  routine_last = 0;
  std::fprintf(cfg.log_to, "%10.3f  %s\n", clock.msec() / 1000.0, text.c_str());
  std::fflush(cfg.log_to);
}

// Clock requests are answered without a connection. A command packet too short to hold a command
// type counts as needing one. Connect, message and node packets pass, since a display PC must be
// able to send a connect before it is known.
bool TrackerSim::Impl::needs_connection(const std::vector<uint8_t>& b) {
  if (b.empty()) return false;
  if (b[0] == PKT_COMMAND) return !(b.size() > 25 && b[25] == CMD_TIME);
  return b[0] == PKT_ECHO || b[0] == PKT_IMAGE;
}

bool TrackerSim::Impl::known_locked(Peer from) const {
  if (controller && *controller == from) return true;
  return std::find(listeners.begin(), listeners.end(), from) != listeners.end();
}

// Records the datagram first and acts on it afterwards, so silent, refused and oversized datagrams
// still show up in the history and the counts. Threads woken by cv may therefore see a datagram
// before its effects have taken place. The handlers are copied under mu and called without it,
// which lets them call public functions, even to register more handlers.
void TrackerSim::Impl::handle(Datagram d) {
  std::vector<PacketHandler> handlers;
  bool is_silent, stranger = false;
  {
    std::lock_guard<std::mutex> lk(mu);
    rx.push_back(d);
    trim_history(rx);
    if (!d.bytes.empty()) ++counts[d.bytes[0]];
    ++rx_generation;
    if (!d.bytes.empty()) handlers = pkt_handlers[d.bytes[0]];
    is_silent = silent.load();
    stranger = cfg.role == SimConfig::Tracker && needs_connection(d.bytes) &&
               !known_locked(Peer{d.ip, d.port});
  }
  cv.notify_all();
  std::string note;
  if (is_silent) {
    note = "ignored (tracker silent)";
  } else if (stranger) {
    // A display PC this tracker is not connected to (it may have
    // connected to an earlier run of it): told the connection is closed,
    // and nothing it asks for is done.
    transmit(connect_answer(wire::CONNECT_CLOSED, {}), Peer{d.ip, d.port});
    note = "refused (not connected): closed";
  } else if (d.bytes.empty()) {
    note = "ignored";
  } else if (d.bytes.size() > wire::kMax) {
    note = "ignored (over 580 bytes)";
  } else {
    bool consumed = false;
    // Handlers run in the order they were added; the first to return true ends the search and
    // skips the built-in handling.
    for (auto& h : handlers)
      if (h(d)) {
        consumed = true;
        break;
      }
    if (consumed) note = "handled";
    else note = builtin(d);
  }
  log_line(d, note);
}

// Expects at least one byte, which handle() has checked. Connect, node and message packets are
// treated in both roles, the rest only as a tracker. The returned text goes behind the datagram's
// log line, and an empty one adds nothing.
std::string TrackerSim::Impl::builtin(const Datagram& d) {
  const uint8_t* p = d.bytes.data();
  size_t n = d.bytes.size();
  Peer from{d.ip, d.port};
  switch (p[0]) {
    case PKT_CONNECT: return on_connect(p, n, from);
    case PKT_NODE: {
      std::vector<uint8_t> data;
      if (!wire::decode_remote(p, n, data)) return "ignored (bad length)";
      std::lock_guard<std::mutex> lk(mu);
      nodes.push_back(d);
      return "kept";
    }
    case PKT_MESSAGE: {
      uint32_t ser = 0;
      std::string text;
      if (!wire::decode_message(p, n, ser, text)) return "ignored (malformed)";
      std::lock_guard<std::mutex> lk(mu);
      msgs.push_back(text);
      return {};
    }
    default:
      break;
  }
  if (cfg.role == SimConfig::DisplayPC) return {};
  switch (p[0]) {
    case PKT_COMMAND: return on_command_packet(d, from);
    case PKT_IMAGE: {
      uint16_t seq = 0, len = 0;
      if (!wire::decode_bitmap(p, n, seq, len)) return "ignored (malformed)";
      // The image packet's sequence number travels back in the serial number field, which tells
      // the sender which packet is acknowledged.
      send_to(from, STAT_BITMAP_ACK, {1, 0, 0, 0}, {}, seq);
      return "acknowledged";
    }
    case PKT_ECHO: {
      wire::EchoFields e;
      if (!wire::decode_echo(p, n, e)) return "ignored (short)";
      if (e.key != 0xFFF0) return {};
      // A flush is echoed with the button states (none held).
      std::vector<uint8_t> pkt(wire::kEchoSize, 0);
      pkt[0] = PKT_ECHO;
      wire::put32(pkt.data() + 20, now_msec());
      wire::put16(pkt.data() + 24, 0xFFF0);
      // The step is built and run on the spot, to get its stamping and ordering. Stamping keeps
      // the type byte set above.
      send_step(std::move(pkt), from)();
      return "flush echoed";
    }
    default:
      return {};
  }
}

std::string TrackerSim::Impl::on_connect(const uint8_t* p, size_t n, Peer from) {
  wire::ConnectPacket c;
  if (!wire::decode_connect(p, n, c)) return "ignored (short)";
  if (!c.id_valid()) return "ignored (bad identification)";
  Steps steps;
  std::string note;
  if (cfg.role == SimConfig::DisplayPC) {
    if (c.code != wire::CONNECT_POLL_DISPLAYS) return "ignored";
    // Answer as a display PC would: plain identification, no tracker state.
    wire::Header h;
    h.hdrsize = 20;
    auto pkt = wire::encode_connect(h, wire::CONNECT_DISPLAY_HERE, 3, 0, cfg.display_tracker_name,
                                    cfg.display_name, wire::id_from_text(wire::kIdText));
    transmit(pkt, from);
    return "answered 146";
  }
  switch (c.code) {
    case wire::CONNECT_BUSYTEST:
    case wire::CONNECT_OPEN: {
      bool busy;
      {
        std::lock_guard<std::mutex> lk(mu);
        // Only a different peer makes the tracker busy, so the controller can repeat its request,
        // for instance after a lost answer, and is accepted again.
        busy = refuse || (controller && !(*controller == from));
        if (!busy) {
          controller = from;
          // A listener that takes the connection moves over from the list instead of standing in
          // both places.
          std::erase(listeners, from);
        }
      }
      transmit(connect_answer(busy ? wire::CONNECT_BUSY : wire::CONNECT_ACCEPTED, c.rem_name), from);
      note = busy ? "refused (busy)" : "accepted";
      break;
    }
    case wire::CONNECT_LISTEN: {
      bool busy;
      {
        std::lock_guard<std::mutex> lk(mu);
        busy = refuse;
        // A repeated listen request is accepted again without a second entry.
        if (!busy && std::find(listeners.begin(), listeners.end(), from) == listeners.end())
          listeners.push_back(from);
      }
      transmit(connect_answer(busy ? wire::CONNECT_BUSY : wire::CONNECT_ACCEPTED, c.rem_name), from);
      note = busy ? "refused (busy)" : "accepted as listener";
      break;
    }
    case wire::CONNECT_CLOSE: {
      // No answer is sent to a close. The observers' calls collected in steps run at the end of
      // the function, after this lock has been released.
      std::lock_guard<std::mutex> lk(mu);
      if (controller && *controller == from) {
        controller.reset();
        drop_connection_effects_locked(steps);
        note = "disconnected";
      } else if (std::erase(listeners, from)) {
        note = "listener left";
      } else {
        note = "ignored (not connected)";
      }
      break;
    }
    case wire::CONNECT_POLL_TRACKERS:
      transmit(connect_answer(wire::CONNECT_TRACKER_HERE, c.rem_name), from);
      note = "answered 145";
      break;
    default:
      note = "ignored";
      break;
  }
  run_steps(steps);
  return note;
}

std::string TrackerSim::Impl::on_command_packet(const Datagram& d, Peer from) {
  wire::CommandFields c;
  if (!wire::decode_command(d.bytes.data(), d.bytes.size(), c)) return "ignored (malformed)";
  CommandPacket cp{c.sernum, c.exectime, c.priority, c.cmdtype, c.len, c.text};
  std::vector<RequestHandler> handlers;
  {
    std::lock_guard<std::mutex> lk(mu);
    auto it = req_handlers.find(c.cmdtype);
    if (it != req_handlers.end()) handlers = it->second;
  }
  // A handler that returns true takes over the request completely: nothing below runs, so a read
  // request it consumes is not added to reads either.
  for (auto& h : handlers)
    if (h(d, cp)) return "handled";
  switch (c.cmdtype) {
    case CMD_COMMAND:
      return on_command(c, from);
    case CMD_READ: {
      std::string value;
      {
        std::lock_guard<std::mutex> lk(mu);
        reads.push_back(c.text);
        auto it = vars.find(trim(c.text));
        // The whole trimmed text is tried as a variable name first, then its command word alone.
        // If neither is known, the reply still goes out, with empty text.
        if (it == vars.end()) it = vars.find(command_word(c.text));
        if (it != vars.end()) value = it->second;
      }
      send_to(from, STAT_READ_REPLY, {}, value, c.sernum);
      return quoted(value);
    }
    case CMD_TIME: {
      uint32_t t = now_msec();
      if (time_answered == std::make_pair(from.ip, c.sernum)) return std::to_string(t);
      send_to(from, STAT_TIME_REPLY, {}, {}, c.sernum);
      return std::to_string(t);
    }
    default:
      return {};
  }
}

// Works in three stages: look up rule and handlers under mu, call the handlers without it, then
// take mu again to apply a built-in effect and build the answer. What must run unlocked is
// collected in two lists: now runs at once, after starts with the answer and waits for its delay.
std::string TrackerSim::Impl::on_command(const wire::CommandFields& c, Peer from) {
  const std::string& text = c.text;
  CommandRule ans;
  bool handled = false;
  std::vector<std::pair<std::string, CommandHandler>> handlers;
  std::optional<CommandRule> rule;
  {
    std::lock_guard<std::mutex> lk(mu);
    cmds.push_back(text);
    handlers = cmd_handlers;
    rule = rules.match(text);
  }
  // A rule comes before the command's handler: one with an error result
  // rejects the command (no handler runs, no effect); one with result 0
  // lets the handler act and shapes only the answer.
  const bool rejected = rule && rule->result != 0;
  for (auto& [prefix, h] : handlers) {
    if (rejected) break;
    if (!starts_with(text, prefix)) continue;
    CommandRule a;
    if (h(text, a)) {
      ans = a;
      if (rule) {
        // An empty reply in the rule keeps the handler's text, but delay and silence are always
        // taken from the rule, even when they are 0 and false. The result stays the handler's own.
        if (!rule->reply.empty()) ans.reply = rule->reply;
        ans.delay_ms = rule->delay_ms;
        ans.never = rule->never;
      }
      handled = true;
      break;
    }
  }
  Steps now, after;
  int delay = 0;
  bool never = false;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (!handled) {
      Builtin b = classify(text);
      if (rule) ans = *rule;
      if (b != Builtin::None) {
        if (ans.result == 0) {
          // A switch never ends before its answer has gone out.
          int wait = (!ans.never && ans.delay_ms > 0 && ans.delay_ms >= cfg.mode_switch_ms)
                         ? -1
                         : cfg.mode_switch_ms;
          apply_builtin_locked(b, text, ans, wait, now, after);
        }
      } else if (!rule) {
        ans.result = kUnknownCommandResult;
        ans.reply = "unknown command";
      }
    }
    delay = std::max(ans.delay_ms, 0);
    never = ans.never;
    Steps reply_and_after;
    if (!never) {
      auto pkt = wire::encode_status(c.sernum, STAT_COMMAND_REPLY,
                                     {static_cast<int16_t>(-ans.result), 0, 0, 0}, ans.reply);
      reply_and_after.push_back(send_step(std::move(pkt), from));
    }
    for (auto& s : after) reply_and_after.push_back(std::move(s));
    // Puts the answer in front of the steps that must follow it, such as the end of a mode switch
    // or an observer. With no answer, those steps still run.
    after = std::move(reply_and_after);
    if (delay > 0) {
      auto shared = std::make_shared<Steps>(std::move(after));
      schedule_locked(delay, [shared] { run_steps(*shared); });
      after.clear();
    }
  }
  // mu is released by now, as it must be: the steps lock it themselves and call observers.
  run_steps(now);
  run_steps(after);
  std::string note = never ? "(no answer)" : std::to_string(ans.result);
  if (!never && !ans.reply.empty()) note += " " + quoted(ans.reply);
  if (!never && delay > 0) note += " after " + std::to_string(delay) + " ms";
  return note;
}

void TrackerSim::Impl::loop() {
  // Far larger than the biggest datagram accepted, so an oversized one arrives uncut and handle()
  // can recognise it by its true size.
  std::vector<uint8_t> buf(65536);
  // Delays of a fraction of a millisecond: the thread wakes when asked,
  // not up to the kernel's default slack of 50 us later.
  if (up.active() || down.active()) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  if (!cfg.clock_log.empty()) start_clock_log();
  // A delayed datagram's time on the link counts from its arrival at the
  // socket, not from when this thread got round to it.
  if (up.active()) {
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  }
  for (;;) {
    timespec wait{};
    bool waits = false;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (stopping) break;
      std::optional<Clock::time_point> next;
      // Keeps the earliest of the next timer and the two queue fronts. With none of them, ppoll()
      // below gets no timeout and sleeps until the socket or wakefd has something.
      auto sooner = [&next](Clock::time_point t) { next = next ? std::min(*next, t) : t; };
      if (const auto due = timers.next_due()) sooner(*due);
      if (!inbound.empty()) sooner(inbound.front().first);
      if (!outbound.empty()) sooner(outbound.front().due);
      if (next) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*next - Clock::now()).count();
        // Something overdue gives 0 and is run without sleeping. After the 60 s cap the loop
        // merely comes round and works out the wait again.
        ns = std::clamp<long long>(ns, 0, 60'000'000'000LL);
        wait.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        wait.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        waits = true;
      }
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakefd, POLLIN, 0}};
    // mu is free here, so work may be added between computing the wait and sleeping. It is not
    // missed, because wake() has made wakefd readable and ppoll() returns at once.
    int r = ::ppoll(fds, 2, waits ? &wait : nullptr, nullptr);
    if (r < 0 && errno != EINTR) return;
    if (r > 0 && (fds[1].revents & POLLIN)) {
      uint64_t v;
      // Reading resets the counter, so several wakes cost one pass. Left unread, wakefd would stay
      // readable and the loop would spin.
      ssize_t k = ::read(wakefd, &v, sizeof v);
      (void)k;
    }
    if (r > 0 && (fds[0].revents & POLLIN)) {
      for (;;) {
        sockaddr_in sa{};
        iovec iov{buf.data(), buf.size()};
        alignas(cmsghdr) char control[64];
        msghdr mh{};
        mh.msg_name = &sa;
        mh.msg_namelen = sizeof sa;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        ssize_t k = ::recvmsg(fd, &mh, MSG_DONTWAIT);
        if (k < 0) break;
        Clock::time_point arrived = Clock::now();
        for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
          if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
          timespec at, now;
          std::memcpy(&at, CMSG_DATA(c), sizeof at);
          clock_gettime(CLOCK_REALTIME, &now);
          // The kernel's stamp is wall-clock time, so only its age is carried over to Clock. The
          // nanosecond part may be negative: a stamp of 10.9999 s read at 11.0001 s gives 1 s
          // minus 999,800,000 ns, which is 200 us.
          const auto ago = std::chrono::seconds(now.tv_sec - at.tv_sec) + std::chrono::nanoseconds(now.tv_nsec - at.tv_nsec);
          // An age outside this range points to a wall clock that was set in between; the time of
          // reading is then used as it is.
          if (ago > ago.zero() && ago < std::chrono::seconds(1))
            arrived -= std::chrono::duration_cast<Clock::duration>(ago);
        }
        Datagram d;
        d.ip = ntohl(sa.sin_addr.s_addr);
        d.port = ntohs(sa.sin_port);
        d.bytes.assign(buf.begin(), buf.begin() + k);
        if (up.active()) {
          inbound.emplace_back(up.due(arrived), std::move(d));
        } else {
          answer_time_at_once(d);
          d.sim_msec = clock.msec();
          handle(std::move(d));
        }
      }
    }
    // Link traffic goes before timers, so a datagram that is already due is handled before a timer
    // can change the mode.
    run_due_link();
    run_due_timers();
  }
  if (clock_log) std::fclose(clock_log);
  clock_log = nullptr;
}

// Sends all due outbound packets, then handles at most one inbound datagram and starts over with a
// fresh time. Replies that fall due meanwhile so leave before the next datagram is handled.
void TrackerSim::Impl::run_due_link() {
  for (;;) {
    const auto now = Clock::now();
    bool any = false;
    {
      std::lock_guard<std::mutex> lk(mu);
      while (!outbound.empty() && outbound.front().due <= now) {
        const Outbound& o = outbound.front();
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(o.to.ip);
        sa.sin_port = htons(o.to.port);
        // Silence is checked again at departure: packets still on the link when the tracker falls
        // silent are dropped, though the sent history has them.
        if (fd >= 0 && !silent.load(std::memory_order_relaxed))
          ::sendto(fd, o.bytes.data(), o.bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        outbound.pop_front();
      }
    }
    // Read without mu because only the event thread uses inbound. handle() takes mu, so it could
    // not be called under it.
    if (!inbound.empty() && inbound.front().first <= now) {
      Datagram d = std::move(inbound.front().second);
      inbound.pop_front();
      answer_time_at_once(d);
      d.sim_msec = clock.msec();
      handle(std::move(d));
      any = true;
    }
    if (!any) return;
  }
}

void TrackerSim::Impl::start_clock_log() {
  clock_log = std::fopen(cfg.clock_log.c_str(), "w");
  if (!clock_log) {
    // A log that cannot be opened is reported and the simulator runs on; log_clock_line() then
    // does nothing.
    log_note("cannot write the clock log " + cfg.clock_log + ": " + std::strerror(errno));
    return;
  }
  std::fprintf(clock_log,
               "# tracker clock: drift %.3f ppm; link up %.0f+-%.0f us, down %.0f+-%.0f us, seed %llu\n"
               "# wall_usec tracker_usec (the tracker's clock read at that wall-clock time)\n",
               cfg.clock_drift_ppm, cfg.delay_up.delay_us, cfg.delay_up.jitter_us, cfg.delay_down.delay_us,
               cfg.delay_down.jitter_us, static_cast<unsigned long long>(cfg.link_seed));
  log_clock_line();
}

void TrackerSim::Impl::log_clock_line() {
  if (!clock_log) return;
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  const double wall = static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
  // The tracker time is computed from the wall time just read, not from a second clock reading, so
  // both columns describe exactly the same instant.
  std::fprintf(clock_log, "%.3f %.3f\n", wall, clock.at_wall_usec(wall));
  std::fflush(clock_log);
  std::lock_guard<std::mutex> lk(mu);
  // Each line schedules the next, a second after it was written. The chain starts in
  // start_clock_log() and stays on the event thread.
  schedule_locked(1000, [this] { log_clock_line(); });
}

void TrackerSim::Impl::run_due_timers() {
  std::unique_lock<std::mutex> lk(mu);
  // The scheduled functions lock mu themselves and so can run only while it is released, which is
  // why run_due() is given the unique_lock. The second argument lets it see that the simulator is
  // stopping.
  timers.run_due(lk, [this] { return stopping; });
}

}  // namespace kxsim
