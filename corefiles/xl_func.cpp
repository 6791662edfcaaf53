// xl_func.cpp -- public queries of the protocol core: clocks and delays,
// tracker mode queries and data access.
#include "xl_link.h"

// ---- clocks and delays ----

#include "w32_time_internal.hpp"
//
// All of these count from the link clock's zero point (clock_zero_time).
// Millisecond and microsecond readings wrap modulo 2^32; compare them by
// unsigned subtraction.

// current_time and current_usec are the link clock's readings, inlined:
// they are read in every polling loop.
extern "C" UINT32 current_time(void) { return kx::clock::msec_now(); }

extern "C" UINT32 current_usec(void) { return kx::clock::usec_now(); }

// A null m still returns the milliseconds. Otherwise both parts come from one xlink_fine_time
// call, since two readings could fall on either side of a millisecond change and not belong
// together.
extern "C" UINT32 current_micro(MICRO* m) {
  if (!m) return xlink_fine_time(nullptr);
  UINT16 usec = 0;
  UINT32 ms = xlink_fine_time(&usec);
  m->msec = static_cast<INT32>(ms);
  m->usec = static_cast<INT16>(usec);
  return ms;
}

extern "C" double current_double_usec(void) { return xlink_double_usec(); }

// A busy wait: it neither sleeps nor yields, so it is as exact as the
// millisecond clock allows.  Window-system events queue up meanwhile.
extern "C" void msec_delay(UINT32 n) {
  // The unsigned difference stays right across the clock's wrap: from 0xFFFFFFF0 to 0x00000010 it
  // gives 32 ms. With n = 0 the loop body never runs, so xlink_process isn't called either.
  const UINT32 start_ms = current_time();
  while (current_time() - start_ms < n) xlink_process();
}

// ---- tracker mode and calibration state ----

#include <cstring>

#include "xl_atomic.hpp"
#include "xl_clock.hpp"
#include "xl_hot.hpp"
#include "xl_watch.hpp"

namespace {
// The guards of the queries below and of the data access calls.
bool lib_open() { return kx::load(kestrix_initialized) != 0; }
bool in_dummy() { return kx::load(dummy_connected) != 0; }
}  // namespace

extern "C" INT16 kestrix_tracker_mode(void) {
  if (!lib_open()) return 0;
  xlink_process();
  return kx::load(current_kestrix_mode);
}

extern "C" INT16 kestrix_in_setup(void) {
  if (!lib_open()) return 0;
  xlink_process();
  // The result is the masked mode bit itself, not 1, so test it for nonzero.
  return static_cast<INT16>(kestrix_current_mode() & MODE_FLAG_SETUP);
}

// Succeeds once the command that started a mode switch has been answered
// with success and the tracker has finished the switch.
extern "C" INT16 kestrix_wait_for_mode_ready(UINT32 maxwait) {
  xlink_process();
  if (in_dummy()) return 1;
  if (!lib_open() || !kx::load(is_connected)) return KX_ERR_NOT_CONNECTED;
  // A zero wait only peeks: the completion flag stays set for a later call, and the command's
  // result isn't looked at. The loop below consumes the flag instead.
  if (maxwait == 0) return kx::load(mode_switch_complete) ? 1 : 0;
  const UINT32 start_ms = current_time();
  while (current_time() - start_ms < maxwait) {
    kx::link_watch();
    kx::clock_probe();
    if (!kx::load(is_connected)) return KX_ERR_NOT_CONNECTED;
    xlink_process();
    const INT16 result = kestrix_command_result();
    // Until the command is answered the completion flag is left alone, so a switch is not reported
    // before its command has succeeded.
    if (result == KX_NO_REPLY) {
      kx::cpu_relax();
      continue;
    }
    if (result != 0) return result;
    // The exchange clears the flag as it reads it, so one finished switch satisfies one wait. If
    // the flag is still 0, the command has succeeded but the switch is under way, and the loop
    // goes on until maxwait, which ends in 0.
    if (kx::exchange(mode_switch_complete, 0)) return 1;
    if (!kx::load(is_connected)) return -1;
    kx::cpu_relax();
  }
  return 0;
}

extern "C" INT16 kestrix_cal_result(void) {
  if (in_dummy()) return KX_NO_REPLY;
  if (!lib_open()) return 27;
  xlink_process();
  // Each result is handed out once: the exchange leaves KX_NO_REPLY behind, which further calls
  // return until a new result is stored.
  return kx::exchange(driftcorr_result, KX_NO_REPLY);
}

extern "C" INT16 kestrix_target_check(INT16* x, INT16* y) {
  if (!lib_open()) return 0;
  xlink_process();
  kx::RxLock lock;  // position and visibility come from one status packet
  if (x) *x = kx::load(current_fixation_target_x);
  if (y) *y = kx::load(current_fixation_target_y);
  return kx::load(fixation_target_visible);
}

extern "C" INT16 kestrix_is_connected(void) {
  // Dummy mode is tested before the open check and answers -1, so a caller that only tests for
  // nonzero takes it as connected, while one that compares with 1 can tell the two apart.
  if (in_dummy()) return -1;
  if (!lib_open()) return 0;
  xlink_process();
  kx::link_watch();
  kx::clock_probe();
  return kx::load(is_connected);
}

extern "C" INT16 kestrix_poll_responses(void) {
  if (!lib_open()) return 0;
  xlink_process();
  return static_cast<INT16>(kx::load(current_link_state.poll_responses));
}

// resp 0 is this computer, -1 and -2 are the broadcast addresses, and 1 up to poll_responses are
// the nodes that answered, so resp 1 reads nodes[0]. With a null data the call only tells whether
// resp is valid.
extern "C" INT16 kestrix_get_node(INT16 resp, void* data) {
  if (!lib_open()) return 0;
  xlink_process();
  // addr and name may point into the shared link state, so the lock has to be held until both are
  // copied out below.
  kx::RxLock lock;
  const byte* addr = nullptr;
  const char* name = nullptr;
  switch (resp) {
    case 0:
      addr = current_link_state.our_address;
      name = current_link_state.our_name;
      break;
    case -1:
      addr = eye_broadcast_address;
      name = "eye broadcast";
      break;
    case -2:
      addr = rem_broadcast_address;
      name = "rem broadcast";
      break;
    default:
      if (resp < 1 || resp > kx::load(current_link_state.poll_responses)) return -1;
      addr = current_link_state.nodes[resp - 1].addr;
      name = current_link_state.nodes[resp - 1].name;
      break;
  }
  if (data) {
    KXNODE* node = static_cast<KXNODE*>(data);
    std::memcpy(node->addr, addr, sizeof(KXADDR));
    // The length stops one short of the field, which leaves room for the terminator and also
    // bounds a name that has none. Bytes of node->name after the terminator keep their old
    // content.
    std::size_t n = strnlen(name, sizeof node->name - 1);
    std::memcpy(node->name, name, n);
    node->name[n] = '\0';
  }
  return 0;
}

extern "C" INT16 kestrix_position_prescaler(void) {
  // 10 is also the factor by which the dummy samples in xl_dummy_gaze.cpp are multiplied, so the
  // two must change together.
  if (in_dummy() || !lib_open()) return 10;
  xlink_process();
  return static_cast<INT16>(kx::load(current_link_state.prescaler));
}

extern "C" INT16 kestrix2_mode_data(INT16* sample_rate, INT16* crmode, INT16* file_filter,
                                    INT16* link_filter) {
  UINT16 word, rate;
  {
    kx::RxLock lock;
    word = current_link_state.reserved;
    rate = current_link_state.samrate;
  }
  // The top bit marks the word as filled in; without it the outputs stay untouched. The low three
  // hex digits are the fields: 0x8321 gives crmode 3, file filter 2 and link filter 1. samrate is
  // held in tenths, so 10000 comes out as 1000.
  if (!(word & 0x8000)) return -1;
  if (sample_rate) *sample_rate = static_cast<INT16>(rate / 10);
  if (crmode) *crmode = static_cast<INT16>((word >> 8) & 0x0F);
  if (file_filter) *file_filter = static_cast<INT16>((word >> 4) & 0x0F);
  if (link_filter) *link_filter = static_cast<INT16>(word & 0x0F);
  return 0;
}

// ---- data access ----
//
// Queries and conveniences over the data calls of the packet processing
// module: switching link data on and off, counting and waiting, the last
// item again, and the floating-point forms of samples and events.

namespace {

// Stays -1 until a packet has flagged an eye.
int remembered_eye = -1;  // kestrix_eye_available's last answer

constexpr std::size_t kMaxDataCopy = ALL_DATA_BUFFER_SIZE;

// The caller holds the RxLock, so that size and item belong together, and buf must have room for
// last_data_buffer_size bytes, capped at kMaxDataCopy.
void copy_last_item(void* buf) {
  const ILINKDATA& ls = current_link_state;
  std::size_t n = ls.last_data_buffer_size;
  if (n > kMaxDataCopy) n = kMaxDataCopy;
  std::memcpy(buf, &ls.last_data_item, n);
}

// A position or velocity held as value x prescaler.
float scaled(INT16 v, UINT16 p) {
  // The marker must be caught before the division: with a prescaler of 10 it would come out as
  // -3276.8 and pass for a real position.
  if (v == VALUE_MISSING) return -32768.0f;
  return static_cast<float>(v) / static_cast<float>(p);
}

// Only gaze and resolution carry the prescaler: a gx of 5123 with p = 10 becomes 512.3. The other
// values are converted as they are, so a missing one keeps its integer marker's value as a float.
void sample_to_float(const ISAMPLE& s, FSAMPLE& f, UINT16 p) {
  f.time = s.time;
  f.type = DT_SAMPLE;
  f.flags = s.flags;
  for (int i = 0; i < 2; ++i) {
    f.px[i] = s.px[i];
    f.py[i] = s.py[i];
    f.hx[i] = s.hx[i];
    f.hy[i] = s.hy[i];
    f.pa[i] = s.pa[i];
    f.gx[i] = scaled(s.gx[i], p);
    f.gy[i] = scaled(s.gy[i], p);
  }
  f.rx = scaled(s.rx, p);
  f.ry = scaled(s.ry, p);
  f.status = s.status;
  f.input = s.input;
  f.buttons = s.buttons;
  f.htype = s.htype;
  std::memcpy(f.hdata, s.hdata, sizeof f.hdata);
}

void event_to_float(const IEVENT& e, FEVENT& f, UINT16 p, UINT16 vp) {
  f.time = e.time;
  f.type = e.type;
  f.read = e.read;
  f.eye = e.eye;
  f.sttime = e.sttime;
  f.entime = e.entime;
  f.hstx = e.hstx;
  f.hsty = e.hsty;
  f.henx = e.henx;
  f.heny = e.heny;
  f.havx = e.havx;
  f.havy = e.havy;
  // Pupil positions are unscaled; gaze positions carry the prescaler.
  const bool pupil = e.read & RD_PUPIL_POS;
  // A gstx of 5120 with p = 10 becomes 512.0 as gaze but stays 5120.0 as a pupil position. The
  // velocities below have a prescaler of their own, vp.
  auto pos = [&](INT16 v) { return pupil ? static_cast<float>(v) : scaled(v, p); };
  f.gstx = pos(e.gstx);
  f.gsty = pos(e.gsty);
  f.genx = pos(e.genx);
  f.geny = pos(e.geny);
  f.gavx = pos(e.gavx);
  f.gavy = pos(e.gavy);
  f.sta = e.sta;
  f.ena = e.ena;
  f.ava = e.ava;
  f.avel = scaled(e.avel, vp);
  f.pvel = scaled(e.pvel, vp);
  f.svel = scaled(e.svel, vp);
  f.evel = scaled(e.evel, vp);
  f.supd_x = scaled(e.supd_x, p);
  f.eupd_x = scaled(e.eupd_x, p);
  f.supd_y = scaled(e.supd_y, p);
  f.eupd_y = scaled(e.eupd_y, p);
  f.status = e.status;
}

}  // namespace

extern "C" {

INT16 kestrix_get_last_data(void* buf) {
  if (in_dummy()) return KX_NO_REPLY;
  if (!lib_open()) return -1;
  xlink_process();
  kx::RxLock lock;
  // The item is copied, not consumed, so repeated calls give the same one until another is read. A
  // null buf just asks for the type, and type 0 leaves buf unwritten.
  if (buf && current_link_state.last_data_item_type != 0) copy_last_item(buf);
  return static_cast<INT16>(current_link_state.last_data_item_type);
}

INT16 kestrix_data_switch(UINT16 flags) {
  xlink_process();
  {
    kx::RxLock lock;
    current_link_state.samples_on = (flags & 0x04) ? 1 : 0;
    current_link_state.events_on = (flags & 0x08) ? 1 : 0;
  }
  kestrix_reset_data(0);
  return 0;
}

INT16 kestrix_data_count(INT16 samples, INT16 events) {
  if (!lib_open() || in_dummy()) return 0;
  const ILINKDATA* ls = static_cast<const ILINKDATA*>(kestrix_data_status());
  // Both counts are read under one lock, so the sum describes a single moment of the queue.
  kx::RxLock lock;
  int n = samples ? ls->queued_samples : 0;
  if (events) n += ls->queued_events;
  return static_cast<INT16>(n);
}

INT16 kestrix_eye_available(void) {
  if (in_dummy()) return EYE_BOTH;
  if (!lib_open()) return -1;
  xlink_process();
  kx::RxLock lock;
  const UINT16 f = current_link_state.packet_flags;
  // 0x8000 stands for the left eye and 0x4000 for the right, so 0xC000 is both. With neither bit
  // set no branch runs and the previous answer is given again.
  if ((f & 0x8000) && (f & 0x4000))
    remembered_eye = EYE_BOTH;
  else if (f & 0x8000)
    remembered_eye = EYE_LEFT;
  else if (f & 0x4000)
    remembered_eye = EYE_RIGHT;
  return static_cast<INT16>(remembered_eye);
}

UINT16 kestrix_sample_data_flags(void) {
  if (in_dummy()) return 0xFFFF;
  if (!lib_open()) return 0;
  xlink_process();
  kx::RxLock lock;
  return current_link_state.sample_data;
}

UINT16 kestrix_event_data_flags(void) {
  if (in_dummy()) return 0xFFFF;
  if (!lib_open()) return 0;
  xlink_process();
  kx::RxLock lock;
  return current_link_state.event_data;
}

UINT16 kestrix_event_type_flags(void) {
  if (in_dummy()) return 0xFFFF;
  if (!lib_open()) return 0;
  xlink_process();
  kx::RxLock lock;
  return current_link_state.event_types;
}

INT16 kestrix_in_data_block(INT16 samples, INT16 events) {
  if (in_dummy()) return 1;
  if (!lib_open()) return 0;
  xlink_process();
  kx::RxLock lock;
  return ((samples && current_link_state.in_sample_block) ||
          (events && current_link_state.in_event_block))
             ? 1
             : 0;
}

INT16 kestrix_wait_for_block_start(UINT32 maxwait, INT16 samples, INT16 events) {
  if (!lib_open()) return 0;
  xlink_process();
  const UINT32 start_ms = current_time();
  while (current_time() - start_ms < maxwait) {
    // The test sits inside the loop, so a maxwait of 0 returns 0 even in dummy mode.
    if (in_dummy()) return 1;
    kx::link_watch();
    kx::clock_probe();
    if (!kx::load(is_connected)) return KX_ERR_NOT_CONNECTED;
    xlink_process();
    bool missing;
    {
      kx::RxLock lock;
      // Block start items at the head of the queue are read here, and no
      // further: the first sample or event of the block stays queued for
      // the caller.  Items ahead of the block start are passed over.
      kx::read_control_items();
      // Each kind asked for must have its block open, so asking for both waits for both; asking
      // for neither succeeds on the first pass.
      missing = (samples && !current_link_state.in_sample_block) ||
                (events && !current_link_state.in_event_block);
      // One item is dropped per pass, and the next pass reads control items again before dropping
      // more. With two old samples ahead of the block start, the third pass finds it.
      if (missing && kx::queue_head_class() != 0) kx::drop_head_item();
    }
    if (!missing) return 1;
    kx::cpu_relax();
  }
  return 0;
}

INT16 kestrix_wait_for_data(UINT32 maxwait, INT16 samples, INT16 events) {
  const UINT32 start_ms = current_time();
  while (current_time() - start_ms < maxwait) {
    if (in_dummy()) return 1;
    kx::link_watch();
    kx::clock_probe();
    if (!kx::load(is_connected)) return KX_ERR_NOT_CONNECTED;
    xlink_process();
    {
      kx::RxLock lock;
      // Either kind is enough here, unlike in kestrix_wait_for_block_start, and the item stays
      // queued for the caller to read.
      if ((samples && current_link_state.queued_samples) ||
          (events && current_link_state.queued_events))
        return 1;
    }
    kx::cpu_relax();
  }
  return 0;
}

INT16 kestrix_get_sample(void* sample) {
  if (in_dummy() || !lib_open()) return 0;
  xlink_process();
  // Events queued ahead of the sample are taken off and lost to the caller. The count is tested
  // before each read, so events are left alone when no sample is queued.
  while (kestrix_data_count(1, 0) != 0) {
    xlink_process();
    if (kestrix_get_next_data(nullptr) == DT_SAMPLE) {
      kestrix_get_last_data(sample);
      return 1;
    }
  }
  return 0;
}

int kestrix_int_to_float(void* idata, void* fdata) {
  if (!idata || !fdata) return 0;
  const INT16 type = static_cast<const ALL_DATA*>(idata)->io.type;
  // Samples and the event types 1 to 10 have a float form; for other types the 0 returned tells
  // the caller that fdata was not written.
  if (type != DT_SAMPLE && (type < 1 || type > 10)) return 0;
  UINT16 p, vp;
  {
    kx::RxLock lock;
    p = kx::load(current_link_state.prescaler);
    vp = kx::load(current_link_state.vprescaler);
  }
  if (type == DT_SAMPLE)
    sample_to_float(*static_cast<const ISAMPLE*>(idata), *static_cast<FSAMPLE*>(fdata), p);
  else
    event_to_float(*static_cast<const IEVENT*>(idata), *static_cast<FEVENT*>(fdata), p, vp);
  return 1;
}

INT16 kestrix_get_float_data(void* buf) {
  xlink_process();
  kx::RxLock lock;
  // The conversion runs as part of the condition: when it returns 0, the item has no float form
  // and is copied as it stands. kestrix_int_to_float takes the RxLock again while it is held here,
  // so the lock must allow nesting on one thread.
  if (buf && current_link_state.last_data_item_type != 0 &&
      !kestrix_int_to_float(&current_link_state.last_data_item, buf))
    copy_last_item(buf);
  return static_cast<INT16>(current_link_state.last_data_item_type);
}

INT16 kestrix_newest_float_sample(void* buf) {
  ISAMPLE s;
  const INT16 r = kestrix_newest_sample(&s);
  // A result of 0 fills buf too; only a negative one leaves it unwritten.
  if (r >= 0 && buf) kestrix_int_to_float(&s, buf);
  return r;
}

}  // extern "C"
