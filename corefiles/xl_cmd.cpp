// xl_cmd.cpp -- what the display PC sends the tracker, in three parts:
//   1. commands, messages and requests, the fixed tracker commands and the
//      mode query built on the tracker's mode;
//   2. key and button forwarding: the echo packets both ways and the
//      tracker's key and button queue;
//   3. the data file transfer: the file packets and the block requests.
#include <cstring>

#include "be_reader.hpp"
#include "linklayout.hpp"
#include "xl_atomic.hpp"
#include "xl_clock.hpp"
#include "xl_link.h"
#include "xl_watch.hpp"

// =====================================================================
// 1. Commands, messages and requests
// =====================================================================

// ---- commands and messages ----

namespace {

// Command type codes of the command packet.
enum : int {
  CMDTYPE_READ_REQUEST = 21,
  CMDTYPE_COMMAND = 22,
  CMDTYPE_TIME_REQUEST = 40,
  CMDTYPE_IMGBUF_ACK = 50,
  CMDTYPE_FILEBUF_ACK = 60,
  CMDTYPE_PLAYBACK_RQST = 61,
};

namespace cmd = kx::layout::command;
namespace img = kx::layout::image;

constexpr std::size_t kMaxText = KX_MAX_TEXT + 1;
constexpr std::size_t kCmdBuf = cmd::kHeader + kMaxText + cmd::kTrailer;

UINT32 sent_sernum = 0;
UINT32 message_serial_number = 1;

// Builds and sends one command packet; the serial number it used goes to
// *sn.  The serial number is taken under the rx exclusion because a command
// may also be sent from the receive thread.  A `bare` packet goes straight
// to the socket, without the time synchronisation that follows a send.
INT16 send_cmd_core(byte* p, const char* txt, int len, int cmdtype, UINT32 exectime, int prio,
                    const byte* addr, UINT32* sn, bool bare = false) {
  if (kx::load(dummy_connected)) return 0;
  if (txt && len == 0) len = static_cast<int>(std::strlen(txt)) + 1;
  if (len < 0 || cmd::kHeader + cmd::kTrailer + static_cast<std::size_t>(len) > KX_MAX_PACKET)
    return KX_ERR_NOT_CONNECTED;  // what the transport says of an oversized datagram
  UINT32 s;
  {
    kx::RxLock lock;
    s = command_serial_number++;
    sent_sernum = s;
  }
  if (sn) *sn = s;
  const std::size_t n = cmd::kHeader + static_cast<std::size_t>(len) + cmd::kTrailer;
  std::memset(p, 0, n);
  kx::put8(p, PHDR_TYPE, CMD_PKT_TYPE);
  kx::put32(p, PHDR_SERNUM, s);
  kx::put32(p, cmd::kExectime, exectime);
  kx::put8(p, cmd::kPrio, static_cast<std::uint8_t>(prio));
  kx::put8(p, cmd::kCmdType, static_cast<std::uint8_t>(cmdtype));
  kx::put16(p, cmd::kLen, static_cast<std::uint16_t>(len));
  if (txt && len > 0) std::memcpy(p + cmd::kText, txt, static_cast<std::size_t>(len));
  // Its answer, stamped by the tracker, makes a round trip for the clock
  // model (the link watch's probes too); the send time is noted first, so
  // that no answer can beat it.
  if (std::memcmp(addr, connect_address, 6) == 0) kx::clock_request_sent(s);
  if (bare) return kx::net_send(addr, p, static_cast<UINT16>(n));
  return xlink_send(const_cast<byte*>(addr), p, static_cast<UINT16>(n));
}

bool too_long(const char* text) { return strnlen(text, kMaxText + 1) > KX_MAX_TEXT; }

// The acknowledgements and requests other modules send as command packets.
INT16 send_control(int cmdtype, int len, UINT32 exectime) {
  if (kx::load(dummy_connected) || kx::load(quiet_mode) || kx::load(broadcast_mode)) return 0;
  if (!kx::load(is_connected)) return KX_ERR_NOT_CONNECTED;
  byte p[KX_MAX_PACKET];
  return send_cmd_core(p, nullptr, len, cmdtype, exectime, 0, connect_address, nullptr);
}

INT16 msg_core(const byte* addr, const char* msg) {
  if (kx::load(dummy_connected) || kx::load(quiet_mode) > 1) return 0;
  if (!msg) return 0;  // nothing to send
  if (too_long(msg)) return KX_ERR_TOO_LONG;
  const std::size_t len = std::strlen(msg) + 1;
  byte p[kCmdBuf] = {};
  kx::put8(p, PHDR_TYPE, MSG_PKT_TYPE);
  kx::put32(p, PHDR_SERNUM, kx::fetch_add(message_serial_number, 1));
  kx::put8(p, cmd::kPrio, 1);  // force
  kx::put16(p, cmd::kLen, static_cast<std::uint16_t>(len));
  std::memcpy(p + cmd::kText, msg, len);
  return xlink_send(const_cast<byte*>(addr), p, static_cast<UINT16>(cmd::kHeader + len + cmd::kTrailer));
}

const byte* tracker_address() {
  return kx::load(is_connected) ? connect_address : kestrix_connect_address;
}

}  // namespace

INT16 kx::send_probe_request(UINT32* sn) noexcept {
  if (kx::load(dummy_connected) || !kx::load(is_connected)) return KX_ERR_NOT_CONNECTED;
  static const char kProbe[] = "link_update_interval";
  byte p[cmd::kHeader + sizeof kProbe + cmd::kTrailer];
  return send_cmd_core(p, kProbe, 0, CMDTYPE_READ_REQUEST, 0, 0, connect_address, sn, true);
}

namespace {

// Sends a time request to addr and records its serial number.
UINT32 time_request(const byte* addr) {
  byte p[kCmdBuf];
  kx::RxLock lock;
  UINT32 sn = 0;
  INT16 r = send_cmd_core(p, nullptr, 0, CMDTYPE_TIME_REQUEST, 0, 0, addr, &sn);
  if (r == 0) {
    kx::store(last_status_request_sernum, sn);
    kx::store(last_status_reply_time, 0u);
  }
  return static_cast<UINT32>(static_cast<INT32>(r));
}

void set_data_flags(byte samples, byte events) {
  kx::RxLock lock;
  current_link_state.samples_on = samples;
  current_link_state.events_on = events;
}

INT16 fixed_command(const char* text) {
  xlink_process();
  return kestrix_send_command(const_cast<char*>(text));
}

bool playback_refused() {
  return kx::load(broadcast_mode) || kx::load(quiet_mode) || !kx::load(is_connected);
}

}  // namespace

extern "C" {

UINT32 command_serial_number = 1;
UINT32 last_command_send_sernum = 0;
INT16 last_command_reply = KX_NO_REPLY;
UINT32 last_sysvread_sernum = 0;
INT16 last_sysvread_reply = KX_NO_REPLY;
UINT32 last_status_request_sernum = 0;
UINT32 last_status_reply_time = 0;

INT16 current_kestrix_mode = 0;
INT16 current_fixation_target_x = 0;
INT16 current_fixation_target_y = 0;
INT16 fixation_target_visible = 0;
INT16 driftcorr_result = KX_NO_REPLY;
char driftcorr_message[100] = "";
int playback_enabled = 0;

INT16 send_cmd_pkt(byte* pktbuf, const char* txt, int len, int cmdtype, UINT32 exectime, int prio,
                   byte* addr) {
  if (!pktbuf || !addr) return -1;
  return send_cmd_core(pktbuf, txt, len, cmdtype, exectime, prio, addr, nullptr);
}

INT16 send_imgbuf_ack(int count) { return send_control(CMDTYPE_IMGBUF_ACK, count, 0); }

INT16 send_filebuf_ack(UINT32 offset) { return send_control(CMDTYPE_FILEBUF_ACK, 0, offset); }

INT16 send_playback_rqst(void) {
  if (kx::load(dummy_connected) || kx::load(quiet_mode) || kx::load(broadcast_mode)) return 0;
  if (!kx::load(is_connected)) return KX_ERR_NOT_CONNECTED;
  if (!(kx::load(current_link_state.link_dstatus) & 0x02)) return 0;
  return send_control(CMDTYPE_PLAYBACK_RQST, 0, 0);
}

// Sends a text packet whose reply the receive thread matches by serial
// number, and records that number.  The rx exclusion is held across the
// send and the store, so the reply is never matched against a stale number;
// a reply to an earlier request that came in since the caller's reset of
// the reply slot is wiped again, so it cannot count for this one.
static INT16 send_awaiting_reply(const char* text, int cmdtype, UINT32& sernum_slot,
                                 INT16& reply_slot) {
  byte p[kCmdBuf];
  kx::RxLock lock;
  UINT32 sn = 0;
  INT16 r = send_cmd_core(p, text, 0, cmdtype, 0, 0, connect_address, &sn);
  if (r == 0) {
    kx::store(sernum_slot, sn);
    kx::store(reply_slot, KX_NO_REPLY);
  }
  return r;
}

INT16 kestrix_send_command(const char* text) {
  xlink_process();
  kx::store(last_command_reply, KX_NO_REPLY);
  if (!text) return 0;
  if (too_long(text)) return KX_ERR_TOO_LONG;
  kx::store(mode_switch_complete, 0);
  if (kx::load(dummy_connected) || kx::load(quiet_mode)) return 0;
  if (!kx::load(is_connected)) return KX_ERR_NOT_CONNECTED;
  return send_awaiting_reply(text, CMDTYPE_COMMAND, last_command_send_sernum, last_command_reply);
}

INT16 kestrix_send_message(const char* msg) {
  if (kx::load(dummy_connected)) return 0;
  xlink_process();
  return msg_core(tracker_address(), msg);
}

INT16 kestrix_node_send_message(byte* node, const char* msg) {
  if (kx::load(dummy_connected)) return 0;
  if (!kx::load(kestrix_initialized)) return KX_ERR_NOT_CONNECTED;
  xlink_process();
  if (!node) return -1;
  return msg_core(node, msg);
}

INT16 kestrix_read_request(const char* text) {
  kx::store(last_sysvread_reply, KX_NO_REPLY);
  xlink_process();
  if (kx::load(dummy_connected) || kx::load(quiet_mode) > 1) return 0;
  if (!kx::load(is_connected)) return KX_ERR_NOT_CONNECTED;
  if (!text) return 0;
  if (too_long(text)) return KX_ERR_TOO_LONG;
  return send_awaiting_reply(text, CMDTYPE_READ_REQUEST, last_sysvread_sernum, last_sysvread_reply);
}

UINT32 kestrix_request_time(void) {
  if (kx::load(dummy_connected) || kx::load(quiet_mode) > 1) return 0;
  xlink_process();
  return time_request(tracker_address());
}

UINT32 kestrix_node_request_time(byte* node) {
  xlink_process();
  if (kx::load(dummy_connected) || kx::load(quiet_mode) > 1) return 0;
  if (!node) return static_cast<UINT32>(-1);
  return time_request(node);
}

// ---- fixed commands ----
INT16 kestrix_abort(void) {
  xlink_process();
  if (kx::load(dummy_connected)) kx::store(current_kestrix_mode, kx::mode::kIdle);
  if (kx::load(quiet_mode)) return 0;
  return fixed_command("set_idle_mode");
}

INT16 kestrix_start_setup(void) {
  xlink_process();
  kx::store(fixation_target_visible, 0);
  if (kx::load(dummy_connected)) kx::store(current_kestrix_mode, kx::mode::kSetupMenu);
  return fixed_command("setup_menu_mode");
}

INT16 kestrix_accept_trigger(void) { return fixed_command("accept_target_fixation"); }

INT16 kestrix_driftcorr_start(INT16 x, INT16 y) {
  xlink_process();
  {
    kx::RxLock lock;
    kx::store(fixation_target_visible, 0);
    kx::store(driftcorr_result, KX_NO_REPLY);
    driftcorr_message[0] = '\0';
  }
  // "drift_correction_targets =" and four blanks, then x, a blank and y.
  char pos[45] = "drift_correction_targets =    ";
  char* e = int2a(pos + 30, x);
  *e++ = ' ';
  e = int2a(e, y);
  *e = '\0';
  fixed_command(pos);
  return fixed_command("start_drift_correction data=0,0,0,0");
}

INT16 kestrix_apply_driftcorr(void) { return fixed_command("apply_last_drift_correction 1.0"); }

INT16 kestrix_data_start(UINT16 flags, INT16 lock) {
  xlink_process();
  kestrix_send_command(const_cast<char*>(lock ? "lock_record_exit = YES" : "lock_record_exit = NO"));
  kestrix_reset_data(1);
  // "start_recording break data =", two blanks, then the four flag digits
  // separated by commas, a comma and a blank: 39 characters.
  char rec[40] = "start_recording break data =  ";
  for (int i = 0; i < 4; ++i) {
    rec[30 + 2 * i] = (flags & (1u << i)) ? '1' : '0';
    rec[31 + 2 * i] = ',';
  }
  rec[38] = ' ';
  rec[39] = '\0';
  set_data_flags((flags & 0x04) ? 1 : 0, (flags & 0x08) ? 1 : 0);
  kestrix_reset_data(1);
  if (kx::load(dummy_connected)) kx::store(current_kestrix_mode, kx::mode::kRecordStart);
  return kestrix_send_command(rec);
}

INT16 kestrix_data_stop(void) {
  set_data_flags(0, 0);
  return kestrix_abort();
}

INT16 kestrix_playback_start(void) {
  xlink_process();
  if (playback_refused()) return KX_ERR_NOT_CONNECTED;
  set_data_flags(0, 0);
  kestrix_abort();
  kestrix_reset_data(1);
  set_data_flags(1, 1);
  kestrix_reset_data(1);
  kx::store(playback_enabled, 1);
  INT16 r = kestrix_send_command(const_cast<char*>("start_playback"));
  if (r != 0) kx::store(playback_enabled, 0);
  return r;
}

INT16 kestrix_playback_stop(void) {
  xlink_process();
  if (playback_refused()) return KX_ERR_NOT_CONNECTED;
  kx::store(playback_enabled, 0);
  set_data_flags(0, 0);
  kestrix_reset_data(1);
  return kestrix_send_command(const_cast<char*>("abort_playback"));
}

char* int2a(char* c, INT16 x) {
  int v = x;
  if (v < 0) {
    *c++ = '-';
    v = -v;
  }
  if (v > 9999) *c++ = static_cast<char>('0' + v / 10000 % 10);
  if (v > 999) *c++ = static_cast<char>('0' + v / 1000 % 10);
  if (v > 99) *c++ = static_cast<char>('0' + v / 100 % 10);
  if (v > 9) *c++ = static_cast<char>('0' + v / 10 % 10);
  *c++ = static_cast<char>('0' + v % 10);
  return c;
}

INT16 kestrix_bitmap_packet(void* data, UINT16 size, UINT16 seq) {
  if (kx::load(dummy_connected) || kx::load(quiet_mode) > 1) return 0;
  if (!kx::load(is_connected)) return KX_ERR_NOT_CONNECTED;
  xlink_process();
  if (size > img::kBitmapMaxData || (!data && size)) return -1;
  byte p[img::kData + img::kBitmapMaxData + img::kBitmapTrailer] = {};
  kx::put8(p, PHDR_TYPE, IMG_PKT_TYPE);
  kx::put8(p, PHDR_HDRSIZE, PHDR_SIZE);
  kx::put16(p, img::kSeq, seq);
  kx::put16(p, img::kImglen, size);
  if (size) std::memcpy(p + img::kData, data, size);
  return xlink_send(connect_address, p, static_cast<UINT16>(img::kData + size + img::kBitmapTrailer));
}

}  // extern "C"

// The tracker's mode as flag bits, and the text of the last calibration
// result.
extern "C" {

INT16 kestrix_current_mode(void) {
  kx::link_watch();
  kx::clock_probe();
  const int playback = (kx::load(current_link_state.link_dstatus) & 0x02) ? MODE_FLAG_PLAYBACK : 0;
  if (!kx::load(dummy_connected) && kx::load(is_connected) == 0) return MODE_FLAG_NOT_CONNECTED;
  xlink_process();
  namespace mode = kx::mode;
  switch (kx::load(current_kestrix_mode)) {
    case mode::kIdle: return static_cast<INT16>(playback | MODE_FLAG_IDLE);
    case mode::kSetupImage: return MODE_FLAG_SETUP | MODE_FLAG_IMAGE;
    case mode::kSetupMenu:
    case mode::kMenuLast: return static_cast<INT16>(playback | MODE_FLAG_SETUP);
    case mode::kMenuFirst:
    case mode::kMenuFirst + 1:
    case mode::kMenuFirst + 2: return static_cast<INT16>(playback | MODE_FLAG_USER_MENU);
    case mode::kRecording:
    case mode::kRecordStart: return MODE_FLAG_RECORD;
    case mode::kCalibrationTarget:
    case mode::kValidationTarget: return MODE_FLAG_SETUP | MODE_FLAG_TARGET;
    case mode::kDriftTarget: return MODE_FLAG_SETUP | MODE_FLAG_TARGET | MODE_FLAG_DRIFTCORR;
    default: return static_cast<INT16>(playback);
  }
}

INT16 kestrix_cal_message(char* msg) {
  xlink_process();
  kx::RxLock lock;  // the receive thread writes the text
  if (msg) std::strcpy(msg, driftcorr_message);
  return static_cast<INT16>(std::strlen(driftcorr_message));
}

}  // extern "C"

// =====================================================================
// 2. Key and button forwarding
// =====================================================================
//
// Keys typed and buttons pressed on the tracker arrive as echo packets on
// the receive thread and are queued here (16 items; a full queue drops its
// oldest); keys of the display PC go to the tracker as echo packets.

namespace {
namespace keybuttons {

// Echo packet layout.
namespace echo = kx::layout::echo;

constexpr UINT16 kFlushCode = KB_FLUSH_CODE;
constexpr UINT16 kButtonCode = KB_BUTTON_CODE;
constexpr int kPress = 10;
constexpr int kRelease = -1;

struct TrackerKeyItem {
  UINT16 code;  // key code, or the button code for a button event
  byte mods;    // low byte of the modifiers, or the button number
  byte type;    // the event state; -1 is kept as 255
  UINT16 kcode; // the tracker's second key code
  UINT32 time_ms;  // tracker time of the event
};
static_assert(sizeof(TrackerKeyItem) == 12);

constexpr unsigned kQueueLen = 16;
TrackerKeyItem tracker_keys[kQueueLen];
unsigned keq_head = 0;  // oldest item
unsigned keq_tail = 0;  // next free slot
int enable_button_queue = 1;

int write_tracker_key(UINT16 code, UINT16 mods, UINT16 type, UINT16 kcode, UINT32 time) {
  kx::RxLock lock;
  tracker_keys[keq_tail] =
      TrackerKeyItem{code, static_cast<byte>(mods), static_cast<byte>(type), kcode, time};
  keq_tail = (keq_tail + 1) % kQueueLen;
  if (kx::load(keq_size) >= static_cast<int>(kQueueLen)) {
    keq_head = (keq_head + 1) % kQueueLen;  // the oldest item is lost
    return 1;
  }
  kx::store(keq_size, kx::load(keq_size) + 1);
  return 0;
}

}  // namespace keybuttons
}  // namespace

extern "C" {

volatile int keq_size = 0;
volatile UINT16 current_button_states = 0;
volatile UINT16 last_button_pressed = 0;
volatile UINT32 last_button_press_time = 0;
INT16 keq_read_mods = 0;
INT16 keq_read_state = 0;
UINT16 keq_read_kcode = 0;
UINT32 keq_read_time = 0;

void initialize_keq(void) {
  using namespace keybuttons;
  kx::RxLock lock;
  keq_head = 0;
  keq_tail = 0;
  kx::store(keq_size, 0);
}

void initialize_buttons(void) {
  using namespace keybuttons;
  kx::RxLock lock;
  kx::store(current_button_states, 0);
  kx::store(last_button_pressed, 0);
}

UINT16 read_keq(void) {
  using namespace keybuttons;
  kx::RxLock lock;
  if (kx::load(keq_size) == 0) return 0;
  const TrackerKeyItem& k = tracker_keys[keq_head];
  keq_read_mods = k.mods;
  keq_read_state = k.type == 255 ? kRelease : k.type;
  keq_read_kcode = k.kcode;
  keq_read_time = k.time_ms;
  keq_head = (keq_head + 1) % kQueueLen;
  kx::store(keq_size, kx::load(keq_size) - 1);
  return k.code;
}

// Receive thread, for echo packets from the connected tracker.  A packet
// shorter than a whole echo is dropped.
void echo_handler(void* d, UINT16 len) {
  using namespace keybuttons;
  kx::BeReader r(d, len);
  if (!r.has(0, echo::kSize)) return;
  const UINT32 time = r.u32(echo::kTime);
  const UINT16 key = r.u16(echo::kKey);
  const UINT16 keymods = r.u16(echo::kMods);
  const int state = static_cast<std::int8_t>(r.u8(echo::kAction));
  const int button = r.u8(echo::kButton);
  const UINT16 kcode = r.u16(echo::kKcode);
  const UINT16 stored_state = static_cast<UINT16>(state);

  kx::RxLock lock;
  if (key == kFlushCode) {
    initialize_keq();
    kx::store(current_button_states, keymods & 0xFF);
    return;
  }
  if (button == 0) {
    write_tracker_key(key, keymods, stored_state, kcode, time);
    return;
  }
  if (button >= 1 && button <= 15) {
    const UINT16 bit = static_cast<UINT16>(1u << (button - 1));
    if (state == kPress) {
      kx::store(current_button_states, kx::load(current_button_states) | bit);
      kx::store(last_button_pressed, button);
      kx::store(last_button_press_time, time);
    } else if (state == kRelease) {
      kx::store(current_button_states, kx::load(current_button_states) & ~bit);
    }
  }
  if (enable_button_queue)
    write_tracker_key(kButtonCode, static_cast<UINT16>(button), stored_state, 0, time);
}

INT16 kestrix_send_keybutton(UINT16 code, UINT16 mods, INT16 state) {
  using namespace keybuttons;
  if (kx::load(dummy_connected) || kx::load(quiet_mode) > 1) return 0;
  if (!kx::load(is_connected)) return KX_ERR_NOT_CONNECTED;
  xlink_process();
  byte p[echo::kSize] = {};
  kx::put8(p, PHDR_TYPE, ECHO_PKT_TYPE);
  kx::put8(p, PHDR_HDRSIZE, PHDR_SIZE);
  kx::put8(p, echo::kAction, static_cast<std::uint8_t>(state));
  if (code == kButtonCode) {
    kx::put8(p, echo::kButton, static_cast<std::uint8_t>(mods));
  } else {
    kx::put16(p, echo::kKey, code);
    kx::put16(p, echo::kMods, mods);
  }
  return xlink_send(connect_address, p, echo::kSize);
}

INT16 kestrix_flush_keybuttons(INT16 enable_buttons) {
  using namespace keybuttons;
  if (kx::load(dummy_connected)) return 0;
  INT16 result = KX_ERR_NOT_CONNECTED;
  if (kx::load(is_connected)) {
    xlink_process();
    result = kestrix_send_keybutton(kFlushCode, 0, 0);
  }
  {
    kx::RxLock lock;
    enable_button_queue = enable_buttons;
    kx::store(last_button_pressed, 0);
    initialize_keq();
  }
  return result;
}

UINT16 kestrix_button_states(void) {
  using namespace keybuttons;
  if (!kx::load(kestrix_initialized)) return 0;
  xlink_process();
  return kx::load(current_button_states);
}

UINT16 kestrix_read_keybutton(INT16* mods, INT16* state, UINT16* kcode, UINT32* time) {
  if (!kx::load(kestrix_initialized)) return 0;
  xlink_process();
  kx::RxLock lock;
  const UINT16 code = read_keq();
  if (mods) *mods = keq_read_mods;
  if (state) *state = keq_read_state;
  if (kcode) *kcode = keq_read_kcode;
  if (time) *time = keq_read_time;
  return code;
}

UINT16 kestrix_last_button_press(UINT32* time) {
  using namespace keybuttons;
  if (!kx::load(kestrix_initialized)) return 0;
  xlink_process();
  kx::RxLock lock;
  const UINT16 b = kx::load(last_button_pressed);
  kx::store(last_button_pressed, 0);
  if (b && time) *time = kx::load(last_button_press_time);
  return b;
}

}  // extern "C"

// =====================================================================
// 3. Data file transfer
// =====================================================================
//
// The tracker announces a file with a name packet (size 999, the file size
// in the offset field) and then answers each block request with one block
// of at most 512 bytes.  The receive handler keeps the latest file packet
// until the application thread takes it.  The transfer state is read and
// written under the rx exclusion; file_xfer_dsize is also written
// atomically, so that a waiting loop can see that nothing has arrived
// without taking the exclusion from the receive thread.

namespace {

namespace fil = kx::layout::file;
constexpr std::size_t kFileBuf = kx::kFilePacketBufSize;
constexpr INT16 kFileNamePacket = 999;
constexpr std::size_t kMaxSourceName = 120;

byte filebuf[kFileBuf];  // the data (or name) of the pending packet

// Takes the pending packet into buf; called with the rx exclusion held.
INT16 fetch_file_block(void* buf) {
  const INT16 size = kx::load(file_xfer_dsize);
  if (size == 0) return KX_NO_REPLY;
  if (size < 0) return size;  // the tracker ended the transfer; stays pending
  if (!file_xfer_active) return FILE_XFER_NOT_ACTIVE;
  if (!buf) return KX_ERR_TOO_LONG;
  if (size >= 1 && size <= FILE_BLOCK_SIZE)
    std::memcpy(buf, filebuf, static_cast<std::size_t>(size));
  else if (size == kFileNamePacket)
    std::memcpy(buf, filebuf, strnlen(reinterpret_cast<const char*>(filebuf), kFileBuf - 1) + 1);
  kx::store(file_xfer_dsize, 0);
  return size;
}

}  // namespace

extern "C" {

int file_xfer_active = 0;
INT32 file_xfer_offset = 0;
INT16 file_xfer_dsize = 1000;

// Receive thread, inside the rx exclusion.  A data block whose bytes did not
// all arrive is dropped as if lost (the block is asked for again).
void file_xfer_handler(void* p, UINT16 len) {
  if (!p) return;
  kx::BeReader r(p, len);
  if (!r.has(0, fil::kHeader)) return;
  kx::RxLock lock;
  if (!file_xfer_active) return;
  const INT32 offset = r.s32(fil::kOffset);
  const INT16 size = r.s16(fil::kDsize);
  if (size >= 1 && size <= FILE_BLOCK_SIZE) {
    if (!r.copy(fil::kData, filebuf, static_cast<std::size_t>(size))) return;
  } else if (size == kFileNamePacket) {
    r.text(fil::kData, reinterpret_cast<char*>(filebuf), kFileBuf, kFileBuf - 1);
  }
  kx::store(file_xfer_dsize, size);
  file_xfer_offset = offset;
  if (size < 0) file_xfer_active = 0;  // the tracker ended it; nothing is sent back
}

INT16 kestrix_request_file_read(const char* src) {
  xlink_process();
  bool active;
  {
    kx::RxLock lock;
    active = file_xfer_active != 0;
  }
  if (active) kestrix_end_file_transfer();
  if (kx::load(quiet_mode) || kx::load(broadcast_mode)) return KX_ERR_NOT_CONNECTED;

  static constexpr char kWord[] = "start_file_transfer ";
  char text[sizeof kWord + kMaxSourceName];
  std::memcpy(text, kWord, sizeof kWord);
  if (src) {
    const std::size_t n = strnlen(src, kMaxSourceName + 1);
    if (n > kMaxSourceName) return KX_ERR_TOO_LONG;
    std::memcpy(text + sizeof kWord - 1, src, n);
    text[sizeof kWord - 1 + n] = '\0';
  }
  // Held across the send so that an answer coming back at once is handled
  // only after the transfer is marked active.
  kx::RxLock lock;
  const INT16 r = kestrix_send_command(text);
  if (r == 0) {
    file_xfer_offset = 0;
    kx::store(file_xfer_dsize, 0);
    file_xfer_active = 1;
  }
  return r;
}

INT16 kestrix_get_file_block(void* buf, INT32* offset) {
  if (kx::load(dummy_connected) || !kx::load(kestrix_initialized)) return KX_NO_REPLY;
  xlink_process();
  // Nothing pending: answered without the exclusion, which a caller
  // polling for a block would otherwise keep from the receive thread.
  if (kx::load(file_xfer_dsize) == 0) return KX_NO_REPLY;
  kx::RxLock lock;
  const INT16 r = fetch_file_block(buf);
  if (offset) *offset = file_xfer_offset;
  return r;
}

INT16 kestrix_request_file_block(UINT32 offset) {
  INT16 r;
  {
    // Held across the send so that the answer to this request is not wiped.
    kx::RxLock lock;
    r = send_filebuf_ack(offset);
    kx::store(file_xfer_dsize, 0);
  }
  if (r < 0) {
    kestrix_end_file_transfer();
    return FILE_XFER_NOT_ACTIVE;
  }
  return 0;
}

INT16 kestrix_end_file_transfer(void) {
  xlink_process();
  {
    kx::RxLock lock;
    if (!file_xfer_active) return 0;
    file_xfer_active = 0;
  }
  if (kx::load(quiet_mode) || kx::load(broadcast_mode)) return 0;
  return kestrix_send_command(const_cast<char*>("abort_file_transfer"));
}

}  // extern "C"
