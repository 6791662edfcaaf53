// The UDP link transport: options, sends, the receive thread, queue memory.
// Every test here uses real sockets inside the private test network.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrix.h"
#include "testnet.hpp"
#include "w32_link_internal.hpp"

namespace {

using namespace std::chrono_literals;

// ---- what the receive thread dispatched ----

struct Seen {
  byte addr[6];
  std::vector<byte> data;
};

std::mutex seen_mu;
std::condition_variable seen_cv;
std::vector<Seen> seen;

void observe(const byte* addr, const void* pkt, UINT16 len) {
  Seen s;
  memcpy(s.addr, addr, 6);
  s.data.assign(static_cast<const byte*>(pkt), static_cast<const byte*>(pkt) + len);
  std::lock_guard<std::mutex> g(seen_mu);
  seen.push_back(std::move(s));
  seen_cv.notify_all();
}

// Waits until a dispatched datagram starts with the marker byte; returns
// everything dispatched so far.
std::vector<Seen> wait_for_marker(byte marker) {
  std::unique_lock<std::mutex> g(seen_mu);
  seen_cv.wait_for(g, 5s, [&] {
    for (auto& s : seen)
      if (!s.data.empty() && s.data[0] == marker) return true;
    return false;
  });
  return seen;
}

// ---- a plain UDP socket ----

struct Udp {
  int fd = -1;  // made by bind_to, in the network namespace of the caller
  Udp() = default;
  ~Udp() {
    if (fd >= 0) close(fd);
  }
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;
  int bind_to(const char* ip, int port) {
    if (fd < 0) fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 ? 0 : errno;
  }
  void send_to(const char* ip, int port, const void* p, size_t n) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    ASSERT_EQ(sendto(fd, p, n, 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)), static_cast<ssize_t>(n));
  }
  // One datagram, or -1 when none arrives in time.  With want_dest the
  // address it was sent to is stored there (dotted).
  ssize_t recv(void* buf, size_t n, int timeout_ms, std::string* want_dest = nullptr) const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return -1;
    char cbuf[256];
    iovec iov{buf, n};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = cbuf;
    m.msg_controllen = sizeof(cbuf);
    ssize_t r = recvmsg(fd, &m, MSG_TRUNC);
    if (want_dest) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo pi;
          memcpy(&pi, CMSG_DATA(c), sizeof(pi));
          char txt[INET_ADDRSTRLEN];
          inet_ntop(AF_INET, &pi.ipi_addr, txt, sizeof(txt));
          *want_dest = txt;
        }
      }
    }
    return r;
  }
};

bool port_in_use(int port) {
  Udp u;
  return u.bind_to("0.0.0.0", port) == EADDRINUSE;
}

void make_kxaddr(byte* a, const char* ip, int port) {
  memset(a, 0, sizeof(KXADDR));
  inet_pton(AF_INET, ip, a);
  a[4] = static_cast<byte>(port >> 8);
  a[5] = static_cast<byte>(port);
}

std::string ip_of(const byte* a) {
  char txt[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, a, txt, sizeof(txt));
  return txt;
}

int port_of(const byte* a) { return (a[4] << 8) | a[5]; }

INT16 open_with(const char* options) {
  if (!options) return xlink_initialize(nullptr);
  std::string copy(options);
  return xlink_initialize(copy.data());
}

class Transport : public testing::Test {
 protected:
  void SetUp() override {
    KX_REQUIRE_TESTNET();
    {
      std::lock_guard<std::mutex> g(seen_mu);
      seen.clear();
    }
    kx_rx_observer = observe;
    // Known ports for every test, whatever the one before left set.
    ASSERT_EQ(open_with("remport=4000 eyeport=589 hiprio=99 loprio=1"), 0);
    xlink_reset();
  }
  void TearDown() override {
    xlink_reset();
    kx_rx_observer = nullptr;
  }
};

// ---- options ----

struct OptionCase {
  const char* options;
  INT16 result;
  int port;     // bound display PC port when the call succeeds
  int eyeport;  // tracker port when the call succeeds
  int port_after;  // the port that a later open with no options binds
};

TEST_F(Transport, OptionStrings) {
  const OptionCase cases[] = {
      {nullptr, 0, 4000, 589, 4000},
      {"remport=4100 eyeport=0x24d", 0, 4100, 589, 4100},
      {"REMPORT=4101", 0, 4101, 589, 4101},
      {" \tremport=4102\n eyeport=0600 ", 0, 4102, 384, 4102},
      {"hiprio=5 loprio=2", 0, 4000, 589, 4000},
      {"eyeport=590x", 0, 4000, 590, 4000},
      {"", 0, 4000, 589, 4000},
      {"remport 4100", -1, 0, 0, 4000},
      {"port=4100", -1, 0, 0, 4000},
      {"=4100", -1, 0, 0, 4000},
      // Tokens before a bad one keep what they set.
      {"remport=4103 bogus", -1, 0, 0, 4103},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options ? c.options : "(null)");
    ASSERT_EQ(open_with("remport=4000 eyeport=589"), 0);
    xlink_reset();

    std::string text = c.options ? c.options : "";
    const std::string before = text;
    INT16 rc = xlink_initialize(c.options ? text.data() : nullptr);
    EXPECT_EQ(text, before) << "the caller's text was changed";
    ASSERT_EQ(rc, c.result);
    if (rc == 0) {
      EXPECT_TRUE(port_in_use(c.port));
      EXPECT_EQ(port_of(our_address), c.port);
      EXPECT_EQ(port_of(rem_broadcast_address), c.port);
      EXPECT_EQ(ip_of(rem_broadcast_address), "255.255.255.255");
      EXPECT_EQ(port_of(eye_broadcast_address), c.eyeport);
      EXPECT_EQ(ip_of(eye_broadcast_address), "255.255.255.255");
      EXPECT_EQ(kestrix_port, c.eyeport);
      xlink_reset();
      EXPECT_FALSE(port_in_use(c.port));
    } else {
      EXPECT_FALSE(kx_rx_thread_running());
    }
    ASSERT_EQ(xlink_initialize(nullptr), 0);
    EXPECT_TRUE(port_in_use(c.port_after));
    xlink_reset();
  }
}

TEST_F(Transport, OpenFindsOurAddressAndName) {
  strcpy(current_link_state.our_name, "rEmOtE");
  ASSERT_EQ(xlink_initialize(nullptr), 0);
  EXPECT_STREQ(current_link_state.our_name, "kxdisplay");
  ASSERT_EQ(num_ip_addresses, 1);
  EXPECT_EQ(ip_of(our_ip_addresses[0]), kxtest::display_address());
  EXPECT_EQ(ip_of(our_address), kxtest::display_address());
  EXPECT_EQ(port_of(our_address), 4000);
  for (int i = 6; i < 16; ++i) EXPECT_EQ(our_address[i], 0);
  EXPECT_TRUE(kx_rx_thread_running());
  // A second open while open is refused and leaves the first one working.
  EXPECT_EQ(xlink_initialize(nullptr), -1);
  EXPECT_TRUE(kx_rx_thread_running());
  xlink_reset();

  strcpy(current_link_state.our_name, "booth 3");
  ASSERT_EQ(xlink_initialize(nullptr), 0);
  EXPECT_STREQ(current_link_state.our_name, "booth 3");
}

// ---- sending ----

TEST_F(Transport, SendSizesAndFailures) {
  kxtest::TestHost tracker(2);
  Udp rx;
  tracker.run([&] { ASSERT_EQ(rx.bind_to("0.0.0.0", 589), 0); });
  ASSERT_EQ(xlink_initialize(nullptr), 0);

  KXADDR to;
  make_kxaddr(to, tracker.address().c_str(), 589);
  std::vector<byte> pkt(600);
  for (size_t i = 0; i < pkt.size(); ++i) pkt[i] = static_cast<byte>(i * 7 + 1);

  EXPECT_EQ(xlink_send(to, pkt.data(), 581), -100);
  EXPECT_EQ(xlink_send(to, pkt.data(), 580), 0);
  std::vector<byte> got(1000);
  ASSERT_EQ(rx.recv(got.data(), got.size(), 2000), 580) << "the 581-byte packet went out";
  EXPECT_EQ(memcmp(got.data(), pkt.data(), 580), 0);

  // A send that fails returns the error number, which WSAGetLastError
  // also reports.
  xlink_reset();
  errno = 0;
  INT16 rc = xlink_send(to, pkt.data(), 10);
  const int err = errno;
  EXPECT_NE(rc, 0);
  EXPECT_EQ(rc, err);
  EXPECT_EQ(WSAGetLastError(), err);

  // Broadcast with no local address at all: nothing can go out, and that
  // is reported as a failure, not as a packet sent.  (The address list is
  // changed only while the receive thread, which reads it, is stopped.)
  const int saved = num_ip_addresses;
  num_ip_addresses = 0;
  EXPECT_EQ(xlink_send(eye_broadcast_address, pkt.data(), 10), ENETUNREACH);
  num_ip_addresses = saved;
}

// The display PC with two local networks, as its host name resolves: the
// broadcast goes once to each network, in the order of the address list.
TEST_F(Transport, BroadcastGoesToEveryLocalNetworkInOrder) {
  const std::string hosts = "/tmp/kx-hosts-bcast-" + std::to_string(getpid());
  const std::string hostconf = hosts + ".conf";
  ASSERT_EQ(kxtest::sh("printf '127.0.0.1\\tlocalhost\\n10.231.1.1\\tkxdisplay\\n10.231.0.1\\tkxdisplay\\n' > " +
                       hosts + " && printf 'multi on\\n' > " + hostconf),
            0);
  ASSERT_EQ(kxtest::sh("ip addr add 10.231.1.1/24 dev kxbr0 && mount --bind " + hosts +
                       " /etc/hosts && mount --bind " + hostconf + " /etc/host.conf"),
            0);
  struct Undo {
    std::string hosts, hostconf;
    ~Undo() {
      kxtest::sh("umount /etc/host.conf; umount /etc/hosts; ip addr del 10.231.1.1/24 dev kxbr0; rm -f " +
                 hosts + " " + hostconf);
    }
  } undo{hosts, hostconf};

  kxtest::TestHost peer(2);
  ASSERT_EQ(kxtest::sh("ip -n " + peer.name() + " addr add 10.231.1.2/24 dev eth0"), 0);
  Udp rx, marker;
  peer.run([&] {
    ASSERT_EQ(rx.bind_to("0.0.0.0", 589), 0);
    int on = 1;
    ASSERT_EQ(setsockopt(rx.fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)), 0);
    ASSERT_EQ(marker.bind_to("0.0.0.0", 0), 0);
  });

  ASSERT_EQ(xlink_initialize(nullptr), 0);
  ASSERT_EQ(num_ip_addresses, 2);
  EXPECT_EQ(ip_of(our_ip_addresses[0]), "10.231.1.1");
  EXPECT_EQ(ip_of(our_ip_addresses[1]), "10.231.0.1");
  EXPECT_EQ(ip_of(our_address), "10.231.1.1");

  byte pkt[32] = {0};
  pkt[1] = 0x5A;
  ASSERT_EQ(xlink_send(eye_broadcast_address, pkt, sizeof(pkt)), 0);

  std::vector<std::string> dests;
  byte buf[64];
  for (;;) {
    std::string dest;
    ssize_t n = rx.recv(buf, sizeof(buf), dests.size() < 2 ? 2000 : 200, &dest);
    if (n < 0) break;
    EXPECT_EQ(n, 32);
    dests.push_back(dest);
  }
  EXPECT_EQ(dests, (std::vector<std::string>{"10.231.1.255", "10.231.0.255"}));

  // Our own broadcasts came back to our socket too, and were dropped: the
  // first thing dispatched is the peer's marker.
  const byte mark[4] = {0xEE, 1, 2, 3};
  marker.send_to("10.231.0.1", 4000, mark, sizeof(mark));
  auto got = wait_for_marker(0xEE);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(ip_of(got[0].addr), peer.address());
}

// ---- receiving ----

TEST_F(Transport, ReceiveThreadDispatchesWhatArrives) {
  kxtest::TestHost peer(3);
  Udp remote;
  peer.run([&] { ASSERT_EQ(remote.bind_to("0.0.0.0", 0), 0); });
  Udp own, loop;
  ASSERT_EQ(own.bind_to(kxtest::display_address().c_str(), 0), 0);
  ASSERT_EQ(loop.bind_to("127.0.0.2", 0), 0);
  ASSERT_EQ(xlink_initialize(nullptr), 0);

  const std::string me_text = kxtest::display_address();
  const char* me = me_text.c_str();
  std::vector<byte> big(700);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<byte>(i % 251);
  big[0] = 0x10;
  const byte from_self[8] = {99, 1, 2, 3, 4, 5, 6, 7};  // dropped whatever it holds
  const byte from_loop[3] = {0x20, 9, 9};
  const byte exact[580] = {0x30};
  const byte mark[1] = {0xEE};

  remote.send_to(me, 4000, big.data(), 0);  // empty: not dispatched
  own.send_to(me, 4000, from_self, sizeof(from_self));
  remote.send_to(me, 4000, big.data(), big.size());
  loop.send_to("127.0.0.1", 4000, from_loop, sizeof(from_loop));
  remote.send_to(me, 4000, exact, sizeof(exact));
  remote.send_to(me, 4000, mark, sizeof(mark));
  auto got = wait_for_marker(0xEE);

  ASSERT_GE(got.size(), 2u);
  std::vector<Seen> from_peer, other;
  for (auto& s : got) (ip_of(s.addr) == peer.address() ? from_peer : other).push_back(s);
  ASSERT_EQ(from_peer.size(), 3u);
  EXPECT_EQ(from_peer[0].data.size(), 580u);
  EXPECT_TRUE(std::equal(from_peer[0].data.begin(), from_peer[0].data.end(), big.begin()));
  EXPECT_EQ(from_peer[1].data.size(), 580u);
  EXPECT_EQ(from_peer[1].data[0], 0x30);
  EXPECT_EQ(from_peer[2].data.size(), 1u);
  // The sender's port is passed on with its address.
  sockaddr_in sa{};
  socklen_t sl = sizeof(sa);
  getsockname(remote.fd, reinterpret_cast<sockaddr*>(&sa), &sl);
  EXPECT_EQ(port_of(from_peer[0].addr), ntohs(sa.sin_port));

  // 127.0.0.2 is not one of our addresses, so it is dispatched; our own
  // address never is.
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(ip_of(other[0].addr), "127.0.0.2");
  EXPECT_EQ(other[0].data.size(), 3u);
}

TEST_F(Transport, CloseIsPromptWhenNothingArrivesAndReopenBindsAgain) {
  ASSERT_EQ(xlink_initialize(nullptr), 0);
  ASSERT_TRUE(kx_rx_thread_running());

  // The idle receive thread blocks in its receive and uses no processor.
  rusage r0{}, r1{};
  getrusage(RUSAGE_SELF, &r0);
  std::this_thread::sleep_for(300ms);
  getrusage(RUSAGE_SELF, &r1);
  auto cpu_us = [](const rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000L + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
  };
  EXPECT_LT(cpu_us(r1) - cpu_us(r0), 50000L);

  // Closing with nothing arriving must not hang.  Should it hang, a
  // datagram wakes the receive so that the test can go on.
  auto closing = std::async(std::launch::async, [] { xlink_reset(); });
  if (closing.wait_for(3s) != std::future_status::ready) {
    ADD_FAILURE() << "closing the network hangs while nothing arrives";
    Udp waker;
    waker.bind_to("127.0.0.2", 0);
    const byte b[1] = {0};
    waker.send_to("127.0.0.1", 4000, b, 1);
    closing.wait();
  }
  EXPECT_FALSE(kx_rx_thread_running());
  EXPECT_FALSE(port_in_use(4000));
  xlink_reset();  // closing again does nothing

  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(xlink_initialize(nullptr), 0);
    EXPECT_TRUE(port_in_use(4000));
    xlink_reset();
  }
  // The rx exclusion still works after the network has closed.
  WIN32_enter_rx_exclusion();
  WIN32_leave_rx_exclusion();
}

TEST_F(Transport, PortInUseFailsWithMessage) {
  Udp squatter;
  ASSERT_EQ(squatter.bind_to("0.0.0.0", 4000), 0);
  testing::internal::CaptureStdout();
  INT16 rc = xlink_initialize(nullptr);
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(out, "lumora: Socket BIND failed: -1 " + std::to_string(EADDRINUSE) + " port 4000\n");
  EXPECT_FALSE(kx_rx_thread_running());
  close(squatter.fd);
  squatter.fd = -1;
  EXPECT_EQ(xlink_initialize(nullptr), 0);
}

// ---- queue memory and diagnostics (no network needed) ----

TEST(QueueMem, HandsOutOneBlock) {
  EXPECT_EQ(alloc_queue_mem(nullptr), nullptr);
  UINT32 size = 999;
  EXPECT_EQ(alloc_queue_mem(&size), nullptr);

  size = 5000;
  void* a = alloc_queue_mem(&size);
  ASSERT_NE(a, nullptr);
  memset(a, 0xA5, 5000);
  size = 8000;
  EXPECT_EQ(alloc_queue_mem(&size), a);
  EXPECT_EQ(size, 5000u);
  size = 999;  // too small is refused even with a block in place
  EXPECT_EQ(alloc_queue_mem(&size), nullptr);

  free_queue_mem();
  free_queue_mem();  // nothing left to free
  size = 8000;
  void* b = alloc_queue_mem(&size);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(size, 8000u);
  memset(b, 0x5A, 8000);
  free_queue_mem();
}

TEST(DisplayIP, PrintsBytesInMemoryOrder) {
  byte ip[4] = {10, 231, 0, 200};
  int v;
  memcpy(&v, ip, 4);
  testing::internal::CaptureStdout();
  displayIPAddress(v);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "lumora: 10.231.0.200.\n");
  xlink_process();
  xlink_flush();
}

}  // namespace
