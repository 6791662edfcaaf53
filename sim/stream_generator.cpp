// stream_generator.cpp -- packetizes the simulated participant's samples
// and events into data packets, one recording at a time.
#include "stream_generator.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>

#include "stream_shared.hpp"
#include "trackersim.hpp"
#include "wire.hpp"

namespace kxsim {

namespace {

// DATA_PKT layout.
constexpr size_t kDataHeader = 44;
constexpr size_t kItemRoom = kMaxDatagram - kDataHeader;  // 536
constexpr size_t kOffDlen = 20, kOffExhdr = 22, kOffVersion = 23, kOffUpdlast = 24,
                 kOffFirst = 25, kOffLsoff = 26, kOffLslen = 28, kOffPrescaler = 30,
                 kOffVprescaler = 32, kOffPupil = 34, kOffFlags = 36, kOffSamrate = 38;
// Each item begins with a 16-bit word: these two flags on top and the length of the body in the
// low 14 bits.
constexpr uint16_t kItemLast = 0x8000, kItemEvent = 0x4000;

// Values out of range stick at the limit instead of wrapping: 40000 becomes 32767. The lower limit
// is -32767, so -32768 never comes out of a computed value.
INT16 s16(double v) {
  const double r = std::round(v);
  return static_cast<INT16>(std::clamp(r, -32767.0, 32767.0));
}
UINT16 u16(double v) {
  const double r = std::round(v);
  return static_cast<UINT16>(std::clamp(r, 0.0, 65535.0));
}

}  // namespace

// ============================================================ generator

struct StreamGenerator::Impl {
  // One item waiting for a packet, with either event or sample set. An event is encoded when it is
  // queued; a sample is encoded only in pack(), because the form of its time depends on its place
  // in the packet.
  struct Pending {
    bool event = false;
    bool sample = false;
    ISAMPLE s{};                 // a sample, its flags without SF_TIMESTAMP
    std::vector<uint8_t> body;   // an event's encoded body
    SentItem rec;
  };

  StreamConfig cfg;
  uint16_t flags = 0;
  bool link_samples = false, link_events = false;
  uint32_t start_ms = 0;
  double interval_ms = 1.0;
  int spp = 4;
  // Eye masks: bit 0 is the left eye (index 0), bit 1 the right eye (index 1).
  uint8_t sample_eyes = 3, event_eyes = 3, packet_eyes = 3;
  uint16_t sample_flag_word = SF_IS_SAMPLE;

  std::unique_ptr<Participant> own;
  // Points either to own or to the caller's participant, which must then outlive the generator.
  Participant* part = nullptr;

  std::deque<Pending> pending;
  // The number of samples in pending. step_one() raises it and pack() lowers it, and next() relies
  // on it to decide when to stop generating.
  int pending_samples = 0;
  // Messages and button or input events that wait for the next step, whose time they take.
  std::vector<Ext> ext;
  uint16_t buttons = 0, inputs = 0;
  uint64_t steps = 0;
  double last_t = 0;
  uint32_t last_time = 0;
  // The end comes in stages: ending asks for it, closed says that the closing items are queued,
  // and done says that every packet was handed out.
  bool started = false, ending = false, closed = false, done = false;
  uint32_t sernum = 1;
  uint64_t packet_index = 0;
  std::function<void(const Frame*, const std::vector<EyeEventInfo>&)> on_step;

  Frame frame;
  std::vector<EyeEventInfo> evs;
  // replay
  std::shared_ptr<const Recording> keep_replay;
  const RecordedTrial* rtrial = nullptr;
  size_t rpos = 0, repos = 0;
  double rshift = 0;
  bool rdone = false;
  uint16_t rstatus = 0;
  bool replay_step(double& t);
  void replay_events(uint32_t upto, bool all);
  // One encoding buffer for everything, overwritten even by sample_len_inc(), so its bytes must be
  // copied out before the next encode call.
  uint8_t scratch[kMaxItemBody];

  // Computed from the step's index instead of by adding up intervals, so rounding errors do not
  // accumulate. With a start of 1000 and 2 ms steps, step 3 is at 1006.
  double t_of(uint64_t i) const { return start_ms + static_cast<double>(i) * interval_ms; }

  void push_event(std::vector<uint8_t> body, SentItem rec) {
    Pending p;
    p.event = true;
    p.body = std::move(body);
    p.rec = rec;
    pending.push_back(std::move(p));
  }
  void push_encoded(size_t n, const SentItem& rec) {
    // A length of 0 means that nothing was encoded, and the item is then left out of the stream.
    if (n) push_event(std::vector<uint8_t>(scratch, scratch + n), rec);
  }

  void push_control(uint16_t code, uint32_t time) {
    ControlItem c;
    c.code = code;
    c.time = time;
    c.rate_hz = static_cast<uint32_t>(cfg.rate_hz);
    // 1000 Hz gives 2, 500 Hz gives 4. Above 2000 Hz the division gives 0, which the outer max
    // raises to 1.
    c.samdiv = static_cast<uint16_t>(std::max(1, 2000 / std::max(cfg.rate_hz, 1)));
    c.prescaler = cfg.prescaler;
    c.vprescaler = cfg.vprescaler;
    c.pprescaler = cfg.pprescaler;
    c.hprescaler = cfg.hprescaler;
    c.sample_data = static_cast<uint16_t>(sample_flag_word & ~SF_IS_SAMPLE);
    c.event_data = cfg.event_data;
    // The event types keep the low 14 bits, and the top two say which eyes have events: 0x8000
    // left, 0x4000 right.
    c.event_types = static_cast<uint16_t>((cfg.event_types & 0x3FFF) |
                                          ((event_eyes & 1) ? 0x8000 : 0) |
                                          ((event_eyes & 2) ? 0x4000 : 0));
    c.mode_word = cfg.mode.word();
    SentItem rec;
    rec.kind = ItemKind::Control;
    rec.type = code;
    rec.size = ILINKDATA_BUFFER_SIZE;
    rec.control = c;
    push_encoded(encode_control(c, scratch, sizeof scratch), rec);
  }

  // An event passes when its eye, then its type, is selected; unknown codes are refused. This
  // filters the link only, as the step observer is given the events unfiltered.
  bool event_wanted(const EyeEventInfo& ev) const {
    if (!(event_eyes & (1u << ev.eye))) return false;
    const uint16_t t = cfg.event_types;
    switch (ev.code) {
      case EV_START_FIX: case EV_END_FIX: if (!(t & ET_FIXATION)) return false; break;
      case EV_FIX_UPDATE: if (!(t & ET_FIXUPDATE)) return false; break;
      case EV_START_SACC: case EV_END_SACC: if (!(t & ET_SACCADE)) return false; break;
      case EV_START_BLINK: case EV_END_BLINK: if (!(t & ET_BLINK)) return false; break;
      default: return false;
    }
    // With ED_NOSTART, events that have no end yet, such as the start of a fixation, are left out.
    if ((cfg.event_data & ED_NOSTART) && !ev.has_end) return false;
    return true;
  }

  // Chooses the fields that the encoder writes for an event of this code, from the data groups
  // selected in the configuration. Blinks return early with times alone, so they get neither
  // positions nor status.
  uint32_t event_fields(uint16_t code) const {
    const uint16_t d = cfg.event_data;
    uint32_t f = EF_START_TIME;
    if (!(d & ED_GAZE)) f |= EF_PUPIL_POSITIONS;
    switch (code) {
      case EV_START_BLINK: return EF_START_TIME;
      case EV_END_BLINK: return EF_START_TIME | EF_END_TIME;
      case EV_START_FIX: case EV_START_SACC:
        f |= EF_START_POS;
        if (d & ED_HREF) f |= EF_START_HREF;
        if (d & ED_GAZERES) f |= EF_START_RES;
        if (d & ED_AREA) f |= EF_START_PUPIL;
        if (d & ED_VELOCITY) f |= EF_START_VEL;
        break;
      case EV_END_SACC:
        f |= EF_END_TIME | EF_START_POS | EF_END_POS;
        if (d & ED_HREF) f |= EF_START_HREF | EF_END_HREF;
        if (d & ED_GAZERES) f |= EF_START_RES | EF_END_RES;
        if (d & ED_AREA) f |= EF_START_PUPIL | EF_END_PUPIL;
        if (d & ED_VELOCITY) f |= EF_START_VEL | EF_END_VEL | EF_AVG_VEL | EF_PEAK_VEL;
        break;
      default:  // fixation end and update
        f |= EF_END_TIME | EF_START_POS | EF_END_POS | EF_AVG_POS;
        if (d & ED_HREF) f |= EF_START_HREF | EF_END_HREF | EF_AVG_HREF;
        if (d & ED_GAZERES) f |= EF_START_RES | EF_END_RES;
        if (d & ED_AREA) f |= EF_START_PUPIL | EF_END_PUPIL | EF_AVG_PUPIL;
        if (d & ED_VELOCITY) f |= EF_START_VEL | EF_END_VEL | EF_AVG_VEL | EF_PEAK_VEL;
        break;
    }
    if (d & ED_STATUS) f |= EF_STATUS;
    return f;
  }

  void push_eye_event(const EyeEventInfo& ev) {
    const double pre = cfg.prescaler, vpre = cfg.vprescaler;
    const bool gaze = cfg.event_data & ED_GAZE;
    IEVENT e;
    std::memset(&e, 0, sizeof e);
    e.type = static_cast<INT16>(ev.code);
    e.eye = static_cast<INT16>(ev.eye);
    e.sttime = ev.sttime;
    e.entime = ev.entime;
    // Gaze goes out as a scaled integer: with a prescaler of 10, 512.3 becomes 5123. Raw pupil
    // positions, used when gaze is not selected, are not scaled.
    auto pos = [&](const double* g, const double* p, INT16& x, INT16& y) {
      x = gaze ? s16(g[0] * pre) : s16(p[0]);
      y = gaze ? s16(g[1] * pre) : s16(p[1]);
    };
    pos(ev.gst, ev.pst, e.gstx, e.gsty);
    pos(ev.gen, ev.pen, e.genx, e.geny);
    pos(ev.gav, ev.pav, e.gavx, e.gavy);
    e.hstx = s16(ev.hst[0]); e.hsty = s16(ev.hst[1]);
    e.henx = s16(ev.hen[0]); e.heny = s16(ev.hen[1]);
    e.havx = s16(ev.hav[0]); e.havy = s16(ev.hav[1]);
    e.sta = u16(ev.sta);
    e.ena = u16(ev.ena);
    e.ava = u16(ev.ava);
    e.svel = s16(ev.svel * vpre);
    e.evel = s16(ev.evel * vpre);
    e.avel = s16(ev.avel * vpre);
    e.pvel = s16(ev.pvel * vpre);
    e.supd_x = s16(ev.supd[0] * pre); e.supd_y = s16(ev.supd[1] * pre);
    e.eupd_x = s16(ev.eupd[0] * pre); e.eupd_y = s16(ev.eupd[1] * pre);
    e.status = ev.status;
    SentItem rec;
    rec.kind = ItemKind::EyeEvent;
    rec.type = ev.code;
    rec.size = IEVENT_BUFFER_SIZE;
    // The encoder also fills rec.data.ie with the decoded event. rec is passed by reference, so
    // push_encoded() copies it with that data in place.
    push_encoded(encode_eye_event(e, event_fields(ev.code), scratch, sizeof scratch, &rec.data.ie),
                 rec);
  }

  void push_ext(const Ext& x, uint32_t time) {
    const uint16_t t = cfg.event_types;
    SentItem rec;
    // Messages take a path of their own because their size depends on the text, so the encoder
    // sets rec.size.
    if (x.code == DT_MESSAGE) {
      if (!(t & ET_MESSAGE)) return;
      rec.kind = ItemKind::Message;
      rec.type = DT_MESSAGE;
      push_encoded(encode_message(time, x.text, scratch, sizeof scratch, &rec.data.im, &rec.size),
                   rec);
      return;
    }
    if (x.code == DT_BUTTONS && !(t & ET_BUTTON)) return;
    if (x.code == DT_INPUTS && !(t & ET_INPUT)) return;
    rec.kind = ItemKind::IoEvent;
    rec.type = x.code;
    rec.size = IOEVENT_BUFFER_SIZE;
    push_encoded(encode_io_event(x.code, time, x.data, scratch, sizeof scratch, &rec.data.io), rec);
  }

  // Uses the current frame and the latest button and input words. The flags stay without a full
  // time; pack() adds that where it is needed.
  void build_sample(ISAMPLE& s) const {
    std::memset(&s, 0, sizeof s);
    s.time = frame.time;
    s.type = DT_SAMPLE;
    s.flags = sample_flag_word;
    const double pre = cfg.prescaler;
    bool lost = false;
    for (int e = 0; e < 2; ++e) {
      // An eye that is not selected keeps the zeros from memset; only a selected eye without valid
      // data is marked missing below.
      if (!(sample_eyes & (1u << e))) continue;
      const EyeFrame& f = frame.eye[e];
      if (f.valid) {
        s.gx[e] = s16(f.gx * pre); s.gy[e] = s16(f.gy * pre);
        s.px[e] = s16(f.px); s.py[e] = s16(f.py);
        s.hx[e] = s16(f.hx); s.hy[e] = s16(f.hy);
        s.pa[e] = u16(f.pupil);
      } else {
        lost = true;
        s.gx[e] = s.gy[e] = s.px[e] = s.py[e] = s.hx[e] = s.hy[e] = VALUE_MISSING;
        s.pa[e] = 0;
      }
    }
    s.rx = s16(frame.resx * pre);
    s.ry = s16(frame.resy * pre);
    // A replay sends the status that replay_step() worked out; otherwise one selected eye without
    // data is enough to report the pupil as lost.
    s.status = rtrial ? rstatus : lost ? kStatusPupilLost : 0;
    s.input = inputs;
    s.buttons = buttons;
    // Head data: four words (target position x, y, distance in mm, flags).
    s.htype = 0x14;
    const double cx = cfg.participant.screen_w / 2.0;
    s.hdata[0] = s16(cx);
    s.hdata[1] = s16(cfg.participant.screen_h / 2.0);
    s.hdata[2] = 600;
    s.hdata[3] = 0;
  }

  // Makes one sample and what belongs to it, in a fixed order: the sample, its eye events, the
  // observer, then the waiting messages. Messages that the observer adds during its call therefore
  // still get this sample's time.
  void step_one() {
    double t = t_of(steps);
    evs.clear();
    if (rtrial) {
      // The recording has run out: nothing is counted or queued, and replay_step() has set ending
      // so that next() closes the stream.
      if (!replay_step(t)) return;
    } else {
      part->step(t, frame, evs);
    }
    ++steps;
    last_t = t;
    last_time = frame.time;
    if (link_samples) {
      Pending p;
      p.sample = true;
      build_sample(p.s);
      pending.push_back(std::move(p));
      ++pending_samples;
    }
    if (link_events)
      for (const EyeEventInfo& ev : evs)
        if (event_wanted(ev)) push_eye_event(ev);
    if (on_step) on_step(&frame, evs);
    flush_ext(frame.time);
  }

  void flush_ext(uint32_t time) {
    if (link_events)
      for (const Ext& x : ext) push_ext(x, time);
    // Cleared even when events are not sent, so that waiting items do not pile up.
    ext.clear();
  }

  // Queues everything that must still go out: events still open, waiting messages with the last
  // sample's time, then the end markers. The markers come last so that nothing follows them, and
  // closed is set only when all is queued.
  void close() {
    evs.clear();
    // With all set the time limit is ignored, so every recorded event that is left comes out.
    if (rtrial) replay_events(0, true);
    else part->finish(evs);
    if (link_events)
      for (const EyeEventInfo& ev : evs)
        if (event_wanted(ev)) push_eye_event(ev);
    // A null frame tells the observer that these events come without a sample.
    if (on_step && !evs.empty()) on_step(nullptr, evs);
    flush_ext(last_time);
    if (link_samples) push_control(DT_SAMPLES_END, last_time);
    if (link_events) push_control(DT_EVENTS_END, last_time);
    closed = true;
  }

  // Length of a sample's body with a 1-byte time increment.
  size_t sample_len_inc(const ISAMPLE& s) {
    ISAMPLE c = s;
    c.flags = static_cast<UINT16>(c.flags & ~SF_TIMESTAMP);
    // The sample's own time is passed as the previous one, so the increment is 0 and the length
    // can be measured before its neighbours in the packet are known.
    return encode_sample(c, c.time, scratch, sizeof scratch, tagged(), tagged());
  }
  static std::span<const TaggedEntry> tagged() {
    // Static, so that the span returned still points at live data after the call.
    static const TaggedEntry kEntry[] = {{1, {0, 0}}};
    return kEntry;
  }

  Step pack(BuiltPacket& out, std::vector<SentItem>& items);
};

// The next recorded sample into frame (false when the trial ran out), and
// the recorded events due by its time into evs.
bool StreamGenerator::Impl::replay_step(double& t) {
  // Setting ending here makes the next turn of the loop in next() call close().
  if (rpos >= rtrial->samples.size()) {
    rdone = true;
    ending = true;
    return false;
  }
  const RecordedSample& r = rtrial->samples[rpos++];
  const ParticipantConfig& pc = part->config();
  // rshift moves recorded times so that the first sample falls on the start: recorded at 5000 with
  // a start of 1000, the shift is -4000 and a sample at 5008 comes out at 1008.
  t = r.time + rshift;
  frame = Frame{};
  frame.time = static_cast<uint32_t>(std::llround(t));
  const double cx = pc.screen_w / 2.0, cy = pc.screen_h / 2.0;
  bool lost = false;
  for (int e = 0; e < 2; ++e) {
    EyeFrame& f = frame.eye[e];
    f.valid = r.eye[e];
    if (!f.valid) {
      lost = true;
      continue;
    }
    f.gx = r.gx[e];
    f.gy = r.gy[e];
    f.pupil = r.pa[e];
    if (r.has_pupil_xy) {
      f.px = r.px[e];
      f.py = r.py[e];
    } else {  // as the participant's camera would see it
      // Gaze at the centre of the screen gives -180 for the left eye and +180 for the right, with
      // f.py at 0.
      f.px = -(f.gx - cx) * 2.1 + (e ? 180.0 : -180.0);
      f.py = (f.gy - cy) * 2.1;
    }
    if (r.has_href) {
      f.hx = r.hx[e];
      f.hy = r.hy[e];
    } else {
      constexpr double kRad = 3.14159265358979323846 / 180.0;
      // Pixels from the centre become degrees through ppd, then a distance on a plane 15000 units
      // away. At 30 pixels per degree, 300 pixels are 10 degrees and give about 2645.
      f.hx = 15000.0 * std::tan((f.gx - cx) / pc.ppd * kRad);
      f.hy = 15000.0 * std::tan((f.gy - cy) / pc.ppd * kRad);
    }
  }
  // Counts as a blink only when both eyes have no data.
  frame.phase = lost && !frame.eye[0].valid && !frame.eye[1].valid ? Phase::Blink : Phase::Fixation;
  frame.resx = r.rx > 0 ? r.rx : pc.ppd;
  frame.resy = r.ry > 0 ? r.ry : pc.ppd;
  rstatus = r.status ? r.status : lost ? kStatusPupilLost : 0;
  // Takes the recorded time, not the shifted t, because the events' due times are unshifted as
  // well.
  replay_events(r.time, false);
  return true;
}

void StreamGenerator::Impl::replay_events(uint32_t upto, bool all) {
  const auto shifted = [&](uint32_t v) { return static_cast<uint32_t>(std::llround(v + rshift)); };
  // repos carries on from the previous call, so each event comes out once. The loop stops at the
  // first event not yet due, in the order the recording holds them.
  while (repos < rtrial->events.size() && (all || rtrial->events[repos].due() <= upto)) {
    const RecordedEvent& r = rtrial->events[repos++];
    EyeEventInfo ev;
    ev.code = r.code;
    ev.eye = r.eye;
    ev.sttime = shifted(r.sttime);
    ev.entime = r.has_end ? shifted(r.entime) : 0;
    ev.has_end = r.has_end;
    for (int i = 0; i < 2; ++i) {
      ev.gst[i] = r.gst[i];
      ev.gen[i] = r.gen[i];
      ev.gav[i] = r.gav[i];
    }
    // The recorded event has a single pupil value, which serves for start, end and average;
    // likewise the average velocity is taken as half the peak.
    ev.sta = ev.ena = ev.ava = r.ava;
    ev.pvel = r.pvel;
    ev.avel = r.pvel / 2;
    const double ppd = part->config().ppd;
    ev.supd[0] = ev.supd[1] = ev.eupd[0] = ev.eupd[1] = ppd;
    ev.status = r.code == EV_START_BLINK || r.code == EV_END_BLINK ? kStatusPupilLost : 0;
    evs.push_back(ev);
  }
}

// Works in two passes: the first plans how many items fit and how long each is, the second writes
// them. Which sample is the newest, and so carries the full time, is known only once the count is.
// next() calls this only with something pending.
StreamGenerator::Step StreamGenerator::Impl::pack(BuiltPacket& out, std::vector<SentItem>& items) {
  // Choose how many pending items fit: the first and the newest sample of
  // the packet carry the full time, the ones between an increment.
  struct Plan {
    bool full = false;
    size_t len = 0;
  };
  std::vector<Plan> plan;
  size_t used = 0, n = 0, extra_last = 0;
  bool have_prev = false;
  uint32_t prev = 0;
  for (const Pending& p : pending) {
    Plan pl;
    size_t cost, extra;
    if (p.sample) {
      const size_t inc_len = sample_len_inc(p.s);
      // The increment is a single byte, so a gap of more than 255 ms needs the full time, as does
      // a sample with none before it in the packet.
      pl.full = !cfg.time_increments || !have_prev || p.s.time - prev > 255;
      // A full time takes 4 bytes where the increment takes 1.
      pl.len = inc_len + (pl.full ? 3 : 0);
      cost = 2 + pl.len;
      // Room kept in case this sample turns out to be the newest and its time has to grow by 3
      // bytes.
      extra = pl.full ? 0 : 3;
    } else {
      pl.len = p.body.size();
      cost = 2 + pl.len;
      // The latest sample may still be the newest when events follow it, so its reserve stays in
      // force.
      extra = extra_last;
    }
    // Of the 536 bytes, 500 used plus a cost of 33 and a reserve of 3 just fits; one byte more
    // waits for the next packet. The first item is taken whatever its size, so that each call
    // makes progress.
    if (used + cost + extra > kItemRoom && n > 0) break;
    // The reserve is not added to used, since only one sample per packet can need it.
    used += cost;
    extra_last = extra;
    if (p.sample) {
      have_prev = true;
      prev = p.s.time;
    }
    plan.push_back(pl);
    ++n;
  }
  // The newest sample carries the full time too.
  for (size_t i = n; i-- > 0;)
    if (pending[i].sample) {
      if (!plan[i].full) {
        plan[i].full = true;
        plan[i].len += 3;
      }
      break;
    }

  out.bytes.assign(kDataHeader, 0);
  out.bytes.reserve(kMaxDatagram);
  out.info = SentPacket{};
  out.info.sernum = sernum;
  out.info.index = packet_index;
  uint32_t prev_time = 0;
  size_t newest_off = 0, newest_len = 0;
  uint16_t count = 0, nsamples = 0;
  for (size_t i = 0; i < n; ++i) {
    Pending& p = pending[i];
    const size_t at = out.bytes.size();
    size_t len = 0;
    if (p.sample) {
      if (plan[i].full) p.s.flags = static_cast<UINT16>(p.s.flags | SF_TIMESTAMP);
      // prev_time starts at 0, but the first sample of a packet carries its full time, so no
      // increment is ever taken from that 0.
      len = encode_sample(p.s, prev_time, scratch, sizeof scratch, tagged(), tagged());
      if (!len) continue;  // cannot happen for the samples built here
      prev_time = p.s.time;
      out.bytes.resize(at + 2 + len);
      std::memcpy(out.bytes.data() + at + 2, scratch, len);
      p.rec.kind = ItemKind::Sample;
      p.rec.type = DT_SAMPLE;
      p.rec.size = ISAMPLE_BUFFER_SIZE;
      // Keeps the sample in the form that decoding should yield, which is what compare_item()
      // compares with the received one.
      p.rec.data.is = decoded_sample(p.s);
      // Counted from the end of the header and starting at the item's 16-bit word, which is why
      // the length includes 2 more bytes.
      newest_off = at - kDataHeader;
      newest_len = len + 2;
      ++nsamples;
    } else {
      len = p.body.size();
      out.bytes.resize(at + 2 + len);
      std::memcpy(out.bytes.data() + at + 2, p.body.data(), len);
    }
    wire::put16(out.bytes.data() + at,
                static_cast<uint16_t>((p.event ? kItemEvent : 0) | (len & 0x3FFF)));
    // The serial number and packet index belong to the packet, so they are known only now and not
    // when the item was queued.
    p.rec.sernum = sernum;
    p.rec.packet = packet_index;
    items.push_back(p.rec);
    ++count;
  }
  // Mark the last item.
  if (count) {
    size_t at = kDataHeader, last = kDataHeader;
    // Items have no index, so the last one is found by stepping over each word and its body until
    // the end of the data.
    while (at < out.bytes.size()) {
      last = at;
      at += 2 + (wire::get16(out.bytes.data() + at) & 0x3FFF);
    }
    // The word is stored high byte first, so the flag goes into its first byte: 0x401C becomes
    // 0xC01C.
    out.bytes[last] = static_cast<uint8_t>(out.bytes[last] | (kItemLast >> 8));
  }
  for (size_t i = 0; i < n; ++i)
    if (pending[i].sample) --pending_samples;
  // What did not fit stays at the front of the queue and opens the next packet.
  pending.erase(pending.begin(), pending.begin() + static_cast<long>(n));

  uint8_t* b = out.bytes.data();
  b[0] = PKT_DATA;
  wire::put32(b + 4, sernum);
  const size_t dlen = out.bytes.size() - kDataHeader;
  wire::put16(b + kOffDlen, static_cast<uint16_t>(dlen));
  b[kOffExhdr] = 0;
  b[kOffVersion] = 1;
  b[kOffUpdlast] = 0;
  b[kOffFirst] = packet_index == 0 ? 1 : 0;
  // Offset and length are both 0 when the packet holds no sample.
  wire::put16(b + kOffLsoff, static_cast<uint16_t>(newest_len ? newest_off : 0));
  wire::put16(b + kOffLslen, static_cast<uint16_t>(newest_len));
  wire::put16(b + kOffPrescaler, cfg.prescaler);
  wire::put16(b + kOffVprescaler, cfg.vprescaler);
  wire::put16(b + kOffPupil, cfg.pprescaler);
  wire::put16(b + kOffFlags, static_cast<uint16_t>(((packet_eyes & 1) ? 0x8000 : 0) |
                                                   ((packet_eyes & 2) ? 0x4000 : 0)));
  // In tenths of a hertz: 1000 Hz is sent as 10000.
  wire::put16(b + kOffSamrate, static_cast<uint16_t>(cfg.rate_hz * 10));
  out.info.bytes = static_cast<uint16_t>(out.bytes.size());
  out.info.items = count;
  out.info.samples = nsamples;
  out.info.lsoff = static_cast<uint16_t>(newest_len ? newest_off : 0);
  out.info.lslen = static_cast<uint16_t>(newest_len);
  // The time of the last step generated, so several packets drained from the queue without a new
  // step are all due at the same time.
  out.due_ms = last_t;
  ++sernum;
  ++packet_index;
  return Step::Packet;
}

StreamGenerator::StreamGenerator(const StreamConfig& cfg, uint16_t flags, uint32_t start_ms,
                                 Participant* participant)
    : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.cfg = cfg;
  m.flags = flags;
  m.link_samples = flags & kLinkSamples;
  m.link_events = flags & kLinkEvents;
  m.start_ms = start_ms;
  m.last_time = start_ms;
  m.last_t = start_ms;
  m.sernum = cfg.first_sernum;
  const int rate = cfg.rate_hz > 0 ? cfg.rate_hz : 1000;
  // The corrected rate goes back into the copied configuration, because the control items and
  // packet headers read it from there.
  m.cfg.rate_hz = rate;
  m.interval_ms = 1000.0 / rate;
  // The default makes a packet cover about 4 ms: 4 samples at 1000 Hz, 2 at 500 Hz, and never
  // fewer than 1.
  m.spp = cfg.samples_per_packet > 0 ? cfg.samples_per_packet : std::max(1, rate / 250);
  const uint8_t tracked = eye_mask(cfg.eyes);
  uint8_t se = static_cast<uint8_t>(((cfg.sample_fields & SF_LEFT) ? 1 : 0) |
                                    ((cfg.sample_fields & SF_RIGHT) ? 2 : 0));
  // Naming no eye selects all tracked ones. Naming one narrows the choice but cannot add an
  // untracked eye: right only, with just the left tracked, gives 0.
  m.sample_eyes = static_cast<uint8_t>(tracked & (se ? se : 3));
  uint8_t ee = static_cast<uint8_t>(((cfg.event_types & ET_LEFT) ? 1 : 0) |
                                    ((cfg.event_types & ET_RIGHT) ? 2 : 0));
  m.event_eyes = static_cast<uint8_t>(tracked & (ee ? ee : 3));
  m.packet_eyes = tracked;
  const uint16_t groups = cfg.sample_fields & (SF_PUPIL_XY | SF_HEADREF_XY | SF_GAZE_XY |
                                               SF_RESOLUTION | SF_PUPIL_SIZE | SF_STATUS |
                                               SF_INPUTS | SF_BUTTONS | SF_HEAD | SF_TAGGED_A |
                                               SF_TAGGED_B);
  // The eye bits come from sample_eyes, not from the request, so the flag word names only eyes
  // whose data is really in the sample.
  m.sample_flag_word = static_cast<uint16_t>(groups | SF_IS_SAMPLE |
                                             ((m.sample_eyes & 1) ? SF_LEFT : 0) |
                                             ((m.sample_eyes & 2) ? SF_RIGHT : 0));
  // A participant passed in keeps its own gaze source; the stimulus prefix and script of the
  // configuration apply only to one made here.
  if (participant) {
    m.part = participant;
  } else {
    m.own = std::make_unique<Participant>(cfg.participant);
    m.own->source().set_stimulus_prefix(cfg.stimulus_prefix);
    m.own->source().set_script(cfg.gaze_script);
    m.own->source().start_script(start_ms);
    m.part = m.own.get();
  }
  // Fixation updates that are asked for without an interval come every 50 ms.
  if ((cfg.event_types & ET_FIXUPDATE) && cfg.participant.fixupdate_ms <= 0)
    m.part->set_fixupdate_ms(50.0);
  else
    m.part->set_fixupdate_ms(cfg.participant.fixupdate_ms);
  m.part->begin(start_ms);
  // A trial index beyond the recording leaves rtrial null, and the participant is simulated as
  // usual.
  if (cfg.replay && cfg.replay_trial < cfg.replay->trials.size()) {
    m.rtrial = &cfg.replay->trials[cfg.replay_trial];
    if (!m.rtrial->samples.empty()) m.rshift = static_cast<double>(start_ms) - m.rtrial->samples[0].time;
    m.cfg.replay.reset();
    // rtrial points into the recording, so the generator must hold a share of it for as long as it
    // lives.
    m.keep_replay = cfg.replay;
  }
}

StreamGenerator::~StreamGenerator() = default;

// Each call generates up to one packet's worth of steps and hands out one packet at most.
// Leftovers of a full packet go out on later calls, also after the close, and Done comes only when
// the queue is empty.
StreamGenerator::Step StreamGenerator::next(BuiltPacket& out, std::vector<SentItem>& items) {
  Impl& m = *impl_;
  if (m.done) return Step::Done;
  // Queued ahead of the first step, so the start markers precede every sample and event.
  if (!m.started) {
    m.started = true;
    if (m.link_samples) m.push_control(DT_SAMPLES_START, m.start_ms);
    if (m.link_events) m.push_control(DT_EVENTS_START, m.start_ms);
  }
  int stepped = 0;
  while (!m.closed) {
    // Checked before each step, so exactly sample_limit samples are made; 0 means no limit.
    if (m.ending || (m.cfg.sample_limit && m.steps >= m.cfg.sample_limit)) {
      m.close();
      break;
    }
    // With 4 samples per packet and 1 left over, only 3 steps are made. The limit on steps matters
    // when samples are not sent, because pending_samples then stays at 0.
    if (stepped >= m.spp || m.pending_samples >= m.spp) break;
    m.step_one();
    ++stepped;
  }
  if (m.pending.empty()) {
    if (m.closed) {
      m.done = true;
      return Step::Done;
    }
    // Nothing to send, as when only events are wanted and none occurred; due_ms still tells the
    // caller how far the simulated time has come.
    out.bytes.clear();
    out.due_ms = m.last_t;
    return Step::Idle;
  }
  return m.pack(out, items);
}

// The text waits until the next step or the close and is stamped with that time, not with the time
// of this call.
void StreamGenerator::add_message(const std::string& text) {
  impl_->ext.push_back(Ext{DT_MESSAGE, 0, text});
}
void StreamGenerator::add_io_event(uint16_t code, uint16_t data) {
  impl_->ext.push_back(Ext{code, data, {}});
}
void StreamGenerator::set_buttons(uint16_t word) { impl_->buttons = word; }
void StreamGenerator::set_inputs(uint16_t word) { impl_->inputs = word; }
void StreamGenerator::set_step_observer(
    std::function<void(const Frame*, const std::vector<EyeEventInfo>&)> f) {
  impl_->on_step = std::move(f);
}
// Only a request: the closing items are queued by the following next() call, so the caller must go
// on calling it until Done.
void StreamGenerator::end() { impl_->ending = true; }
bool StreamGenerator::ending() const { return impl_->ending || impl_->closed; }
// Can be true before next() has returned Done, since that takes one more call.
bool StreamGenerator::all_packed() const { return impl_->closed && impl_->pending.empty(); }
uint64_t StreamGenerator::samples_generated() const { return impl_->steps; }
bool StreamGenerator::replay_done() const { return impl_->rdone; }
// The time of the step to come, not of the last one made.
double StreamGenerator::now_ms() const { return impl_->t_of(impl_->steps); }
uint32_t StreamGenerator::next_sernum() const { return impl_->sernum; }
void StreamGenerator::set_next_sernum(uint32_t s) { impl_->sernum = s; }

// ============================================================ comparing

std::string compare_item(const SentItem& want, int got_type, const ALL_DATA& got) {
  // Checked first, because the type decides which member of the received data may be read below.
  if (got_type != want.type) {
    char b[96];
    std::snprintf(b, sizeof b, "type: sent %u, received %d", want.type, got_type);
    return b;
  }
  switch (want.kind) {
    case ItemKind::Sample: return compare_sample(want.data.is, got.is);
    case ItemKind::EyeEvent: return compare_event(want.data.ie, got.ie);
    case ItemKind::Message: return compare_message(want.data.im, got.im);
    case ItemKind::IoEvent: return compare_io_event(want.data.io, got.io);
    case ItemKind::Control: return "control items are not returned";
  }
  return {};
}

}  // namespace kxsim
