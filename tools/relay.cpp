// relay.cpp -- kestrix relay: listens to a tracker that another display PC
// controls and republishes its live stream on a ZeroMQ PUB socket (message
// layout in relay_wire.hpp and docs/relay.md).
//
// One thread does everything: it sleeps in the library's queued-data wait,
// takes what arrived in one block call, and publishes the samples and the
// events of that block as one message each, in stream order (a run of
// samples is sent before the event that follows it); what may send on the
// link or take time (the clock model, status, monitor) waits until the block
// is out.  The PUB socket never blocks: a subscriber that falls behind its
// high-water mark loses whole messages, which it sees as a gap in the
// sequence numbers.
#include <poll.h>
#include <sched.h>
#include <zmq.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "relay_wire.hpp"
#include "tool.hpp"

namespace kxtool {
namespace {

using Clock = std::chrono::steady_clock;
using namespace kxrelay;


constexpr UINT16 kQueueBytes = 65000;
constexpr INT32 kBlock = 256;  // items taken per block call

// Relay-host time minus tracker time at tracker time tracker_ms, in
// microseconds, from the library's clock model (its round trips start with
// the first call); NaN before the first data from the tracker.  The one
// place that reads the clock.
double clock_offset_usec(bool have_data, uint32_t tracker_ms) {
  if (!have_data) return NAN;
  const double t = tracker_ms * 1000.0;
  return kestrix_tracker_to_local_usec(t) - t;
}

// A ZeroMQ context and socket that close with the scope; linger is short so
// that stopping never waits for a subscriber.
struct Zmq {
  void* ctx = nullptr;
  void* pub = nullptr;
  void* mon = nullptr;
  ~Zmq() {
    int zero = 0;
    if (mon) {
      zmq_setsockopt(mon, ZMQ_LINGER, &zero, sizeof zero);
      zmq_close(mon);
    }
    if (pub) {
      int linger = 200;
      zmq_setsockopt(pub, ZMQ_LINGER, &linger, sizeof linger);
      zmq_close(pub);
    }
    if (ctx) zmq_ctx_term(ctx);
  }
};

class Publisher {
 public:
  Publisher(void* sock, std::string topic_base, uint32_t run_id)
      : sock_(sock), base_(std::move(topic_base)), run_id_(run_id) {
    samples_.reserve(kBlock * kSampleBytes);
    events_.reserve(kBlock * kEventBytes);
  }

  void add_sample(const FSAMPLE& s, double rate_hz) {
    if (nsamples_ == 0) first_sample_time_ = s.time;
    clock_.rate_hz = rate_hz;
    SampleRecord r;
    kxd_sample_from(&r, &s, trial_, &clock_);
    const double off = offset_;
    r.local_time_s = std::isfinite(off) ? (r.derived_time_ms * 1000.0 + off) / 1e6 : NAN;
    const size_t at = samples_.size();
    samples_.resize(at + kSampleBytes);
    std::memcpy(samples_.data() + at, &r, kSampleBytes);
    if (lost_pending_) sample_flags_ |= kLostBefore;
    lost_pending_ = false;
    ++nsamples_;
    ++samples_total_;
    last_time_ = s.time;
  }

  void add_event(const ALLF_DATA& d) {
    flush_samples();  // keeps the stream order across the two topics
    const int type = d.io.type;
    EventRecord r;
    kxd_event_from_item(&r, &d, last_time_, trial_);
    if (type == DT_LOST_DATA) {
      lost_pending_ = true;
      ++lost_total_;
      event_flags_ |= kLostBefore;
    }
    if (type != DT_LOST_DATA) last_time_ = r.time_ms;
    if (nevents_ == 0) first_event_time_ = r.time_ms;
    const size_t at = events_.size();
    events_.resize(at + kEventBytes);
    std::memcpy(events_.data() + at, &r, kEventBytes);
    ++nevents_;
    ++events_total_;
  }

  // Before a block is added: the recording's number and the clock estimate.
  void begin_block(int trial, double offset_usec) {
    trial_ = trial;
    offset_ = offset_usec;
  }

  void flush() {
    flush_samples();
    flush_events();
  }

  void status(const std::string& json) {
    Header h;
    h.kind = kStatus;
    h.count = 1;
    send(h, status_seq_++, "status", json.data(), json.size());
  }

  uint64_t samples_total() const { return samples_total_; }
  uint64_t events_total() const { return events_total_; }
  uint32_t lost_total() const { return lost_total_; }
  uint32_t last_time() const { return last_time_; }
  uint64_t messages() const { return messages_; }
  uint64_t send_failures() const { return send_failures_; }

 private:
  // Publishes what one topic has gathered, and starts it afresh.
  void flush_batch(Kind kind, const char* topic, std::vector<uint8_t>& records, uint32_t& count,
                   uint32_t& flags, uint32_t first_time, uint64_t& seq) {
    if (!count) return;
    Header h;
    h.kind = kind;
    h.count = count;
    h.flags = flags;
    h.first_time_ms = first_time;
    send(h, seq++, topic, records.data(), records.size());
    records.clear();
    count = 0;
    flags = 0;
  }
  void flush_samples() {
    flush_batch(kSamples, "samples", samples_, nsamples_, sample_flags_, first_sample_time_, sample_seq_);
  }
  void flush_events() {
    flush_batch(kEvents, "events", events_, nevents_, event_flags_, first_event_time_, event_seq_);
  }

  void send(Header& h, uint64_t seq, const char* kind, const void* body, size_t len) {
    h.run_id = run_id_;
    h.seq = seq;
    h.lost_total = lost_total_;
    const double off = offset_;
    h.clock_offset_usec = off;
    if (std::isfinite(off)) h.flags |= kClockValid;
    h.sent_usec = current_double_usec();
    uint8_t head[kHeaderBytes];
    write_header(head, h);
    topic_ = base_;
    topic_ += kind;
    // PUB drops for a subscriber at its high-water mark and never blocks.
    bool ok = zmq_send(sock_, topic_.data(), topic_.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) >= 0;
    ok = ok && zmq_send(sock_, head, sizeof head, ZMQ_SNDMORE | ZMQ_DONTWAIT) >= 0;
    ok = ok && zmq_send(sock_, body, len, ZMQ_DONTWAIT) >= 0;
    if (ok) ++messages_;
    else ++send_failures_;
  }

  void* sock_;
  std::string base_, topic_;
  uint32_t run_id_;
  std::vector<uint8_t> samples_, events_;
  uint32_t nsamples_ = 0, nevents_ = 0;
  uint32_t sample_flags_ = 0, event_flags_ = 0;
  uint32_t first_sample_time_ = 0, first_event_time_ = 0, last_time_ = 0;
  uint64_t sample_seq_ = 0, event_seq_ = 0, status_seq_ = 0;
  uint64_t samples_total_ = 0, events_total_ = 0, messages_ = 0, send_failures_ = 0;
  uint32_t lost_total_ = 0;
  bool lost_pending_ = false;
  int trial_ = 1;
  double offset_ = NAN;
  kxd_clock clock_{};  // the derived sub-millisecond times of the samples
};

// A topic name part: the tracker's name with '/' and blanks made '_'.
std::string topic_name(const std::string& name) {
  std::string s;
  for (char c : name) s += (c == '/' || c == ' ' || c == '\t' || static_cast<unsigned char>(c) < 32) ? '_' : c;
  return s.empty() ? "tracker" : s;
}

std::string json_text(const std::string& s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\';
    if (static_cast<unsigned char>(c) < 32) c = ' ';
    o += c;
  }
  return o + "\"";
}

// Listens to the tracker at t (broadcast mode); kOk when listening.
int listen_to(const LinkOptions& lo, const Target& t) {
  int rc = open_link(lo, kQueueBytes);
  if (rc != kOk) return rc;
  for (int i = 0; i < num_ip_addresses && i < 16; ++i) {
    if (std::memcmp(our_ip_addresses[i], t.node, 4) == 0) {
      error(t.text + " is this machine's own address: the library ignores datagrams from its own "
                     "addresses. Run the relay on another host than the tracker");
      close_kestrix_system();
      return kUsage;
    }
  }
  KXADDR node;
  std::memcpy(node, t.node, sizeof node);
  kestrix_set_tracker_node(node);
  const INT16 r = kestrix_broadcast_open();
  if (r == 0) {
    // A listener never commands the tracker: quiet mode keeps the library's
    // own timing requests off the link too.
    kestrix_quiet_mode(1);
    kestrix_data_switch(KX_REC_LINK_SAMPLES | KX_REC_LINK_EVENTS);
    return kOk;
  }
  const std::string where = node_text(t.node);
  if (r == KX_ERR_TIMEOUT) {
    error("no answer from a tracker at " + where);
    rc = kNoAnswer;
  } else if (r == KX_ERR_BUSY) {
    error("the tracker at " + where + " refused a listener");
    rc = kBusy;
  } else {
    error("cannot listen to " + where + " (result " + std::to_string(r) + ")");
    rc = kLinkError;
  }
  close_kestrix_system();
  return rc;
}

// Keeps the relay's threads -- this one, the link's receive thread and
// ZeroMQ's I/O thread, which inherit the mask when they start -- on one
// processor.  A datagram goes from one to the next by a wake-up; on one
// processor that is a switch between threads, where on several each hand-off
// wakes an idle processor, which costs tens of microseconds on a virtual
// machine and more processor time than the relay's own work.  Worth it on a
// processor kept for the relay; on one that other programs share, the relay
// waits for them and its latency's tail grows, so "any" (the default)
// leaves the threads to the scheduler.  False when `cpu` names no processor.
bool place_threads(const std::string& cpu) {
  if (cpu == "any") return true;
  char* end = nullptr;
  const long v = std::strtol(cpu.c_str(), &end, 10);
  if (cpu.empty() || *end != '\0' || v < 0 || v >= CPU_SETSIZE) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(static_cast<int>(v), &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

// Subscribers connected, from the socket's monitor (accepted minus gone).
void read_monitor(void* mon, int& subscribers) {
  for (;;) {
    zmq_msg_t m;
    zmq_msg_init(&m);
    if (zmq_msg_recv(&m, mon, ZMQ_DONTWAIT) < 0) {
      zmq_msg_close(&m);
      return;
    }
    uint16_t ev = 0;
    if (zmq_msg_size(&m) >= 2) std::memcpy(&ev, zmq_msg_data(&m), 2);
    const bool more = zmq_msg_more(&m);
    zmq_msg_close(&m);
    if (more) {  // the endpoint frame
      zmq_msg_init(&m);
      zmq_msg_recv(&m, mon, 0);
      zmq_msg_close(&m);
    }
    if (ev == ZMQ_EVENT_ACCEPTED) ++subscribers;
    else if (ev == ZMQ_EVENT_DISCONNECTED && subscribers > 0) --subscribers;
  }
}

}  // namespace

int run_relay(const LinkOptions& lo, const Target& t, const RelayOptions& ro) {
  if (ro.seconds < 0 || ro.hwm < 0) {
    error("--seconds and --hwm must not be negative");
    return kUsage;
  }
  // Before any thread starts: they take the mask with them.
  if (!place_threads(ro.cpu)) {
    error("--cpu " + ro.cpu + ": not a processor this program may use (a number or any)");
    return kUsage;
  }
  Zmq z;
  z.ctx = zmq_ctx_new();
  z.pub = z.ctx ? zmq_socket(z.ctx, ZMQ_PUB) : nullptr;
  if (!z.pub) {
    error(std::string("cannot make a ZeroMQ socket: ") + zmq_strerror(zmq_errno()));
    return kFailed;
  }
  int hwm = ro.hwm;
  zmq_setsockopt(z.pub, ZMQ_SNDHWM, &hwm, sizeof hwm);
  if (ro.sndbuf > 0) zmq_setsockopt(z.pub, ZMQ_SNDBUF, &ro.sndbuf, sizeof ro.sndbuf);
  if (zmq_socket_monitor(z.pub, "inproc://kxrelay-monitor", ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED) == 0) {
    z.mon = zmq_socket(z.ctx, ZMQ_PAIR);
    if (z.mon && zmq_connect(z.mon, "inproc://kxrelay-monitor") != 0) {
      zmq_close(z.mon);
      z.mon = nullptr;
    }
  }
  if (zmq_bind(z.pub, ro.pub.c_str()) != 0) {
    const int err = zmq_errno();
    error("cannot publish on " + ro.pub + ": " + zmq_strerror(err));
    return err == EINVAL || err == EPROTONOSUPPORT ? kUsage : kLinkError;
  }

  int rc = listen_to(lo, t);
  if (rc != kOk) return rc;

  const std::string tracker = ro.name.empty() ? std::string(current_link_state.eye_name) : ro.name;
  const std::string base = "kestrix/" + topic_name(tracker) + "/";
  std::random_device rd;
  uint32_t run_id = 0;
  while (run_id == 0) run_id = rd();
  Publisher pub(z.pub, base, run_id);

  const bool status = is_terminal(2);
  if (!status)
    std::fprintf(stderr, "relay: listening to %s (%s), publishing %s* on %s\n", node_text(t.node).c_str(),
                 tracker.c_str(), base.c_str(), ro.pub.c_str());
  std::vector<ALLF_DATA> items(kBlock);
  const auto t0 = Clock::now();
  auto last_status = t0, last_topic = t0 - std::chrono::seconds(1), rate_base = t0, last_monitor = t0;
  uint64_t rate_samples = 0;
  double rate = 0;
  int subscribers = 0;
  int trial = 1;
  bool was_in_block = false, seen_block = false, have_data = false;
  double offset = NAN;  // relay-host time minus tracker time, us, for the next block
  double rate_hz = 0;
  std::string end_reason = "stopped";
  for (;;) {
    if (interrupted()) break;
    const auto now = Clock::now();
    if (ro.seconds > 0 && now - t0 >= std::chrono::duration<double>(ro.seconds)) {
      end_reason = "done";
      break;
    }
    if (kestrix_is_connected() == 0) {
      end_reason = "the link to the tracker closed";
      rc = kNoAnswer;
      break;
    }
    const INT32 w = kestrix_wait_for_queued_data(100);
    if (w < 0) {
      end_reason = "the link to the tracker closed";
      rc = kNoAnswer;
      break;
    }
    // A new recording on the tracker: data resumes after the blocks ended.
    const bool in_block = kestrix_in_data_block(1, 1) == 1;
    if (in_block && !was_in_block && seen_block) ++trial;
    if (in_block) seen_block = true;
    was_in_block = in_block;
    INT16 mode_rate = 0;
    if (kestrix2_mode_data(&mode_rate, nullptr, nullptr, nullptr) == 0 && mode_rate > 0) rate_hz = mode_rate;
    for (;;) {
      const INT32 n = kestrix_get_float_data_block(items.data(), kBlock, KX_BLOCK_MISSING_NAN);
      if (n > 0 && !have_data) {  // the first data: the offset is known from now on
        have_data = true;
        offset = clock_offset_usec(true, items[0].io.time);
      }
      pub.begin_block(trial, offset);
      for (INT32 i = 0; i < n; ++i) {
        if (items[i].io.type == DT_SAMPLE) pub.add_sample(items[i].fs, rate_hz);
        else pub.add_event(items[i]);
      }
      if (n < kBlock) break;
    }
    pub.flush();
    // The clock model's reading may send the tracker a time request: done
    // once the block is out, for the next one (the offset moves by the
    // clocks' drift and the model's corrections as its round trips come in,
    // which then reach the records one wake-up later).
    if (have_data) offset = clock_offset_usec(true, pub.last_time());

    const auto after = Clock::now();
    if (z.mon && after - last_monitor >= std::chrono::milliseconds(100)) {
      last_monitor = after;
      read_monitor(z.mon, subscribers);
    }
    const double dt = std::chrono::duration<double>(after - rate_base).count();
    if (dt >= 1.0) {
      rate = static_cast<double>(pub.samples_total() - rate_samples) / dt;
      rate_samples = pub.samples_total();
      rate_base = after;
    }
    if (after - last_topic >= std::chrono::seconds(1)) {
      last_topic = after;
      const double off = clock_offset_usec(have_data, pub.last_time());
      KX_CLOCK_MODEL m{};
      kestrix_clock_model(&m);
      char clock[200] = "null";
      if (std::isfinite(off))
        std::snprintf(clock, sizeof clock,
                      "%.1f,\"clock_model\":{\"valid\":%s,\"bound_usec\":%.1f,\"drift_ppm\":%.3f,"
                      "\"round_trips\":%d}",
                      off, m.valid ? "true" : "false", m.bound_usec, m.drift_ppm, int{m.round_trips});
      char buf[800];
      std::snprintf(buf, sizeof buf,
                    "{\"tracker\":%s,\"address\":\"%s\",\"listening\":%s,\"sample_rate\":%.1f,"
                    "\"samples\":%llu,\"events\":%llu,\"lost_link\":%u,\"subscribers\":%d,"
                    "\"uptime_s\":%.3f,\"clock_offset_usec\":%s}",
                    json_text(tracker).c_str(), node_text(t.node).c_str(),
                    kestrix_is_connected() == 2 ? "true" : "false", rate,
                    static_cast<unsigned long long>(pub.samples_total()),
                    static_cast<unsigned long long>(pub.events_total()), pub.lost_total(), subscribers,
                    std::chrono::duration<double>(after - t0).count(), clock);
      pub.status(buf);
    }
    if (status && after - last_status >= std::chrono::milliseconds(250)) {
      last_status = after;
      std::fprintf(stderr, "\r\033[Krelay %s -> %s  %.0f samples/s  %d subscribers  %llu samples  lost data: %u",
                   tracker.c_str(), ro.pub.c_str(), rate, subscribers,
                   static_cast<unsigned long long>(pub.samples_total()), pub.lost_total());
    }
  }
  pub.flush();
  if (status) std::fputs("\r\033[K", stderr);
  if (kestrix_is_connected() != 0) kestrix_close(1);
  close_kestrix_system();
  std::fprintf(stderr, "relay: %s: %llu samples, %llu events in %llu messages, %s\n", end_reason.c_str(),
               static_cast<unsigned long long>(pub.samples_total()),
               static_cast<unsigned long long>(pub.events_total()),
               static_cast<unsigned long long>(pub.messages()),
               pub.lost_total() ? (std::to_string(pub.lost_total()) + " lost-data reports").c_str()
                                : "no data lost");
  if (rc != kOk) return rc;
  return pub.lost_total() ? kDataLost : kOk;
}

}  // namespace kxtool
