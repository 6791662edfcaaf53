// trackersim.cpp -- the simulated tracker: socket, event thread, connection
// protocol, commands, requests and header stamping.
#include "trackersim.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "commands.hpp"
#include "modes.hpp"
#include "simclock.hpp"
#include "simlog.hpp"
#include "wire.hpp"

namespace kxsim {

namespace {

using Clock = std::chrono::steady_clock;

struct Peer {
  uint32_t ip = 0;
  uint16_t port = 0;
  bool operator==(const Peer&) const = default;
};

// Work gathered under the lock and carried out after it is released: sends
// and callbacks, in order.
using Steps = std::vector<std::function<void()>>;

void run_steps(Steps& steps) {
  for (auto& s : steps) s();
  steps.clear();
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::string ip_text(uint32_t ip) {
  char b[INET_ADDRSTRLEN];
  in_addr a{};
  a.s_addr = htonl(ip);
  inet_ntop(AF_INET, &a, b, sizeof b);
  return b;
}

struct TrackerSim::Impl {
  explicit Impl(SimConfig c) : cfg(std::move(c)), refuse(cfg.refuse) {
    id = cfg.id_text.empty() ? wire::tracker_id(cfg.model) : wire::id_from_text(cfg.id_text);
  }

  SimConfig cfg;
  std::array<uint8_t, wire::kIdField> id{};
  SimClock clock;

  int fd = -1;
  int wakefd = -1;
  uint32_t bound_ip = 0;
  uint16_t bound_port = 0;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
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
  std::atomic<bool> silent{false};
  std::optional<Peer> controller;
  std::vector<Peer> listeners;
  ModeState ms;
  uint16_t status_word = 0, flags_word = 0;
  uint8_t dstatus = 0, pendcmd = 0;
  bool file_open = false;
  std::string file_name;
  std::string start_error;

  std::multimap<Clock::time_point, std::function<void()>> timers;
  std::mutex log_mu;
  int routine_last = 0;  // kind of the routine request logged last (guarded by log_mu)
  int routine_more = 0;  // routine requests of that kind not logged since

  // ---- helpers that expect mu held ----

  void trim_history(std::vector<Datagram>& v) {
    size_t lim = cfg.history_limit;
    if (lim && v.size() > lim + lim / 4 + 1) v.erase(v.begin(), v.end() - static_cast<std::ptrdiff_t>(lim));
  }

  wire::Header header_locked(uint8_t type, uint32_t sernum) const {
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

  void stamp_locked(std::vector<uint8_t>& pkt) const {
    if (pkt.size() < wire::kHeader) pkt.resize(wire::kHeader, 0);
    wire::Header h = header_locked(pkt[0], wire::get32(pkt.data() + 4));
    wire::write_header(pkt.data(), h);
  }

  std::vector<Peer> receivers_locked() const {
    std::vector<Peer> v;
    if (controller) v.push_back(*controller);
    for (const auto& l : listeners)
      if (!controller || !(l == *controller)) v.push_back(l);
    return v;
  }

  void schedule_locked(int delay_ms, std::function<void()> fn) {
    timers.emplace(Clock::now() + std::chrono::milliseconds(std::max(delay_ms, 0)), std::move(fn));
    wake();
  }

  void wake() const {
    if (wakefd >= 0) {
      uint64_t one = 1;
      ssize_t r = ::write(wakefd, &one, sizeof one);
      (void)r;
    }
  }

  // ---- sending (mu not held) ----

  bool transmit(const std::vector<uint8_t>& bytes, Peer to) {
    if (silent.load(std::memory_order_relaxed)) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(to.ip);
    sa.sin_port = htons(to.port);
    std::lock_guard<std::mutex> lk(mu);
    if (fd < 0) return false;
    ssize_t r = ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    tx.push_back(Datagram{to.ip, to.port, bytes, clock.msec()});
    trim_history(tx);
    return r == static_cast<ssize_t>(bytes.size());
  }

  // A step that stamps pkt when it runs and sends it to one peer.
  std::function<void()> send_step(std::vector<uint8_t> pkt, Peer to) {
    return [this, pkt = std::move(pkt), to]() mutable {
      {
        std::lock_guard<std::mutex> lk(mu);
        stamp_locked(pkt);
      }
      transmit(pkt, to);
    };
  }

  // A step that sends a header update (status type 0) to every receiver.
  std::function<void()> update_step() {
    return [this] {
      std::vector<std::pair<std::vector<uint8_t>, Peer>> out;
      {
        std::lock_guard<std::mutex> lk(mu);
        for (const Peer& p : receivers_locked()) {
          auto pkt = wire::encode_status(0, STAT_HEADER_UPDATE, {}, {});
          stamp_locked(pkt);
          out.emplace_back(std::move(pkt), p);
        }
      }
      for (auto& [pkt, p] : out) transmit(pkt, p);
    };
  }

  std::vector<uint8_t> connect_answer(uint8_t code, const std::string& rem_name) {
    std::lock_guard<std::mutex> lk(mu);
    return wire::encode_connect(header_locked(99, 0), code, static_cast<uint8_t>(cfg.link_version),
                                static_cast<uint8_t>(cfg.minor_version), cfg.name, rem_name, id);
  }

  // ---- mode changes (mu held); steps collect what follows ----

  // A mode switch with pendmode set.  It ends after wait_ms with a header
  // update; with wait_ms < 0 it ends in `after` instead (used when the
  // command's answer is late, so that the answer still shows the switch
  // pending and the end follows it).
  void begin_switch_locked(int mode, int wait_ms, bool announce, Steps& steps, Steps* after = nullptr) {
    uint64_t g = ms.begin_switch(mode);
    if (mode_obs) steps.push_back([obs = mode_obs, mode] { obs(mode); });
    if (announce) steps.push_back(update_step());
    auto end = [this, g] {
      bool ended;
      {
        std::lock_guard<std::mutex> lk(mu);
        ended = ms.end_switch(g);
      }
      if (ended) update_step()();
    };
    if (wait_ms < 0 && after) after->push_back(std::move(end));
    else schedule_locked(std::max(wait_ms, 0), std::move(end));
  }

  void stop_recording_locked(Steps& after) {
    if (!ms.recording) return;
    ms.recording = false;
    if (rec_obs) after.push_back([obs = rec_obs] { obs(false, 0); });
  }

  void drop_connection_effects_locked(Steps& steps) {
    stop_recording_locked(steps);
    if (ms.playback) {
      ms.playback = false;
      dstatus &= static_cast<uint8_t>(~0x02);
      if (play_obs) steps.push_back([obs = play_obs] { obs(false); });
    }
    ms.drift_active = false;
    if (ms.mode != MODE_IDLE || ms.pending) {
      ms.force(MODE_IDLE, false);
      if (mode_obs) steps.push_back([obs = mode_obs] { obs(MODE_IDLE); });
    }
  }

  // Applies a built-in command accepted with result 0.  `now` are steps run
  // at once (mode observer), `after` those that follow the answer.  May turn
  // the answer into an error for malformed arguments.
  void apply_builtin_locked(Builtin b, const std::string& text, CommandRule& ans, int switch_wait,
                            Steps& now, Steps& after) {
    switch (b) {
      case Builtin::IdleMode:
        stop_recording_locked(after);
        ms.drift_active = false;
        begin_switch_locked(MODE_IDLE, switch_wait, false, now, &after);
        break;
      case Builtin::SetupMenuMode:
        stop_recording_locked(after);
        ms.drift_active = false;
        begin_switch_locked(MODE_SETUP_MENU, switch_wait, false, now, &after);
        break;
      case Builtin::StartRecording: {
        stop_recording_locked(after);
        uint16_t flags = parse_recording_flags(text);
        ms.recording = true;
        ms.recording_flags = flags;
        ms.drift_active = false;
        begin_switch_locked(MODE_RECORDING, switch_wait, false, now, &after);
        if (rec_obs) after.push_back([obs = rec_obs, flags] { obs(true, flags); });
        break;
      }
      case Builtin::Accept: {
        std::string name, value;
        if (parse_assignment(text, name, value) && !value.empty()) vars[name] = value;
        break;
      }
      case Builtin::OpenDataFile:
        file_name = parse_data_file_name(text);
        if (file_name.empty()) {
          ans.result = -1;
          ans.reply = "no file name";
        } else {
          file_open = true;
        }
        break;
      case Builtin::CloseDataFile:
        file_open = false;
        break;
      case Builtin::DriftTargets: {
        int x = 0, y = 0;
        if (parse_drift_targets(text, x, y)) {
          ms.drift_x = x;
          ms.drift_y = y;
        } else {
          ans.result = -1;
          ans.reply = "bad target position";
        }
        break;
      }
      case Builtin::StartDriftCorr: {
        if (!ms.drift_active) ms.mode_before_drift = ms.mode;
        ms.drift_active = true;
        begin_switch_locked(MODE_DRIFT_CORRECTION, switch_wait, false, now, &after);
        std::array<int16_t, 4> pos{static_cast<int16_t>(ms.drift_x), static_cast<int16_t>(ms.drift_y), 0, 0};
        after.push_back([this, pos] { send_all(STAT_SHOW_TARGET, pos, {}, 0); });
        break;
      }
      case Builtin::AcceptFixation:
        if (ms.drift_active) after.push_back([this] { finish_drift(0, "drift correction done"); });
        break;
      case Builtin::ApplyDriftCorr:
        break;
      case Builtin::StartPlayback:
        ms.playback = true;
        dstatus |= 0x02;
        if (play_obs) after.push_back([obs = play_obs] { obs(true); });
        break;
      case Builtin::AbortPlayback:
        ms.playback = false;
        dstatus &= static_cast<uint8_t>(~0x02);
        if (play_obs) after.push_back([obs = play_obs] { obs(false); });
        break;
      case Builtin::None:
        break;
    }
  }

  bool send_all(uint16_t type, std::array<int16_t, 4> result, const std::string& text, uint32_t sernum) {
    std::vector<Peer> to;
    {
      std::lock_guard<std::mutex> lk(mu);
      to = receivers_locked();
    }
    bool ok = !to.empty();
    for (const Peer& p : to) ok = send_to(p, type, result, text, sernum) && ok;
    return ok;
  }

  bool send_to(Peer p, uint16_t type, std::array<int16_t, 4> result, const std::string& text, uint32_t sernum) {
    auto pkt = wire::encode_status(sernum, type, result, text);
    {
      std::lock_guard<std::mutex> lk(mu);
      stamp_locked(pkt);
    }
    return transmit(pkt, p);
  }

  bool finish_drift(int result, const std::string& text) {
    Steps steps;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (!ms.drift_active) return false;
      ms.drift_active = false;
    }
    send_all(STAT_HIDE_TARGET, {}, {}, 0);
    send_all(STAT_CAL_RESULT, {static_cast<int16_t>(result), 0, 0, 0}, text, 0);
    {
      std::lock_guard<std::mutex> lk(mu);
      begin_switch_locked(ms.mode_before_drift, cfg.mode_switch_ms, true, steps);
    }
    run_steps(steps);
    return true;
  }

  // ---- receiving ----

  // Streams of routine requests (file blocks, image buffer acknowledgements,
  // playback requests) are logged by their first datagram and a count, so
  // the log stays readable during a file transfer or a camera image.
  static int routine_kind(const Datagram& d) {
    if (d.bytes.size() < 26 || d.bytes[0] != PKT_COMMAND) return 0;
    int cmdtype = d.bytes[25];
    return (cmdtype == 50 || cmdtype == 60 || cmdtype == 61) ? cmdtype : 0;
  }

  void flush_routine_locked() {
    if (routine_more > 0)
      std::fprintf(cfg.log_to, "%10s  ... and %d more like it\n", "", routine_more);
    routine_more = 0;
  }

  void log_line(const Datagram& d, const std::string& note) {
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

  void log_note(const std::string& text) {
    if (!cfg.log || !cfg.log_to) return;
    std::lock_guard<std::mutex> lk(log_mu);
    flush_routine_locked();
    routine_last = 0;
    std::fprintf(cfg.log_to, "%10.3f  %s\n", clock.msec() / 1000.0, text.c_str());
    std::fflush(cfg.log_to);
  }

  void handle(Datagram d) {
    std::vector<PacketHandler> handlers;
    bool is_silent;
    {
      std::lock_guard<std::mutex> lk(mu);
      rx.push_back(d);
      trim_history(rx);
      if (!d.bytes.empty()) ++counts[d.bytes[0]];
      ++rx_generation;
      if (!d.bytes.empty()) handlers = pkt_handlers[d.bytes[0]];
      is_silent = silent.load();
    }
    cv.notify_all();
    std::string note;
    if (is_silent) {
      note = "ignored (tracker silent)";
    } else if (d.bytes.empty()) {
      note = "ignored";
    } else if (d.bytes.size() > wire::kMax) {
      note = "ignored (over 580 bytes)";
    } else {
      bool consumed = false;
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

  std::string builtin(const Datagram& d) {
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
        send_step(std::move(pkt), from)();
        return "flush echoed";
      }
      default:
        return {};
    }
  }

  uint32_t now_msec() const { return clock.msec(); }

  std::string on_connect(const uint8_t* p, size_t n, Peer from) {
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
          busy = refuse || (controller && !(*controller == from));
          if (!busy) {
            controller = from;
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
          if (!busy && std::find(listeners.begin(), listeners.end(), from) == listeners.end())
            listeners.push_back(from);
        }
        transmit(connect_answer(busy ? wire::CONNECT_BUSY : wire::CONNECT_ACCEPTED, c.rem_name), from);
        note = busy ? "refused (busy)" : "accepted as listener";
        break;
      }
      case wire::CONNECT_CLOSE: {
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

  std::string on_command_packet(const Datagram& d, Peer from) {
    wire::CommandFields c;
    if (!wire::decode_command(d.bytes.data(), d.bytes.size(), c)) return "ignored (malformed)";
    CommandPacket cp{c.sernum, c.exectime, c.priority, c.cmdtype, c.len, c.text};
    std::vector<RequestHandler> handlers;
    {
      std::lock_guard<std::mutex> lk(mu);
      auto it = req_handlers.find(c.cmdtype);
      if (it != req_handlers.end()) handlers = it->second;
    }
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
          if (it == vars.end()) it = vars.find(command_word(c.text));
          if (it != vars.end()) value = it->second;
        }
        send_to(from, STAT_READ_REPLY, {}, value, c.sernum);
        return quoted(value);
      }
      case CMD_TIME: {
        uint32_t t = now_msec();
        send_to(from, STAT_TIME_REPLY, {}, {}, c.sernum);
        return std::to_string(t);
      }
      default:
        return {};
    }
  }

  std::string on_command(const wire::CommandFields& c, Peer from) {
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
      after = std::move(reply_and_after);
      if (delay > 0) {
        auto shared = std::make_shared<Steps>(std::move(after));
        schedule_locked(delay, [shared] { run_steps(*shared); });
        after.clear();
      }
    }
    run_steps(now);
    run_steps(after);
    std::string note = never ? "(no answer)" : std::to_string(ans.result);
    if (!never && !ans.reply.empty()) note += " " + quoted(ans.reply);
    if (!never && delay > 0) note += " after " + std::to_string(delay) + " ms";
    return note;
  }

  // ---- the event thread ----

  void loop() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      int timeout = -1;
      {
        std::lock_guard<std::mutex> lk(mu);
        if (stopping) return;
        if (!timers.empty()) {
          auto left = timers.begin()->first - Clock::now();
          auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
          timeout = static_cast<int>(std::clamp<long long>(ms, 0, 60000));
        }
      }
      pollfd fds[2] = {{fd, POLLIN, 0}, {wakefd, POLLIN, 0}};
      int r = ::poll(fds, 2, timeout);
      if (r < 0 && errno != EINTR) return;
      if (r > 0 && (fds[1].revents & POLLIN)) {
        uint64_t v;
        ssize_t k = ::read(wakefd, &v, sizeof v);
        (void)k;
      }
      if (r > 0 && (fds[0].revents & POLLIN)) {
        for (;;) {
          sockaddr_in sa{};
          socklen_t sl = sizeof sa;
          ssize_t k = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&sa), &sl);
          if (k < 0) break;
          Datagram d;
          d.ip = ntohl(sa.sin_addr.s_addr);
          d.port = ntohs(sa.sin_port);
          d.bytes.assign(buf.begin(), buf.begin() + k);
          d.sim_msec = clock.msec();
          handle(std::move(d));
        }
      }
      run_due_timers();
    }
  }

  void run_due_timers() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> lk(mu);
        if (stopping || timers.empty() || timers.begin()->first > Clock::now()) return;
        fn = std::move(timers.begin()->second);
        timers.erase(timers.begin());
      }
      fn();
    }
  }
};

// ---------------------------------------------------------------------------

TrackerSim::TrackerSim(SimConfig cfg) : impl_(std::make_unique<Impl>(std::move(cfg))) {}

TrackerSim::~TrackerSim() { stop(); }

// The cause of a failed bind in words.
static std::string bind_failure(uint32_t ip, uint16_t port, int err) {
  const std::string where = ip_text(ip) + ":" + std::to_string(port);
  switch (err) {
    case EADDRINUSE:
      return "cannot listen on " + where + ": the port is in use (another simulator or tracker program runs here?)";
    case EADDRNOTAVAIL:
      return "cannot listen on " + where + ": " + ip_text(ip) + " is not an address of this machine";
    case EACCES:
      return "cannot listen on " + where + ": permission denied" +
             (port < 1024 ? " (ports below 1024 need root; try --listen " + ip_text(ip) + ":5890)" : "");
    default:
      return "cannot listen on " + where + ": " + std::strerror(err);
  }
}

static bool resolve(const std::string& host, uint32_t& ip) {
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) {
    ip = ntohl(a.s_addr);
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
  ip = ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(res);
  return true;
}

bool TrackerSim::start() {
  Impl& m = *impl_;
  if (m.thread.joinable()) return true;
  uint32_t ip = 0;
  auto failed = [&m](std::string why) {
    std::lock_guard<std::mutex> lk(m.mu);
    m.start_error = std::move(why);
    return false;
  };
  if (!resolve(m.cfg.listen, ip)) return failed("cannot resolve " + m.cfg.listen + " to an IPv4 address");
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed(std::string("cannot make a UDP socket: ") + std::strerror(errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(ip);
  sa.sin_port = htons(m.cfg.port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    const int err = errno;
    ::close(fd);
    return failed(bind_failure(ip, m.cfg.port, err));
  }
  socklen_t sl = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl);
  int wfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wfd < 0) {
    ::close(fd);
    return failed(std::string("cannot make an event descriptor: ") + std::strerror(errno));
  }
  {
    std::lock_guard<std::mutex> lk(m.mu);
    m.start_error.clear();
    m.fd = fd;
    m.wakefd = wfd;
    m.bound_ip = ip;
    m.bound_port = ntohs(sa.sin_port);
    m.stopping = false;
    m.clock.reset(m.cfg.clock_base_ms);
  }
  m.thread = std::thread([&m] { m.loop(); });
  return true;
}

void TrackerSim::stop() {
  Impl& m = *impl_;
  {
    std::lock_guard<std::mutex> lk(m.mu);
    m.stopping = true;
    m.wake();
  }
  if (m.thread.joinable()) m.thread.join();
  if (m.cfg.log && m.cfg.log_to) {
    std::lock_guard<std::mutex> lk(m.log_mu);
    m.flush_routine_locked();
  }
  std::lock_guard<std::mutex> lk(m.mu);
  m.timers.clear();
  if (m.fd >= 0) ::close(m.fd);
  if (m.wakefd >= 0) ::close(m.wakefd);
  m.fd = m.wakefd = -1;
}

uint16_t TrackerSim::port() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->bound_port ? impl_->bound_port : impl_->cfg.port;
}

uint32_t TrackerSim::address() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->bound_ip;
}

const SimConfig& TrackerSim::config() const { return impl_->cfg; }

std::vector<Datagram> TrackerSim::received() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->rx;
}

std::vector<Datagram> TrackerSim::sent() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->tx;
}

void TrackerSim::clear_received() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->rx.clear();
  impl_->tx.clear();
  impl_->counts.fill(0);
  impl_->msgs.clear();
  impl_->cmds.clear();
  impl_->reads.clear();
  impl_->nodes.clear();
}

size_t TrackerSim::count(uint8_t type) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->counts[type];
}

bool TrackerSim::wait_for(std::function<bool(const std::vector<Datagram>&)> pred, int timeout_ms) const {
  Impl& m = *impl_;
  auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  for (;;) {
    std::vector<Datagram> snapshot;
    uint64_t gen;
    {
      std::lock_guard<std::mutex> lk(m.mu);
      snapshot = m.rx;
      gen = m.rx_generation;
    }
    if (pred(snapshot)) return true;
    auto now = Clock::now();
    if (now >= deadline) return false;
    // Woken by each datagram; also looks again every few milliseconds in
    // case the predicate watches other state.
    std::unique_lock<std::mutex> lk(m.mu);
    m.cv.wait_until(lk, std::min(deadline, now + std::chrono::milliseconds(5)),
                    [&] { return m.rx_generation != gen; });
  }
}

bool TrackerSim::wait_for_count(uint8_t type, size_t n, int timeout_ms) const {
  return wait_for([this, type, n](const std::vector<Datagram>&) { return count(type) >= n; }, timeout_ms);
}

std::vector<std::string> TrackerSim::messages() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->msgs;
}

std::vector<std::string> TrackerSim::commands() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->cmds;
}

std::vector<std::string> TrackerSim::read_requests() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->reads;
}

std::vector<Datagram> TrackerSim::node_packets() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->nodes;
}

void TrackerSim::add_rule(CommandRule r) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->rules.add(std::move(r));
}

void TrackerSim::clear_rules() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->rules.clear();
}

void TrackerSim::set_variable(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->vars[name] = value;
}

std::string TrackerSim::variable(const std::string& name) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  auto it = impl_->vars.find(name);
  return it == impl_->vars.end() ? std::string() : it->second;
}

void TrackerSim::set_refuse(bool refuse) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->refuse = refuse;
}

void TrackerSim::close_connection() {
  Impl& m = *impl_;
  std::vector<Peer> to;
  Steps steps;
  {
    std::lock_guard<std::mutex> lk(m.mu);
    to = m.receivers_locked();
    m.controller.reset();
    m.listeners.clear();
    m.drop_connection_effects_locked(steps);
  }
  for (const Peer& p : to) {
    m.transmit(m.connect_answer(wire::CONNECT_CLOSED, {}), p);
    m.log_note("closed the connection to " + ip_text(p.ip) + ":" + std::to_string(p.port));
  }
  run_steps(steps);
}

bool TrackerSim::connected() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->controller.has_value();
}

uint32_t TrackerSim::connected_ip() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->controller ? impl_->controller->ip : 0;
}

uint16_t TrackerSim::connected_port() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->controller ? impl_->controller->port : 0;
}

size_t TrackerSim::listener_count() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->listeners.size();
}

int TrackerSim::mode() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->ms.mode;
}

bool TrackerSim::mode_pending() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->ms.pending;
}

void TrackerSim::set_mode(int mode, bool pending) {
  std::function<void(int)> obs;
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->ms.force(mode, pending);
    obs = impl_->mode_obs;
  }
  if (obs) obs(mode);
}

void TrackerSim::begin_mode_switch(int mode) {
  Steps steps;
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->begin_switch_locked(mode, impl_->cfg.mode_switch_ms, true, steps);
  }
  run_steps(steps);
}

bool TrackerSim::recording() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->ms.recording;
}

bool TrackerSim::end_recording(int mode) {
  Impl& m = *impl_;
  Steps steps;
  {
    std::lock_guard<std::mutex> lk(m.mu);
    if (!m.ms.recording) return false;
    m.stop_recording_locked(steps);
    m.ms.force(mode, false);
    if (m.mode_obs) steps.push_back([obs = m.mode_obs, mode] { obs(mode); });
  }
  m.log_note("recording ended by the tracker, mode " + std::to_string(mode));
  run_steps(steps);
  send_header_update();
  return true;
}

void TrackerSim::set_silent(bool silent) {
  impl_->silent.store(silent);
  impl_->log_note(silent ? "silent from now on" : "sending again");
}

bool TrackerSim::silent() const { return impl_->silent.load(); }

uint16_t TrackerSim::recording_flags() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->ms.recording_flags;
}

bool TrackerSim::data_file_open() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->file_open;
}

std::string TrackerSim::data_file_name() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->file_name;
}

void TrackerSim::note(const std::string& text) { impl_->log_note(text); }

std::string TrackerSim::start_error() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->start_error;
}

uint32_t TrackerSim::now_msec() const { return impl_->clock.msec(); }

uint32_t TrackerSim::now_usec() const { return static_cast<uint32_t>(impl_->clock.now_us() % 1000); }

void TrackerSim::set_clock_offset_ms(int64_t ms) { impl_->clock.set_offset_ms(ms); }

void TrackerSim::set_status_words(uint16_t status, uint16_t flags) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->status_word = status;
  impl_->flags_word = flags;
}

void TrackerSim::set_dstatus(uint8_t dstatus, uint8_t pendcmd) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->dstatus = dstatus;
  impl_->pendcmd = pendcmd;
}

void TrackerSim::send_raw(const void* data, size_t n, uint32_t ip, uint16_t port) {
  const auto* p = static_cast<const uint8_t*>(data);
  impl_->transmit(std::vector<uint8_t>(p, p + n), Peer{ip, port});
}

bool TrackerSim::send_status(uint16_t status_type, std::array<int16_t, 4> result, const std::string& text,
                             uint32_t sernum) {
  return impl_->send_all(status_type, result, text, sernum);
}

bool TrackerSim::send_status_to(uint32_t ip, uint16_t port, uint16_t status_type, std::array<int16_t, 4> result,
                                const std::string& text, uint32_t sernum) {
  return impl_->send_to(Peer{ip, port}, status_type, result, text, sernum);
}

bool TrackerSim::send_header_update() {
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    if (impl_->receivers_locked().empty()) return false;
  }
  impl_->update_step()();
  return true;
}

bool TrackerSim::finish_drift_correction(int result, const std::string& text) {
  return impl_->finish_drift(result, text);
}

bool TrackerSim::send_packet(std::vector<uint8_t>& pkt) {
  if (pkt.size() < kHeaderSize || pkt.size() > kMaxDatagram) return false;
  std::vector<Peer> to;
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    to = impl_->receivers_locked();
    impl_->stamp_locked(pkt);
  }
  if (to.empty()) return false;
  bool ok = true;
  for (const Peer& p : to) ok = impl_->transmit(pkt, p) && ok;
  return ok;
}

bool TrackerSim::send_packet_to(std::vector<uint8_t>& pkt, uint32_t ip, uint16_t port) {
  if (pkt.size() < kHeaderSize || pkt.size() > kMaxDatagram) return false;
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->stamp_locked(pkt);
  }
  return impl_->transmit(pkt, Peer{ip, port});
}

void TrackerSim::stamp_header(std::vector<uint8_t>& pkt) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->stamp_locked(pkt);
}

void TrackerSim::add_packet_handler(uint8_t type, PacketHandler h) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->pkt_handlers[type].push_back(std::move(h));
}

void TrackerSim::add_request_handler(uint8_t cmdtype, RequestHandler h) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->req_handlers[cmdtype].push_back(std::move(h));
}

void TrackerSim::add_command_handler(const std::string& prefix, CommandHandler h) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->cmd_handlers.emplace_back(prefix, std::move(h));
}

void TrackerSim::set_recording_observer(std::function<void(bool, uint16_t)> obs) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->rec_obs = std::move(obs);
}

void TrackerSim::set_playback_observer(std::function<void(bool)> obs) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->play_obs = std::move(obs);
}

void TrackerSim::set_mode_observer(std::function<void(int)> obs) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->mode_obs = std::move(obs);
}

}  // namespace kxsim
