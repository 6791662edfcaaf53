// datastream.hpp -- the simulated tracker's real-time data stream.
//
// While the tracker records, it streams data packets to the display PC:
// samples of the simulated participant at the chosen rate, the eye events
// its parser finds, the display PC's messages echoed back as message
// events, button and input events, and the block start/end items that frame
// each recording.  Packets carry consecutive sequence numbers and several
// items each; the newest sample of each packet is referenced from the
// packet header.  Playback replays the last recording (its first 5000
// packets) on the display PC's requests.
//
// For tests the stream records every item it encoded, in the form a
// receiver decodes it, with the sequence number of its packet and what the
// fault injection did to that packet.
//
// Settings (commands the simulated tracker accepts; they take effect at the
// next recording):
//   sample_rate = 250 | 500 | 1000 | 2000
//   link_sample_data = LEFT,RIGHT,GAZE,GAZERES,HREF,PUPIL,AREA,STATUS,INPUT,BUTTON,HTARGET
//   link_event_data = GAZE,GAZERES,HREF,AREA,VELOCITY,STATUS,NOSTART
//   link_event_filter = LEFT,RIGHT,FIXATION,SACCADE,BLINK,FIXUPDATE,MESSAGE,BUTTON,INPUT
//   active_eye = LEFT | RIGHT        binocular_enabled = YES | NO
// (LEFT/RIGHT in a list narrow the tracked eyes for that stream; a list
// without them keeps all tracked eyes.  An unknown word rejects the command.)
//
// Threading: one worker thread per stream sends the packets; every public
// call is safe from any thread.  The simulator's hooks call in from its
// event thread.
#ifndef KESTRIX_SIM_DATASTREAM_HPP
#define KESTRIX_SIM_DATASTREAM_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "eye_data.h"
#include "item_encoder.hpp"
#include "participant.hpp"

namespace kxsim {

class TrackerSim;
class DataFiles;
class SimCamera;
class SimKeys;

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

  ParticipantConfig participant;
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

// Applies one settings command to cfg.  False when the command is not a
// stream setting; otherwise true, with `error` empty when the value was
// accepted and set to a reason when it was rejected (cfg unchanged).
bool apply_stream_setting(StreamConfig& cfg, const std::string& text, std::string& error);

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

  uint64_t samples_generated() const;
  double now_ms() const;  // stream time of the next sample
  uint32_t next_sernum() const;
  void set_next_sernum(uint32_t s);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

class DataStream {
 public:
  using PacketSink = std::function<bool(std::vector<uint8_t>& pkt)>;

  // Hooks into the simulator: streams while it records (the recording
  // command's link flags choose samples and events) and plays back; echoes
  // the display PC's messages; accepts the settings commands above.
  // Construct after the simulator (so this is destroyed first); before or
  // after start().
  explicit DataStream(TrackerSim& sim, StreamConfig cfg = {});
  // Standalone: packets go to sink; drive it with start_recording() etc.
  explicit DataStream(PacketSink sink, StreamConfig cfg = {});
  ~DataStream();
  DataStream(const DataStream&) = delete;
  DataStream& operator=(const DataStream&) = delete;

  StreamConfig config() const;
  void set_config(const StreamConfig& cfg);   // for the next recording
  // Samples and events recorded to the data file (recording flags bits 0
  // and 1) are written there while its file is open.
  void set_data_files(DataFiles* files);

  // ---- driving (the simulator's hooks call these) ----
  void start_recording(uint16_t flags);
  void stop_recording();
  void start_playback();
  void stop_playback();
  void playback_request();
  bool recording() const;      // a recording's stream is running or flushing
  bool playing_back() const;
  // Waits until the current recording's stream has sent its last packet
  // (sample limit reached, or stopped and flushed).
  bool wait_done(int timeout_ms) const;
  // Recordings whose stream has ended (counted from construction).
  uint64_t recordings_finished() const;
  // Waits until recordings_finished() reaches n.
  bool wait_recordings(uint64_t n, int timeout_ms) const;
  // Waits until at least n samples were sent.
  bool wait_samples(uint64_t n, int timeout_ms) const;

  // ---- what the participant and the tracker PC do ----
  void add_message(const std::string& text);   // as a display PC message
  void press_button(int button, bool down);    // buttons 1..8
  void set_inputs(uint16_t word);
  void add_io_event(uint16_t code, uint16_t data = 0);  // any other event code
  void look_at(double x, double y);            // the participant's next saccade
  // Where the participant looks now, in display pixels (the left eye, or
  // the right when only it is tracked); during a blink where it looked
  // last.  While recording this is the gaze of the newest sample; between
  // recordings the participant keeps looking about on the stream's clock.
  // False only before the participant ever looked anywhere.
  bool gaze_now(double& x, double& y);

  // ---- inspection ----
  std::vector<SentItem> sent_items() const;
  std::vector<SentPacket> sent_packets() const;
  uint64_t samples_sent() const;
  void clear_sent();

  struct Impl;

 private:
  friend void connect_camera(DataStream& stream, SimCamera& camera);
  friend void connect_keys(DataStream& stream, SimKeys& keys);
  std::shared_ptr<Impl> impl_;
};

// ---- wiring with the simulator's other parts ----
// Each keeps only a weak reference to the stream: either side may go first
// (the camera then falls back to its drift, the keys to echoes alone).

// The camera image shows the eye of the stream's participant (gaze_now()):
// the pupil follows the gaze while recording and during setup alike.
void connect_camera(DataStream& stream, SimCamera& camera);
// Response buttons pressed on the simulated tracker (SimKeys::press_button)
// also reach the stream as DataStream::press_button() does: a button event
// while recording and the button word of the samples.
void connect_keys(DataStream& stream, SimKeys& keys);

}  // namespace kxsim

#endif  // KESTRIX_SIM_DATASTREAM_HPP
