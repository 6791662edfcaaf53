// commands.cpp -- command texts the simulated tracker interprets.
#include "commands.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace kxsim {

// The cast to unsigned char is needed because std::isspace is undefined for negative char values.
// Text of blanks alone gives an empty string.
std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string command_word(const std::string& text) {
  std::string t = trim(text);
  size_t e = 0;
  while (e < t.size() && t[e] != ' ' && t[e] != '=' && t[e] != '\t') ++e;
  return t.substr(0, e);
}

Builtin classify(const std::string& text) {
  struct Entry {
    const char* word;
    Builtin b;
  };
  static constexpr Entry kTable[] = {
      {"set_idle_mode", Builtin::IdleMode},
      {"setup_menu_mode", Builtin::SetupMenuMode},
      {"start_recording", Builtin::StartRecording},
      {"lock_record_exit", Builtin::Accept},
      {"heuristic_filter", Builtin::Accept},
      {"link_update_interval", Builtin::Accept},
      {"open_data_file", Builtin::OpenDataFile},
      {"close_data_file", Builtin::CloseDataFile},
      {"drift_correction_targets", Builtin::DriftTargets},
      {"start_drift_correction", Builtin::StartDriftCorr},
      {"accept_target_fixation", Builtin::AcceptFixation},
      {"apply_last_drift_correction", Builtin::ApplyDriftCorr},
      {"start_playback", Builtin::StartPlayback},
      {"abort_playback", Builtin::AbortPlayback},
  };
  std::string w = command_word(text);
  // The table is searched before the '=' test below, so "drift_correction_targets = 5 6" is
  // DriftTargets, not a plain setting.
  for (const auto& e : kTable)
    if (w == e.word) return e.b;
  // Any other "name = value" is a tracker setting: accepted and remembered,
  // the way the tracker takes its configuration commands.
  std::string rest = trim(trim(text).substr(w.size()));
  // An unlisted name needs the '=': "foo = 3" is accepted, "foo 3" gives None.
  if (!w.empty() && !rest.empty() && rest[0] == '=') return Builtin::Accept;
  return Builtin::None;
}

uint16_t parse_recording_flags(const std::string& text) {
  size_t eq = text.find('=');
  if (eq == std::string::npos) return 0;
  uint16_t flags = 0;
  int bit = 0;
  // Separators are optional and the first digit is the lowest bit: "= 1,0,1,1" gives 0x01 | 0x04 |
  // 0x08 = 0x0d. Any other character ends the list, and a fifth digit is not read.
  for (size_t i = eq + 1; i < text.size() && bit < 4; ++i) {
    char c = text[i];
    if (c == '0' || c == '1') {
      if (c == '1') flags |= static_cast<uint16_t>(1u << bit);
      ++bit;
    } else if (c != ',' && c != ' ') {
      break;
    }
  }
  return flags;
}

bool parse_screen_coords(const std::string& text, int& w, int& h) {
  std::string name, value;
  if (!parse_assignment(text, name, value)) return false;
  double v[4];
  if (std::sscanf(value.c_str(), "%lf %lf %lf %lf", &v[0], &v[1], &v[2], &v[3]) != 4) return false;
  // Both edges are inclusive, hence the + 1: "0 0 1919 1079" gives 1920 x 1080.
  const double ww = v[2] - v[0] + 1, hh = v[3] - v[1] + 1;
  // Written as a negated test so that a NaN, which %lf accepts, is refused too; the limits also
  // keep the casts to int in range.
  if (!(ww >= 16 && ww <= 10000 && hh >= 16 && hh <= 10000)) return false;
  w = static_cast<int>(ww);
  h = static_cast<int>(hh);
  return true;
}

bool parse_drift_targets(const std::string& text, int& x, int& y) {
  size_t eq = text.find('=');
  if (eq == std::string::npos) return false;
  const char* p = text.c_str() + eq + 1;
  char* end = nullptr;
  // strtol leaves end at p when it finds no number. It skips leading blanks but not commas, so "=
  // 512 384" parses and "= 512,384" fails; x and y are written only once both are read.
  long a = std::strtol(p, &end, 10);
  if (end == p) return false;
  p = end;
  long b = std::strtol(p, &end, 10);
  if (end == p) return false;
  x = static_cast<int>(a);
  y = static_cast<int>(b);
  return true;
}

bool parse_assignment(const std::string& text, std::string& name, std::string& value) {
  std::string t = trim(text);
  name = command_word(t);
  if (name.empty()) return false;
  std::string rest = trim(t.substr(name.size()));
  // Drops one '=' only. A name with nothing after it still succeeds, with an empty value, so
  // callers must check value themselves.
  if (!rest.empty() && rest[0] == '=') rest = trim(rest.substr(1));
  value = rest;
  return true;
}

std::string parse_data_file_name(const std::string& text) {
  std::string rest = trim(trim(text).substr(command_word(text).size()));
  if (rest.size() >= 2 && (rest.front() == '\'' || rest.front() == '"') && rest.back() == rest.front())
    rest = rest.substr(1, rest.size() - 2);
  return rest;
}

std::optional<CommandRule> RuleTable::match(const std::string& text) const {
  // Rules are tried in the order they were added, so a short prefix added early hides longer ones
  // after it.
  for (const auto& r : rules_)
    if (text.compare(0, r.prefix.size(), r.prefix) == 0) return r;
  return std::nullopt;
}

}  // namespace kxsim
