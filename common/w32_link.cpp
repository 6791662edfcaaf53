// w32_link.cpp -- the Win32-style thread and lock layer over POSIX threads,
// and the UDP link transport: one socket, the host's own address list, sends
// to one node or to every local network, and the receive thread that hands
// each datagram to the packet dispatcher under the rx exclusion.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "diagnostics.hpp"
#include "platform.hpp"
#include "w32_link_internal.hpp"

// =====================================================================
// Thread and lock layer
// =====================================================================

extern "C" void InitializeCriticalSection(CRITICAL_SECTION* criticalSection) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&criticalSection->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

extern "C" void DeleteCriticalSection(CRITICAL_SECTION* criticalSection) {
  pthread_mutex_destroy(&criticalSection->mutex);
}

namespace {

// Says why a lock could not be taken.  Kept out of line, so that taking a
// lock is the mutex call and one test of its result.
[[gnu::cold, gnu::noinline]] void report_lock_failure(int rc) {
  if (rc == EINVAL)
    kx::notice(KX_NOTICE_DIAGNOSTIC, "Lumora: the mutex has not been properly initialized.\n");
  else
    kx::notice(KX_NOTICE_DIAGNOSTIC, "Lumora: Unknown error pthread_mutex_lock\n");
}

inline void enter_section(CRITICAL_SECTION* cs) {
  const int rc = pthread_mutex_lock(&cs->mutex);
  if (__builtin_expect(rc != 0, 0)) report_lock_failure(rc);
}

inline void leave_section(CRITICAL_SECTION* cs) { pthread_mutex_unlock(&cs->mutex); }

}  // namespace

extern "C" void EnterCriticalSection(CRITICAL_SECTION* CriticalSection) {
  enter_section(CriticalSection);
}

extern "C" void LeaveCriticalSection(CRITICAL_SECTION* CriticalSection) {
  leave_section(CriticalSection);
}

namespace {

// Thread records.  A HANDLE is the slot number plus one in its low 8 bits
// and the slot's reuse count above them, so 0 never names a thread and a
// handle that has been released does not name the slot's next thread.
constexpr unsigned kMaxThreads = 64;

struct ThreadRecord {
  bool in_use;
  UINT32 generation;
  pthread_t tid;
  pthread_attr_t attr;
  unsigned int (*func)(void*);
  void* arg;
};

pthread_mutex_t thread_table_lock = PTHREAD_MUTEX_INITIALIZER;
ThreadRecord thread_table[kMaxThreads];

HANDLE make_handle(unsigned slot) {
  return ((thread_table[slot].generation & 0xFFFFFFu) << 8) | (slot + 1);
}

// The slot a live handle names, or -1.  Called with thread_table_lock held.
int slot_of(HANDLE h) {
  unsigned slot = (h & 0xFFu);
  if (slot == 0 || slot > kMaxThreads) return -1;
  --slot;
  if (!thread_table[slot].in_use || make_handle(slot) != h) return -1;
  return static_cast<int>(slot);
}

int reserve_slot() {
  pthread_mutex_lock(&thread_table_lock);
  int found = -1;
  for (unsigned i = 0; i < kMaxThreads; ++i) {
    if (!thread_table[i].in_use) {
      thread_table[i].in_use = true;
      found = static_cast<int>(i);
      break;
    }
  }
  pthread_mutex_unlock(&thread_table_lock);
  return found;
}

void release_slot(unsigned slot) {
  pthread_mutex_lock(&thread_table_lock);
  thread_table[slot].in_use = false;
  thread_table[slot].generation++;
  thread_table[slot].func = nullptr;
  thread_table[slot].arg = nullptr;
  pthread_mutex_unlock(&thread_table_lock);
}

void* thread_trampoline(void* p) {
  auto* rec = static_cast<ThreadRecord*>(p);
  unsigned int rv = rec->func(rec->arg);
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(rv));
}

}  // namespace

extern "C" unsigned long _beginthreadex(void* /*security*/, unsigned int /*stack_size*/,
                                        unsigned int (*func)(void*), void* arglist,
                                        unsigned int /*initflag*/, pthread_t* tid) {
  int slot = reserve_slot();
  if (slot < 0) {
    kx::notice(KX_NOTICE_DIAGNOSTIC, "lumora: Creationn of thread failed \n");
    kx::notice(KX_NOTICE_DIAGNOSTIC, "lumora: Too many threads \n");
    return 0;
  }
  ThreadRecord& rec = thread_table[slot];
  rec.func = func;
  rec.arg = arglist;

  if (pthread_attr_init(&rec.attr) != 0) {
    release_slot(static_cast<unsigned>(slot));
    return 0;
  }
  int rc = pthread_attr_setschedpolicy(&rec.attr, SCHED_RR);
  if (rc != 0) {
    kx::notice(KX_NOTICE_DIAGNOSTIC, "lumora setting schedule polity failed \n");
    if (rc == EINVAL)
      kx::notice(KX_NOTICE_DIAGNOSTIC, "lumora: Bad policy. ");
    else if (rc == ENOTSUP)
      kx::notice(KX_NOTICE_DIAGNOSTIC, "lumora: You do not have realtime permission \n");
    else
      kx::notice(KX_NOTICE_DIAGNOSTIC, "lumora: Unknown error %d !!!! \n", rc);
    pthread_attr_destroy(&rec.attr);
    release_slot(static_cast<unsigned>(slot));
    return 0;
  }

  pthread_t id{};
  rc = pthread_create(&id, &rec.attr, thread_trampoline, &rec);
  if (rc == EPERM) {
    kx::notice(KX_NOTICE_DIAGNOSTIC, "permission denied for creating round robbin thread. Creating standard threads \n");
    pthread_attr_destroy(&rec.attr);
    pthread_attr_init(&rec.attr);
    rc = pthread_create(&id, &rec.attr, thread_trampoline, &rec);
  }
  if (rc == 0) {
    rec.tid = id;
    if (tid) *tid = id;
    pthread_mutex_lock(&thread_table_lock);
    HANDLE h = make_handle(static_cast<unsigned>(slot));
    pthread_mutex_unlock(&thread_table_lock);
    return h;
  }

  kx::notice(KX_NOTICE_DIAGNOSTIC, "lumora: Creationn of thread failed \n");
  if (rc == EPERM)
    kx::notice(KX_NOTICE_DIAGNOSTIC, "lumora: Thread create - permission denied. \n");
  else if (rc == EAGAIN)
    kx::notice(KX_NOTICE_DIAGNOSTIC, "lumora: Too many threads \n");
  else
    kx::notice(KX_NOTICE_DIAGNOSTIC, "lumora: Unknown error in pthread_create  %d \n", rc);
  pthread_attr_destroy(&rec.attr);
  release_slot(static_cast<unsigned>(slot));
  return 0;
}

int kx_thread_join(HANDLE handle, unsigned int* exit_value) {
  pthread_mutex_lock(&thread_table_lock);
  int slot = slot_of(handle);
  pthread_t tid{};
  if (slot >= 0) tid = thread_table[slot].tid;
  pthread_mutex_unlock(&thread_table_lock);
  if (slot < 0) return -1;
  void* rv = nullptr;
  pthread_join(tid, &rv);
  if (exit_value) *exit_value = static_cast<unsigned int>(reinterpret_cast<std::uintptr_t>(rv));
  pthread_attr_destroy(&thread_table[slot].attr);
  release_slot(static_cast<unsigned>(slot));
  return 0;
}

extern "C" void _endthread(void) { pthread_exit(nullptr); }

extern "C" void _endthreadex(unsigned int retval) {
  pthread_exit(reinterpret_cast<void*>(static_cast<std::uintptr_t>(retval)));
}

extern "C" int WSACleanup(void) { return 0; }

extern "C" int WSAGetLastError(void) { return errno; }

extern "C" int SetThreadPriority(HANDLE /*handle*/, int /*priority*/) { return 0; }

extern "C" int ResumeThread(HANDLE /*handle*/) { return 1; }

// ---- the rx exclusion (its lock is in rx_mutex.cpp) ----

extern "C" void WIN32_enter_rx_exclusion(void) { kx::rx_mutex.enter(); }

extern "C" void WIN32_leave_rx_exclusion(void) { kx::rx_mutex.leave(); }

// =====================================================================
// UDP link transport
// =====================================================================

extern "C" {
KXADDR our_address = {0};
KXADDR eye_broadcast_address = {0};
KXADDR rem_broadcast_address = {0};
UINT16 address_bytes = 6;
UINT32 our_subnet_mask = 0xFFFFFF00u;
byte our_ip_addresses[16][4] = {{0}};
int num_ip_addresses = 0;
int kestrix_port = kx::kTrackerPort;
}

std::atomic<kx_rx_observer_fn> kx_rx_observer{nullptr};

namespace {

constexpr int kMaxAddresses = 16;
constexpr std::size_t kMaxHostName = 100;
constexpr int kReceiveBufferBytes = 2 * 1024 * 1024;

int remote_port = kx::kDisplayPort;
long rx_low_priority = 1;
long rx_high_priority = 99;
int net_is_open = 0;
// The socket descriptor, -1 when there is none.  Written only while the
// receive thread is not running; the receive thread reads its own copy.
int our_fd = -1;
int at_high_priority = 0;
// Written by the opening thread once the receive thread exists, read by
// the receive thread.
std::atomic<HANDLE> RX_thread_handle{0};
std::atomic<int> kill_threads{0};
std::atomic<bool> rx_running{false};
void* allocedmem = nullptr;
UINT32 allocedsize = 0;
// The host name read when the network was opened last.
char host_name[kMaxHostName + 1] = "";
// Where the receive thread hands its datagrams; set with the network, while
// the receive thread is not running.
kx::DispatchFn rx_dispatch = nullptr;
kx::AfterDispatchFn rx_after_dispatch = nullptr;

// ---- address conversions ----

void copy_address(byte* dst, const byte* ip4, int port) {
  memset(dst, 0, sizeof(KXADDR));
  memcpy(dst, ip4, 4);
  dst[4] = static_cast<byte>((port >> 8) & 0xFF);
  dst[5] = static_cast<byte>(port & 0xFF);
}

void sin2kxaddr(const sockaddr_in& sin, byte* addr) {
  memset(addr, 0, sizeof(KXADDR));
  memcpy(addr, &sin.sin_addr.s_addr, 4);
  memcpy(addr + 4, &sin.sin_port, 2);
}

void kxaddr2sin(const byte* addr, sockaddr_in* sin) {
  memset(sin, 0, sizeof(*sin));
  sin->sin_family = AF_INET;
  memcpy(&sin->sin_addr.s_addr, addr, 4);
  memcpy(&sin->sin_port, addr + 4, 2);
}

bool is_own_address(const byte* ip4) {
  for (int i = 0; i < num_ip_addresses; ++i)
    if (memcmp(our_ip_addresses[i], ip4, 4) == 0) return true;
  return false;
}

// ---- options ----

// Reads "key=value" tokens separated by blanks, tabs and newlines.  The
// caller's text is only read, never changed, so string literals are fine.
int parse_options(const char* options) {
  if (!options) return 0;
  const char* p = options;
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
    if (!*p) return 0;
    const char* tok = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\n') ++p;
    const std::size_t toklen = static_cast<std::size_t>(p - tok);
    const char* eq = static_cast<const char*>(memchr(tok, '=', toklen));
    if (!eq) return -1;
    const std::size_t keylen = static_cast<std::size_t>(eq - tok);

    // The value as its own terminated text, so that reading it stops at the
    // end of the token.  Digits beyond the buffer could not change a value
    // that already overflows.
    char value[64];
    std::size_t vlen = std::min(toklen - keylen - 1, sizeof(value) - 1);
    memcpy(value, eq + 1, vlen);
    value[vlen] = '\0';
    const long v = strtol(value, nullptr, 0);

    auto key_is = [&](const char* k) {
      return strlen(k) == keylen && strncasecmp(tok, k, keylen) == 0;
    };
    if (key_is("remport"))
      remote_port = static_cast<int>(v);
    else if (key_is("eyeport"))
      kestrix_port = static_cast<int>(v);
    else if (key_is("hiprio"))
      rx_high_priority = v;
    else if (key_is("loprio"))
      rx_low_priority = v;
    else
      return -1;
  }
}

// ---- local addresses ----

bool get_our_address() {
  char* host = host_name;
  if (gethostname(host, sizeof(host_name)) != 0) {
    host[0] = '\0';
    kx::set_last_error("this machine's host name cannot be read: %s", strerror(errno));
    return false;
  }
  host[kMaxHostName] = '\0';

  // gethostbyname_r keeps the order of the hosts file and is thread-safe.
  hostent he{};
  hostent* result = nullptr;
  int herr = 0;
  std::size_t buflen = 4096;
  char* buf = nullptr;
  for (;;) {
    char* nb = static_cast<char*>(realloc(buf, buflen));
    if (!nb) {
      free(buf);
      return false;
    }
    buf = nb;
    int rc = gethostbyname_r(host, &he, buf, buflen, &result, &herr);
    if (rc == ERANGE && buflen < (1u << 20)) {
      buflen *= 4;
      continue;
    }
    if (rc != 0) result = nullptr;
    break;
  }
  bool ok = false;
  if (result && result->h_addrtype == AF_INET && result->h_length == 4) {
    int n = 0;
    for (char** a = result->h_addr_list; *a && n < kMaxAddresses; ++a, ++n)
      memcpy(our_ip_addresses[n], *a, 4);
    num_ip_addresses = n;
    ok = n > 0;
  }
  free(buf);
  if (!ok)
    kx::set_last_error("this machine's host name %s does not resolve to an IPv4 address "
                       "(add it to /etc/hosts with the address of the tracker's network)",
                       host);
  return ok;
}

// ---- socket ----

bool create_socket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    kx::set_last_error("cannot make a UDP socket: %s", strerror(errno));
    return false;
  }
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  sin.sin_port = htons(static_cast<uint16_t>(remote_port));
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
  if (rc != 0) {
    const int err = errno;
    if (err == EADDRINUSE)
      kx::set_last_error("port %d is taken by another program (is another experiment, or the "
                         "kestrix command, running?)",
                         remote_port);
    else
      kx::set_last_error("cannot open the link on port %d: %s", remote_port, strerror(err));
    kx::notice(KX_NOTICE_DIAGNOSTIC, "lumora: Socket BIND failed: %d %d port %d\n", rc, err, remote_port);
    close(fd);
    return false;
  }
  int on = 1;
  rc = setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
  if (rc != 0) {
    kx::set_last_error("cannot allow broadcasts on the link's socket: %s", strerror(errno));
    kx::notice(KX_NOTICE_DIAGNOSTIC, "lumora: Socket Broadcast enable failed: %d\n", rc);
    close(fd);
    return false;
  }
  // A generous receive buffer rides out moments in which the receive thread
  // is kept off the processor while the tracker streams on.  The system caps
  // the size at its own limit; failing to get it is not an error.
  int rcvbuf = kReceiveBufferBytes;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  our_fd = fd;
  return true;
}

void close_socket() {
  if (our_fd >= 0) close(our_fd);
  our_fd = -1;
}

// ---- receiving ----

// When the last datagram was taken off the socket (kx::rx_arrival_usec).
// Written by the receive thread, read by it during the dispatch (and by a
// test that dispatches by hand): a relaxed atomic suffices.
std::atomic<double> rx_arrival{0.0};

// One datagram into buf.  Returns the number of bytes to dispatch (at most
// maxlen; a longer datagram is cut), 0 for nothing to dispatch (an empty
// datagram, or one sent from this host), or a negated error number.
int net_receive(int fd, byte* buf, std::size_t maxlen, byte* addr) {
  sockaddr_in from{};
  socklen_t fromlen = sizeof(from);
  // MSG_TRUNC makes the result the datagram's full length.
  ssize_t n = recvfrom(fd, buf, maxlen, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromlen);
  rx_arrival.store(kx::clock::usec_fine(), std::memory_order_relaxed);
  if (n < 0) {
    int err = errno;
    SetThreadPriority(RX_thread_handle.load(), static_cast<int>(rx_low_priority));
    at_high_priority = 0;
    return -err;
  }
  if (at_high_priority != 1) {
    SetThreadPriority(RX_thread_handle.load(), static_cast<int>(rx_high_priority));
    at_high_priority = 1;
  }
  sin2kxaddr(from, addr);
  if (is_own_address(addr)) return 0;
  return static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(n), maxlen));
}

// Where the receive thread finds its socket; set before the thread starts.
int rx_fd = -1;

// ---- receive thread ----

bool start_threads() {
  kill_threads.store(0);
  at_high_priority = 0;
  rx_fd = our_fd;
  rx_running.store(true);
  pthread_t tid{};
  HANDLE h = static_cast<HANDLE>(_beginthreadex(nullptr, 0, RX_thread_process, nullptr, 4, &tid));
  if (h == 0) {
    rx_running.store(false);
    return false;
  }
  RX_thread_handle = h;
  SetThreadPriority(h, static_cast<int>(rx_low_priority));
  ResumeThread(h);
  return true;
}

void stop_threads() {
  SetThreadPriority(RX_thread_handle.load(), static_cast<int>(rx_low_priority));
  kill_threads.store(1);
  // Shutting the socket down wakes a receive that is blocked with nothing
  // arriving; the descriptor is closed only once the thread has ended, so
  // it cannot be reused under the thread's feet.
  if (our_fd >= 0) shutdown(our_fd, SHUT_RDWR);
  if (HANDLE h = RX_thread_handle.exchange(0)) kx_thread_join(h, nullptr);
  close_socket();
}

bool init_net() {
  if (!get_our_address()) return false;
  if (!create_socket()) return false;
  // The rx exclusion is a working recursive lock from load time on
  // (rx_mutex.cpp).
  if (!start_threads()) {
    kx::set_last_error("cannot start the link's receive thread");
    close_socket();
    return false;
  }
  net_is_open = 1;
  copy_address(our_address, our_ip_addresses[0], remote_port);
  static const byte all_ones[4] = {255, 255, 255, 255};
  copy_address(eye_broadcast_address, all_ones, kestrix_port);
  copy_address(rem_broadcast_address, all_ones, remote_port);
  return true;
}

void close_net() {
  if (!net_is_open) return;
  stop_threads();
  net_is_open = 0;
}

int send_one(int fd, const byte* addr, const void* pkt, UINT16 dsize) {
  sockaddr_in sin;
  kxaddr2sin(addr, &sin);
  if (sendto(fd, pkt, dsize, 0, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) < 0)
    return WSAGetLastError();
  return 0;
}

}  // namespace

bool kx_rx_thread_running() { return rx_running.load(); }

extern "C" unsigned int RX_thread_process(void* /*junk*/) {
  byte buffer[KX_MAX_PACKET];
  KXADDR address;
  const int fd = rx_fd;
  const kx::DispatchFn dispatch = rx_dispatch;
  const kx::AfterDispatchFn after_dispatch = rx_after_dispatch;
  if (fd < 0 || !dispatch) {  // no network open: nothing to receive from
    rx_running.store(false);
    return 0;
  }
  while (!kill_threads.load(std::memory_order_relaxed)) {
    int n = net_receive(fd, buffer, sizeof(buffer), address);
    if (n <= 0) continue;
    WIN32_enter_rx_exclusion();
    if (kx_rx_observer_fn obs = kx_rx_observer.load(std::memory_order_relaxed))
      obs(address, buffer, static_cast<UINT16>(n));
    dispatch(address, buffer, 0, static_cast<UINT16>(n));
    WIN32_leave_rx_exclusion();
    // Outside the exclusion: a thread this wakes can take it at once.
    if (after_dispatch) after_dispatch();
  }
  rx_running.store(false);
  return 0;
}

double kx::rx_arrival_usec() noexcept { return rx_arrival.load(std::memory_order_relaxed); }

INT16 kx::net_open(const char* options, DispatchFn dispatch,
                  AfterDispatchFn after_dispatch) noexcept {
  // A second open while the network is open would pull the address list
  // from under the running receive thread; it is refused.
  if (net_is_open || !dispatch) return -1;
  if (parse_options(options) != 0) {
    kx::set_last_error("the link options \"%.80s\" are not understood", options);
    return -1;
  }
  rx_dispatch = dispatch;
  rx_after_dispatch = after_dispatch;
  return init_net() ? 0 : -1;
}

const char* kx::net_host_name() noexcept { return host_name; }

bool kx::net_is_own_address(const byte* ip4) noexcept { return net_is_open && is_own_address(ip4); }

extern "C" void xlink_reset(void) {
  close_net();
  xlink_reset_clock();
}

INT16 kx::net_send(const byte* addr, const void* pkt, UINT16 dsize) noexcept {
  if (dsize > KX_MAX_PACKET) return -100;
  const int fd = our_fd;
  int err = 0;
  if (addr[0] == 255 && addr[1] == 255 && addr[2] == 255 && addr[3] == 255) {
    // Once to each local network, in the order of the address list.  With
    // no local address nothing can go out, and that is a failure.
    if (num_ip_addresses <= 0) err = ENETUNREACH;
    for (int i = 0; i < num_ip_addresses && err == 0; ++i) {
      std::uint32_t ip;
      memcpy(&ip, our_ip_addresses[i], 4);
      ip = htonl(ntohl(ip) | ~our_subnet_mask);
      KXADDR dest;
      memcpy(dest, &ip, 4);
      dest[4] = addr[4];
      dest[5] = addr[5];
      err = send_one(fd, dest, pkt, dsize);
    }
  } else {
    err = send_one(fd, addr, pkt, dsize);
  }
  if (err != 0) {
    errno = err;
    return static_cast<INT16>(err);
  }
  return 0;
}

extern "C" void xlink_process(void) { kx::link_process(); }

extern "C" void xlink_flush(void) {}

extern "C" void* alloc_queue_mem(UINT32* size) {
  if (!size || *size < 1000) return nullptr;
  if (allocedmem) {
    *size = allocedsize;
    return allocedmem;
  }
  void* p = malloc(*size);
  if (!p) return nullptr;
  allocedmem = p;
  allocedsize = *size;
  return p;
}

extern "C" void free_queue_mem(void) {
  free(allocedmem);
  allocedmem = nullptr;
  allocedsize = 0;
}

extern "C" void displayIPAddress(int ip) {
  unsigned char b[4];
  memcpy(b, &ip, 4);
  kx::notice(KX_NOTICE_DIAGNOSTIC, "lumora: %d.%d.%d.%d.\n", b[0], b[1], b[2], b[3]);
}
