// trackersim.cpp -- the simulated tracker: socket, event thread, start and
// stop, and the public calls.  The connection protocol, commands, requests
// and header stamping are in trackersim_impl.hpp; what the built-in commands
// do is in commands_builtin.cpp.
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
#include "trackersim_impl.hpp"
#include "wire.hpp"

namespace kxsim {

// Runs the simulated tracker's UDP endpoint and its public calls. start() resolves the address,
// binds the socket, fills the shared state and launches the event thread; stop() joins that thread
// before closing the descriptors. Most other calls are short reads or writes of the shared Impl
// under its mutex mu. Calls that notify observers or send usually gather steps or peers under mu
// and act after releasing it, so the code they run can take mu again. Addresses and ports are kept
// in host byte order: here 0x7F000001 becomes 127.0.0.1.
std::string ip_text(uint32_t ip) {
  char b[INET_ADDRSTRLEN];
  in_addr a{};
  a.s_addr = htonl(ip);
  inet_ntop(AF_INET, &a, b, sizeof b);
  return b;
}

// ---------------------------------------------------------------------------

TrackerSim::TrackerSim(SimConfig cfg) : impl_(std::make_unique<Impl>(std::move(cfg))) {}

// The event thread runs on a reference to the Impl, so it has to be joined before impl_ is
// destroyed.
TrackerSim::~TrackerSim() { stop(); }

// The cause of a failed bind in words.
static std::string bind_failure(uint32_t ip, uint16_t port, int err) {
  // The address shown is the resolved one, not the host name from the configuration.
  const std::string where = ip_text(ip) + ":" + std::to_string(port);
  switch (err) {
    case EADDRINUSE:
      return "cannot listen on " + where + ": the port is in use (another simulator or tracker program runs here?)";
    case EADDRNOTAVAIL:
      return "cannot listen on " + where + ": " + ip_text(ip) + " is not an address of this machine";
    case EACCES:
      // The hint about root is added only for low ports: 589 gets it, 5890 does not.
      return "cannot listen on " + where + ": permission denied" +
             (port < 1024 ? " (ports below 1024 need root; try --listen " + ip_text(ip) + ":5890)" : "");
    default:
      return "cannot listen on " + where + ": " + std::strerror(err);
  }
}

// Turns a dotted address or a host name into an IPv4 address in host byte order. ip is written
// only on success.
static bool resolve(const std::string& host, uint32_t& ip) {
  in_addr a{};
  // A numeric address is taken as it stands, which avoids a name lookup.
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) {
    ip = ntohl(a.s_addr);
    return true;
  }
  addrinfo hints{};
  // Restricting the lookup to AF_INET is what makes the cast to sockaddr_in below valid. Only the
  // first address found is used.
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
  // The thread stays joinable until stop() joins it, so a second start() while running changes
  // nothing and reports success. After stop() the tracker can be started again.
  if (m.thread.joinable()) return true;
  uint32_t ip = 0;
  // Keeps the reason for start_error() and returns false so that callers can return its result
  // directly. It locks mu itself and must not be called with mu held.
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
    // errno is saved first because close() may overwrite it before the message is built.
    const int err = errno;
    ::close(fd);
    return failed(bind_failure(ip, m.cfg.port, err));
  }
  // Reads back the address actually bound. With a configured port of 0 the system picks a free
  // port, and sa.sin_port then holds that choice for port() to report.
  socklen_t sl = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl);
  int wfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // m.fd is not set yet, so stop() would not find the socket; it has to be closed here.
  if (wfd < 0) {
    ::close(fd);
    return failed(std::string("cannot make an event descriptor: ") + std::strerror(errno));
  }
  {
    // All of this is in place before the thread starts. stopping in particular must be cleared,
    // since an earlier stop() leaves it true.
    std::lock_guard<std::mutex> lk(m.mu);
    m.start_error.clear();
    m.fd = fd;
    m.wakefd = wfd;
    m.bound_ip = ip;
    m.bound_port = ntohs(sa.sin_port);
    m.stopping = false;
    m.clock.reset(m.cfg.clock_base_ms, m.cfg.clock_drift_ppm);
  }
  m.thread = std::thread([&m] { m.loop(); });
  return true;
}

// Can be called repeatedly: a thread already joined is skipped, and descriptors already closed are
// -1. The destructor relies on this after an explicit stop().
void TrackerSim::stop() {
  Impl& m = *impl_;
  {
    // The lock is released before the join, because the event thread may need mu to finish.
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
  // Runs after the join, so the event thread can no longer use the timers or the descriptors.
  // Actions still waiting are dropped and do not carry over into a later start().
  m.timers.clear();
  if (m.fd >= 0) ::close(m.fd);
  if (m.wakefd >= 0) ::close(m.wakefd);
  m.fd = m.wakefd = -1;
}

uint16_t TrackerSim::port() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  // Falls back to the configured port while no bound port is known. stop() does not clear
  // bound_port, so the last one is still reported afterwards.
  return impl_->bound_port ? impl_->bound_port : impl_->cfg.port;
}

uint32_t TrackerSim::address() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->bound_ip;
}

const SimConfig& TrackerSim::config() const { return impl_->cfg; }

std::vector<Datagram> TrackerSim::received() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  // Returns a copy, so the caller can walk it while further datagrams arrive.
  return impl_->rx;
}

std::vector<Datagram> TrackerSim::sent() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->tx;
}

// Empties the sent datagrams, the counts and the logged messages, commands, read requests and node
// packets as well as the received datagrams. rx_generation is left alone, so wait_for() does not
// mistake clearing for an arrival.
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

// Tests pred on a snapshot until it holds or the time is up. pred is tried at least once, even
// with a timeout of zero or less, and once more after the deadline passes during a wait.
bool TrackerSim::wait_for(std::function<bool(const std::vector<Datagram>&)> pred, int timeout_ms) const {
  Impl& m = *impl_;
  auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  for (;;) {
    std::vector<Datagram> snapshot;
    uint64_t gen;
    {
      std::lock_guard<std::mutex> lk(m.mu);
      snapshot = m.rx;
      // Taken under the same lock as the snapshot. A datagram that arrives while pred runs changes
      // the generation, so the wait below returns at once instead of missing it.
      gen = m.rx_generation;
    }
    // Called without mu, so pred may use the public calls; wait_for_count() depends on this, as
    // count() locks mu.
    if (pred(snapshot)) return true;
    auto now = Clock::now();
    if (now >= deadline) return false;
    // Woken by each datagram; also looks again every few milliseconds in
    // case the predicate watches other state.
    std::unique_lock<std::mutex> lk(m.mu);
    // With a 12 ms timeout and no traffic, the checks come at about 0, 5, 10 and 12 ms.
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
  // An unknown name gives an empty string and is not added to the variables.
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
    // The receivers are copied before the controller and listeners are cleared; afterwards nobody
    // would be left to tell about the closing.
    to = m.receivers_locked();
    m.controller.reset();
    m.listeners.clear();
    m.drop_connection_effects_locked(steps);
  }
  for (const Peer& p : to) {
    m.transmit(m.connect_answer(wire::CONNECT_CLOSED, {}), p);
    m.log_note("closed the connection to " + ip_text(p.ip) + ":" + std::to_string(p.port));
  }
  // The effects of losing the connection run last, without mu and after the closing answers were
  // sent.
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

// Sets the mode directly, without the steps that begin_mode_switch() collects. The observer is
// copied under the lock and called outside it, so it may call mode() or set another observer.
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
    // With no recording running nothing changes: the requested mode is not set and no observer is
    // called.
    if (!m.ms.recording) return false;
    m.stop_recording_locked(steps);
    m.ms.force(mode, false);
    // Queued behind the steps that stop the recording, so the observer hears of the new mode after
    // those have run. The step holds its own copy of the observer, which stays valid if it is
    // replaced meanwhile.
    if (m.mode_obs) steps.push_back([obs = m.mode_obs, mode] { obs(mode); });
  }
  m.log_note("recording ended by the tracker, mode " + std::to_string(mode));
  run_steps(steps);
  // Comes after the lock is released, since send_header_update() takes mu itself.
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

// Only the part within the current millisecond: a clock at 1234567 microseconds gives 567.
uint32_t TrackerSim::now_usec() const { return static_cast<uint32_t>(impl_->clock.now_us() % 1000); }

void TrackerSim::set_clock_offset_ms(int64_t ms) { impl_->clock.set_offset_ms(ms); }

double TrackerSim::tracker_usec_at_wall(double wall_usec) const { return impl_->clock.at_wall_usec(wall_usec); }

double TrackerSim::wall_usec_at_tracker(double tracker_usec) const { return impl_->clock.wall_usec_at(tracker_usec); }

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

// Sends the n bytes as given, with no header stamping, no size check and no wait for order_mu.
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
  // update_step() returns a callable, which is run at once, with mu free.
  impl_->update_step()();
  return true;
}

bool TrackerSim::finish_drift_correction(int result, const std::string& text) {
  return impl_->finish_drift(result, text);
}

// Stamps the header into the caller's pkt and sends it to every receiver. The stamping happens
// even when there is no receiver and false is returned; a packet of the wrong size is left
// untouched.
bool TrackerSim::send_packet(std::vector<uint8_t>& pkt) {
  if (pkt.size() < kHeaderSize || pkt.size() > kMaxDatagram) return false;
  // Held from stamping to the last transmit, so packets sent by several threads leave in the order
  // they were stamped. It is taken before mu; taking them the other way round elsewhere could
  // deadlock.
  std::lock_guard<std::mutex> order(impl_->order_mu);
  std::vector<Peer> to;
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    to = impl_->receivers_locked();
    impl_->stamp_locked(pkt);
  }
  if (to.empty()) return false;
  bool ok = true;
  // transmit() stands first in the expression so that a failure for one peer does not keep the
  // packet from the others.
  for (const Peer& p : to) ok = impl_->transmit(pkt, p) && ok;
  return ok;
}

bool TrackerSim::send_packet_to(std::vector<uint8_t>& pkt, uint32_t ip, uint16_t port) {
  if (pkt.size() < kHeaderSize || pkt.size() > kMaxDatagram) return false;
  // The same lock as in send_packet(), so both calls share one sending order.
  std::lock_guard<std::mutex> order(impl_->order_mu);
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
  // Handlers add up: registering another for the same type keeps the earlier ones, in order of
  // registration.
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
  // Replaces the previous observer. An empty function turns the notices off, as the callers here
  // test it before use.
  impl_->mode_obs = std::move(obs);
}

}  // namespace kxsim
