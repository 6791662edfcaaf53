// datastream.cpp -- the recording runtime: runs a stream generator per
// recording on its own thread, paces and sends its packets, injects faults,
// plays the last recording back and writes the data file's records.
#include "datastream.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

#include "camera.hpp"
#include "commands.hpp"
#include "datafile.hpp"
#include "keys.hpp"
#include "modes.hpp"
#include "stream_shared.hpp"
#include "trackersim.hpp"
#include "wire.hpp"

namespace kxsim {

namespace {

// Playback is paced by credit: starting allows 4 packets and each request adds 2, so after three
// requests at most 4 + 3 * 2 = 10 packets have gone out.
constexpr int kPlaybackPacketsPerRequest = 2;
constexpr int kPlaybackFirstPackets = 4;
// Playback replays at most this many packets of the last recording.
constexpr size_t kPlaybackLimit = 5000;

}  // namespace

using steady = std::chrono::steady_clock;

// State shared by the public calls, the simulator's hooks and the worker. Callers only leave
// requests and queued events here and wake the worker, which alone builds and sends packets. sim,
// created and sink are set before the worker starts and are read without a lock; the rest is
// guarded by m.
struct DataStream::Impl {
  TrackerSim* sim = nullptr;
  const steady::time_point created = steady::now();  // the standalone stream's clock
  PacketSink sink;

  mutable std::mutex m;
  std::condition_variable cv;             // wakes the worker
  mutable std::condition_variable done_cv;  // wakes waiters
  // Each recording's generator gets a copy taken at its start, while pacing, fault decisions and
  // log trimming read this one live, so a change to those acts on a running recording.
  StreamConfig cfg;
  DataFiles* files = nullptr;
  // Built on first use by the_participant() and kept across recordings. The generator holds a
  // plain pointer to it, so it must not be replaced while active is true.
  std::unique_ptr<Participant> participant;

  // requests to the worker
  bool want_record = false;
  // Copied to rec_flags when the worker starts the recording, so a newer request does not alter
  // the flags of the one still running.
  uint16_t want_flags = 0;
  bool stop_req = false;
  bool quit = false;

  // the running recording
  bool active = false;
  uint16_t rec_flags = 0;
  std::unique_ptr<StreamGenerator> gen;
  // Messages and input events waiting for the worker, which hands them to the generator before it
  // builds the next packet.
  std::vector<Ext> ext;
  uint16_t buttons = 0, inputs = 0;
  // Runs on through recordings and playback alike, so the receiver sees one unbroken sequence.
  uint32_t next_sernum = 1;
  bool sernum_seeded = false;
  size_t replay_next = 0;

  // where the participant looks (the camera's eye), kept from every frame
  bool have_gaze = false;
  double gaze_x = 0, gaze_y = 0;

  // faults of the running recording
  std::mt19937_64 fault_rng;
  bool fault_seeded = false;
  uint64_t fault_seed = 0;
  // what the running recording sent, for the simulator's log
  uint64_t rec_samples = 0, rec_events = 0, rec_packets = 0, rec_dropped = 0;
  void note_recording(bool start);

  // logs
  std::vector<SentItem> items;
  // Called with m held, so it must not call the stream's public methods, which lock m again.
  std::function<void(const std::vector<SentItem>&)> item_sink;
  std::vector<SentPacket> packets;
  // Counts the samples of each logged packet once, whatever its fate, playback included;
  // clear_sent() sets it back to zero.
  uint64_t samples = 0;
  uint64_t finished = 0;  // recordings whose stream ended

  // playback: the packets of the last finished recording
  struct Recorded {
    std::vector<uint8_t> bytes;
    std::vector<SentItem> items;
    SentPacket info;
  };
  // Packets gather in recording_now and move to last_recording only when the stream ends, so
  // playback works on a finished recording.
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
  Participant& the_participant();
  // Between recordings: the participant lives on to now first.
  void catch_up();
  void press_button(int button, bool down);
};

// Standalone, the clock starts at 600000: 1500 ms after construction it reads 601500. With a
// simulator, its own clock is used so that both agree on the time.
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

// Needs m held. The fate is written into the caller's items as well as the logged copies, so the
// item sink sees it too. A late packet is logged when it is built, so the log keeps building order
// rather than sending order.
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
  if (item_sink) item_sink(its);
  samples += info.samples;
  // The per-recording totals leave playback out, because they feed the line written when a
  // recording ends. Dropped packets count in rec_packets too, and note_recording() subtracts them
  // again.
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
  // Trimming only at twice the limit keeps the costly erase rare: with a limit of 1000, 2001 items
  // are cut to the newest 1000. A limit of 0 keeps everything.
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

// The simulator takes precedence over the sink; with neither, the packet goes nowhere and the
// result is false. The worker ignores the result, so a failed send does not stop a recording.
bool DataStream::Impl::send(std::vector<uint8_t>& bytes) {
  if (sim) return sim->send_packet(bytes);
  if (sink) return sink(bytes);
  return false;
}

// Runs from the generator's step observer with m held. It depends on the file flags alone, so
// samples can reach the file while the link carries only events or nothing.
void DataStream::Impl::file_record(const Frame* frame, const std::vector<EyeEventInfo>& evs) {
  if (!files || !(rec_flags & kFileData) || !files->recording_file_open()) return;
  const uint8_t tracked = eye_mask(cfg.eyes);
  // One line holds all tracked eyes: a valid left eye and a lost right eye give "L 512.0 384.0
  // 1200 R . . 0". A step may come without a frame, and then only its events are written.
  if ((rec_flags & kFileSamples) && frame) {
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
  if (rec_flags & kFileEvents) {
    for (const EyeEventInfo& ev : evs) {
      if (!(tracked & (1u << ev.eye))) continue;
      // Indexed by event code, so the order must match the codes: 3 is BLINK_START and 9 is
      // FIX_UPDATE. Codes from 10 up are written as "EVENT".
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
      // Start events (3, 5, 7) are stamped with their start time and the others with their end
      // time: a SACC_END running from 1000 to 1040 is filed at 1040.
      files->record(ev.code < 10 ? kNames[ev.code] : "EVENT", ev.code == 3 || ev.code == 5 ||
                    ev.code == 7 ? ev.sttime : ev.entime, line);
    }
  }
}

void DataStream::Impl::note_frame(const Frame& f) {
  // With both eyes tracked the mask is 3 and the left eye is used; with a mask of 2 it is the
  // right.
  const EyeFrame& e = f.eye[(eye_mask(cfg.eyes) & 1) ? 0 : 1];
  if (!e.valid) return;  // a blink: the eye stays where it looked
  gaze_x = e.gx;
  gaze_y = e.gy;
  have_gaze = true;
}

// Needs m held. set_config() may have discarded the participant, so code outside a recording must
// come through here instead of using the pointer directly.
Participant& DataStream::Impl::the_participant() {
  if (!participant) {
    participant = std::make_unique<Participant>(cfg.participant);
    participant->source().set_stimulus_prefix(cfg.stimulus_prefix);
    participant->source().set_script(cfg.gaze_script);
  }
  return *participant;
}

// During a recording the generator moves the participant forward, so this does nothing then;
// running it to the clock here as well would put it ahead of the samples still to be built.
void DataStream::Impl::catch_up() {
  if (active) return;
  Frame f;
  the_participant().run_to(clock_ms(), f);
  note_frame(f);
}

bool DataStream::Impl::gaze_now(double& x, double& y) {
  catch_up();  // between recordings the participant runs on the clock
  if (!have_gaze) return false;
  x = gaze_x;
  y = gaze_y;
  return true;
}

// Maps display pixels to -1..1 around the screen's centre: on a 1024 x 768 display, (768, 384)
// gives (0.5, 0). Gaze beyond the screen is clamped to the edge, and the minimum size of 2 keeps
// the divisor from being zero.
bool DataStream::Impl::camera_gaze(double& nx, double& ny) {
  double x = 0, y = 0;
  if (!gaze_now(x, y)) return false;
  const ParticipantConfig& pc = participant ? participant->config() : cfg.participant;
  const double hw = std::max(pc.screen_w, 2) / 2.0, hh = std::max(pc.screen_h, 2) / 2.0;
  nx = std::clamp((x - hw) / hw, -1.0, 1.0);
  ny = std::clamp((y - hh) / hh, -1.0, 1.0);
  return true;
}

// The worker's loop. Each pass does one thing, by priority: start a requested recording, build and
// send one packet, replay one packet, or sleep. m is held throughout except during waits, sends
// and some calls into the simulator, so state must be looked at afresh after each of those.
void DataStream::Impl::run() {
  std::unique_lock<std::mutex> lk(m);
  std::vector<SentItem> its;
  // The one late packet being held back; it goes out after the next packet that is actually sent,
  // or when the recording ends.
  BuiltPacket held;
  std::vector<SentItem> held_items;
  bool have_held = false;
  steady::time_point wall_start;
  uint32_t start_ms = 0;
  uint64_t pkt_count = 0;

  // m is released so that other threads can use the stream during a slow send. Pass only data
  // owned by the worker, since shared fields may change meanwhile.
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
    // want_record stays set here: the old recording first sends its closing packets and reaches
    // Done, and a later pass then starts the new one.
    if (want_record && active && gen) gen->end();  // a new recording ends the old one
    if (want_record && !active) {
      want_record = false;
      // Clears a stop left over from a request cancelled before the worker saw it; otherwise the
      // new recording would end at once.
      stop_req = false;
      rec_flags = want_flags;
      // Nothing to send and nothing to write: the stream stays silent.
      if (!(rec_flags & (kLinkSamples | kLinkEvents)) && !(files && (rec_flags & kFileData)))
        continue;
      // Makes sure the participant exists before the pointer is used directly below.
      the_participant();
      start_ms = clock_ms();
      participant->source().start_script(start_ms);
      // The link carries nothing unless asked for; the file still records.
      const uint16_t link = rec_flags & (kLinkSamples | kLinkEvents);
      // A private copy, so that the trial choice does not leak into cfg. With 3 trials, the fourth
      // recording gets 3 % 3 = 0 and plays the first again.
      StreamConfig rec_cfg = cfg;
      if (cfg.replay && !cfg.replay->trials.empty())  // each recording plays the next trial
        rec_cfg.replay_trial = replay_next++ % cfg.replay->trials.size();
      gen = std::make_unique<StreamGenerator>(rec_cfg, link, start_ms, participant.get());
      // The first recording, and the first one after set_config(), starts from first_sernum;
      // others carry on where the last packet left off.
      if (!sernum_seeded) {
        next_sernum = cfg.first_sernum;
        sernum_seeded = true;
      }
      gen->set_next_sernum(next_sernum);
      gen->set_buttons(buttons);
      gen->set_inputs(inputs);
      // The faults go on from one recording to the next: seeded once (and
      // again only for a new seed).
      if (!fault_seeded || fault_seed != cfg.seed) {
        fault_rng.seed(cfg.seed);
        fault_seed = cfg.seed;
        fault_seeded = true;
      }
      recording_now.clear();
      // Taken together with start_ms: pacing maps stream time onto real time through this pair.
      wall_start = steady::now();
      pkt_count = 0;
      active = true;
      // A recording takes over from a playback in progress.
      playing = false;
      rec_samples = rec_events = rec_packets = rec_dropped = 0;
      note_recording(true);
      // The observer is called from within gen->next(), so m is already held, as note_frame() and
      // file_record() need. Locking it there would deadlock.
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
      // Handled after the queue is drained, so messages queued before the stop still belong to the
      // recording.
      if (stop_req) {
        gen->end();
        stop_req = false;
      }
      BuiltPacket bp;
      its.clear();
      const StreamGenerator::Step st = gen->next(bp, its);
      if (st == StreamGenerator::Step::Done) {
        // Saved before the generator is destroyed, for the next recording or playback to continue
        // from.
        next_sernum = gen->next_sernum();
        // The held packet must leave while active is still true, because wait_done() takes active
        // going false to mean that the last packet was sent.
        flush_held();
        const bool replay_ran_out = gen->replay_done();
        gen.reset();
        active = false;
        participant->source().stop_script();
        last_recording = std::move(recording_now);
        recording_now.clear();
        note_recording(false);
        ++finished;
        // Wakes wait_done() and wait_recordings(), and the simulator's hook that waits for the
        // stream to end.
        done_cv.notify_all();
        if (replay_ran_out && sim) {  // the recording played back is over
          // The recording observer locks m, so m must be free when the simulator is told to end
          // the recording. active is already false, so that observer does not wait for this very
          // thread.
          lk.unlock();
          sim->note("the replayed trial is over: the tracker stops recording");
          sim->end_recording(MODE_IDLE);
          lk.lock();
        }
        continue;
      }
      // Pacing.
      if (!gen->ending()) {
        steady::time_point due;
        bool pace = true;
        // A recording for the data file only always runs in real time.
        const bool realtime = !cfg.unthrottled || !(rec_flags & (kLinkSamples | kLinkEvents));
        if (realtime) {
          // Due times are absolute, so one late packet does not delay all that follow. With
          // start_ms 600000 and due_ms 600250, the packet is due 250000 microseconds after
          // wall_start.
          due = wall_start + std::chrono::microseconds(
                                 static_cast<int64_t>((bp.due_ms - start_ms) * 1000.0));
        } else if (cfg.max_packets_per_sec) {
          // At 500 packets per second, the packet after 10 sent ones is due 10 * 1000000 / 500 =
          // 20000 microseconds after the start.
          due = wall_start + std::chrono::microseconds(
                                 static_cast<int64_t>(pkt_count * 1000000.0 / cfg.max_packets_per_sec));
        } else {
          pace = false;
        }
        // The wait lets go of m, and a stop, quit or new recording cuts it short. The packet
        // already built is not lost: it still goes out below.
        if (pace)
          cv.wait_until(lk, due, [&] { return quit || stop_req || want_record; });
      }
      // Checked after pacing, so that steps without a packet take their real time too; a recording
      // for the data file alone relies on this.
      if (st == StreamGenerator::Step::Idle) continue;
      ++pkt_count;
      PacketFate fate = decide(bp.info.index);
      if ((cfg.drop_first_packet && bp.info.index == 0) || (cfg.drop_last_packet && gen->all_packed()))
        fate = PacketFate::Dropped;
      // One packet is held back at a time; a second late one goes in order.
      if (fate == PacketFate::Late && have_held) fate = PacketFate::Sent;
      // Stored before the fault is applied, so playback also includes packets that were dropped
      // and replays them in building order.
      if (recording_now.size() < kPlaybackLimit) recording_now.push_back(Recorded{bp.bytes, its, bp.info});
      log_packet(bp, its, fate, false);
      done_cv.notify_all();
      // If packet 4 is late and 5 is sent, the link carries 5, then 4. A dropped packet does not
      // release the held one, which waits for the next that really goes out.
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
      // Also reached at once when there is no earlier recording. m is released for the header
      // update, so that sending it does not block other callers.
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
        // A copy, because the sequence number is patched below while the stored packet stays as
        // recorded and can be replayed again.
        Recorded r = last_recording[play_pos];
        const uint64_t index = play_pos++;
        // The sequence number sits at byte 4 of the packet. If the recording used 100 to 199 and
        // next_sernum is 200, its first packet is replayed as 200.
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
    // No condition is needed: the loop checks all state again after each wakeup, and requests are
    // made with m held, so none can slip in between the checks and the wait.
    cv.wait(lk);
  }
}

// ---- public interface ----

namespace {

// Needs m held. Events are discarded when no recording is running or its stream is already ending,
// but kept when one is requested and not yet started, so a message sent right after the start is
// not lost.
void queue_ext(DataStream::Impl& s, Ext x) {
  if ((s.active && !s.gen->ending()) || s.want_record) {
    s.ext.push_back(std::move(x));
    s.cv.notify_all();
  }
}

}  // namespace

// The hooks hold weak references, so a handler still registered with the simulator after the
// stream is gone does nothing. The worker starts last, and a recording requested before then waits
// in want_record.
DataStream::DataStream(TrackerSim& sim, StreamConfig cfg) : impl_(std::make_shared<Impl>()) {
  impl_->sim = &sim;
  impl_->cfg = std::move(cfg);
  std::weak_ptr<Impl> w = impl_;
  sim.set_recording_observer([w](bool rec, uint16_t flags) {
    if (auto s = w.lock()) {
      std::unique_lock<std::mutex> lk(s->m);
      if (rec) {
        s->want_record = true;
        s->want_flags = flags;
      } else if (s->active || s->want_record) {
        s->want_record = false;
        s->stop_req = true;
        // The worker must be woken before the wait below, or it could sleep on in its pacing while
        // this thread waits for it. The wait is limited to 500 ms, so a stuck stream cannot block
        // the simulator for good.
        s->cv.notify_all();
        // The recording's last packet (its block ends) leaves before the
        // tracker says anything more.
        s->done_cv.wait_for(lk, std::chrono::milliseconds(500), [&] { return !s->active || s->quit; });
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
    // Requests outside a playback add no credit, and each new playback starts again from the first
    // allowance.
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
        // Outside a recording the message is not queued, but the participant still reacts to it.
        // It is brought up to the present first, so that the message acts from now on and not on
        // time already past.
        queue_ext(*s, Ext{DT_MESSAGE, 0, text});
        // The program says where its stimulus is: the participant looks.
        s->catch_up();
        s->the_participant().source().message(text, s->clock_ms());
      }
    }
    return false;  // the simulator still records the message
  });
  // The program's display: the participant's degrees follow its size.
  sim.add_command_handler("screen_pixel_coords", [w](const std::string& text, CommandRule&) {
    int sw = 0, sh = 0;
    if (auto s = w.lock(); s && parse_screen_coords(text, sw, sh)) {
      DataStream::Impl& m = *s;
      std::lock_guard<std::mutex> lk(m.m);
      ParticipantConfig& pc = m.cfg.participant;
      if (sw != pc.screen_w || sh != pc.screen_h) {
        m.the_participant().set_screen(sw, sh);
        // cfg takes over the participant's settings, so that one built later has the same screen;
        // fixupdate_ms alone keeps the stream's value.
        const double fu = pc.fixupdate_ms;
        pc = m.participant->config();
        pc.fixupdate_ms = fu;
      }
    }
    return false;  // accepted and kept as a setting
  });
  for (const char* word : kStreamSettings) {
    // Returning false leaves a command that is not a stream setting to the simulator. A rejected
    // value is still handled here: the reply carries the error and the result is -1.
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
  // The thread gets a plain pointer, which is valid because the destructor joins the thread before
  // impl_ is released.
  Impl* s = impl_.get();
  impl_->worker = std::thread([s] { s->run(); });
}

DataStream::DataStream(PacketSink sink, StreamConfig cfg) : impl_(std::make_shared<Impl>()) {
  impl_->sink = std::move(sink);
  impl_->cfg = std::move(cfg);
  Impl* s = impl_.get();
  impl_->worker = std::thread([s] { s->run(); });
}

// Quitting does not flush: a running recording is cut off without its closing packets. Call
// stop_recording() and wait_done() first if its end matters.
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

void DataStream::set_item_sink(std::function<void(const std::vector<SentItem>&)> sink) {
  std::lock_guard<std::mutex> lk(impl_->m);
  impl_->item_sink = std::move(sink);
}

// Sequence numbers restart from first_sernum at the next recording. A running recording keeps its
// participant, because the generator still points to it.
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

// Only leaves a request and returns; if called twice before the worker looks, the later flags win.
void DataStream::start_recording(uint16_t flags) {
  std::lock_guard<std::mutex> lk(impl_->m);
  impl_->want_record = true;
  impl_->want_flags = flags;
  impl_->cv.notify_all();
}

// Returns without waiting for the flush; wait_done() does that. With nothing to stop, no stop
// request is left behind.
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

// Counts a request the worker has not picked up yet, so there is no gap just after
// start_recording().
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

// A recording with nothing to send and nothing to write is skipped by the worker and does not
// count, so waiting for it runs into the timeout.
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
  // With button 1 held, pressing button 3 gives 0x0405 and releasing it gives 0x0401. The word is
  // kept even when no recording runs, so the next one starts with the right button state.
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
  // The time up to now is played out under the old target first, so the new one does not change
  // gaze already past.
  impl_->catch_up();
  impl_->the_participant().look_at(x, y);
}

void DataStream::release_gaze() {
  std::lock_guard<std::mutex> lk(impl_->m);
  impl_->catch_up();
  impl_->the_participant().release_target();
}

bool DataStream::measure_gaze(double x, double y, double& dx_deg, double& dy_deg) {
  std::lock_guard<std::mutex> lk(impl_->m);
  impl_->catch_up();
  Participant& p = impl_->the_participant();
  double mx = 0, my = 0;
  if (!p.mean_gaze(150.0, mx, my)) return false;
  const double ppd = p.config().ppd;
  // With 40 pixels per degree, a mean gaze at 552 and a target at 512 give +1 degree.
  dx_deg = (mx - x) / ppd;
  dy_deg = (my - y) / ppd;
  return true;
}

bool DataStream::gaze_now(double& x, double& y) {
  std::lock_guard<std::mutex> lk(impl_->m);
  return impl_->gaze_now(x, y);
}

void connect_camera(DataStream& stream, SimCamera& camera) {
  // The callback locks m itself, so it must not be called by code that already holds it.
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

// Leaves the last recording, the count of finished recordings and the running recording's totals
// alone, so playback and the closing log line are unaffected.
void DataStream::clear_sent() {
  std::lock_guard<std::mutex> lk(impl_->m);
  impl_->items.clear();
  impl_->packets.clear();
  impl_->samples = 0;
}

}  // namespace kxsim
