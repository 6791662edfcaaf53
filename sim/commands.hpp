// commands.hpp -- the simulated tracker's command vocabulary: the rule
// table that scripts answers, and parsers for the texts it interprets.
#ifndef KESTRIX_SIM_COMMANDS_HPP
#define KESTRIX_SIM_COMMANDS_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "trackersim.hpp"

namespace kxsim {

// Built-in commands the tracker acts on.
enum class Builtin {
  None,
  IdleMode,          // set_idle_mode
  SetupMenuMode,     // setup_menu_mode
  StartRecording,    // start_recording ...
  Accept,            // plain settings, accepted with result 0
  OpenDataFile,      // open_data_file 'name'
  CloseDataFile,     // close_data_file
  DriftTargets,      // drift_correction_targets = x y
  StartDriftCorr,    // start_drift_correction ...
  AcceptFixation,    // accept_target_fixation
  ApplyDriftCorr,    // apply_last_drift_correction ...
  StartPlayback,     // start_playback
  AbortPlayback,     // abort_playback
};

// The first word of a command: up to a blank or '='.
std::string command_word(const std::string& text);
Builtin classify(const std::string& text);

// "start_recording ... data = a,b,c,d": the four digits become flag bits
// 0x01, 0x02, 0x04, 0x08.  Missing digits count as 0.
uint16_t parse_recording_flags(const std::string& text);
// The recording flags: samples and events to the data file, samples and
// events over the link.
inline constexpr uint16_t kFileSamples = 0x01, kFileEvents = 0x02, kLinkSamples = 0x04,
                          kLinkEvents = 0x08;
inline constexpr uint16_t kFileData = kFileSamples | kFileEvents;
// "drift_correction_targets = x y"
bool parse_drift_targets(const std::string& text, int& x, int& y);
// "screen_pixel_coords = left top right bottom": the display's size.
bool parse_screen_coords(const std::string& text, int& w, int& h);
// "name = value" (blanks around '=' optional) or "name value".
bool parse_assignment(const std::string& text, std::string& name, std::string& value);
// "open_data_file 'name'" (quotes optional).
std::string parse_data_file_name(const std::string& text);
std::string trim(const std::string& s);

class RuleTable {
 public:
  void add(CommandRule r) { rules_.push_back(std::move(r)); }
  void clear() { rules_.clear(); }
  // The first rule whose prefix starts text.
  std::optional<CommandRule> match(const std::string& text) const;

 private:
  std::vector<CommandRule> rules_;
};

}  // namespace kxsim

#endif  // KESTRIX_SIM_COMMANDS_HPP
