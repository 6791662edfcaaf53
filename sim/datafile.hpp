// datafile.hpp -- the simulated tracker's data files: recording what the
// display PC sent (and what the tracker streamed) into a text data file, and
// serving any file of its data directory over the link on request.
//
// Recording.  "open_data_file 'NAME'" opens NAME in the data directory (the
// name is reduced to a plain file name first, exactly as the display PC
// reduces the names it receives; a name with nothing usable left is refused
// with an error result), "close_data_file" closes it.  While a file is open
// each command, each message (with the tracker time it arrived) and every
// record handed to record() is written as one line.  The format is described
// in docs/sim-data-files.md.
//
// Transfer.  "start_file_transfer NAME" answers with the name packet (size
// 999, the file size in the offset field); each file block request (command
// type 60, the offset in exectime) is answered with one block of up to 512
// bytes at that offset.  With no name the file opened last is sent.  A file
// that does not exist and a block request with no transfer running (none
// started, or ended by "abort_file_transfer") are answered with a negative
// size.  The abort itself gets no file packet: the display PC sends it right
// before its next request, which such an answer would end.  Each transfer
// serves a snapshot of the file taken when it starts.
//
// Threading: the handlers run on the simulator's event thread; every public
// call is safe from any thread.  Construct a DataFiles after its TrackerSim
// (so it is destroyed first) and before start().
#ifndef KESTRIX_SIM_DATAFILE_HPP
#define KESTRIX_SIM_DATAFILE_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "trackersim.hpp"

namespace kxsim {

// Sizes the simulator sends in a file packet's size field besides 1..512.
inline constexpr int16_t kFileNamePacket = 999;
inline constexpr int16_t kFileNoSuchFile = -20;    // the requested file does not exist
inline constexpr int16_t kFileAborted = -21;       // a block request after "abort_file_transfer"
inline constexpr int16_t kFileNotStarted = -22;    // a block request with no transfer running
inline constexpr int16_t kFileBadOffset = -23;     // a block request past the end of the file
inline constexpr size_t kFileBlock = 512;

// Stands for the name packet in the chosen-answer lists of FileFaults.
inline constexpr int64_t kNameAnswer = -1;

// Faults applied to the answers of a file transfer (name packet and blocks).
struct FileFaults {
  double drop = 0.0;       // fraction of answers dropped, at random
  double duplicate = 0.0;  // fraction of answers sent twice
  double delay = 0.0;      // fraction of answers sent delay_ms late
  int delay_ms = 0;
  uint32_t seed = 1;       // the random choices repeat for a seed
  // Chosen answers: the first answer for each offset listed (kNameAnswer:
  // the name packet) is dropped, duplicated or delayed.
  std::vector<int64_t> drop_once, duplicate_once, delay_once;
  // When >= 0: the request for this offset is answered with end_size (a
  // negative size) instead of its block, ending the transfer.
  int64_t end_at_offset = -1;
  int16_t end_size = -1;
};

struct FileStats {
  size_t transfers = 0;      // "start_file_transfer" commands
  size_t requests = 0;       // block requests received
  size_t answers = 0;        // file packets sent (duplicates counted)
  size_t dropped = 0, duplicated = 0, delayed = 0;
};

class DataFiles {
 public:
  // data_dir is created if missing.
  DataFiles(TrackerSim& sim, std::string data_dir);
  // In the directory of the simulator's configuration (SimConfig::data_dir).
  explicit DataFiles(TrackerSim& sim);
  ~DataFiles();
  DataFiles(const DataFiles&) = delete;
  DataFiles& operator=(const DataFiles&) = delete;

  const std::string& dir() const;

  // Puts a file into the data directory under name (reduced to a plain
  // name); false when the name is refused or the file cannot be written.
  bool put_file(const std::string& name, const std::vector<uint8_t>& bytes);
  // Where name (reduced to a plain name) lives; empty when refused.
  std::string path_of(const std::string& name) const;
  // The text of a data file of the directory; empty when missing.
  std::string read_text(const std::string& name) const;

  bool recording_file_open() const;
  std::string open_file_name() const;   // plain name of the open file, or empty

  // An extra record line in the open data file (samples, events): written
  // as "KIND<TAB>TIME<TAB>TEXT".  Nothing happens when no file is open.
  void record(const std::string& kind, uint32_t time, const std::string& text);

  void set_faults(FileFaults f);
  FileStats stats() const;
  // The name the name packet announces in place of the file's own name
  // (to play a tracker that sends paths or odd names); nullopt: the file's.
  void set_announced_name(std::optional<std::string> name);

  // A name reduced to a plain file name: the part after the last ":", "\"
  // or "/"; empty when nothing usable is left ("", "." or "..").
  static std::string plain_name(const std::string& name);

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace kxsim

#endif  // KESTRIX_SIM_DATAFILE_HPP
