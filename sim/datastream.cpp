// datastream.cpp -- packetizes the simulated participant's samples and
// events into data packets and sends them while the tracker records.
#include "datastream.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "camera.hpp"
#include "commands.hpp"
#include "datafile.hpp"
#include "keys.hpp"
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
constexpr uint16_t kItemLast = 0x8000, kItemEvent = 0x4000;
constexpr uint16_t kSampleStatusPupilLost = 0x0080;
constexpr uint8_t kDstatusPlayback = 0x02;
constexpr int kPlaybackPacketsPerRequest = 2;
constexpr int kPlaybackFirstPackets = 4;
// Playback replays at most this many packets of the last recording.
constexpr size_t kPlaybackLimit = 5000;

INT16 s16(double v) {
  const double r = std::round(v);
  return static_cast<INT16>(std::clamp(r, -32767.0, 32767.0));
}
UINT16 u16(double v) {
  const double r = std::round(v);
  return static_cast<UINT16>(std::clamp(r, 0.0, 65535.0));
}

uint8_t eye_mask(Eyes e) { return static_cast<uint8_t>(e); }  // bit 0 left, bit 1 right

// The recording flags' link bits.
constexpr uint16_t kLinkSamples = 0x04, kLinkEvents = 0x08, kFileData = 0x03;

struct Ext {
  uint16_t code = 0;
  uint16_t data = 0;
  std::string text;
};

}  // namespace

// ============================================================ generator

struct StreamGenerator::Impl {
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
  uint8_t sample_eyes = 3, event_eyes = 3, packet_eyes = 3;
  uint16_t sample_flag_word = SF_IS_SAMPLE;

  std::unique_ptr<Participant> own;
  Participant* part = nullptr;

  std::deque<Pending> pending;
  int pending_samples = 0;
  std::vector<Ext> ext;
  uint16_t buttons = 0, inputs = 0;
  uint64_t steps = 0;
  double last_t = 0;
  uint32_t last_time = 0;
  bool started = false, ending = false, closed = false, done = false;
  uint32_t sernum = 1;
  uint64_t packet_index = 0;
  std::function<void(const Frame*, const std::vector<EyeEventInfo>&)> on_step;

  Frame frame;
  std::vector<EyeEventInfo> evs;
  uint8_t scratch[kMaxItemBody];

  double t_of(uint64_t i) const { return start_ms + static_cast<double>(i) * interval_ms; }

  void push_event(std::vector<uint8_t> body, SentItem rec) {
    Pending p;
    p.event = true;
    p.body = std::move(body);
    p.rec = rec;
    pending.push_back(std::move(p));
  }
  void push_encoded(size_t n, const SentItem& rec) {
    if (n) push_event(std::vector<uint8_t>(scratch, scratch + n), rec);
  }

  void push_control(uint16_t code, uint32_t time) {
    ControlItem c;
    c.code = code;
    c.time = time;
    c.rate_hz = static_cast<uint32_t>(cfg.rate_hz);
    c.samdiv = static_cast<uint16_t>(std::max(1, 2000 / std::max(cfg.rate_hz, 1)));
    c.prescaler = cfg.prescaler;
    c.vprescaler = cfg.vprescaler;
    c.pprescaler = cfg.pprescaler;
    c.hprescaler = cfg.hprescaler;
    c.sample_data = static_cast<uint16_t>(sample_flag_word & ~SF_IS_SAMPLE);
    c.event_data = cfg.event_data;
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
    if ((cfg.event_data & ED_NOSTART) && !ev.has_end) return false;
    return true;
  }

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
    push_encoded(encode_eye_event(e, event_fields(ev.code), scratch, sizeof scratch, &rec.data.ie),
                 rec);
  }

  void push_ext(const Ext& x, uint32_t time) {
    const uint16_t t = cfg.event_types;
    SentItem rec;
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

  void build_sample(ISAMPLE& s) const {
    std::memset(&s, 0, sizeof s);
    s.time = frame.time;
    s.type = DT_SAMPLE;
    s.flags = sample_flag_word;
    const double pre = cfg.prescaler;
    bool lost = false;
    for (int e = 0; e < 2; ++e) {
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
    s.status = lost ? kSampleStatusPupilLost : 0;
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

  void step_one() {
    const double t = t_of(steps);
    evs.clear();
    part->step(t, frame, evs);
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
    ext.clear();
  }

  void close() {
    evs.clear();
    part->finish(evs);
    if (link_events)
      for (const EyeEventInfo& ev : evs)
        if (event_wanted(ev)) push_eye_event(ev);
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
    return encode_sample(c, c.time, scratch, sizeof scratch, tagged(), tagged());
  }
  static std::span<const TaggedEntry> tagged() {
    static const TaggedEntry kEntry[] = {{1, {0, 0}}};
    return kEntry;
  }

  Step pack(BuiltPacket& out, std::vector<SentItem>& items);
};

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
      pl.full = !cfg.time_increments || !have_prev || p.s.time - prev > 255;
      pl.len = inc_len + (pl.full ? 3 : 0);
      cost = 2 + pl.len;
      extra = pl.full ? 0 : 3;
    } else {
      pl.len = p.body.size();
      cost = 2 + pl.len;
      extra = extra_last;
    }
    if (used + cost + extra > kItemRoom && n > 0) break;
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
      len = encode_sample(p.s, prev_time, scratch, sizeof scratch, tagged(), tagged());
      if (!len) continue;  // cannot happen for the samples built here
      prev_time = p.s.time;
      out.bytes.resize(at + 2 + len);
      std::memcpy(out.bytes.data() + at + 2, scratch, len);
      p.rec.kind = ItemKind::Sample;
      p.rec.type = DT_SAMPLE;
      p.rec.size = ISAMPLE_BUFFER_SIZE;
      p.rec.data.is = decoded_sample(p.s);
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
    p.rec.sernum = sernum;
    p.rec.packet = packet_index;
    items.push_back(p.rec);
    ++count;
  }
  // Mark the last item.
  if (count) {
    size_t at = kDataHeader, last = kDataHeader;
    while (at < out.bytes.size()) {
      last = at;
      at += 2 + (wire::get16(out.bytes.data() + at) & 0x3FFF);
    }
    out.bytes[last] = static_cast<uint8_t>(out.bytes[last] | (kItemLast >> 8));
  }
  for (size_t i = 0; i < n; ++i)
    if (pending[i].sample) --pending_samples;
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
  wire::put16(b + kOffLsoff, static_cast<uint16_t>(newest_len ? newest_off : 0));
  wire::put16(b + kOffLslen, static_cast<uint16_t>(newest_len));
  wire::put16(b + kOffPrescaler, cfg.prescaler);
  wire::put16(b + kOffVprescaler, cfg.vprescaler);
  wire::put16(b + kOffPupil, cfg.pprescaler);
  wire::put16(b + kOffFlags, static_cast<uint16_t>(((packet_eyes & 1) ? 0x8000 : 0) |
                                                   ((packet_eyes & 2) ? 0x4000 : 0)));
  wire::put16(b + kOffSamrate, static_cast<uint16_t>(cfg.rate_hz * 10));
  out.info.bytes = static_cast<uint16_t>(out.bytes.size());
  out.info.items = count;
  out.info.samples = nsamples;
  out.info.lsoff = static_cast<uint16_t>(newest_len ? newest_off : 0);
  out.info.lslen = static_cast<uint16_t>(newest_len);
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
  m.cfg.rate_hz = rate;
  m.interval_ms = 1000.0 / rate;
  m.spp = cfg.samples_per_packet > 0 ? cfg.samples_per_packet : std::max(1, rate / 250);
  const uint8_t tracked = eye_mask(cfg.eyes);
  uint8_t se = static_cast<uint8_t>(((cfg.sample_fields & SF_LEFT) ? 1 : 0) |
                                    ((cfg.sample_fields & SF_RIGHT) ? 2 : 0));
  m.sample_eyes = static_cast<uint8_t>(tracked & (se ? se : 3));
  uint8_t ee = static_cast<uint8_t>(((cfg.event_types & ET_LEFT) ? 1 : 0) |
                                    ((cfg.event_types & ET_RIGHT) ? 2 : 0));
  m.event_eyes = static_cast<uint8_t>(tracked & (ee ? ee : 3));
  m.packet_eyes = tracked;
  const uint16_t groups = cfg.sample_fields & (SF_PUPIL_XY | SF_HEADREF_XY | SF_GAZE_XY |
                                               SF_RESOLUTION | SF_PUPIL_SIZE | SF_STATUS |
                                               SF_INPUTS | SF_BUTTONS | SF_HEAD | SF_TAGGED_A |
                                               SF_TAGGED_B);
  m.sample_flag_word = static_cast<uint16_t>(groups | SF_IS_SAMPLE |
                                             ((m.sample_eyes & 1) ? SF_LEFT : 0) |
                                             ((m.sample_eyes & 2) ? SF_RIGHT : 0));
  if (participant) {
    m.part = participant;
  } else {
    m.own = std::make_unique<Participant>(cfg.participant);
    m.part = m.own.get();
  }
  if ((cfg.event_types & ET_FIXUPDATE) && cfg.participant.fixupdate_ms <= 0)
    m.part->set_fixupdate_ms(50.0);
  else
    m.part->set_fixupdate_ms(cfg.participant.fixupdate_ms);
  m.part->begin(start_ms);
}

StreamGenerator::~StreamGenerator() = default;

StreamGenerator::Step StreamGenerator::next(BuiltPacket& out, std::vector<SentItem>& items) {
  Impl& m = *impl_;
  if (m.done) return Step::Done;
  if (!m.started) {
    m.started = true;
    if (m.link_samples) m.push_control(DT_SAMPLES_START, m.start_ms);
    if (m.link_events) m.push_control(DT_EVENTS_START, m.start_ms);
  }
  int stepped = 0;
  while (!m.closed) {
    if (m.ending || (m.cfg.sample_limit && m.steps >= m.cfg.sample_limit)) {
      m.close();
      break;
    }
    if (stepped >= m.spp || m.pending_samples >= m.spp) break;
    m.step_one();
    ++stepped;
  }
  if (m.pending.empty()) {
    if (m.closed) {
      m.done = true;
      return Step::Done;
    }
    out.bytes.clear();
    out.due_ms = m.last_t;
    return Step::Idle;
  }
  return m.pack(out, items);
}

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
void StreamGenerator::end() { impl_->ending = true; }
bool StreamGenerator::ending() const { return impl_->ending || impl_->closed; }
uint64_t StreamGenerator::samples_generated() const { return impl_->steps; }
double StreamGenerator::now_ms() const { return impl_->t_of(impl_->steps); }
uint32_t StreamGenerator::next_sernum() const { return impl_->sernum; }
void StreamGenerator::set_next_sernum(uint32_t s) { impl_->sernum = s; }

// ============================================================ comparing

std::string compare_item(const SentItem& want, int got_type, const ALL_DATA& got) {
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

// ============================================================ settings

namespace {

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string> words(const std::string& list) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : list) {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!cur.empty()) out.push_back(upper(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(upper(cur));
  return out;
}

struct Word {
  const char* name;
  uint16_t bit;
};

bool parse_list(const std::string& value, std::span<const Word> table, uint16_t& out,
                std::string& error) {
  uint16_t v = 0;
  for (const std::string& w : words(value)) {
    bool found = false;
    for (const Word& e : table)
      if (w == e.name) {
        v = static_cast<uint16_t>(v | e.bit);
        found = true;
      }
    if (!found) {
      error = "unknown item " + w;
      return false;
    }
  }
  out = v;
  return true;
}

constexpr Word kSampleWords[] = {
    {"LEFT", SF_LEFT},        {"RIGHT", SF_RIGHT},       {"GAZE", SF_GAZE_XY},
    {"GAZERES", SF_RESOLUTION}, {"HREF", SF_HEADREF_XY}, {"PUPIL", SF_PUPIL_XY},
    {"AREA", SF_PUPIL_SIZE},  {"STATUS", SF_STATUS},     {"INPUT", SF_INPUTS},
    {"BUTTON", SF_BUTTONS},   {"HTARGET", SF_HEAD},
};
constexpr Word kEventDataWords[] = {
    {"GAZE", ED_GAZE}, {"GAZERES", ED_GAZERES}, {"HREF", ED_HREF},       {"AREA", ED_AREA},
    {"VELOCITY", ED_VELOCITY}, {"STATUS", ED_STATUS}, {"NOSTART", ED_NOSTART},
};
constexpr Word kEventFilterWords[] = {
    {"LEFT", ET_LEFT},        {"RIGHT", ET_RIGHT},     {"FIXATION", ET_FIXATION},
    {"SACCADE", ET_SACCADE},  {"BLINK", ET_BLINK},     {"FIXUPDATE", ET_FIXUPDATE},
    {"MESSAGE", ET_MESSAGE},  {"BUTTON", ET_BUTTON},   {"INPUT", ET_INPUT},
};

}  // namespace

bool apply_stream_setting(StreamConfig& cfg, const std::string& text, std::string& error) {
  error.clear();
  std::string name, value;
  if (!parse_assignment(text, name, value)) return false;
  if (name == "sample_rate") {
    char* end = nullptr;
    const long r = std::strtol(value.c_str(), &end, 10);
    if (end == value.c_str() || !(r == 250 || r == 500 || r == 1000 || r == 2000)) {
      error = "sample rate must be 250, 500, 1000 or 2000";
      return true;
    }
    cfg.rate_hz = static_cast<int>(r);
    return true;
  }
  if (name == "link_sample_data") {
    uint16_t v = 0;
    if (parse_list(value, kSampleWords, v, error)) cfg.sample_fields = v;
    return true;
  }
  if (name == "link_event_data") {
    uint16_t v = 0;
    if (parse_list(value, kEventDataWords, v, error)) cfg.event_data = v;
    return true;
  }
  if (name == "link_event_filter") {
    uint16_t v = 0;
    if (parse_list(value, kEventFilterWords, v, error)) cfg.event_types = v;
    return true;
  }
  if (name == "active_eye") {
    const std::string v = upper(trim(value));
    if (v != "LEFT" && v != "RIGHT") {
      error = "active eye must be LEFT or RIGHT";
      return true;
    }
    cfg.active_eye = v == "LEFT" ? Eyes::Left : Eyes::Right;
    if (cfg.eyes != Eyes::Both) cfg.eyes = cfg.active_eye;
    return true;
  }
  if (name == "binocular_enabled") {
    const std::string v = upper(trim(value));
    if (v != "YES" && v != "NO") {
      error = "binocular_enabled must be YES or NO";
      return true;
    }
    cfg.eyes = v == "YES" ? Eyes::Both : cfg.active_eye;
    return true;
  }
  return false;
}

// ============================================================ data stream

using steady = std::chrono::steady_clock;

struct DataStream::Impl {
  TrackerSim* sim = nullptr;
  const steady::time_point created = steady::now();  // the standalone stream's clock
  PacketSink sink;

  mutable std::mutex m;
  std::condition_variable cv;             // wakes the worker
  mutable std::condition_variable done_cv;  // wakes waiters
  StreamConfig cfg;
  DataFiles* files = nullptr;
  std::unique_ptr<Participant> participant;

  // requests to the worker
  bool want_record = false;
  uint16_t want_flags = 0;
  bool stop_req = false;
  bool quit = false;

  // the running recording
  bool active = false;
  uint16_t rec_flags = 0;
  std::unique_ptr<StreamGenerator> gen;
  std::vector<Ext> ext;
  uint16_t buttons = 0, inputs = 0;
  uint32_t next_sernum = 1;
  bool sernum_seeded = false;

  // where the participant looks (the camera's eye), kept from every frame
  bool have_gaze = false;
  double gaze_x = 0, gaze_y = 0;

  // faults of the running recording
  std::mt19937_64 fault_rng;
  // what the running recording sent, for the simulator's log
  uint64_t rec_samples = 0, rec_events = 0, rec_packets = 0, rec_dropped = 0;
  void note_recording(bool start);

  // logs
  std::vector<SentItem> items;
  std::vector<SentPacket> packets;
  uint64_t samples = 0;
  uint64_t finished = 0;  // recordings whose stream ended

  // playback: the packets of the last finished recording
  struct Recorded {
    std::vector<uint8_t> bytes;
    std::vector<SentItem> items;
    SentPacket info;
  };
  std::vector<Recorded> recording_now, last_recording;
  bool playing = false, play_end_pending = false;
  size_t play_pos = 0;
  int play_credit = 0;

  std::thread worker;

  uint32_t clock_ms() const;
  PacketFate decide(uint64_t index);
  void run();
  void log_packet(const BuiltPacket& bp, std::vector<SentItem>& its, PacketFate fate,
                  bool playback);
  bool send(std::vector<uint8_t>& bytes);
  void file_record(const Frame* f, const std::vector<EyeEventInfo>& evs);
  // These with m held.
  void note_frame(const Frame& f);
  bool gaze_now(double& x, double& y);
  bool camera_gaze(double& nx, double& ny);
  void press_button(int button, bool down);
};

uint32_t DataStream::Impl::clock_ms() const {
  if (sim) return sim->now_msec();
  return 600000u + static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             steady::now() - created)
                                             .count());
}

PacketFate DataStream::Impl::decide(uint64_t index) {
  auto listed = [&](const std::vector<uint64_t>& v) {
    return std::find(v.begin(), v.end(), index) != v.end();
  };
  if (listed(cfg.drop_packets)) return PacketFate::Dropped;
  if (listed(cfg.duplicate_packets)) return PacketFate::Duplicated;
  if (listed(cfg.reorder_packets)) return PacketFate::Late;
  const double total = cfg.drop_fraction + cfg.duplicate_fraction + cfg.reorder_fraction;
  if (total <= 0) return PacketFate::Sent;
  const double r = std::uniform_real_distribution<double>(0.0, 1.0)(fault_rng);
  if (r < cfg.drop_fraction) return PacketFate::Dropped;
  if (r < cfg.drop_fraction + cfg.duplicate_fraction) return PacketFate::Duplicated;
  if (r < total) return PacketFate::Late;
  return PacketFate::Sent;
}

void DataStream::Impl::log_packet(const BuiltPacket& bp, std::vector<SentItem>& its,
                                  PacketFate fate, bool playback) {
  SentPacket info = bp.info;
  info.fate = fate;
  info.playback = playback;
  packets.push_back(info);
  for (SentItem& it : its) {
    it.fate = fate;
    it.playback = playback;
    items.push_back(it);
  }
  samples += info.samples;
  if (!playback) {
    ++rec_packets;
    if (fate == PacketFate::Dropped) {
      ++rec_dropped;
    } else {
      rec_samples += info.samples;
      for (const SentItem& it : its)
        if (it.kind != ItemKind::Sample && it.kind != ItemKind::Control) ++rec_events;
    }
  }
  // Keep between limit and twice the limit of the newest records.
  const size_t limit = cfg.history_limit;
  if (limit && items.size() > 2 * limit) items.erase(items.begin(), items.end() - static_cast<long>(limit));
  if (limit && packets.size() > 2 * limit)
    packets.erase(packets.begin(), packets.end() - static_cast<long>(limit));
}

// Marks the start and end of a recording's stream in the simulator's log.
void DataStream::Impl::note_recording(bool start) {
  if (!sim) return;
  char line[200];
  if (start) {
    std::snprintf(line, sizeof line, "recording starts at %d Hz: %s over the link", cfg.rate_hz,
                  (rec_flags & kLinkSamples) && (rec_flags & kLinkEvents) ? "samples and events"
                  : (rec_flags & kLinkSamples)                           ? "samples"
                  : (rec_flags & kLinkEvents)                            ? "events"
                                                                         : "nothing");
  } else {
    std::snprintf(line, sizeof line,
                  "recording ends: sent %llu samples and %llu events in %llu packets (%llu dropped on purpose)",
                  static_cast<unsigned long long>(rec_samples), static_cast<unsigned long long>(rec_events),
                  static_cast<unsigned long long>(rec_packets - rec_dropped),
                  static_cast<unsigned long long>(rec_dropped));
  }
  sim->note(line);
}

bool DataStream::Impl::send(std::vector<uint8_t>& bytes) {
  if (sim) return sim->send_packet(bytes);
  if (sink) return sink(bytes);
  return false;
}

void DataStream::Impl::file_record(const Frame* frame, const std::vector<EyeEventInfo>& evs) {
  if (!files || !(rec_flags & kFileData) || !files->recording_file_open()) return;
  const uint8_t tracked = eye_mask(cfg.eyes);
  if ((rec_flags & 0x01) && frame) {
    const Frame& f = *frame;
    char line[160];
    int n = 0;
    for (int e = 0; e < 2; ++e) {
      if (!(tracked & (1u << e))) continue;
      const EyeFrame& y = f.eye[e];
      if (y.valid)
        n += std::snprintf(line + n, sizeof line - n, "%s%s %.1f %.1f %.0f", n ? " " : "",
                           e ? "R" : "L", y.gx, y.gy, y.pupil);
      else
        n += std::snprintf(line + n, sizeof line - n, "%s%s . . 0", n ? " " : "", e ? "R" : "L");
    }
    files->record("SAMPLE", f.time, line);
  }
  if (rec_flags & 0x02) {
    for (const EyeEventInfo& ev : evs) {
      if (!(tracked & (1u << ev.eye))) continue;
      static const char* const kNames[] = {"",          "",         "",          "BLINK_START",
                                           "BLINK_END", "SACC_START", "SACC_END", "FIX_START",
                                           "FIX_END",   "FIX_UPDATE"};
      char line[160];
      if (ev.has_end)
        std::snprintf(line, sizeof line, "%s %u %u %.1f %.1f %.1f %.1f %.0f",
                      ev.eye ? "R" : "L", ev.sttime, ev.entime, ev.gst[0], ev.gst[1], ev.gen[0],
                      ev.gen[1], ev.ava);
      else
        std::snprintf(line, sizeof line, "%s %u", ev.eye ? "R" : "L", ev.sttime);
      files->record(ev.code < 10 ? kNames[ev.code] : "EVENT", ev.code == 3 || ev.code == 5 ||
                    ev.code == 7 ? ev.sttime : ev.entime, line);
    }
  }
}

void DataStream::Impl::note_frame(const Frame& f) {
  const EyeFrame& e = f.eye[(eye_mask(cfg.eyes) & 1) ? 0 : 1];
  if (!e.valid) return;  // a blink: the eye stays where it looked
  gaze_x = e.gx;
  gaze_y = e.gy;
  have_gaze = true;
}

bool DataStream::Impl::gaze_now(double& x, double& y) {
  if (!active) {  // between recordings the participant runs on the clock
    if (!participant) participant = std::make_unique<Participant>(cfg.participant);
    Frame f;
    participant->run_to(clock_ms(), f);
    note_frame(f);
  }
  if (!have_gaze) return false;
  x = gaze_x;
  y = gaze_y;
  return true;
}

bool DataStream::Impl::camera_gaze(double& nx, double& ny) {
  double x = 0, y = 0;
  if (!gaze_now(x, y)) return false;
  const ParticipantConfig& pc = participant ? participant->config() : cfg.participant;
  const double hw = std::max(pc.screen_w, 2) / 2.0, hh = std::max(pc.screen_h, 2) / 2.0;
  nx = std::clamp((x - hw) / hw, -1.0, 1.0);
  ny = std::clamp((y - hh) / hh, -1.0, 1.0);
  return true;
}

void DataStream::Impl::run() {
  std::unique_lock<std::mutex> lk(m);
  std::vector<SentItem> its;
  BuiltPacket held;
  std::vector<SentItem> held_items;
  bool have_held = false;
  steady::time_point wall_start;
  uint32_t start_ms = 0;
  uint64_t pkt_count = 0;

  auto send_unlocked = [&](std::vector<uint8_t>& bytes, int times) {
    lk.unlock();
    for (int i = 0; i < times; ++i) send(bytes);
    lk.lock();
  };
  auto flush_held = [&]() {
    if (!have_held) return;
    have_held = false;
    send_unlocked(held.bytes, 1);
  };

  while (!quit) {
    if (want_record && active && gen) gen->end();  // a new recording ends the old one
    if (want_record && !active) {
      want_record = false;
      stop_req = false;
      rec_flags = want_flags;
      // Nothing to send and nothing to write: the stream stays silent.
      if (!(rec_flags & (kLinkSamples | kLinkEvents)) && !(files && (rec_flags & kFileData)))
        continue;
      if (!participant) participant = std::make_unique<Participant>(cfg.participant);
      start_ms = clock_ms();
      // The link carries nothing unless asked for; the file still records.
      const uint16_t link = rec_flags & (kLinkSamples | kLinkEvents);
      gen = std::make_unique<StreamGenerator>(cfg, link, start_ms, participant.get());
      if (!sernum_seeded) {
        next_sernum = cfg.first_sernum;
        sernum_seeded = true;
      }
      gen->set_next_sernum(next_sernum);
      gen->set_buttons(buttons);
      gen->set_inputs(inputs);
      fault_rng.seed(cfg.seed);
      recording_now.clear();
      wall_start = steady::now();
      pkt_count = 0;
      active = true;
      playing = false;
      rec_samples = rec_events = rec_packets = rec_dropped = 0;
      note_recording(true);
      gen->set_step_observer([this](const Frame* f, const std::vector<EyeEventInfo>& e) {
        if (f) note_frame(*f);
        file_record(f, e);
      });
      continue;
    }
    if (active) {
      for (const Ext& x : ext) {
        if (x.code == DT_MESSAGE) gen->add_message(x.text);
        else gen->add_io_event(x.code, x.data);
      }
      ext.clear();
      gen->set_buttons(buttons);
      gen->set_inputs(inputs);
      if (stop_req) {
        gen->end();
        stop_req = false;
      }
      BuiltPacket bp;
      its.clear();
      const StreamGenerator::Step st = gen->next(bp, its);
      if (st == StreamGenerator::Step::Done) {
        next_sernum = gen->next_sernum();
        flush_held();
        gen.reset();
        active = false;
        last_recording = std::move(recording_now);
        recording_now.clear();
        note_recording(false);
        ++finished;
        done_cv.notify_all();
        continue;
      }
      // Pacing.
      if (!gen->ending()) {
        steady::time_point due;
        bool pace = true;
        // A recording for the data file only always runs in real time.
        const bool realtime = !cfg.unthrottled || !(rec_flags & (kLinkSamples | kLinkEvents));
        if (realtime) {
          due = wall_start + std::chrono::microseconds(
                                 static_cast<int64_t>((bp.due_ms - start_ms) * 1000.0));
        } else if (cfg.max_packets_per_sec) {
          due = wall_start + std::chrono::microseconds(
                                 static_cast<int64_t>(pkt_count * 1000000.0 / cfg.max_packets_per_sec));
        } else {
          pace = false;
        }
        if (pace)
          cv.wait_until(lk, due, [&] { return quit || stop_req || want_record; });
      }
      if (st == StreamGenerator::Step::Idle) continue;
      ++pkt_count;
      PacketFate fate = decide(bp.info.index);
      // One packet is held back at a time; a second late one goes in order.
      if (fate == PacketFate::Late && have_held) fate = PacketFate::Sent;
      if (recording_now.size() < kPlaybackLimit) recording_now.push_back(Recorded{bp.bytes, its, bp.info});
      log_packet(bp, its, fate, false);
      done_cv.notify_all();
      switch (fate) {
        case PacketFate::Dropped: break;
        case PacketFate::Sent: send_unlocked(bp.bytes, 1); flush_held(); break;
        case PacketFate::Duplicated: send_unlocked(bp.bytes, 2); flush_held(); break;
        case PacketFate::Late:
          flush_held();
          held = std::move(bp);
          have_held = true;
          break;
      }
      continue;
    }
    if (playing) {
      if (play_pos >= last_recording.size()) {
        playing = false;
        if (sim) sim->set_dstatus(0);
        lk.unlock();
        if (sim) sim->send_header_update();
        lk.lock();
        done_cv.notify_all();
        continue;
      }
      if (play_credit > 0) {
        --play_credit;
        Recorded r = last_recording[play_pos];
        const uint64_t index = play_pos++;
        wire::put32(r.bytes.data() + 4, next_sernum);
        BuiltPacket bp;
        bp.bytes = r.bytes;
        bp.info = r.info;
        bp.info.sernum = next_sernum;
        bp.info.index = index;
        bp.info.fate = PacketFate::Sent;
        for (SentItem& it : r.items) {
          it.sernum = next_sernum;
          it.packet = index;
        }
        ++next_sernum;
        log_packet(bp, r.items, PacketFate::Sent, true);
        done_cv.notify_all();
        send_unlocked(bp.bytes, 1);
        continue;
      }
    }
    cv.wait(lk);
  }
}

// ---- public interface ----

namespace {

constexpr const char* kSettingWords[] = {"sample_rate",       "link_sample_data",
                                         "link_event_data",   "link_event_filter",
                                         "active_eye",        "binocular_enabled"};

void queue_ext(DataStream::Impl& s, Ext x) {
  if ((s.active && !s.gen->ending()) || s.want_record) {
    s.ext.push_back(std::move(x));
    s.cv.notify_all();
  }
}

}  // namespace

DataStream::DataStream(TrackerSim& sim, StreamConfig cfg) : impl_(std::make_shared<Impl>()) {
  impl_->sim = &sim;
  impl_->cfg = std::move(cfg);
  std::weak_ptr<Impl> w = impl_;
  sim.set_recording_observer([w](bool rec, uint16_t flags) {
    if (auto s = w.lock()) {
      std::lock_guard<std::mutex> lk(s->m);
      if (rec) {
        s->want_record = true;
        s->want_flags = flags;
      } else if (s->active || s->want_record) {
        s->want_record = false;
        s->stop_req = true;
      }
      s->cv.notify_all();
    }
  });
  sim.set_playback_observer([w](bool playing) {
    if (auto s = w.lock()) {
      if (playing) {
        std::lock_guard<std::mutex> lk(s->m);
        s->playing = true;
        s->play_pos = 0;
        s->play_credit = kPlaybackFirstPackets;
      } else {
        std::lock_guard<std::mutex> lk(s->m);
        s->playing = false;
      }
      s->sim->set_dstatus(playing ? kDstatusPlayback : 0);
      s->cv.notify_all();
    }
  });
  sim.add_request_handler(CMD_PLAYBACK_DATA, [w](const Datagram&, const CommandPacket&) {
    auto s = w.lock();
    if (!s) return false;
    std::lock_guard<std::mutex> lk(s->m);
    if (s->playing) s->play_credit += kPlaybackPacketsPerRequest;
    s->cv.notify_all();
    return true;
  });
  sim.add_packet_handler(PKT_MESSAGE, [w](const Datagram& d) {
    if (auto s = w.lock()) {
      uint32_t sernum = 0;
      std::string text;
      if (wire::decode_message(d.bytes.data(), d.bytes.size(), sernum, text)) {
        std::lock_guard<std::mutex> lk(s->m);
        queue_ext(*s, Ext{DT_MESSAGE, 0, text});
      }
    }
    return false;  // the simulator still records the message
  });
  for (const char* word : kSettingWords) {
    sim.add_command_handler(word, [w, &sim](const std::string& text, CommandRule& answer) {
      auto s = w.lock();
      if (!s) return false;
      std::string error;
      {
        std::lock_guard<std::mutex> lk(s->m);
        if (!apply_stream_setting(s->cfg, text, error)) return false;
      }
      answer.result = error.empty() ? 0 : -1;
      answer.reply = error;
      // An accepted setting can be read back like any other.
      std::string name, value;
      if (error.empty() && parse_assignment(text, name, value) && !value.empty())
        sim.set_variable(name, value);
      return true;
    });
  }
  Impl* s = impl_.get();
  impl_->worker = std::thread([s] { s->run(); });
}

DataStream::DataStream(PacketSink sink, StreamConfig cfg) : impl_(std::make_shared<Impl>()) {
  impl_->sink = std::move(sink);
  impl_->cfg = std::move(cfg);
  Impl* s = impl_.get();
  impl_->worker = std::thread([s] { s->run(); });
}

DataStream::~DataStream() {
  {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->quit = true;
    impl_->cv.notify_all();
  }
  if (impl_->worker.joinable()) impl_->worker.join();
  if (impl_->sim) {
    impl_->sim->set_recording_observer(nullptr);
    impl_->sim->set_playback_observer(nullptr);
    if (impl_->playing) impl_->sim->set_dstatus(0);
  }
}

StreamConfig DataStream::config() const {
  std::lock_guard<std::mutex> lk(impl_->m);
  return impl_->cfg;
}

void DataStream::set_config(const StreamConfig& cfg) {
  std::lock_guard<std::mutex> lk(impl_->m);
  impl_->cfg = cfg;
  impl_->sernum_seeded = false;
  if (!impl_->active) impl_->participant.reset();
}

void DataStream::set_data_files(DataFiles* files) {
  std::lock_guard<std::mutex> lk(impl_->m);
  impl_->files = files;
}

void DataStream::start_recording(uint16_t flags) {
  std::lock_guard<std::mutex> lk(impl_->m);
  impl_->want_record = true;
  impl_->want_flags = flags;
  impl_->cv.notify_all();
}

void DataStream::stop_recording() {
  std::lock_guard<std::mutex> lk(impl_->m);
  if (impl_->active || impl_->want_record) {
    impl_->want_record = false;
    impl_->stop_req = true;
  }
  impl_->cv.notify_all();
}

void DataStream::start_playback() {
  {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->playing = true;
    impl_->play_pos = 0;
    impl_->play_credit = kPlaybackFirstPackets;
    impl_->cv.notify_all();
  }
  if (impl_->sim) impl_->sim->set_dstatus(kDstatusPlayback);
}

void DataStream::stop_playback() {
  {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->playing = false;
    impl_->cv.notify_all();
  }
  if (impl_->sim) impl_->sim->set_dstatus(0);
}

void DataStream::playback_request() {
  std::lock_guard<std::mutex> lk(impl_->m);
  if (impl_->playing) impl_->play_credit += kPlaybackPacketsPerRequest;
  impl_->cv.notify_all();
}

bool DataStream::recording() const {
  std::lock_guard<std::mutex> lk(impl_->m);
  return impl_->active || impl_->want_record;
}

bool DataStream::playing_back() const {
  std::lock_guard<std::mutex> lk(impl_->m);
  return impl_->playing;
}

bool DataStream::wait_done(int timeout_ms) const {
  std::unique_lock<std::mutex> lk(impl_->m);
  return impl_->done_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                                 [&] { return !impl_->active && !impl_->want_record; });
}

uint64_t DataStream::recordings_finished() const {
  std::lock_guard<std::mutex> lk(impl_->m);
  return impl_->finished;
}

bool DataStream::wait_recordings(uint64_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> lk(impl_->m);
  return impl_->done_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                                 [&] { return impl_->finished >= n; });
}

bool DataStream::wait_samples(uint64_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> lk(impl_->m);
  return impl_->done_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                                 [&] { return impl_->samples >= n; });
}

void DataStream::add_message(const std::string& text) {
  std::lock_guard<std::mutex> lk(impl_->m);
  queue_ext(*impl_, Ext{DT_MESSAGE, 0, text});
}

// The button word: the state of buttons 1..8 in the low byte, the button
// that changed in the high byte.
void DataStream::Impl::press_button(int button, bool down) {
  if (button < 1 || button > 8) return;
  const uint16_t bit = static_cast<uint16_t>(1u << (button - 1));
  uint16_t state = buttons & 0xFF;
  state = static_cast<uint16_t>(down ? (state | bit) : (state & ~bit));
  buttons = static_cast<uint16_t>((bit << 8) | state);
  queue_ext(*this, Ext{DT_BUTTONS, buttons, {}});
}

void DataStream::press_button(int button, bool down) {
  std::lock_guard<std::mutex> lk(impl_->m);
  impl_->press_button(button, down);
}

void DataStream::set_inputs(uint16_t word) {
  std::lock_guard<std::mutex> lk(impl_->m);
  impl_->inputs = word;
  queue_ext(*impl_, Ext{DT_INPUTS, word, {}});
}

void DataStream::add_io_event(uint16_t code, uint16_t data) {
  std::lock_guard<std::mutex> lk(impl_->m);
  queue_ext(*impl_, Ext{code, data, {}});
}

void DataStream::look_at(double x, double y) {
  std::lock_guard<std::mutex> lk(impl_->m);
  if (!impl_->participant) impl_->participant = std::make_unique<Participant>(impl_->cfg.participant);
  impl_->participant->look_at(x, y);
}

bool DataStream::gaze_now(double& x, double& y) {
  std::lock_guard<std::mutex> lk(impl_->m);
  return impl_->gaze_now(x, y);
}

void connect_camera(DataStream& stream, SimCamera& camera) {
  std::weak_ptr<DataStream::Impl> w = stream.impl_;
  camera.set_gaze([w](double& nx, double& ny) {
    auto s = w.lock();
    if (!s) return false;
    std::lock_guard<std::mutex> lk(s->m);
    return s->camera_gaze(nx, ny);
  });
}

void connect_keys(DataStream& stream, SimKeys& keys) {
  std::weak_ptr<DataStream::Impl> w = stream.impl_;
  keys.set_button_observer([w](uint8_t button, bool down) {
    if (auto s = w.lock()) {
      std::lock_guard<std::mutex> lk(s->m);
      s->press_button(button, down);
    }
  });
}

std::vector<SentItem> DataStream::sent_items() const {
  std::lock_guard<std::mutex> lk(impl_->m);
  return impl_->items;
}

std::vector<SentPacket> DataStream::sent_packets() const {
  std::lock_guard<std::mutex> lk(impl_->m);
  return impl_->packets;
}

uint64_t DataStream::samples_sent() const {
  std::lock_guard<std::mutex> lk(impl_->m);
  return impl_->samples;
}

void DataStream::clear_sent() {
  std::lock_guard<std::mutex> lk(impl_->m);
  impl_->items.clear();
  impl_->packets.clear();
  impl_->samples = 0;
}

}  // namespace kxsim
