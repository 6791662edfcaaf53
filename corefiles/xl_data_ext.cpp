// xl_data_ext.cpp -- the data queue for programs: a wait that sleeps until
// data is queued, and the queue read many items at a time.
#include <time.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "xl_atomic.hpp"
#include "xl_dummy_gaze.hpp"
#include "xl_event.hpp"
#include "xl_hot.hpp"
#include "xl_link.h"
#include "xl_watch.hpp"

namespace {

// The link events this thread has seen while waiting for data; kept apart
// from those of kestrix_wait_for_link_event, so that neither wait takes
// the other's events.
thread_local std::uint32_t data_seen = 0;

long long monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

static_assert(offsetof(FEVENT, eupd_y) - offsetof(FEVENT, hstx) == 22 * sizeof(float),
              "the values of an FEVENT are 23 floats in a row");

void missing_as_nan(FEVENT& e) {
  float* first = &e.hstx;
  float* last = &e.eupd_y;
  for (float* v = first; v <= last; ++v) {
    const bool pupil_size = v == &e.sta || v == &e.ena || v == &e.ava;
    if (*v == -32768.0f || (pupil_size && *v == 32768.0f)) *v = kNaN;
  }
}

}  // namespace

extern "C" INT32 kestrix_wait_for_queued_data(UINT32 msec) {
  if (!kx::load(kestrix_initialized)) return KX_ERR_NOT_CONNECTED;
  if (kx::load(dummy_connected)) {
    // Nothing ever arrives in dummy mode, unless the pointer gives samples:
    // the wait runs out, or ends when the next of those is due.
    if (kx::dummy_gaze_on()) {
      const UINT32 wait = kx::dummy_gaze_wait_ms();
      if (wait && msec) {
        const UINT32 ms = wait < msec ? wait : msec;
        timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
        while (nanosleep(&ts, &ts) != 0) {
        }
      }
      return kx::dummy_gaze_due() ? 1 : 0;
    }
    if (msec) {
      timespec ts{static_cast<time_t>(msec / 1000), static_cast<long>(msec % 1000) * 1000000L};
      while (nanosleep(&ts, &ts) != 0) {
      }
    }
    return 0;
  }
  const long long deadline = monotonic_ms() + msec;
  for (;;) {
    // The count is taken before the queue is looked at: data queued after
    // the look changes the count, and the wait below returns at once.
    data_seen = kx::link_event_count();
    if (kestrix_data_count(1, 1) > 0) return 1;
    kx::link_watch();
    if (!kx::load(is_connected)) return KX_ERR_NOT_CONNECTED;
    const long long left = deadline - monotonic_ms();
    if (left <= 0) return 0;
    // Asleep until data comes, waking only as often as the link watch
    // needs to look at a silent tracker.
    const long long most = kx::watch_pass_ms();
    kx::wait_link_event(data_seen, static_cast<UINT32>(left < most ? left : most));
  }
}

namespace {

// Reads items out of the queue until the sink is full or the queue empty,
// under one hold of the rx exclusion (the receive thread cannot change the
// prescalers in between; a block start item read here can, so each item is
// scaled by those in force when it was decoded).  A sample is decoded straight into the place the sink gives it
// (sink.sample_slot()); anything else is decoded into a record here and
// converted into sink.other().  The link state's last item is set once, to
// the block's last, as if it had been read alone.
template <class Sink>
INT32 read_block(bool nan, Sink& sink) {
  if (!kx::load(kestrix_initialized)) return 0;
  if (kx::load(dummy_connected)) {
    // No tracker: nothing, or the pointer's samples as the one-at-a-time
    // read delivers them.
    INT32 n = 0;
    if (!kx::dummy_gaze_on()) return 0;
    while (!sink.full() && kestrix_get_next_dataex(nullptr) == DT_SAMPLE) {
      ALLF_DATA f;
      kestrix_get_float_data(&f);
      FSAMPLE& out = *sink.sample_slot();
      sink.commit_sample();
      out = f.fs;
      if (nan) kx::sample_missing_as_nan(out);
      ++n;
    }
    return n;
  }
  kx::link_process();
  kx::RxHold lock;
  ILINKDATA& ls = current_link_state;
  ls.last_data_item_contents = 0;  // as a read that finds nothing leaves it
  UINT16 p = kx::load(ls.prescaler), last_p = p;
  ALL_DATA rec[2];  // the record being decoded and the last one decoded
  int cur = 0;
  kx::TakenItem info, last_info;
  INT16 last_type = 0;
  bool control = false;
  INT32 n = 0;
  while (!sink.full()) {
    // A sample is decoded straight into its place (xl_fsample.cpp), and
    // kept there when it is one.
    const kx::FloatSampleTarget target{sink.sample_slot(), nan};
    const INT16 type = kx::take_item(rec[cur], info, &target);
    p = kx::load(ls.prescaler);
    control = control || info.control;
    if (type == 0) break;
    ++n;
    last_type = type;
    last_info = info;
    last_p = p;
    if (info.as_float) {
      sink.commit_sample();
      continue;
    }
    const ALL_DATA& r = rec[cur];
    if (info.overflow) {
      // Items discarded for lack of room: the report carries no record.
      ALLF_DATA& out = sink.other();
      std::memset(&out.io, 0, sizeof out.io);
      out.io.type = DT_LOST_DATA;
      out.io.data = KX_LOST_OVERFLOW;
      continue;
    }
    if (type >= 1 && type <= 10) {
      ALLF_DATA& out = sink.other();
      kx::float_event(r.ie, out.fe, p, kx::load(ls.vprescaler));
      if (nan) missing_as_nan(out.fe);
    } else {
      ALLF_DATA& out = sink.other();
      std::size_t size = info.buffer_size;
      if (size > sizeof out) size = sizeof out;
      std::memcpy(&out, &r, size);
      if (type == DT_LOST_DATA) out.io.data = KX_LOST_GAP;
    }
    cur ^= 1;
  }
  ls.control_read = control ? 1 : 0;
  if (n && last_info.as_float) {
    // The block ended with a sample, which only its float record holds.
    ALL_DATA last;
    kx::sample_from_float(sink.last_sample(), last.is, last_p);
    kx::set_last_item(last, last_type, last_info);
  } else if (n) {
    kx::set_last_item(rec[cur ^ 1], last_type, last_info);
  }
  kx::queue_figures(ls);
  return n;
}

// Everything into one array, in stream order.
struct OneArray {
  ALLF_DATA* items;
  INT32 max, n = 0;
  bool full() const { return n >= max; }
  // The place of the next sample, taken by commit_sample.
  FSAMPLE* sample_slot() { return &items[n].fs; }
  void commit_sample() { ++n; }
  const FSAMPLE& last_sample() const { return items[n - 1].fs; }
  ALLF_DATA& other() { return items[n++]; }
};

// Samples into one array, the rest into another.
struct TwoArrays {
  FSAMPLE* samples;
  INT32 max_samples;
  ALLF_DATA* others;
  INT32 max_others;
  INT32* before;
  INT32 ns = 0, no = 0;
  bool full() const { return ns >= max_samples || no >= max_others; }
  FSAMPLE* sample_slot() { return &samples[ns]; }
  void commit_sample() { ++ns; }
  const FSAMPLE& last_sample() const { return samples[ns - 1]; }
  ALLF_DATA& other() {
    if (before) before[no] = ns;
    return others[no++];
  }
};

}  // namespace

extern "C" INT32 kestrix_get_float_data_block(ALLF_DATA* items, INT32 max, UINT16 options) {
  if (!items || max <= 0) return 0;
  OneArray sink{items, max};
  return read_block((options & KX_BLOCK_MISSING_NAN) != 0, sink);
}

extern "C" INT32 kestrix_get_float_data_split(FSAMPLE* samples, INT32 max_samples, ALLF_DATA* others,
                                              INT32 max_others, INT32* before, INT32* n_others,
                                              UINT16 options) {
  if (n_others) *n_others = 0;
  if (!samples || !others || !n_others || max_samples <= 0 || max_others <= 0) return 0;
  TwoArrays sink{samples, max_samples, others, max_others, before};
  read_block((options & KX_BLOCK_MISSING_NAN) != 0, sink);
  *n_others = sink.no;
  return sink.ns;
}
