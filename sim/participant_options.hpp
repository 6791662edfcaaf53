// participant_options.hpp -- the simulated participant's command-line
// options: how the eyes move, what is measured, what the participant
// looks at, and a recording to play back instead.
#ifndef KESTRIX_SIM_PARTICIPANT_OPTIONS_HPP
#define KESTRIX_SIM_PARTICIPANT_OPTIONS_HPP

#include <cstdio>
#include <string>

namespace kxsim {

struct StreamConfig;

struct ParticipantOptions {
  std::string gaze_script;  // --gaze-script FILE
  std::string replay;       // --replay FILE
};

// When argv[i] is one of the participant's options, reads it (and its
// value, advancing i) into cfg or opts and returns true; a bad value
// prints why and ends the program with status 2.
bool parse_participant_option(int argc, char** argv, int& i, StreamConfig& cfg,
                              ParticipantOptions& opts);
// The options' lines for --help.
void participant_usage(FILE* to);
// Loads the files the options name into cfg and works out the degrees;
// false with the reason printed.
bool finish_participant_options(StreamConfig& cfg, const ParticipantOptions& opts);

}  // namespace kxsim

#endif  // KESTRIX_SIM_PARTICIPANT_OPTIONS_HPP
