// stream_generator.hpp -- the data packets of one recording, built
// synchronously, and the records of what they carried.
//
// Packets carry consecutive sequence numbers and several items each: the
// samples of the simulated participant at the chosen rate, the eye events
// its parser finds, message, button and input events, and the block
// start/end items that frame each recording.  The newest sample of each
// packet is referenced from the packet header.
//
// For tests every item encoded is recorded in the form a receiver decodes
// it, with the sequence number of its packet and what the fault injection
// did to that packet.
#ifndef KESTRIX_SIM_STREAM_GENERATOR_HPP
#define KESTRIX_SIM_STREAM_GENERATOR_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "eye_data.h"
#include "item_encoder.hpp"
#include "participant.hpp"
#include "replay.hpp"

namespace kxsim {

enum class Eyes : uint8_t { Left = 1, Right = 2, Both = 3 };

// Event data word of the event block start: which values events carry.
enum EventData : uint16_t {
  ED_GAZE = 0x0001,      // positions are gaze positions (else pupil positions)
  ED_GAZERES = 0x0002,   // resolutions
  ED_HREF = 0x0004,      // head-referenced positions
  ED_AREA = 0x0008,      // pupil sizes
  ED_VELOCITY = 0x0010,  // velocities
  ED_STATUS = 0x0020,    // status words
  ED_NOSTART = 0x0040,   // no start events, end events only
};

// Bits 0..13 of the event types word: which events are sent.  Bits 15 and
// 14 select the left and right eye (neither: every tracked eye).
enum EventTypes : uint16_t {
  ET_FIXATION = 0x0001,
  ET_SACCADE = 0x0002,
  ET_BLINK = 0x0004,
  ET_FIXUPDATE = 0x0008,
  ET_MESSAGE = 0x0010,
  ET_BUTTON = 0x0020,
  ET_INPUT = 0x0040,
  ET_LEFT = 0x8000,
  ET_RIGHT = 0x4000,
};

// Mode word of the block starts: corneal reflection mode, file and link
// filter levels.
struct ModeWord {
  uint8_t crmode = 1, file_filter = 2, link_filter = 1;
  uint16_t word() const {
    return static_cast<uint16_t>(((crmode & 0xF) << 8) | ((file_filter & 0xF) << 4) |
                                 (link_filter & 0xF));
  }
};

struct StreamConfig {
  int rate_hz = 1000;                 // 250, 500, 1000 or 2000
  Eyes eyes = Eyes::Both;             // tracked eyes
  Eyes active_eye = Eyes::Left;       // the eye tracked when not binocular
  // Sample field groups sent (SF_ bits; SF_LEFT/SF_RIGHT narrow the eyes).
  uint16_t sample_fields = SF_PUPIL_XY | SF_HEADREF_XY | SF_GAZE_XY | SF_RESOLUTION |
                           SF_PUPIL_SIZE | SF_STATUS | SF_INPUTS | SF_BUTTONS;
  uint16_t event_data = ED_GAZE | ED_GAZERES | ED_HREF | ED_AREA | ED_VELOCITY | ED_STATUS;
  uint16_t event_types = ET_FIXATION | ET_SACCADE | ET_BLINK | ET_MESSAGE | ET_BUTTON | ET_INPUT;
  ModeWord mode;
  uint16_t prescaler = 10, vprescaler = 10, pprescaler = 1, hprescaler = 1;

  // Pacing.  Throttled, each packet leaves when its newest sample is due in
  // real time; unthrottled, packets go back to back (at most
  // max_packets_per_sec when that is non-zero) while the stream's own clock
  // advances by the sample interval.
  bool unthrottled = false;
  uint32_t max_packets_per_sec = 0;
  uint64_t sample_limit = 0;          // > 0: the stream ends after this many samples
  int samples_per_packet = 0;         // 0: 4 ms worth (1 at 250 Hz ... 8 at 2000 Hz)
  // The first and the newest sample of each packet carry the full time;
  // with time_increments the samples between carry a 1-byte increment.
  bool time_increments = true;

  uint32_t first_sernum = 1;          // sequence number of the first packet sent
  // > 0: sent_items() and sent_packets() keep about this many of the newest
  // (a long-running simulator); 0 keeps everything.
  size_t history_limit = 0;

  // Fault injection, by packet index counted from the start of each
  // recording (0 = its first packet).  Random faults use `seed`.
  double drop_fraction = 0, duplicate_fraction = 0, reorder_fraction = 0;
  uint64_t seed = 1;
  std::vector<uint64_t> drop_packets, duplicate_packets, reorder_packets;
  // Every recording's first packet (its block start) or last packet (its
  // block end) is never sent.
  bool drop_first_packet = false, drop_last_packet = false;

  ParticipantConfig participant;
  // What the participant looks at besides the tracker's targets
  // (gaze_source.hpp): the prefix of the program's stimulus messages, and
  // a scripted path.
  std::string stimulus_prefix = "STIMULUS_AT";
  std::vector<ScriptPoint> gaze_script;
  // When set, the samples and eye events of this trial of an earlier
  // recording are sent instead of the participant's, with their own
  // spacing, shifted to start at the recording's start; the stream ends
  // after the trial's last sample.
  std::shared_ptr<const Recording> replay;
  size_t replay_trial = 0;
};

// What happened to a packet on its way out.
enum class PacketFate : uint8_t {
  Sent,        // sent once, in order
  Dropped,     // never sent (its sequence number is skipped)
  Duplicated,  // sent twice in a row
  Late,        // held back and sent after the packet that follows it
};

enum class ItemKind : uint8_t { Sample, EyeEvent, Message, IoEvent, Control };

// One item the stream encoded, as a receiver decodes it.
struct SentItem {
  ItemKind kind = ItemKind::Sample;
  uint16_t type = 0;       // DT_SAMPLE, eye event code, DT_MESSAGE, I/O or control code
  uint16_t size = 0;       // the size a receiver reports for it (64, 68, 9 + n, 8, 736)
  uint32_t sernum = 0;     // sequence number of the packet that carried it
  uint64_t packet = 0;     // index of that packet since the recording started
  PacketFate fate = PacketFate::Sent;
  bool playback = false;   // sent by playback
  ALL_DATA data{};         // .is, .ie, .im or .io by kind
  ControlItem control{};   // kind Control
  // A receiver that drops duplicate and late packets gets this item.
  bool reaches_receiver() const { return fate == PacketFate::Sent || fate == PacketFate::Duplicated; }
};

struct SentPacket {
  uint32_t sernum = 0;
  uint64_t index = 0;      // since the recording (or playback) started
  uint16_t bytes = 0;      // datagram length
  uint16_t items = 0;
  uint16_t samples = 0;
  uint16_t lsoff = 0, lslen = 0;
  PacketFate fate = PacketFate::Sent;
  bool playback = false;
};

// Compares an item a receiver returned (its type and record) with what was
// sent; empty when they agree, else the first difference.
std::string compare_item(const SentItem& want, int got_type, const ALL_DATA& got);

// A packet the generator built: the whole datagram (header fields other
// than type and sernum are left for the sender to stamp).
struct BuiltPacket {
  std::vector<uint8_t> bytes;
  double due_ms = 0;       // stream time at which a tracker sends it
  SentPacket info;
};

// The stream of one recording, built synchronously: no threads, no
// sockets.  The DataStream below runs one of these per recording; tests can
// run one directly.
class StreamGenerator {
 public:
  // flags: the recording flags (bit 2 samples over the link, bit 3 events).
  StreamGenerator(const StreamConfig& cfg, uint16_t flags, uint32_t start_ms,
                  Participant* participant = nullptr);
  ~StreamGenerator();
  StreamGenerator(const StreamGenerator&) = delete;
  StreamGenerator& operator=(const StreamGenerator&) = delete;

  enum class Step { Packet, Idle, Done };
  // Builds the next packet into out (Packet); Idle when a stretch of the
  // stream carried nothing to send (out.due_ms says until when); Done after
  // the blocks were closed.  Items go to `items` as they are packed.
  Step next(BuiltPacket& out, std::vector<SentItem>& items);

  void add_message(const std::string& text);
  void add_io_event(uint16_t code, uint16_t data);
  void set_buttons(uint16_t word);
  void set_inputs(uint16_t word);
  // Called for every sample step with the participant's frame and the
  // events found (all eyes, whatever the link carries); at the end of the
  // stream once more without a frame, with the last end events.
  void set_step_observer(std::function<void(const Frame*, const std::vector<EyeEventInfo>&)> f);
  // The stream closes its blocks and ends with the packets that follow.
  void end();
  bool ending() const;
  // The packet next() built last was the recording's last one.
  bool all_packed() const;

  uint64_t samples_generated() const;
  // A replayed trial ran out (the stream ended by itself).
  bool replay_done() const;
  double now_ms() const;  // stream time of the next sample
  uint32_t next_sernum() const;
  void set_next_sernum(uint32_t s);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kxsim

#endif  // KESTRIX_SIM_STREAM_GENERATOR_HPP
