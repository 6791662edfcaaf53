// commands_builtin.cpp -- what the simulated tracker does for the built-in
// commands it accepts (commands.hpp names them): mode switches, recording,
// the data file, drift correction and playback.
#include "commands.hpp"
#include "trackersim_impl.hpp"

namespace kxsim {

// Applies a built-in command accepted with result 0.  `now` are steps run
// at once (mode observer), `after` those that follow the answer.  May turn
// the answer into an error for malformed arguments.
void TrackerSim::Impl::apply_builtin_locked(Builtin b, const std::string& text, CommandRule& ans,
                                            int switch_wait, Steps& now, Steps& after) {
  switch (b) {
    case Builtin::IdleMode:
      stop_recording_locked(now);
      ms.drift_active = false;
      begin_switch_locked(MODE_IDLE, switch_wait, false, now, &after);
      break;
    case Builtin::SetupMenuMode:
      stop_recording_locked(now);
      ms.drift_active = false;
      begin_switch_locked(MODE_SETUP_MENU, switch_wait, false, now, &after);
      break;
    case Builtin::StartRecording: {
      stop_recording_locked(now);
      uint16_t flags = parse_recording_flags(text);
      ms.recording = true;
      ms.recording_flags = flags;
      ms.drift_active = false;
      begin_switch_locked(MODE_RECORDING, switch_wait, false, now, &after);
      if (rec_obs) after.push_back([obs = rec_obs, flags] { obs(true, flags); });
      break;
    }
    case Builtin::Accept: {
      std::string name, value;
      if (parse_assignment(text, name, value) && !value.empty()) vars[name] = value;
      break;
    }
    case Builtin::OpenDataFile:
      file_name = parse_data_file_name(text);
      if (file_name.empty()) {
        ans.result = -1;
        ans.reply = "no file name";
      } else {
        file_open = true;
      }
      break;
    case Builtin::CloseDataFile:
      file_open = false;
      break;
    case Builtin::DriftTargets: {
      int x = 0, y = 0;
      if (parse_drift_targets(text, x, y)) {
        ms.drift_x = x;
        ms.drift_y = y;
      } else {
        ans.result = -1;
        ans.reply = "bad target position";
      }
      break;
    }
    case Builtin::StartDriftCorr: {
      if (!ms.drift_active) ms.mode_before_drift = ms.mode;
      ms.drift_active = true;
      begin_switch_locked(MODE_DRIFT_CORRECTION, switch_wait, false, now, &after);
      std::array<int16_t, 4> pos{static_cast<int16_t>(ms.drift_x), static_cast<int16_t>(ms.drift_y), 0, 0};
      after.push_back([this, pos] { send_all(STAT_SHOW_TARGET, pos, {}, 0); });
      break;
    }
    case Builtin::AcceptFixation:
      if (ms.drift_active) after.push_back([this] { finish_drift(0, "drift correction done"); });
      break;
    case Builtin::ApplyDriftCorr:
      break;
    case Builtin::StartPlayback:
      ms.playback = true;
      dstatus |= kDstatusPlayback;
      if (play_obs) after.push_back([obs = play_obs] { obs(true); });
      break;
    case Builtin::AbortPlayback:
      ms.playback = false;
      dstatus &= static_cast<uint8_t>(~kDstatusPlayback);
      if (play_obs) after.push_back([obs = play_obs] { obs(false); });
      break;
    case Builtin::None:
      break;
  }
}

}  // namespace kxsim
