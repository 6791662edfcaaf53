// xl_proc_ex.cpp -- what arrives from the tracker, in two parts:
//   1. packet headers, status replies and their readers, the timed command;
//   2. data packets: sequence checks, the newest sample, the items queued
//      and taken out again, the tracker clock and its time synchronisation,
//      which every packet sent (xlink_send) may ask for.
#include <cstring>

#include "be_reader.hpp"
#include "xl_atomic.hpp"
#include "xl_dummy_gaze.hpp"
#include "xl_clock.hpp"
#include "linklayout.hpp"
#include "xl_hot.hpp"
#include "xl_event.hpp"
#include "xl_link.h"
#include "xl_watch.hpp"

// ---- status replies ----

namespace {

// Status type codes of the status packet.
enum : int {
  STAT_COMMAND_REPLY = 20,
  STAT_READ_REPLY = 21,
  STAT_COMMAND_REPLY2 = 22,
  STAT_TIME_REPLY = 40,
  STAT_BITMAP_ACK = 50,
  STAT_SHOW_TARGET = 100,
  STAT_HIDE_TARGET = 101,
  STAT_CAL_RESULT = 103,
  STAT_MENU_SELECTION = 150,
};

namespace stat = kx::layout::status;
namespace dat = kx::layout::data;

// The tracker's mode has just left recording (set by a packet header, taken
// when the whole packet has been dispatched; rx exclusion).
bool recording_left = false;

// Copies the status text (at most maxlen bytes, cut to what arrived) into buf.
int stat_text(char* buf, int maxlen, kx::BeReader& r) {
  std::size_t n = r.u16(stat::kLen);
  if (n > static_cast<std::size_t>(maxlen)) n = static_cast<std::size_t>(maxlen);
  const std::size_t avail = r.size() > stat::kText ? r.size() - stat::kText : 0;
  if (n > avail) n = avail;
  if (n) std::memcpy(buf, r.data() + stat::kText, n);
  buf[n] = '\0';
  return static_cast<int>(n);
}

bool library_closed() { return !kx::load(kestrix_initialized); }

}  // namespace

extern "C" {

char last_reply_message[200] = "";
char last_sysvread_message[200] = "";
UINT32 last_status_sernum = 0;
INT16 mode_switch_pending = 0;
INT16 mode_switch_complete = 0;
INT16 last_user_menu_num = 0;
INT16 last_user_menu_sel = 0;
INT16 new_user_menu_sel = 0;
UINT32 last_bitmap_ack_sernum = 0;
INT16 bitmap_ack_count = 0;

// ---- receive side (receive thread, rx exclusion held) ----
void unpack_header(void* pkt, UINT16 len) {
  kx::BeReader r(pkt, len);
  if (!r.has(0, PHDR_SIZE)) return;
  kx::store(current_link_state.link_flags, r.u16(PHDR_FLAGS));
  kx::store(current_link_state.state_flags, r.u16(PHDR_STATUS));
  kx::store(current_link_state.link_dstatus, r.u8(PHDR_DSTATUS));
  kx::store(current_link_state.link_pendcmd, r.u8(PHDR_PENDCMD));
  const int mode = r.u8(PHDR_CMODE);
  if (kx::mode::is_menu(mode) && !kx::mode::is_menu(kx::load(current_kestrix_mode))) {
    kx::store(last_user_menu_num, 0);
    kx::store(last_user_menu_sel, 0);
    kx::store(new_user_menu_sel, 0);
  }
  const INT16 was_pending = kx::load(mode_switch_pending);
  const INT16 pending = r.u8(PHDR_PENDMODE);
  kx::store(mode_switch_pending, pending);
  if (was_pending && !pending) kx::store(mode_switch_complete, 1);
  const INT16 was_mode = kx::load(current_kestrix_mode);
  if (kx::mode::is_recording(was_mode) && !kx::mode::is_recording(mode)) recording_left = true;
  kx::store(current_kestrix_mode, mode);
  trackertime = r.u32(PHDR_TX_MSEC) * 1000.0 + r.u16(PHDR_TX_USEC);
  trackertime_reset_at = current_double_usec();
}

int copy_statmsg_text(char* buf, int maxlen, void* pkt, UINT16 pktlen) {
  if (!buf || maxlen < 0) return 0;
  kx::BeReader r(pkt, pktlen);
  if (!r.has(0, stat::kFixed)) {
    buf[0] = '\0';
    return 0;
  }
  return stat_text(buf, maxlen, r);
}

void kestrix_status_proc(void* pkt, UINT16 len) {
  if (!pkt) return;
  kx::BeReader r(pkt, len);
  if (!r.has(0, stat::kFixed)) return;  // too short to carry a status
  const UINT32 sn = r.u32(PHDR_SERNUM);
  const INT16 res0 = r.s16(stat::kResult0);
  const INT16 res1 = r.s16(stat::kResult1);
  kx::store(last_status_sernum, sn);
  switch (r.u16(stat::kType)) {
    case STAT_COMMAND_REPLY:
    case STAT_COMMAND_REPLY2:
      if (sn == kx::load(last_command_send_sernum))
        kx::store(last_command_reply, static_cast<INT16>(-res0));
      stat_text(last_reply_message, 199, r);
      break;
    case STAT_READ_REPLY:
      if (sn == kx::load(last_sysvread_sernum)) {
        stat_text(last_sysvread_message, 199, r);
        kx::store(last_sysvread_reply, 0);
      }
      kx::read_reply_heard(sn, r.u32(PHDR_TX_MSEC), r.u16(PHDR_TX_USEC));
      break;
    case STAT_TIME_REPLY:
      if (sn == kx::load(last_status_request_sernum))
        kx::store(last_status_reply_time, r.u32(PHDR_TX_MSEC));
      break;
    case STAT_BITMAP_ACK:
      kx::store(last_bitmap_ack_sernum, sn);
      kx::store(bitmap_ack_count, kx::load(bitmap_ack_count) + res0);
      break;
    case STAT_SHOW_TARGET:
      kx::store(current_fixation_target_x, res0);
      kx::store(current_fixation_target_y, res1);
      kx::store(fixation_target_visible, 1);
      break;
    case STAT_HIDE_TARGET:
      kx::store(fixation_target_visible, 0);
      break;
    case STAT_CAL_RESULT:
      stat_text(driftcorr_message, 99, r);
      kx::store(driftcorr_result, res0);
      break;
    case STAT_MENU_SELECTION:
      kx::store(last_user_menu_num, res0);
      kx::store(last_user_menu_sel, res1);
      kx::store(new_user_menu_sel, kx::load(new_user_menu_sel) + 1);
      break;
    default:
      break;
  }
}

// ---- readers (application thread) ----
INT16 kestrix_command_result(void) {
  if (kx::load(dummy_connected)) return 0;
  if (library_closed()) return KX_ERR_NOT_CONNECTED;
  xlink_process();
  return kx::load(last_command_reply);
}

INT16 kestrix_timed_command(UINT32 msec, const char* text) {
  if (kx::load(dummy_connected) || kx::load(quiet_mode)) return 0;
  if (library_closed()) return KX_ERR_NOT_CONNECTED;
  xlink_process();
  std::uint32_t seen = kx::link_event_count();
  INT16 r = kestrix_send_command(text);
  if (r != 0) return r;
  const UINT32 t0_ms = current_time();
  UINT32 spent;
  while ((spent = current_time() - t0_ms) <= msec) {
    xlink_process();
    INT16 v = kestrix_command_result();
    if (v != KX_NO_REPLY) {
      // The receive thread is still finishing the dispatch that stored
      // the result and holds the rx exclusion; a caller that sends its
      // next command at once would sleep on the lock.  Let it finish.
      for (int i = 0; i < 1000 && kx::load(in_rx_process) != 0; ++i) kx::cpu_relax();
      return v;
    }
    if (msec == 0) {
      // The time synchronisation's poll, also from inside the receive
      // thread's own sends: never asleep, for a millisecond at most.
      kx::cpu_relax();
      continue;
    }
    kx::link_watch();
    if (!kx::load(is_connected)) return KX_ERR_NOT_CONNECTED;
    const UINT32 left = msec + 1 - spent;
    kx::wait_link_event(seen, left < kx::watch_pass_ms() ? left : kx::watch_pass_ms());
  }
  return KX_NO_REPLY;
}

INT16 kestrix_read_reply(char* buf) {
  if (kx::load(dummy_connected) || library_closed()) return KX_NO_REPLY;
  xlink_process();
  kx::RxLock lock;
  INT16 v = kx::load(last_sysvread_reply);
  if (v != KX_NO_REPLY && buf) std::strcpy(buf, last_sysvread_message);
  return v;
}

INT16 kestrix_last_message(char* buf) {
  if (kx::load(dummy_connected) || library_closed()) return 0;
  xlink_process();
  kx::RxLock lock;
  if (buf) std::strcpy(buf, last_reply_message);
  return static_cast<INT16>(std::strlen(last_reply_message));
}

UINT32 kestrix_read_time(void) {
  if (kx::load(dummy_connected) || library_closed()) return 0;
  xlink_process();
  return kx::load(last_status_reply_time);
}

INT16 kestrix_user_menu_selection(void) {
  if (kx::load(dummy_connected) || library_closed()) return 0;
  xlink_process();
  kx::RxLock lock;
  INT16 v = kx::load(new_user_menu_sel) ? kx::load(last_user_menu_sel) : 0;
  kx::store(new_user_menu_sel, 0);
  return v;
}

INT16 kestrix_bitmap_ack_count(void) {
  kx::RxLock lock;
  return kx::exchange(bitmap_ack_count, 0);
}

}  // extern "C"

// ---- data packet processing ----
//
// Data packets carry a run of items, each a 2-byte header (bit 15: last in
// the packet, bit 14: event item, bits 13..0: body length) and a body in the
// sample or event coding.  The receive thread checks the packet sequence,
// keeps the newest sample and queues the items; the application takes them
// out one at a time with kestrix_get_next_data, decoding each in place.

#include <sched.h>

#include <cmath>

namespace {

// The item header word of the data packet's items.
constexpr UINT16 kItemLast = 0x8000;
constexpr UINT16 kItemEvent = 0x4000;
constexpr UINT16 kItemLength = 0x3FFF;

constexpr UINT32 kNoSernum = 0xFFFFFFFFu;
constexpr UINT16 kBlockItemMin = 2;  // a block item holds at least its code word
constexpr int kNewestMin = 5;
constexpr int kNewestMax = 103;
constexpr std::size_t kMaxCopy = ALL_DATA_BUFFER_SIZE;

// Event code 63 with no eye bits, then the end tag: marks a sequence gap.
byte lost_data_event_image[3] = {0x3F, 0x00, 0x00};

UINT32 last_data_sernum = kNoSernum;  // no packet accepted yet
// The blocks of the recording as their start and end items arrive (not as
// the program reads them): a recording whose blocks end without their end
// items lost them, which is reported where it happened.
bool arrived_sample_block;
bool arrived_event_block;
UINT32 lost_data_packets;
int lost_data_flag;
UINT32 unpacked_samples;
byte newest_sample_buffer[104];
int newest_sample_size;
INT16 have_newer_sample;
INT16 playback_rqst_pace;
double last_request_time_us = 4294967295.0;
bool sync_request_sending;  // a time-sync request is being sent

// Time of the last sample item seen on arrival, and the base that the
// newest sample's time increment counts from.  The newest sample is
// decoded against these, so that it neither takes nor gives a wrong base
// to the samples still waiting in the queue.
UINT32 arrival_sample_time_ms;
UINT32 newest_sample_base_ms;

bool data_calls_closed() {
  return kx::load(dummy_connected) || !kx::load(kestrix_initialized);
}

// Decoder state that a side decode (the newest sample, a discarded block
// item) must not take away from the item last delivered.
class DeliveredItemGuard {
 public:
  DeliveredItemGuard()
      : item_(current_link_state.last_data_item),
        time_ms_(last_sample_time),
        type_(last_unpacked_type),
        bsize_(last_unpacked_bsize),
        btype_(last_unpacked_btype) {}
  ~DeliveredItemGuard() {
    current_link_state.last_data_item = item_;
    last_sample_time = time_ms_;
    last_unpacked_type = type_;
    last_unpacked_bsize = bsize_;
    last_unpacked_btype = btype_;
  }
  DeliveredItemGuard(const DeliveredItemGuard&) = delete;
  DeliveredItemGuard& operator=(const DeliveredItemGuard&) = delete;

 private:
  ALL_DATA item_;
  UINT32 time_ms_;
  UINT16 type_, bsize_, btype_;
};

// Follows the sample times of the stream as items arrive.
void note_arrival_time(const kx::BeReader& r, std::size_t body, std::size_t len) {
  kx::BeReader b = r.sub(body, len);
  const UINT16 flags = b.u16(0);
  if (!b.ok() || !(flags & SF_IS_SAMPLE)) return;
  if (flags & SF_TIMESTAMP) {
    const UINT32 t = b.u32(2);
    if (b.ok()) arrival_sample_time_ms = t;
  } else {
    const std::uint8_t inc = b.u8(2);
    if (b.ok()) arrival_sample_time_ms += inc;
  }
}

void playback_request() {
  if (kx::load(playback_enabled)) {
    if ((playback_rqst_pace & 0xFF) == 0) send_playback_rqst();
    playback_rqst_pace++;
  }
}

INT16 queue_item(const void* body, UINT16 size, UINT16 cls);

// A recording's blocks ended without their end items: a lost-data report
// goes into the queue at this place.
void blocks_cut_short() {
  if (arrived_sample_block || arrived_event_block) {
    ++lost_data_packets;
    queue_item(lost_data_event_image, sizeof lost_data_event_image, VQ_EVENT);
  }
  arrived_sample_block = arrived_event_block = false;
}

void kestrix_data_preset() {
  kx::RxLock lock;
  ILINKDATA& ls = current_link_state;
  // The blocks that arrived stay open: the next recording's block start
  // tells whether they ended.
  recording_left = false;
  playback_rqst_pace = 1;
  last_data_sernum = kNoSernum;
  lost_data_packets = 0;
  lost_data_flag = 0;
  vqueue_discarded = 0;
  vqueue_read_discard_flags = 0;
  newest_sample_size = 0;
  have_newer_sample = 0;
  ls.block_number = ls.block_sample = ls.block_event = 0;
  ls.in_sample_block = ls.in_event_block = 0;
  ls.have_left_eye = ls.have_right_eye = 0;
  ls.sample_data = ls.event_data = ls.event_types = 0;
  kx::store(ls.prescaler, 10);
  kx::store(ls.vprescaler, 10);
  ls.pprescaler = 1;
  ls.hprescaler = 1;
  ls.last_resx = ls.last_resy = 220;
  ls.last_pupil[0] = ls.last_pupil[1] = 0;
  ls.last_status = 0;
  ls.control_read = 0;
  ls.first_in_block = 0;
  kestrix_data_status();
}

// The queue figures of the link state; the rx exclusion is held.
void refresh_queue_figures() { kx::queue_figures(current_link_state); }

// Decoding an item the queue holds.  Its length is always known; a body
// too short for a flag or code word (which the decoder, given a length of
// 0, would take as vouched for) holds nothing to decode (take_item checks
// the same).
int decode_queued_event(byte* p, int size) { return size >= 2 ? kx::decode_event(p, size) : -1; }

// True for an event item that the decoder could not even identify: it is
// passed over rather than delivered as a copy of the previous item.
bool unidentified_event(int result) { return result == -1; }

// An item the queue took out to make room for a newer one: the loss is
// reported to the reader, and the stream's sample times and block state
// still follow the item.
void item_discarded(byte* body, UINT16 size, UINT16 cls) {
  lost_data_flag = 1;
  if (cls == VQ_SAMPLE) kx_follow_sample_time(body, size);
  if (cls == VQ_CONTROL) {
    // Block flags, rates and prescalers still follow the stream, but the
    // item delivered last stays as it was.
    DeliveredItemGuard keep;
    decode_queued_event(body, size);
  }
}

// Queues one item; returns the number of older items discarded for it, or
// -1 when it cannot be stored.
INT16 queue_item(const void* body, UINT16 size, UINT16 cls) {
  if (!body) return -1;
  INT16 discarded = 0;
  for (;;) {
    const int r = kx::queue_make_room(size);
    if (r < 0) return -1;
    if (r == 0) break;
    ++discarded;
    item_discarded(vqueue_read_ptr, vqueue_read_size, vqueue_read_type);
  }
  kx::queue_append(body, size, cls);
  return discarded;
}

}  // namespace

void kx::settle_block_edges(bool data_packet) noexcept {
  // Data packets that come after the mode change are the recording's tail,
  // which may carry its block ends; the next packet of another kind comes
  // after the whole tail.
  if (!recording_left || data_packet) return;
  recording_left = false;
  blocks_cut_short();
  refresh_queue_figures();
}

extern "C" {

double trackertime = -1.0;
double trackertime_reset_at = -1.0;

void kestrix_data_proc(void* dp, UINT16 len) {
  if (!dp) return;
  kx::BeReader r(dp, len);
  if (!r.has(0, dat::kItems)) return;  // too short to be a data packet
  kx::RxHold lock;
  ILINKDATA& ls = current_link_state;
  playback_rqst_pace = 0;

  const UINT32 sn = r.u32(PHDR_SERNUM);
  const bool first_packet = last_data_sernum == kNoSernum;
  if (!first_packet) {
    if (sn <= last_data_sernum) return;  // duplicate or late
    if (sn - last_data_sernum != 1) {
      lost_data_packets += sn - last_data_sernum - 1;
      queue_item(lost_data_event_image, sizeof lost_data_event_image, VQ_EVENT);
    }
  }
  last_data_sernum = sn;
  ls.last_rcve_time = r.u32(PHDR_TX_MSEC);
  ls.packet_flags = r.u16(dat::kFlags);
  // A prescaler of 0 would turn every value into an infinity: read as 1.
  kx::store(ls.prescaler, kx::usable_prescaler(r.u16(dat::kPrescaler)));
  kx::store(ls.vprescaler, kx::usable_prescaler(r.u16(dat::kVprescaler)));
  ls.pprescaler = r.u16(dat::kPupil);
  kx::store(ls.samrate, r.u16(dat::kSamrate));

  const std::size_t items = dat::kItems + r.u8(dat::kExhdrsize);
  const UINT16 dlen = r.u16(dat::kDlen);

  // The newest sample, whether or not samples are queued; a reference
  // outside the datagram is ignored.
  const UINT16 lsoff = r.u16(dat::kLsoff);
  const UINT16 lslen = r.u16(dat::kLslen);
  const int nlen = static_cast<int>(lslen) - 2;
  const std::size_t newest_at = items + lsoff;  // its item header
  bool newest_here = false;
  if (lslen != 0 && nlen >= kNewestMin && nlen <= kNewestMax &&
      r.copy(newest_at + 2, newest_sample_buffer, static_cast<std::size_t>(nlen))) {
    newest_sample_size = nlen;
    have_newer_sample = 1;
    newest_sample_base_ms = arrival_sample_time_ms;
    newest_here = true;
  }

  if (dlen < 6) return;

  // The edges of a recording are followed in packets that the tracker
  // stamped with a recording mode.
  const INT16 mode = kx::load(current_kestrix_mode);
  const bool recording = kx::mode::is_recording(mode);
  if (first_packet && recording) {
    // A recording's first packet begins with its block start; one that
    // does not follows packets that were lost, and its blocks are open.
    const std::size_t at = dat::kItems + r.u8(dat::kExhdrsize);
    const UINT16 h = r.has(at, 3) ? r.u16(at) : 0;
    const int code = r.has(at, 3) ? (r.u8(at + 2) & 0x3F) : -1;
    if (!(h & kItemEvent) || (code != DT_SAMPLES_START && code != DT_EVENTS_START)) {
      arrived_sample_block = arrived_event_block = false;
      ++lost_data_packets;
      queue_item(lost_data_event_image, sizeof lost_data_event_image, VQ_EVENT);
      arrived_sample_block = ls.samples_on != 0;
      arrived_event_block = ls.events_on != 0;
    }
  }

  // Walk the items that arrived; one that runs past the datagram or past
  // dlen ends the walk.
  std::size_t pos = items;
  int remaining = dlen;
  while (remaining > 0 && r.has(pos, 2)) {
    const UINT16 h = r.u16(pos);
    remaining -= 2;
    const UINT16 blen = h & kItemLength;
    const std::size_t body = pos + 2;
    if (remaining < blen || !r.has(body, blen)) break;
    byte* bp = static_cast<byte*>(dp) + body;
    if (h & kItemEvent) {
      const int code = blen ? (bp[0] & 0x3F) : -1;
      if (code >= DT_SAMPLES_START && code <= DT_EVENTS_END) {
        const bool start = code == DT_SAMPLES_START || code == DT_EVENTS_START;
        bool& open = (code == DT_SAMPLES_START || code == DT_SAMPLES_END) ? arrived_sample_block
                                                                            : arrived_event_block;
        if (!start) {
          open = false;
        } else if (recording && blen >= kBlockItemMin) {
          if (open) blocks_cut_short();  // a new start ends the open blocks
          open = true;
        }
        queue_item(bp, blen, VQ_CONTROL);
      } else {
        if (ls.events_on) queue_item(bp, blen, VQ_EVENT);
        unpacked_samples++;
      }
    } else {
      if (newest_here && pos == newest_at) newest_sample_base_ms = arrival_sample_time_ms;
      note_arrival_time(r, body, blen);
      if (ls.samples_on) queue_item(bp, blen, VQ_SAMPLE);
    }
    pos = body + blen;
    remaining -= blen;
    if (h & kItemLast) break;
  }
  refresh_queue_figures();
}

// The item just taken out of the queue (vqueue_read_*) counts as discarded.
void vqueue_discard_process(void) {
  item_discarded(vqueue_read_ptr, vqueue_read_size, vqueue_read_type);
}

// The queue's write as programs call it: every item it discards on the way
// is reported, as for the items of data packets.
INT16 vqueue_write(void* s, UINT16 size, UINT16 type) { return queue_item(s, size, type); }

void* kestrix_data_status(void) {
  xlink_process();
  kx::RxHold lock;
  refresh_queue_figures();
  return &current_link_state;
}

INT16 kestrix_data_init(UINT16 size) {
  kx::RxLock lock;
  const INT16 r = init_vqueue(size);
  unpacked_samples = 0;
  return r;
}

INT16 kestrix_reset_data(INT16 clear) {
  if (!kx::load(kestrix_initialized)) return 0;
  xlink_process();
  kestrix_data_preset();
  if (clear) {
    kx::RxLock lock;
    vqueue_init();
  }
  return 0;
}

INT16 kestrix_get_next_dataex(void* buf) {
  if (kx::load(dummy_connected) && kx::dummy_gaze_on()) {  // the pointer's samples
    if (!kx::dummy_gaze_take()) return 0;
    if (buf) std::memcpy(buf, &current_link_state.last_data_item, sizeof(ISAMPLE));
    return DT_SAMPLE;
  }
  if (data_calls_closed()) return 0;
  xlink_process();
  kx::clock_probe();
  kx::RxHold lock;
  ILINKDATA& ls = current_link_state;
  ls.control_read = 0;
  ls.last_data_item_contents = 0;
  kx::TakenItem info;
  const INT16 type = kx::take_item(ls.last_data_item, info);
  if (info.control) ls.control_read = 1;
  if (info.taken) kx::set_last_item(ls.last_data_item, type, info);
  refresh_queue_figures();
  if (buf && type != 0) {
    std::size_t n = ls.last_data_buffer_size;
    if (n == sizeof(ISAMPLE))  // the usual case, copied as a whole record
      std::memcpy(buf, &ls.last_data_item, sizeof(ISAMPLE));
    else
      std::memcpy(buf, &ls.last_data_item, n < kMaxCopy ? n : kMaxCopy);
  }
  return type;
}

}  // extern "C"

INT16 kx::take_item(ALL_DATA& out, TakenItem& info, const FloatSampleTarget* as_float) noexcept {
  ILINKDATA& ls = current_link_state;
  info = TakenItem{};
  if (lost_data_flag) {
    // Items were discarded for lack of room: report that before anything
    // else; the classes lost reach the next item.
    lost_data_flag = 0;
    info.overflow = info.taken = true;
    return DT_LOST_DATA;
  }
  UINT16 gaps = 0;  // classes discarded before any item taken by this call
  for (;;) {
    if ((kx::load(ls.link_dstatus) & 0x02) && vqueue_sample_count + vqueue_event_count <= 3) playback_request();
    if (!kx::queue_read()) return 0;
    gaps |= static_cast<UINT16>(vqueue_read_discard_flags);
    byte* body = vqueue_read_ptr;
    const int size = vqueue_read_size;
    const UINT16 cls = vqueue_read_type;

    if (cls == VQ_SAMPLE && ls.samples_on) {
      if (size < 2) continue;
      if (as_float) {
        if (kx::decode_sample_float(body, size, *as_float->out, kx::load(ls.prescaler), as_float->nan) < 0) continue;
        info.contents = as_float->out->flags;
        info.as_float = true;
        break;
      }
      if (kx::decode_sample_into(body, size, out.is) < 0) continue;
      info.contents = out.is.flags;
      break;
    }
    if (cls == VQ_CONTROL) {
      // Block start/end items update the link state and are consumed,
      // also when their tags are cut short: none reaches the program.
      const int res = size >= 2 ? kx::decode_event_into(body, size, out) : -1;
      if (res <= 0) info.control = true;
      continue;
    }
    // A gap in the packet sequence is reported whether or not events
    // are on: with link samples alone it would otherwise go unseen.
    const bool lost_marker = cls == VQ_EVENT && size == static_cast<int>(sizeof lost_data_event_image) &&
                             std::memcmp(body, lost_data_event_image, sizeof lost_data_event_image) == 0;
    if (cls == VQ_EVENT && (ls.events_on || lost_marker)) {
      const int res = size >= 2 ? kx::decode_event_into(body, size, out) : -1;
      if (res < 0) {
        if (unidentified_event(res)) continue;
        break;
      }
      if (last_unpacked_btype == BUF_MESSAGE)
        info.contents = out.im.length;
      else if (last_unpacked_btype == BUF_EYE_EVENT)
        info.contents = out.ie.read;
      break;
    }
    // a sample while samples are off, an event while events are off
  }
  info.taken = true;
  info.buffer_type = last_unpacked_btype;
  info.buffer_size = last_unpacked_bsize;
  info.gaps = gaps;
  return static_cast<INT16>(last_unpacked_type);
}

void kx::set_last_item(const ALL_DATA& rec, INT16 type, const TakenItem& info) noexcept {
  ILINKDATA& ls = current_link_state;
  if (info.overflow) {
    ls.last_data_buffer_type = 0;
    ls.last_data_buffer_size = 0;
    ls.last_data_item_type = DT_LOST_DATA;
    return;
  }
  if (&rec != &ls.last_data_item) ls.last_data_item = rec;
  ls.last_data_item_time = rec.io.time;  // every record's time is its first field
  ls.last_data_item_contents = info.contents;
  ls.last_data_buffer_type = info.buffer_type;
  ls.last_data_buffer_size = info.buffer_size;
  ls.last_data_item_type = static_cast<UINT16>(type);
  ls.last_data_gap_types = info.gaps;
}

void kx::read_control_items() noexcept {
  while (kx::queue_head_class() == VQ_CONTROL) {
    // Classes discarded before these items still belong to the next item
    // the program reads.
    const UINT16 discarded = vqueue_discarded;
    if (!kx::queue_read()) break;
    vqueue_discarded = static_cast<UINT16>(discarded | static_cast<UINT16>(vqueue_read_discard_flags));
    int res;
    {
      DeliveredItemGuard keep;  // the program's last item stays what it read last
      res = decode_queued_event(vqueue_read_ptr, vqueue_read_size);
    }
    if (res <= 0) break;  // not a block start or end after all
  }
  refresh_queue_figures();
}

void kx::drop_head_item() noexcept {
  const UINT16 discarded = vqueue_discarded;
  if (kx::queue_read()) {
    vqueue_discarded = static_cast<UINT16>(discarded | static_cast<UINT16>(vqueue_read_discard_flags));
    if (vqueue_read_type == VQ_SAMPLE) kx_follow_sample_time(vqueue_read_ptr, vqueue_read_size);
  }
  refresh_queue_figures();
}

extern "C" {

INT16 kestrix_get_next_data(void* buf) {
  const INT16 r = kestrix_get_next_dataex(buf);
  if (r == 0) sched_yield();
  return r;
}

INT16 kestrix_newest_sample(void* buf) {
  if (kx::load(dummy_connected) && kx::dummy_gaze_on()) {
    ISAMPLE s;
    const int r = kx::dummy_gaze_newest(s);
    if (r >= 0 && buf) std::memcpy(buf, &s, sizeof s);
    return static_cast<INT16>(r);
  }
  if (data_calls_closed()) return -1;
  xlink_process();
  kx::RxHold lock;
  if ((newest_sample_size == 0 || have_newer_sample <= 0) &&
      (kx::load(current_link_state.link_dstatus) & 0x02))
    playback_request();
  if (newest_sample_size == 0) return -1;
  const INT16 r = have_newer_sample;
  have_newer_sample = 0;
  if (buf) {
    DeliveredItemGuard keep;
    last_sample_time = newest_sample_base_ms;
    if (unpack_sample(newest_sample_buffer, newest_sample_size) < 0) return -1;
    std::memcpy(buf, &current_link_state.last_data_item.is, sizeof(ISAMPLE));
  }
  return r;
}

double kestrix_tracker_time(void) {
  request_tracker_time_sync();
  double at, tt;
  {
    kx::RxLock lock;
    at = trackertime_reset_at;
    tt = trackertime;
  }
  return current_double_usec() - at + tt;
}

double kestrix_time_offset(void) {
  request_tracker_time_sync();
  kx::RxLock lock;
  return trackertime - trackertime_reset_at;
}

void request_tracker_time_sync(void) {
  const double now_us = current_double_usec();
  {
    kx::RxLock lock;
    // The send below comes back here from xlink_send; a request already
    // under way is never repeated from inside itself.
    if (sync_request_sending || now_us - trackertime_reset_at <= 100000.0 ||
        std::trunc(now_us / 1000.0) == std::trunc(last_request_time_us / 1000.0))
      return;
    last_request_time_us = now_us;
    sync_request_sending = true;
  }
  char text[] = "link_update_interval = 100";
  kestrix_timed_command(0, text);
  kx::RxLock lock;
  sync_request_sending = false;
}

// Every packet leaves through here.  After each one that went out, the
// tracker is asked for timing updates if they have stopped; that request
// comes back through here, and request_tracker_time_sync does not repeat
// itself from inside its own send.
INT16 xlink_send(byte* addr, void* pkt, UINT16 dsize) {
  const INT16 r = kx::net_send(addr, pkt, dsize);
  if (r == 0) request_tracker_time_sync();
  return r;
}

}  // extern "C"
