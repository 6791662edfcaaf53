// trackersim.hpp -- a simulated eye tracker (and, on request, a simulated
// second display PC) that speaks the link protocol over UDP.
//
// Researchers run it (kestrix-trackersim) to develop experiments without the
// tracker PC; the test suite uses it as the library's peer.  It has its own
// encoders and decoders (sim/wire.hpp) and shares no code with the library.
//
// Threading: each simulator has one event thread, which receives
// datagrams, holds those the simulated link delays (in both directions,
// sim/simlink.hpp) until they are due, and runs the tracker's timers
// (delayed replies, the end of mode switches, the clock log's lines).  The
// modules attached to a simulator each start one thread of their own, which
// calls back into this interface:
//
//   DataStream     (datastream.hpp)      sends the samples and events of a
//                                        recording or a playback
//   DataFiles      (datafile.hpp)        sends file blocks that answer late
//   SetupOperator  (setup_operator.hpp)  runs the operator's scripted steps
//                                        (targets, results, the camera)
//   RecordMenu     (record_menu.hpp)     breaks recordings off and goes
//                                        through the record-abort menu
//   FaultDriver    (simfaults.hpp)       drops the connection, falls silent
//                                        or ends a recording after a time;
//                                        only when one of those is asked for
//
// Every public call is safe from any thread.  Handlers registered below run
// on the event thread without any simulator lock held; observers run the
// same way, on the event thread or on the thread that calls
// close_connection(), set_mode(), begin_mode_switch(), end_recording() or
// finish_drift_correction() (often one of the module threads above).  They
// may call any public function except stop().
//
// To hear polls sent to a broadcast address, listen on "0.0.0.0".  The
// simulator itself never broadcasts (its socket has no broadcast
// permission).
//
// Addresses and ports in this interface are in host order.
#ifndef KESTRIX_SIM_TRACKERSIM_HPP
#define KESTRIX_SIM_TRACKERSIM_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "simlink.hpp"

namespace kxsim {

// One datagram the simulator received (or sent).
struct Datagram {
  uint32_t ip = 0;        // peer IPv4 address, host order
  uint16_t port = 0;      // peer UDP port, host order
  std::vector<uint8_t> bytes;
  uint32_t sim_msec = 0;  // the simulator's clock at that moment
};

// How a command is answered.  The first rule whose prefix starts the command
// text wins.
//   result: what the display PC's result call reports for this command: 0 for
//           success, an error code otherwise (e.g. -5).  On the wire the
//           tracker carries the negated value in result[0], and the display
//           PC negates it back.
//   reply:  the reply text sent with the answer.
//   delay_ms: the answer goes out this much later.
//   never:  no answer at all.
// A rule with result 0 on a built-in command (mode commands, recording, drift
// correction...) keeps the command's effect and only shapes the answer; a
// rule with a non-zero result rejects the command, which then has no effect.
struct CommandRule {
  std::string prefix;
  int result = 0;
  std::string reply;
  int delay_ms = 0;
  bool never = false;
};

// The result reported for a command the simulator does not know.
inline constexpr int kUnknownCommandResult = -1;

struct SimConfig {
  std::string listen = "127.0.0.1";  // dotted address or host name
  uint16_t port = 589;               // 0: any free port (see port())
  int model = 2;                 // 1 or 2: chooses the identification and version texts
  std::string name = "kxsim";    // tracker name sent in connection answers
  // When not empty: the identification field sent in connection answers,
  // verbatim (up to 30 bytes), in place of the one chosen by model.
  std::string id_text = "";
  int link_version = 3, minor_version = 0;
  int mode_switch_ms = 20;       // how long pendmode stays set after a mode command
  bool refuse = false;           // answer every connect with a refusal (busy)
  bool log = false;              // one readable line per received datagram
  FILE* log_to = stdout;
  enum Role { Tracker, DisplayPC } role = Tracker;
  // DisplayPC role: the names it answers polls for display PCs with.
  std::string display_name = "otherdisplay";
  std::string display_tracker_name = "";
  uint32_t clock_base_ms = 600000;  // the simulator's clock reading at start()
  // The tracker's clock runs this much faster than the machine's (ppm), and
  // each direction of the link delays datagrams (sim/simlink.hpp): up is
  // display PC to tracker, down tracker to display PC.
  double clock_drift_ppm = 0.0;
  LinkDelay delay_up, delay_down;
  uint64_t link_seed = 1;
  // When not empty: a file that gets the true mapping of the tracker's
  // clock to the wall clock, a line a second ("wall_usec tracker_usec").
  std::string clock_log;
  size_t history_limit = 0;      // received()/sent() keep at most this many (0: all)
  // Where the data files are recorded and served from (DataFiles, sim/datafile.hpp).
  std::string data_dir = ".";
};

// The command-line options of the clock and the link (simlink.cpp): true
// when argv[i] is one (i then points at its last word); a bad value ends
// the program with status 2.
bool parse_link_option(int argc, char** argv, int& i, SimConfig& cfg);
void link_usage(FILE* to);

// Packet type codes (first byte of every link packet).
enum : uint8_t {
  PKT_COMMAND = 1,
  PKT_ECHO = 2,
  PKT_STATUS = 3,
  PKT_DATA = 4,
  PKT_MESSAGE = 5,
  PKT_IMAGE = 6,
  PKT_FILE = 7,
  PKT_CONNECT = 99,
  PKT_NODE = 255,
};

// Command types of command packets.
enum : uint8_t {
  CMD_READ = 21,
  CMD_COMMAND = 22,
  CMD_TIME = 40,
  CMD_IMAGE_ACK = 50,
  CMD_FILE_BLOCK = 60,
  CMD_PLAYBACK_DATA = 61,
};

// Status types the simulator sends.
enum : uint16_t {
  STAT_HEADER_UPDATE = 0,   // no content; carries a fresh header (e.g. end of a mode switch)
  STAT_COMMAND_REPLY = 22,
  STAT_READ_REPLY = 21,
  STAT_TIME_REPLY = 40,
  STAT_BITMAP_ACK = 50,
  STAT_SHOW_TARGET = 100,
  STAT_HIDE_TARGET = 101,
  STAT_CAL_RESULT = 103,
  STAT_MENU_SELECTION = 150,
};

// Size of the header at the start of every packet.
inline constexpr size_t kHeaderSize = 20;
// Largest datagram either side sends or accepts.
inline constexpr size_t kMaxDatagram = 580;

// Mode codes the simulator reports in the header.
enum SimMode : int {
  MODE_IDLE = 1,
  MODE_CAMERA_IMAGE = 2,
  MODE_SETUP_MENU = 3,
  MODE_RECORD_MENU = 7,
  MODE_CALIBRATION = 11,
  MODE_VALIDATION = 12,
  MODE_DRIFT_CORRECTION = 13,
  MODE_RECORDING = 14,
};

// A decoded command packet.
struct CommandPacket {
  uint32_t sernum = 0;
  uint32_t exectime = 0;
  uint8_t priority = 0;
  uint8_t cmdtype = 0;
  uint16_t len = 0;       // the packet's len field
  std::string text;       // up to the first zero byte
};

class TrackerSim {
 public:
  explicit TrackerSim(SimConfig cfg = {});
  ~TrackerSim();  // stops
  TrackerSim(const TrackerSim&) = delete;
  TrackerSim& operator=(const TrackerSim&) = delete;

  bool start();   // binds listen:port and starts the event thread; false on failure
  void stop();    // idempotent
  uint16_t port() const;        // the bound port (after start)
  uint32_t address() const;     // the bound address (after start)
  const SimConfig& config() const;

  // ---- inspection ----
  std::vector<Datagram> received() const;   // every datagram received, in order
  std::vector<Datagram> sent() const;       // every datagram sent, in order
  void clear_received();                    // also clears sent(), messages(), commands()
  size_t count(uint8_t type) const;         // received datagrams with this first byte
  // Waits until pred(received()) holds; pred runs without the simulator's
  // lock, so it may call the simulator.  True when it held in time.
  bool wait_for(std::function<bool(const std::vector<Datagram>&)> pred, int timeout_ms) const;
  bool wait_for_count(uint8_t type, size_t n, int timeout_ms) const;
  std::vector<std::string> messages() const;       // message texts received
  std::vector<std::string> commands() const;       // command texts (type 22) received
  std::vector<std::string> read_requests() const;  // read request texts (type 21) received
  std::vector<Datagram> node_packets() const;      // node-to-node packets received

  // ---- scripting ----
  void add_rule(CommandRule r);
  void clear_rules();
  void set_variable(const std::string& name, const std::string& value);
  std::string variable(const std::string& name) const;
  void set_refuse(bool refuse);
  void close_connection();                  // tells the connected display PCs the link is closed
  bool connected() const;                   // a display PC holds the connection
  uint32_t connected_ip() const;
  uint16_t connected_port() const;
  size_t listener_count() const;            // display PCs listening (broadcast connections)
  int mode() const;                         // current mode code
  bool mode_pending() const;
  // Sets the mode and pendmode as given, at once, and tells the mode observer.
  void set_mode(int mode, bool pending = false);
  // A mode switch as a mode command makes it: the mode now, pendmode for
  // mode_switch_ms, then a header update with pendmode clear.
  void begin_mode_switch(int mode);
  bool recording() const;
  uint16_t recording_flags() const;
  // The tracker stops recording by itself (the operator broke the trial
  // off, or the recording ran out) and goes to `mode`, announced with a
  // header update.  False (and nothing changes) when it was not recording.
  bool end_recording(int mode = MODE_IDLE);
  // A silent tracker sends nothing at all from now on, as one that hangs or
  // has lost its cable: the socket stays open and datagrams are still
  // received and logged.
  void set_silent(bool silent);
  bool silent() const;
  // One line in the simulator's log (when it logs).
  void note(const std::string& text);
  // Why start() failed, in words; empty after a successful start.
  std::string start_error() const;
  bool data_file_open() const;
  std::string data_file_name() const;       // from the last "open_data_file"
  uint32_t now_msec() const;                // the simulator's clock
  uint32_t now_usec() const;                // microseconds within now_msec()
  void set_clock_offset_ms(int64_t);        // shift its clock
  // The true mapping: the tracker clock's exact reading (us) at a wall-clock
  // time (us since the epoch, as gettimeofday gives it), and back.
  double tracker_usec_at_wall(double wall_usec) const;
  double wall_usec_at_tracker(double tracker_usec) const;
  // Header status words of every packet sent from now on.
  void set_status_words(uint16_t status, uint16_t flags);
  void set_dstatus(uint8_t dstatus, uint8_t pendcmd = 0);

  // Any datagram, exactly as given, from the simulator's socket.
  void send_raw(const void* data, size_t n, uint32_t ip, uint16_t port);
  // A status packet with full header to the connected display PC and the
  // listeners: status type, the four result words, text, serial number.
  bool send_status(uint16_t status_type, std::array<int16_t, 4> result = {},
                   const std::string& text = {}, uint32_t sernum = 0);
  bool send_status_to(uint32_t ip, uint16_t port, uint16_t status_type,
                      std::array<int16_t, 4> result = {}, const std::string& text = {},
                      uint32_t sernum = 0);
  bool send_header_update();                // STAT_HEADER_UPDATE to the connected display PCs
  // Ends a drift correction in progress: hides the target, reports result and
  // text (status 103) and returns to the mode before it.  False when none runs.
  bool finish_drift_correction(int result, const std::string& text);

  // ---- extension points ----
  // Stamps the header of pkt (see stamp_header) and sends it to the
  // connected display PC and every listener.  False when nobody is connected
  // or pkt is shorter than the header or longer than kMaxDatagram.
  bool send_packet(std::vector<uint8_t>& pkt);
  // The same, to one explicit address.
  bool send_packet_to(std::vector<uint8_t>& pkt, uint32_t ip, uint16_t port);
  // Writes hdrsize, cmode, pendmode, tx_msec, tx_usec, status, flags,
  // dstatus and pendcmd into the first kHeaderSize bytes of pkt; type (byte
  // 0) and sernum (bytes 4..7) stay as the caller set them.  pkt is grown to
  // kHeaderSize bytes if shorter.
  void stamp_header(std::vector<uint8_t>& pkt) const;

  // Called for every received datagram of this type before the built-in
  // handling; return true to consume it (the built-in handling is skipped).
  using PacketHandler = std::function<bool(const Datagram&)>;
  void add_packet_handler(uint8_t type, PacketHandler h);

  // Called for command packets of this command type (CMD_IMAGE_ACK,
  // CMD_FILE_BLOCK, CMD_PLAYBACK_DATA, ...) before the built-in handling;
  // return true to consume it.
  using RequestHandler = std::function<bool(const Datagram&, const CommandPacket&)>;
  void add_request_handler(uint8_t cmdtype, RequestHandler h);

  // Called for commands (type 22) starting with prefix, before the built-in
  // commands; fill in the answer (its prefix is ignored) and return true to
  // handle the command, false to pass it on.  A handled command has no
  // built-in effect.  A rule that matches comes first: with an error result
  // it rejects the command and no handler is called; with result 0 the
  // handler acts and the rule's reply text, delay or silence shape the
  // answer.
  using CommandHandler = std::function<bool(const std::string& text, CommandRule& answer)>;
  void add_command_handler(const std::string& prefix, CommandHandler h);

  // Recording starts (recording=true, flags = what the recording command
  // asked for: bit 0 samples to file, 1 events to file, 2 samples over the
  // link, 3 events over the link) and stops (recording=false).  Called after
  // the command's answer has gone out.
  void set_recording_observer(std::function<void(bool recording, uint16_t flags)> obs);
  // Playback starts ("start_playback") and stops ("abort_playback").
  void set_playback_observer(std::function<void(bool playing)> obs);
  // Every mode change (new mode code).
  void set_mode_observer(std::function<void(int mode)> obs);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Dotted text of a host-order IPv4 address.
std::string ip_text(uint32_t ip);

}  // namespace kxsim

#endif  // KESTRIX_SIM_TRACKERSIM_HPP
