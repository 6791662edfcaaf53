// stream_settings.cpp -- the data stream's settings commands.
#include "stream_settings.hpp"

#include <cctype>
#include <cstdlib>
#include <span>
#include <vector>

#include "commands.hpp"

namespace kxsim {

namespace {

std::string upper(std::string s) {
  // std::toupper is undefined for negative arguments other than EOF, so a char above 127 has to
  // pass through unsigned char first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Runs of separators produce no empty words, so "gaze, area" gives GAZE and AREA, and a blank list
// gives an empty vector.
std::vector<std::string> words(const std::string& list) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : list) {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!cur.empty()) out.push_back(upper(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last word has no separator after it to push it out of the loop.
  if (!cur.empty()) out.push_back(upper(cur));
  return out;
}

// Names must be upper case: words() raises the input before the exact comparison in parse_list().
struct Word {
  const char* name;
  uint16_t bit;
};

// ORs the bits of the listed words together, so order and repeats don't matter: "GAZE,AREA" with
// kEventDataWords gives 0x0001 | 0x0008 = 0x0009. The first unknown word stops the parse with out
// untouched; a list without words succeeds and yields 0.
bool parse_list(const std::string& value, std::span<const Word> table, uint16_t& out,
                std::string& error) {
  uint16_t v = 0;
  for (const std::string& w : words(value)) {
    bool found = false;
    for (const Word& e : table)
      if (w == e.name) {
        v = static_cast<uint16_t>(v | e.bit);
        found = true;
      }
    if (!found) {
      error = "unknown item " + w;
      return false;
    }
  }
  out = v;
  return true;
}

constexpr Word kSampleWords[] = {
    {"LEFT", SF_LEFT},        {"RIGHT", SF_RIGHT},       {"GAZE", SF_GAZE_XY},
    {"GAZERES", SF_RESOLUTION}, {"HREF", SF_HEADREF_XY}, {"PUPIL", SF_PUPIL_XY},
    {"AREA", SF_PUPIL_SIZE},  {"STATUS", SF_STATUS},     {"INPUT", SF_INPUTS},
    {"BUTTON", SF_BUTTONS},   {"HTARGET", SF_HEAD},
};
// GAZE, HREF and others also appear in kSampleWords with different bits, so each setting must be
// parsed with its own table.
constexpr Word kEventDataWords[] = {
    {"GAZE", ED_GAZE}, {"GAZERES", ED_GAZERES}, {"HREF", ED_HREF},       {"AREA", ED_AREA},
    {"VELOCITY", ED_VELOCITY}, {"STATUS", ED_STATUS}, {"NOSTART", ED_NOSTART},
};
constexpr Word kEventFilterWords[] = {
    {"LEFT", ET_LEFT},        {"RIGHT", ET_RIGHT},     {"FIXATION", ET_FIXATION},
    {"SACCADE", ET_SACCADE},  {"BLINK", ET_BLINK},     {"FIXUPDATE", ET_FIXUPDATE},
    {"MESSAGE", ET_MESSAGE},  {"BUTTON", ET_BUTTON},   {"INPUT", ET_INPUT},
};

}  // namespace

bool apply_stream_setting(StreamConfig& cfg, const std::string& text, std::string& error) {
  // Cleared first because an empty error is how the caller recognises an accepted value.
  error.clear();
  std::string name, value;
  if (!parse_assignment(text, name, value)) return false;
  if (name == "sample_rate") {
    char* end = nullptr;
    const long r = std::strtol(value.c_str(), &end, 10);
    if (end == value.c_str() || !(r == 250 || r == 500 || r == 1000 || r == 2000)) {
      error = "sample rate must be 250, 500, 1000 or 2000";
      return true;
    }
    cfg.rate_hz = static_cast<int>(r);
    return true;
  }
  if (name == "link_sample_data") {
    uint16_t v = 0;
    // Parsing goes through a local, and cfg is assigned only on success, which keeps the old mask
    // after a rejected list.
    if (parse_list(value, kSampleWords, v, error)) cfg.sample_fields = v;
    return true;
  }
  if (name == "link_event_data") {
    uint16_t v = 0;
    if (parse_list(value, kEventDataWords, v, error)) cfg.event_data = v;
    return true;
  }
  if (name == "link_event_filter") {
    uint16_t v = 0;
    if (parse_list(value, kEventFilterWords, v, error)) cfg.event_types = v;
    return true;
  }
  if (name == "active_eye") {
    const std::string v = upper(trim(value));
    if (v != "LEFT" && v != "RIGHT") {
      error = "active eye must be LEFT or RIGHT";
      return true;
    }
    cfg.active_eye = v == "LEFT" ? Eyes::Left : Eyes::Right;
    // While both eyes are tracked the choice is only remembered in active_eye; a later
    // "binocular_enabled = NO" then picks it up.
    if (cfg.eyes != Eyes::Both) cfg.eyes = cfg.active_eye;
    return true;
  }
  if (name == "binocular_enabled") {
    const std::string v = upper(trim(value));
    if (v != "YES" && v != "NO") {
      error = "binocular_enabled must be YES or NO";
      return true;
    }
    cfg.eyes = v == "YES" ? Eyes::Both : cfg.active_eye;
    return true;
  }
  return false;
}

}  // namespace kxsim
