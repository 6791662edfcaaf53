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
// Settings commands: stream_settings.hpp; "screen_pixel_coords" sets the
// size of the display the participant looks at (its degrees follow).
//
// Threading: one worker thread per stream sends the packets; every public
// call is safe from any thread.  The simulator's hooks call in from its
// event thread.
#ifndef KESTRIX_SIM_DATASTREAM_HPP
#define KESTRIX_SIM_DATASTREAM_HPP

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "stream_generator.hpp"
#include "stream_settings.hpp"

namespace kxsim {

class TrackerSim;
class DataFiles;
class SimCamera;
class SimKeys;

class DataStream {
 public:
  using PacketSink = std::function<bool(std::vector<uint8_t>& pkt)>;

  // Hooks into the simulator: streams while it records (the recording
  // command's link flags choose samples and events) and plays back; echoes
  // the display PC's messages; accepts the settings commands
  // (stream_settings.hpp).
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
  // The tracker shows a target there: the participant looks at it until
  // release_gaze() or the next target.
  void look_at(double x, double y);
  void release_gaze();
  // The mean measured gaze of the last 150 ms minus (x, y), in degrees;
  // false when the eye was lost all that time.
  bool measure_gaze(double x, double y, double& dx_deg, double& dy_deg);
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
  // Called on the stream's thread with the items of each packet as it is
  // logged (sent, dropped or held back), whatever history_limit keeps.
  void set_item_sink(std::function<void(const std::vector<SentItem>&)> sink);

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
