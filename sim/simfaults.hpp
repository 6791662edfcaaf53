// simfaults.hpp -- the faults and tracker events that the simulator's
// command line can ask for: lost, duplicated and late data packets and
// file blocks (with a seed, so a run repeats), commands that answer late
// or never, the connection dropped or the tracker going silent some time
// after a display PC connected, and a recording that ends by itself.  Also
// the warning when a display PC speaks from the simulator's own address.
#ifndef KESTRIX_SIM_SIMFAULTS_HPP
#define KESTRIX_SIM_SIMFAULTS_HPP

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "trackersim.hpp"

namespace kxsim {

class DataStream;
class DataFiles;
struct StreamConfig;

struct FaultOptions {
  uint64_t seed = 1;                 // of every random fault
  double stream_loss = 0, stream_duplicate = 0, stream_late = 0;  // fractions of data packets
  double file_loss = 0, file_duplicate = 0, file_delay = 0;       // fractions of file answers
  int file_delay_ms = 1500;
  int64_t file_end_at = -1;          // >= 0: the block request for this offset ends the transfer
  double drop_after_s = -1;          // > 0: drop each connection this long after it opened
  double silent_after_s = -1;        // > 0: go silent this long after the first connection
  double recording_ends_after_s = -1;  // > 0: every recording ends by itself after this long
  bool drop_first_packet = false, drop_last_packet = false;  // of every recording
};

// The rule for exactly this prefix, made when there is none, so that
// --fail, --reply, --delay and --never on one command combine.
CommandRule& rule_for(std::vector<CommandRule>& rules, const std::string& prefix);

// When argv[i] is one of the options below, reads it (and its value,
// advancing i) into f or rules and returns true; a bad value prints why
// and ends the program with status 2.
bool parse_fault_option(int argc, char** argv, int& i, FaultOptions& f, std::vector<CommandRule>& rules);
// The options' lines for --help.
void fault_usage(FILE* to);

// Puts the data stream's faults into its configuration.
void apply_stream_faults(StreamConfig& cfg, const FaultOptions& f);

// Runs what happens over time (dropped connection, silence, recordings
// that end) and warns about display PCs at the simulator's own address.
// Construct after the simulator's parts, before start(); destroy first.
class FaultDriver {
 public:
  FaultDriver(TrackerSim& sim, DataFiles* files, const FaultOptions& f);
  ~FaultDriver();
  FaultDriver(const FaultDriver&) = delete;
  FaultDriver& operator=(const FaultDriver&) = delete;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace kxsim

#endif  // KESTRIX_SIM_SIMFAULTS_HPP
