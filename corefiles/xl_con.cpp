// xl_con.cpp -- the packet dispatcher, the connection protocol, opening and
// closing the library, polling for nodes, node-to-node packets, quiet mode
// and the node names.
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "be_reader.hpp"
#include "addr_text.hpp"
#include "diagnostics.hpp"
#include "platform.hpp"
#include "xl_atomic.hpp"
#include "xl_dummy_gaze.hpp"
#include "xl_clock.hpp"
#include "xl_event.hpp"
#include "xl_hot.hpp"
#include "linklayout.hpp"
#include "xl_link.h"
#include "xl_watch.hpp"

namespace {

namespace con = kx::layout::connect;
namespace stat = kx::layout::status;
namespace rem = kx::layout::remote;

constexpr char kIdText[] = "VANTORELLIX KESTRIX";
constexpr std::size_t kIdLen = sizeof(kIdText) - 1;  // 19
constexpr UINT16 kLinkVersion = 3;

// Connection codes of the connect packet.
enum : int {
  CONNECT_OPEN_BUSYTEST = 1,
  CONNECT_OPEN = 2,
  CONNECT_LISTEN = 3,
  CONNECT_DISCONNECT = 16,
  CONNECT_POLL_TRACKERS = 17,
  CONNECT_POLL_REMOTES = 18,
  CONNECT_ACCEPTED = 129,
  CONNECT_BUSY = 130,
  CONNECT_CLOSED = 144,
  CONNECT_TRACKER_ANSWER = 145,
  CONNECT_REMOTE_ANSWER = 146,
};

// ---- private state ----
int is_busy = 0;
// Gates what the receive thread may do with an acceptance: with it at 0, a late answer to an
// abandoned attempt changes nothing.
int connect_waiting = 0;  // 1 while an attempt waits for its answer
UINT16 remdata_size = 0;
KXADDR remdata_addr = {};
byte rempacket[KX_MAX_NODE_DATA];

bool same_node(const byte* a, const byte* b) {
  return std::memcmp(a, b, address_bytes) == 0;
}

// Tests is_connected first, because connect_address keeps its old value after a disconnect and
// would still match.
bool from_connected_tracker(const byte* addr) {
  return kx::load(is_connected) != 0 && same_node(addr, connect_address);
}

// Stores a name field of a received connect packet.
void take_name(char* dest, kx::BeReader& r, std::size_t off) {
  char tmp[con::kNameSize];
  r.text(off, tmp, sizeof tmp, con::kNameSize - 1);
  copy_connect_name(dest, tmp);
}

// There are four slots, 0 to 3, and a fifth answer is dropped. Answers are not compared with each
// other, so a node that answers twice takes two slots.
void store_poll_answer(const byte* addr, kx::BeReader& r, std::size_t name_off) {
  UINT16 n = kx::load(current_link_state.poll_responses);
  if (n > 3) return;
  KXNODE& node = current_link_state.nodes[n];
  std::memcpy(node.addr, addr, sizeof(KXADDR));
  take_name(node.name, r, name_off);
  // Stored after the address and name are filled in, so a reader that sees the new count also
  // finds a complete entry.
  kx::store(current_link_state.poll_responses, n + 1);  // read by the application unlocked
}

void take_acceptance(const byte* addr, kx::BeReader& r) {
  std::memcpy(connect_address, addr, sizeof(KXADDR));
  std::memcpy(current_link_state.eye_address, addr, sizeof(KXADDR));
  link_version = r.u8(con::kVerMaj);
  minor_version = r.u8(con::kVerMin);
  take_name(current_link_state.eye_name, r, con::kEyeName);
  if (r.u8(con::kId + con::kIdModelMark) == ' ') {
    std::strcpy(tracker_version, "KESTRIX I");
    kestrix_model = 1;
  } else {
    // The product name and what follows it, up to a NUL or the end of the
    // identification field.
    r.text(con::kId + con::kIdProduct, tracker_version, sizeof tracker_version,
           con::kIdSize - con::kIdProduct);
    kestrix_model = 2;
  }
  kx::clock_reset();  // a new connection: its tracker's clock is learnt afresh
  kx::store(have_connect, 1);
}

void connect_packet(const byte* addr, kx::BeReader& r) {
  if (!r.has(0, con::kSize)) return;  // a truncated connect packet is dropped
  if (std::memcmp(r.data() + con::kId, kIdText, kIdLen) != 0) return;
  const bool waiting = kx::load(connect_waiting) != 0;
  switch (r.u8(con::kCode)) {
    case CONNECT_ACCEPTED:
      if (waiting) take_acceptance(addr, r);
      break;
    case CONNECT_POLL_REMOTES:
      send_connect_pkt(CONNECT_REMOTE_ANSWER, const_cast<byte*>(addr));
      break;
    case CONNECT_CLOSED:
      if (from_connected_tracker(addr)) {
        kx::link_closed_by_tracker();
        kx::store(is_connected, 0);
        kx::store(current_kestrix_mode, kx::mode::kClosed);
      }
      break;
    case CONNECT_BUSY:
      if (waiting || from_connected_tracker(addr)) {
        if (!waiting) kx::link_closed_by_tracker();
        kx::store(is_connected, 0);
        kx::store(is_busy, 1);
      }
      break;
    case CONNECT_REMOTE_ANSWER:
      if (current_link_state.polling_remotes == 1) store_poll_answer(addr, r, con::kRemName);
      break;
    case CONNECT_TRACKER_ANSWER:
      if (current_link_state.polling_remotes == 0) store_poll_answer(addr, r, con::kEyeName);
      break;
    default:
      break;
  }
}

void node_packet(const byte* addr, kx::BeReader& r) {
  UINT16 n = r.u16(rem::kLen);
  if (!r.ok() || n < 1 || n > KX_MAX_NODE_DATA) return;
  if (!r.copy(rem::kData, rempacket, n)) return;  // claims more data than arrived
  std::memcpy(remdata_addr, addr, sizeof(KXADDR));
  remdata_size = n;
}

// Ends the wait of a connection attempt; after this no answer changes the
// attempt's state.
void end_attempt() {
  kx::RxLock lock;
  kx::store(connect_waiting, 0);
}

INT16 do_connect_wait(byte* addr, int code, UINT32 timeout);

// "a.b.c.d:port" of a node address, for the texts of failures.
struct NodeText {
  char text[24];
  explicit NodeText(const byte* node) {
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", node[0], node[1], node[2], node[3],
                  static_cast<unsigned>(node[4] << 8 | node[5]));
  }
};

// The text of a failed connection or listen attempt.
void connect_failed(const byte* addr, int code, INT16 result) {
  const NodeText at(addr);
  const bool listen = code == CONNECT_LISTEN;
  switch (result) {
    case KX_ERR_TIMEOUT:
      kx::set_last_error("no answer from %s (is the tracker on, and is this its address?)", at.text);
      break;
    case KX_ERR_BUSY:
      kx::set_last_error("the tracker at %s is busy: another display PC is connected to it", at.text);
      break;
    case KX_ERR_VERSION:
      kx::set_last_error("the tracker at %s speaks another version of the link protocol", at.text);
      break;
    default:
      kx::set_last_error("cannot %s %s: %s", listen ? "listen to the tracker at" : "connect to", at.text,
                         kestrix_result_text(result));
      break;
  }
}

INT16 do_connect(byte* addr, int code, UINT32 timeout) {
  // This host drops every datagram from its own addresses, so no answer
  // can come from there: fail at once, as the wait would.
  if (kx::net_is_own_address(addr)) {
    INT16 r;
    {
      kx::RxLock lock;
      r = link_version == kLinkVersion ? KX_ERR_TIMEOUT : KX_ERR_VERSION;
    }
    kx::set_last_error("%u.%u.%u.%u is this machine's own address, not the tracker's (give the tracker PC's "
                       "address, e.g. with set_kestrix_address)",
                       addr[0], addr[1], addr[2], addr[3]);
    return r;
  }
  const INT16 r = do_connect_wait(addr, code, timeout);
  if (r != 0) connect_failed(addr, code, r);
  return r;
}

INT16 do_connect_wait(byte* addr, int code, UINT32 timeout) {
  const std::time_t start_s = std::time(nullptr);
  {
    kx::RxLock lock;
    kx::store(have_connect, 0);
    kx::store(is_busy, 0);
    kx::store(connect_waiting, 1);
  }
  std::uint32_t seen = kx::link_event_count();
  int r = send_connect_pkt(code, addr);
  if (r != 0) {
    end_attempt();
    return static_cast<INT16>(r);
  }
  for (;;) {
    xlink_process();
    if (std::time(nullptr) > start_s + static_cast<std::time_t>(timeout)) {
      end_attempt();
      kx::RxLock lock;
      return link_version == kLinkVersion ? KX_ERR_TIMEOUT : KX_ERR_VERSION;
    }
    if (kx::load(is_busy)) {
      end_attempt();
      return KX_ERR_BUSY;
    }
    if (kx::load(have_connect)) break;
    // Asleep until the receive thread dispatches a packet; the second count
    // is looked at again at least every 10 ms.
    kx::wait_link_event(seen, 10);
  }
  end_attempt();
  {
    kx::RxLock lock;
    if (link_version != kLinkVersion) return KX_ERR_VERSION;
  }
  kx::store(is_connected, 1);
  return 0;
}

INT16 init_sys() {
  kx::store(dummy_connected, 0);
  xlink_flush();
  kestrix_end_file_transfer();
  initialize_keq();
  initialize_buttons();
  kx::store(last_status_sernum, 0xFFFFFFFFu);
  return 0;
}


// ---- dispatch ----
// One datagram into the library's state, under the rx exclusion.  False
// when there was nothing to dispatch; true when the threads waiting for the
// tracker are to be woken (the caller does it, see xlink_rx_process and
// rx_thread_dispatch).
bool dispatch_packet(byte* addr, void* pkt, UINT16 len) {
  if (!addr || !pkt || len == 0) return false;
  kx::fetch_add(in_rx_process, 1);
  kx::BeReader r(pkt, len);
  switch (r.u8(0)) {
    case CONNECT_PKT_TYPE:
      connect_packet(addr, r);
      break;
    case REMOTE_PKT_TYPE:
      node_packet(addr, r);
      break;
    case STAT_PKT_TYPE:
      // A status packet cut short of its own fields is dropped whole.
      if (len >= stat::kFixed) {
        unpack_header(pkt, len);
        kestrix_status_proc(pkt, len);
        if (from_connected_tracker(addr)) kx::clock_status_heard(pkt, len);
      }
      break;
    default:
      if (len >= PHDR_SIZE && from_connected_tracker(addr)) {
        unpack_header(pkt, len);
        switch (r.u8(0)) {
          case IMG_PKT_TYPE: process_simimg_packet(pkt, len); break;
          case FILE_PKT_TYPE: file_xfer_handler(pkt, len); break;
          case ECHO_PKT_TYPE: echo_handler(pkt, len); break;
          case DATA_PKT_TYPE: kestrix_data_proc(pkt, len); break;
          default: break;
        }
      }
      break;
  }
  kx::settle_block_edges(r.u8(0) == DATA_PKT_TYPE);
  // Taken after the dispatch, so that the acceptance of a new connection
  // already counts as heard from its tracker.
  if (same_node(addr, connect_address)) kx::link_heard(r.u8(0) != CONNECT_PKT_TYPE);
  kx::fetch_add(in_rx_process, -1);
  // Whatever the packet changed (mode, target, result, image, queued
  // data) is in place.
  return true;
}

// The receive thread's wake-up is due from its dispatch to the moment it
// has left the exclusion.  Written and read by the receive thread only
// (the next one starts after the last has been joined).
std::atomic<bool> rx_wake_due{false};

// The dispatch the receive thread runs: it only notes the wake-up, which a
// woken thread that takes the exclusion (most data reads do) would
// otherwise spend asleep on the lock until the dispatch ends.
void rx_thread_dispatch(byte* addr, void* pkt, INT16 /*is_broadcast*/, UINT16 len) {
  if (dispatch_packet(addr, pkt, len)) rx_wake_due.store(true, std::memory_order_relaxed);
}

// Called by the receive thread once it has left the exclusion: the waiting
// threads wake to a free lock.  The count is raised after the state is in
// place and before a waiter can miss it, as with the wake-up from inside.
void rx_thread_after_dispatch() {
  if (rx_wake_due.exchange(false, std::memory_order_relaxed)) kx::signal_link_event();
}

}  // namespace


extern "C" {

// ---- state ----
INT16 kestrix_initialized = 0;
// 0 is no connection, 1 a connection opened by do_connect, and 2 one opened by
// kestrix_broadcast_open. Tests for a connection therefore compare with 0, not with 1.
INT16 is_connected = 0;
INT16 dummy_connected = 0;
INT16 broadcast_mode = 0;
INT16 quiet_mode = 0;
// Four IP bytes, then the port with its high byte first: port 4000 would be stored as 15, 160.
KXADDR kestrix_connect_address = {kx::kDefaultTrackerIp.b[0], kx::kDefaultTrackerIp.b[1],
                                  kx::kDefaultTrackerIp.b[2], kx::kDefaultTrackerIp.b[3],
                                  kx::kTrackerPort >> 8, kx::kTrackerPort & 0xFF};
KXADDR connect_address = {};
// Starts at the expected version, so an attempt that times out before any tracker has ever
// answered reports a timeout and not a version mismatch.
UINT16 link_version = kLinkVersion;
UINT16 minor_version = 0;
int have_connect = 0;
char tracker_version[40] = "";
int kestrix_model = 0;
// A count rather than a flag: raised on entry to xlink_rx_process and lowered on exit.
int in_rx_process = 0;

// ---- names ----
int copy_connect_name(char* dest, const char* src) {
  if (!dest) return 1;
  std::size_t n = src ? strnlen(src, 39) : 0;
  if (n) std::memmove(dest, src, n);
  while (n > 0 && dest[n - 1] == ' ') --n;
  dest[n] = '\0';
  return 1;
}

void kestrix_set_name(const char* name) {
  kx::RxLock lock;  // the receive thread reads the name when it answers a poll
  copy_connect_name(current_link_state.our_name, name);
}

void kestrix_set_tracker_node(byte* node) {
  if (node) std::memcpy(kestrix_connect_address, node, sizeof(KXADDR));
}

// c needs room for the 40 bytes of tracker_version. The result is 0 until a tracker has accepted a
// connection, then 1 or 2.
INT16 kestrix_get_tracker_version(char* c) {
  xlink_process();
  kx::RxLock lock;
  if (c) std::strcpy(c, tracker_version);
  return static_cast<INT16>(kestrix_model);
}

INT16 kestrix_quiet_mode(INT16 mode) {
  xlink_process();
  INT16 prev = kx::load(quiet_mode);
  // A negative mode is final: once set, later calls return it but no longer change it.
  if (prev >= 0) kx::store(quiet_mode, mode);
  return prev;
}

// Dispatched by hand (tests, a program that feeds the library its own
// datagrams): the waiting threads are woken at once, exclusion held or not.
void xlink_rx_process(byte* addr, void* pkt, INT16 is_broadcast, UINT16 len) {
  (void)is_broadcast;
  if (dispatch_packet(addr, pkt, len)) kx::signal_link_event();
}

// ---- connect packets ----
int send_connect_pkt(int type, byte* to) {
  byte p[con::kSize] = {};
  kx::put8(p, PHDR_TYPE, CONNECT_PKT_TYPE);
  kx::put8(p, PHDR_HDRSIZE, PHDR_SIZE);
  kx::put8(p, con::kCode, static_cast<std::uint8_t>(type));
  kx::put8(p, con::kVerMaj, kLinkVersion);
  {
    // Each name and its terminator; the rest of the field stays zero, so no
    // byte of an earlier, longer name goes out.
    kx::RxLock lock;
    const char* eye = current_link_state.eye_name;
    const char* ours = current_link_state.our_name;
    std::memcpy(p + con::kEyeName, eye, strnlen(eye, con::kNameSize - 1));
    std::memcpy(p + con::kRemName, ours, strnlen(ours, con::kNameSize - 1));
  }
  std::memcpy(p + con::kId, kIdText, kIdLen);
  return static_cast<INT16>(xlink_send(to, p, con::kSize));
}

INT16 do_disconnect(int msg) {
  (void)msg;
  if (kx::load(is_connected) == 0) return 0;
  int r = send_connect_pkt(CONNECT_DISCONNECT, connect_address);
  // A failed send leaves is_connected as it was and passes the error back.
  if (r != 0) return static_cast<INT16>(r);
  kx::store(is_connected, 0);
  return 0;
}

// ---- opening and closing connections ----

}  // extern "C"

namespace {
// What the program connected to last, for kestrix_reconnect: written and
// read by the application's thread only.
enum class LastOpen { None, Node, Listen, Dummy };
LastOpen last_open = LastOpen::None;
KXADDR last_open_node = {};
INT16 last_open_busytest = 0;
}  // namespace

extern "C" {

INT16 kestrix_open_node(byte* node, INT16 busytest) {
  xlink_process();
  kx::store(dummy_connected, 0);
  kx::store(broadcast_mode, 0);
  if (kx::load(is_connected) != 0) kestrix_close(0);
  if (!kx::load(kestrix_initialized)) return KX_ERR_NOT_OPEN;
  if (!node) return -1;  // no tracker named
  std::memcpy(last_open_node, node, sizeof last_open_node);
  last_open_busytest = busytest;
  last_open = LastOpen::Node;
  init_sys();
  return do_connect(node, busytest ? CONNECT_OPEN_BUSYTEST : CONNECT_OPEN, 2);
}

INT16 kestrix_open(void) {
  kx::store(dummy_connected, 0);
  KXADDR to;
  std::memcpy(to, kestrix_connect_address, sizeof to);
  return kestrix_open_node(to, 0);
}

INT16 kestrix_broadcast_open(void) {
  xlink_process();
  kx::store(dummy_connected, 0);
  kx::store(broadcast_mode, 1);
  if (kx::load(is_connected) != 0) kestrix_close(0);
  if (!kx::load(kestrix_initialized)) return KX_ERR_NOT_OPEN;
  init_sys();
  KXADDR to;
  std::memcpy(to, kestrix_connect_address, sizeof to);
  std::memcpy(last_open_node, to, sizeof last_open_node);
  last_open = LastOpen::Listen;
  INT16 r = do_connect(to, CONNECT_LISTEN, 2);
  if (r == 0) kx::store(is_connected, 2);
  return r;
}

INT16 kestrix_dummy_open(void) {
  xlink_process();
  if (kx::load(is_connected) != 0) return -1;
  kx::store(broadcast_mode, 0);
  init_sys();
  kx::store(dummy_connected, 1);
  last_open = LastOpen::Dummy;
  return 0;
}

INT16 kestrix_reconnect(void) {
  xlink_process();
  if (!kx::load(kestrix_initialized) && last_open != LastOpen::Dummy) return KX_ERR_NOT_OPEN;
  KXADDR node;
  std::memcpy(node, last_open_node, sizeof node);
  switch (last_open) {
    case LastOpen::Node:
      // kestrix_open_node closes what is recorded first.
      return kestrix_open_node(node, last_open_busytest);
    case LastOpen::Listen: {
      KXADDR configured;
      std::memcpy(configured, kestrix_connect_address, sizeof configured);
      std::memcpy(kestrix_connect_address, node, sizeof node);
      const INT16 r = kestrix_broadcast_open();
      std::memcpy(kestrix_connect_address, configured, sizeof configured);
      return r;
    }
    case LastOpen::Dummy:
      kestrix_close(0);
      return kestrix_dummy_open();
    case LastOpen::None: break;
  }
  return -1;
}

INT16 kestrix_close(INT16 send_msg) {
  (void)send_msg;
  xlink_process();
  // Goes before the disconnect, because the abort command it may send is refused once is_connected
  // is 0.
  kestrix_end_file_transfer();
  do_disconnect(0);
  initialize_keq();
  initialize_buttons();
  kx::store(dummy_connected, 0);
  return 0;
}

// ---- opening and closing the system ----
INT16 kestrix_reset_clock(INT16 enable) {
  if (enable) return xlink_init_clock();
  xlink_reset_clock();
  return 0;
}

// Opens the network with this module's dispatcher, then names the display
// PC after the host unless the program has named it.
INT16 xlink_initialize(const char* options) {
  if (kx::net_open(options, rx_thread_dispatch, rx_thread_after_dispatch) != 0) return -1;
  kx::RxLock lock;  // the receive thread reads the name when it answers a poll
  if (strcasecmp(current_link_state.our_name, "Remote") == 0) {
    const char* host = kx::net_host_name();
    std::memset(current_link_state.our_name, 0, sizeof current_link_state.our_name);
    std::memcpy(current_link_state.our_name, host, strnlen(host, 39));
  }
  return 0;
}

UINT16 open_kestrix_system(UINT16 bufsize, const char* options) {
  kx::store(dummy_connected, 0);
  if (!kx::load(kestrix_initialized)) {
    std::memset(&current_link_state, 0, sizeof current_link_state);
    last_open = LastOpen::None;  // nothing to reconnect to yet
    current_link_state.version = 2;
    std::strcpy(current_link_state.our_name, "Remote");
    if (xlink_initialize(options) != 0) return 0;
    {
      kx::RxLock lock;
      std::memcpy(current_link_state.our_address, our_address, sizeof(KXADDR));
      std::memcpy(current_link_state.ebroadcast_address, eye_broadcast_address, sizeof(KXADDR));
      std::memcpy(current_link_state.rbroadcast_address, rem_broadcast_address, sizeof(KXADDR));
    }
    init_sys();
    // Serial numbers start at a value that differs between display PCs.
    {
      kx::RxLock lock;
      command_serial_number = 2561u * our_address[1] + 17u * our_address[2] + our_address[3];
    }
    if (bufsize != 0) {
      kestrix_data_init(bufsize);
      kestrix_reset_clock(1);
    }
  } else {
    init_sys();
  }
  kestrix_data_status();
  kx::store(kestrix_initialized, 1);
  return 0xFFFF;
}

void close_kestrix_system(void) {
  kx::dummy_gaze_set(0, nullptr);  // the mouse's samples end with the library
  kx::store(dummy_connected, 0);
  if (!kx::load(kestrix_initialized)) return;
  kestrix_close(0);
  kestrix_reset_clock(0);
  kestrix_data_init(0);
  xlink_reset();
  kx::store(kestrix_initialized, 0);
}

// ---- polls ----
static INT16 start_poll(UINT16 remotes) {
  xlink_process();
  if (!kx::load(kestrix_initialized)) return KX_ERR_NOT_OPEN;
  // Held from the reset through the send, so no answer is counted between the two. The call does
  // not wait; answers gather in poll_responses afterwards.
  kx::RxLock lock;
  current_link_state.polling_remotes = remotes;
  kx::store(current_link_state.poll_responses, 0);
  if (remotes) return static_cast<INT16>(send_connect_pkt(CONNECT_POLL_REMOTES, rem_broadcast_address));
  return static_cast<INT16>(send_connect_pkt(CONNECT_POLL_TRACKERS, eye_broadcast_address));
}

INT16 kestrix_poll_trackers(void) { return start_poll(0); }
INT16 kestrix_poll_remotes(void) { return start_poll(1); }

// ---- node-to-node packets ----
INT16 kestrix_node_send(byte* node, void* data, UINT16 dsize) {
  xlink_process();
  if (!node || !data || dsize > KX_MAX_NODE_DATA) return -1;
  byte p[rem::kData + KX_MAX_NODE_DATA + rem::kTrailer] = {};
  kx::put8(p, PHDR_TYPE, REMOTE_PKT_TYPE);
  kx::put16(p, rem::kLen, dsize);
  std::memcpy(p + rem::kData, data, dsize);
  return xlink_send(node, p, static_cast<UINT16>(rem::kData + dsize + rem::kTrailer));
}

INT16 kestrix_node_receive(byte* addr, void* data) {
  xlink_process();
  kx::RxLock lock;
  UINT16 n = remdata_size;
  // Clearing the size hands each packet out once, even if data is null. The data buffer must hold
  // KX_MAX_NODE_DATA bytes, as the caller cannot state its size.
  remdata_size = 0;
  if (n) {
    if (addr) std::memcpy(addr, remdata_addr, sizeof(KXADDR));
    if (data) std::memcpy(data, rempacket, n);
  }
  return static_cast<INT16>(n);
}

}  // extern "C"
