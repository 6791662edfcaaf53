// stream_settings.hpp -- the data stream's settings commands.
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
#ifndef KESTRIX_SIM_STREAM_SETTINGS_HPP
#define KESTRIX_SIM_STREAM_SETTINGS_HPP

#include <string>

#include "stream_generator.hpp"

namespace kxsim {

// The settings' names: the first word of each settings command.
inline constexpr const char* kStreamSettings[] = {"sample_rate",       "link_sample_data",
                                                  "link_event_data",   "link_event_filter",
                                                  "active_eye",        "binocular_enabled"};

// Applies one settings command to cfg.  False when the command is not a
// stream setting; otherwise true, with `error` empty when the value was
// accepted and set to a reason when it was rejected (cfg unchanged).
bool apply_stream_setting(StreamConfig& cfg, const std::string& text, std::string& error);

}  // namespace kxsim

#endif  // KESTRIX_SIM_STREAM_SETTINGS_HPP
