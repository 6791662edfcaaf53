// bench_support.hpp -- what the benchmarks share: the private test network
// check, medians and percentiles of measured samples, a console reporter
// that keeps the median of every repeated benchmark, plain UDP sockets for
// the baseline clients, and the connect handshake such a client makes with
// the simulated tracker.
//
// Header-only and independent of the test suite, so the benchmarks build
// with the tests switched off.
#ifndef KESTRIX_BENCH_SUPPORT_HPP
#define KESTRIX_BENCH_SUPPORT_HPP

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kestrix.h"
#include "trackersim.hpp"
#include "wire.hpp"

namespace kxbench {

// The display PC's link port and the tracker's.
inline constexpr uint16_t kDisplayPort = 4000;
inline constexpr uint16_t kTrackerPort = 589;

// ---- the private test network ----

// True inside the private test network that scripts/netns-run.sh sets up.
inline bool have_testnet() {
  const char* v = std::getenv("KX_TESTNET");
  return v && std::strcmp(v, "1") == 0;
}

// For a benchmark that opens sockets: true inside the private test network;
// outside it says so on stderr (naming the benchmark) and returns false, and
// the benchmark must then stop before it sends anything.
inline bool require_testnet(const char* bench) {
  if (have_testnet()) return true;
  std::fprintf(stderr, "%s sends datagrams: run it inside scripts/netns-run.sh\n", bench);
  return false;
}

// ---- statistics of measured samples ----

// The middle value (the upper one of an even count); 0 for none.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The value at rank p * (n - 1), rounded down, with p in 0..1; 0 for none.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// The console output as usual, keeping the median real time of every
// benchmark run with repetitions (in its time unit, nanoseconds unless it
// sets another), by function name, for ratios against a baseline after
// the run.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> median_ns;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.aggregate_name == "median") median_ns[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  bool has(const std::string& name) const { return median_ns.count(name) != 0; }
  // The median of a benchmark; 0 when it did not run.
  double median(const std::string& name) const {
    auto it = median_ns.find(name);
    return it == median_ns.end() ? 0 : it->second;
  }
};

// ---- plain UDP sockets ----

// An IPv4 socket address from a dotted address, or from a host-order
// address.
inline sockaddr_in inet_address(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}
inline sockaddr_in inet_address(uint32_t host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(host);
  return a;
}

// Where a simulated tracker listens.
// A plain UDP socket bound to a host-order address; -1 on failure.
inline int bound_socket(uint32_t host, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = inet_address(host, port);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}
inline sockaddr_in address_of(const kxsim::TrackerSim& sim) { return inet_address(sim.address(), sim.port()); }

// A bound UDP socket that closes itself.
class UdpSocket {
 public:
  UdpSocket() = default;
  // Bound to at; with a receive time-out when timeout is not zero.  An
  // invalid socket (see valid()) when the socket cannot be made or bound.
  static UdpSocket bound(const sockaddr_in& at, std::chrono::milliseconds timeout = {}) {
    UdpSocket s;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return s;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
      close(fd);
      return s;
    }
    if (timeout.count() > 0) {
      timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    s.fd_ = fd;
    return s;
  }
  UdpSocket(UdpSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UdpSocket& operator=(UdpSocket&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket() { reset(); }

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  ssize_t send_to(const void* p, size_t n, const sockaddr_in& to) const {
    return sendto(fd_, p, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  ssize_t receive(void* p, size_t n) const { return recv(fd_, p, n, 0); }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A plain client's socket on the display PC port, as the library's own
// would be, with a receive time-out so that a lost answer cannot hang it.
inline UdpSocket display_pc_socket(std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
  return UdpSocket::bound(inet_address(INADDR_ANY, kDisplayPort), timeout);
}

// Opens a connection from a plain client socket to the simulated tracker at
// tracker, as a display PC named name; true once the tracker accepted.
inline bool connect_to_sim(const UdpSocket& s, const sockaddr_in& tracker, const char* name = "bench") {
  namespace wire = kxsim::wire;
  wire::Header h;
  h.hdrsize = wire::kHeader;
  const std::vector<uint8_t> pkt = wire::encode_connect(h, wire::CONNECT_OPEN, 3, 0, "", name,
                                                        wire::id_from_text(wire::kIdText));
  if (s.send_to(pkt.data(), pkt.size(), tracker) != static_cast<ssize_t>(pkt.size())) return false;
  uint8_t answer[wire::kMax];
  const ssize_t n = s.receive(answer, sizeof answer);
  return n > 20 && answer[0] == kxsim::PKT_CONNECT && answer[20] == wire::CONNECT_ACCEPTED;
}

// Opens the library with a queue of queue_bytes and connects it to the
// simulated tracker; false (with the library closed again) on failure.
inline bool open_library_on_sim(const kxsim::TrackerSim& sim, UINT16 queue_bytes) {
  const uint32_t ip = sim.address();
  KXADDR node = {static_cast<byte>(ip >> 24), static_cast<byte>(ip >> 16), static_cast<byte>(ip >> 8),
                 static_cast<byte>(ip), static_cast<byte>(sim.port() >> 8), static_cast<byte>(sim.port())};
  kestrix_set_tracker_node(node);
  if (open_kestrix_system(queue_bytes, nullptr) == 0xFFFF && kestrix_open() == 0) return true;
  close_kestrix_system();
  return false;
}

// Connects the library to the plain tracker socket: the socket answers the
// library's connection request with an acceptance.
inline bool connect_library(int tracker) {
  namespace wire = kxsim::wire;
  std::atomic<bool> done{false};
  std::thread answer([&] {
    timeval tv{0, 100000};
    setsockopt(tracker, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t buf[wire::kMax];
    while (!done.load()) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const ssize_t n = recvfrom(tracker, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      wire::ConnectPacket c;
      if (n <= 0 || !wire::decode_connect(buf, static_cast<size_t>(n), c) || c.code != wire::CONNECT_OPEN)
        continue;
      wire::Header h;
      h.hdrsize = wire::kHeader;
      const std::vector<uint8_t> ok =
          wire::encode_connect(h, wire::CONNECT_ACCEPTED, 3, 0, "benchtracker", c.rem_name, wire::tracker_id(2));
      sendto(tracker, ok.data(), ok.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });
  byte node[16] = {127, 0, 0, 2, 589 >> 8, 589 & 0xFF};
  const INT16 r = kestrix_open_node(node, 0);
  done = true;
  answer.join();
  timeval none{0, 0};
  setsockopt(tracker, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  return r == 0;
}

// Seconds between the first and last block request the tracker received.
inline double block_phase(const kxsim::TrackerSim& sim) {
  uint32_t first = 0, last = 0;
  bool seen = false;
  for (const auto& d : sim.received()) {
    if (d.bytes.size() < 26 || d.bytes[0] != kxsim::PKT_COMMAND || d.bytes[25] != kxsim::CMD_FILE_BLOCK) continue;
    if (!seen) first = d.sim_msec;
    last = d.sim_msec;
    seen = true;
  }
  return (last - first) / 1000.0;
}

}  // namespace kxbench

#endif  // KESTRIX_BENCH_SUPPORT_HPP
