// stream.cpp -- kestrix stream: records from the tracker and writes the
// live samples (and events) to the terminal, a pipe or CSV files, with a
// status line and an account of every lost-data report.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "tool.hpp"

namespace kxtool {
namespace {

using Clock = std::chrono::steady_clock;

constexpr UINT16 kQueueBytes = 65000;

// Eye event type codes the tracker sends.
struct EventName {
  int code;
  const char* name;
};
constexpr EventName kEventNames[] = {
    {DT_START_PARSE, "parse_start"},   {DT_END_PARSE, "parse_end"},
    {DT_START_BLINK, "blink_start"},   {DT_END_BLINK, "blink_end"},
    {DT_START_SACC, "saccade_start"},  {DT_END_SACC, "saccade_end"},
    {DT_START_FIX, "fixation_start"},  {DT_END_FIX, "fixation_end"},
    {DT_FIX_UPDATE, "fixation_update"}, {DT_EYE_EVENT_LAST, "eye_event"},
    {DT_MESSAGE, "message"},           {DT_BUTTONS, "buttons"},
    {DT_INPUTS, "inputs"}, {DT_LOST_DATA, "lost_data"},
};

const char* event_name(int code) {
  for (const EventName& e : kEventNames)
    if (e.code == code) return e.name;
  return "event";
}

// A row of CSV text built with to_chars: cheap enough for 2000 rows a
// second on one core.
class Row {
 public:
  void clear() { n_ = 0; }
  void sep() { put(','); }
  void put(char c) {
    if (n_ < sizeof b_) b_[n_++] = c;
  }
  void text(const char* s) {
    while (*s) put(*s++);
  }
  void u(unsigned long v) {
    auto r = std::to_chars(b_ + n_, b_ + sizeof b_, v);
    n_ = static_cast<size_t>(r.ptr - b_);
  }
  // One decimal; a missing value (the library's -32768) stays empty.
  void f(float v) {
    if (v == static_cast<float>(VALUE_MISSING) || !std::isfinite(v)) return;
    auto r = std::to_chars(b_ + n_, b_ + sizeof b_, v, std::chars_format::fixed, 1);
    n_ = static_cast<size_t>(r.ptr - b_);
  }
  // Text in quotes, quotes doubled.
  void quoted(const char* s, size_t len) {
    put('"');
    for (size_t i = 0; i < len && s[i]; ++i) {
      if (s[i] == '"') put('"');
      put(s[i] == '\n' || s[i] == '\r' ? ' ' : s[i]);
    }
    put('"');
  }
  void end(FILE* f) {
    put('\n');
    std::fwrite(b_, 1, n_, f);
  }
  const char* data() const { return b_; }
  size_t size() const { return n_; }

 private:
  char b_[1024];
  size_t n_ = 0;
};

const char kSampleHeader[] =
    "time_ms,left_gaze_x_px,left_gaze_y_px,left_pupil,right_gaze_x_px,right_gaze_y_px,right_pupil,"
    "left_href_x,left_href_y,right_href_x,right_href_y,left_pupil_x,left_pupil_y,right_pupil_x,"
    "right_pupil_y,resolution_x_px_per_deg,resolution_y_px_per_deg,status,input,buttons\n";
const char kEventHeader[] =
    "time_ms,event,eye,start_ms,end_ms,duration_ms,start_x_px,start_y_px,end_x_px,end_y_px,avg_x_px,"
    "avg_y_px,avg_pupil,peak_velocity_deg_s,data,text\n";

void sample_row(Row& r, const FSAMPLE& s) {
  r.clear();
  r.u(s.time);
  const bool eye[2] = {(s.flags & SF_LEFT) != 0, (s.flags & SF_RIGHT) != 0};
  for (int e = 0; e < 2; ++e) {
    r.sep();
    if (eye[e]) r.f(s.gx[e]);
    r.sep();
    if (eye[e]) r.f(s.gy[e]);
    r.sep();
    if (eye[e] && s.pa[e] != 32768.0f) r.f(s.pa[e]);
  }
  for (int e = 0; e < 2; ++e) {
    r.sep();
    if (eye[e]) r.f(s.hx[e]);
    r.sep();
    if (eye[e]) r.f(s.hy[e]);
  }
  for (int e = 0; e < 2; ++e) {
    r.sep();
    if (eye[e]) r.f(s.px[e]);
    r.sep();
    if (eye[e]) r.f(s.py[e]);
  }
  r.sep();
  r.f(s.rx);
  r.sep();
  r.f(s.ry);
  r.sep();
  r.u(s.status);
  r.sep();
  r.u(s.input);
  r.sep();
  r.u(s.buttons);
}

void event_row(Row& r, int type, const ALLF_DATA& d) {
  r.clear();
  if (type >= 1 && type <= 10) {
    const FEVENT& e = d.fe;
    r.u(e.time);
    r.sep();
    r.text(event_name(type));
    r.sep();
    r.text(e.eye == EYE_RIGHT ? "right" : "left");
    r.sep();
    r.u(e.sttime);
    r.sep();
    const bool has_end = (e.read & RD_END) != 0;
    if (has_end) r.u(e.entime);
    r.sep();
    if (has_end && e.entime >= e.sttime) r.u(e.entime - e.sttime + 1);
    const bool start_pos = (e.read & RD_START_POS) != 0, end_pos = (e.read & RD_END_POS) != 0,
               avg_pos = (e.read & RD_AVG_POS) != 0;
    r.sep();
    if (start_pos) r.f(e.gstx);
    r.sep();
    if (start_pos) r.f(e.gsty);
    r.sep();
    if (end_pos) r.f(e.genx);
    r.sep();
    if (end_pos) r.f(e.geny);
    r.sep();
    if (avg_pos) r.f(e.gavx);
    r.sep();
    if (avg_pos) r.f(e.gavy);
    r.sep();
    if (avg_pos && (e.read & RD_PUPIL_SIZE)) r.f(e.ava);
    r.sep();
    if (e.read & RD_VELOCITY) r.f(e.pvel);
    r.sep();
    r.sep();
  } else if (type == DT_MESSAGE) {
    r.u(d.im.time);
    r.text(",message,,,,,,,,,,,,,,");
    r.quoted(reinterpret_cast<const char*>(d.im.text), std::min<size_t>(d.im.length, sizeof d.im.text));
  } else if (type == DT_LOST_DATA) {
    r.text(",lost_data,,,,,,,,,,,,,,");
  } else {
    r.u(d.io.time);
    r.sep();
    r.text(event_name(type));
    r.text(",,,,,,,,,,,,,");
    r.u(d.io.data);
    r.sep();
  }
}

// Readable lines for a person watching a terminal.
void show_sample(const FSAMPLE& s) {
  char line[200];
  int n = std::snprintf(line, sizeof line, "%10u ms", s.time);
  for (int e = 0; e < 2; ++e) {
    if (!(s.flags & (e ? SF_RIGHT : SF_LEFT))) continue;
    if (s.gx[e] == static_cast<float>(VALUE_MISSING))
      n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "  %s (no gaze)", e ? "right" : "left");
    else
      n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "  %s %7.1f %7.1f px  pupil %5.0f",
                         e ? "right" : "left", s.gx[e], s.gy[e], s.pa[e]);
  }
  std::printf("%s\n", line);
}

void show_event(int type, const ALLF_DATA& d) {
  if (type >= 1 && type <= 10) {
    const FEVENT& e = d.fe;
    if (e.read & RD_END)
      std::printf("%10u ms  %s %s  %u-%u (%u ms)\n", e.time, event_name(type), e.eye == EYE_RIGHT ? "right" : "left",
                  e.sttime, e.entime, e.entime >= e.sttime ? e.entime - e.sttime + 1 : 0);
    else
      std::printf("%10u ms  %s %s\n", e.time, event_name(type), e.eye == EYE_RIGHT ? "right" : "left");
  } else if (type == DT_MESSAGE) {
    std::printf("%10u ms  message \"%.*s\"\n", d.im.time, static_cast<int>(std::min<size_t>(d.im.length, 260)),
                reinterpret_cast<const char*>(d.im.text));
  } else if (type == DT_LOST_DATA) {
    std::printf("%13s  data lost here\n", "");
  } else {
    std::printf("%10u ms  %s 0x%04X\n", d.io.time, event_name(type), unsigned{d.io.data});
  }
}

// FILE.csv -> FILE_events.csv
std::string events_path(const std::string& csv) {
  const std::string ext = ".csv";
  if (csv.size() > ext.size() && csv.compare(csv.size() - ext.size(), ext.size(), ext) == 0)
    return csv.substr(0, csv.size() - ext.size()) + "_events.csv";
  return csv + "_events.csv";
}

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

}  // namespace

int run_stream(const LinkOptions& lo, const Target& t, const StreamOptions& so) {
  if (so.rate < 0 || !std::isfinite(so.seconds) || so.seconds < 0 || so.seconds > 1e7) {
    error("--rate must not be negative, --seconds must be a number of seconds from 0 to 10000000");
    return kUsage;
  }
  const bool to_files = !so.csv.empty();
  const bool show = !to_files && is_terminal(1);  // a few samples a second on a terminal
  const bool status = is_terminal(2);
  File samples_file, events_file;
  if (to_files) {
    samples_file.reset(std::fopen(so.csv.c_str(), "w"));
    if (!samples_file) {
      error("cannot write " + so.csv + ": " + std::strerror(errno));
      return kFailed;
    }
    std::setvbuf(samples_file.get(), nullptr, _IOFBF, 1 << 20);
    std::fputs(kSampleHeader, samples_file.get());
    if (so.events) {
      const std::string ep = events_path(so.csv);
      events_file.reset(std::fopen(ep.c_str(), "w"));
      if (!events_file) {
        error("cannot write " + ep + ": " + std::strerror(errno));
        return kFailed;
      }
      std::fputs(kEventHeader, events_file.get());
    }
  }
  FILE* const sout = to_files ? samples_file.get() : stdout;
  FILE* const eout = to_files ? events_file.get() : stdout;
  if (!to_files && !show) {
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 20);
    std::fputs(kSampleHeader, stdout);
  }

  int rc = connect(lo, t, kQueueBytes);
  if (rc != kOk) return rc;

  if (so.rate > 0) {
    std::string c = "sample_rate = " + std::to_string(so.rate);
    const INT16 r = kestrix_timed_command(1000, c.data());
    if (r != 0) {
      char reply[200] = "";
      kestrix_last_message(reply);
      error(r == KX_NO_REPLY ? "no answer to \"" + c + "\""
                             : "the tracker refused \"" + c + "\" (result " + std::to_string(r) + ")" +
                                   (reply[0] ? ": " + std::string(reply) : ""));
      disconnect();
      return r == KX_NO_REPLY ? kNoAnswer : kFailed;
    }
  }

  const UINT16 flags = static_cast<UINT16>(KX_REC_LINK_SAMPLES | (so.events ? KX_REC_LINK_EVENTS : 0));
  INT16 r = kestrix_data_start(flags, 0);
  if (r != 0) {
    error("cannot start recording (result " + std::to_string(r) + ")");
    disconnect();
    return kFailed;
  }
  // The tracker switches to recording.
  const auto t_start = Clock::now();
  while (!(kestrix_current_mode() & MODE_FLAG_RECORD) && Clock::now() - t_start < std::chrono::seconds(2) &&
         kestrix_is_connected() == 1)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!(kestrix_current_mode() & MODE_FLAG_RECORD)) {
    error("the tracker did not start recording");
    kestrix_data_stop();
    disconnect();
    return kNoAnswer;
  }

  ALL_DATA item{};
  ALLF_DATA fitem{};
  Row row;
  uint64_t nsamples = 0, nevents = 0, lost = 0;
  bool have_first = false, cut = false;
  uint32_t first_time = 0, last_time = 0;
  const uint64_t span_ms = static_cast<uint64_t>(std::llround(so.seconds * 1000.0));
  auto last_data = Clock::now();
  auto last_status = Clock::now() - std::chrono::seconds(1);
  auto last_shown = last_status;
  auto last_mode_check = Clock::now();
  uint64_t rate_base_samples = 0;
  auto rate_base = Clock::now();
  double rate = 0;
  std::string end_reason;

  auto clear_status = [&] {
    if (status) std::fputs("\r\033[K", stderr);
  };
  for (;;) {
    if (interrupted()) {
      end_reason = "stopped";
      break;
    }
    const INT16 type = kestrix_get_next_dataex(&item);
    const auto now = Clock::now();
    if (type == 0) {
      if (now - last_mode_check > std::chrono::milliseconds(50)) {
        last_mode_check = now;
        if (!show && std::ferror(sout)) {
          end_reason = "the output was closed";
          break;
        }
        if (kestrix_is_connected() != 1) {
          // The link watch says when the tracker fell silent.
          const std::string why = kestrix_last_error_text();
          end_reason = why.find("stopped answering") != std::string::npos ? why : "the tracker closed the connection";
          rc = kFailed;
          break;
        }
        if (!(kestrix_current_mode() & MODE_FLAG_RECORD)) {
          // Recording ended on the tracker: what is queued still counts.
          if (kestrix_data_count(1, 1) == 0) {
            end_reason = "the recording ended on the tracker";
            break;
          }
        }
        if (now - last_data > std::chrono::seconds(3)) {
          end_reason = "no data from the tracker for 3 seconds";
          rc = kNoAnswer;
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    } else {
      last_data = now;
      if (type == DT_SAMPLE) {
        const uint32_t tm = item.is.time;
        if (!have_first) {
          have_first = true;
          first_time = tm;
        }
        if (span_ms && tm - first_time >= span_ms) {
          cut = true;
          end_reason = "done";
          break;
        }
        last_time = tm;
        ++nsamples;
        kestrix_get_float_data(&fitem);
        sample_row(row, fitem.fs);
        if (!show) {
          row.end(sout);
        } else if (now - last_shown > std::chrono::milliseconds(100)) {
          last_shown = now;
          clear_status();
          show_sample(fitem.fs);
          std::fflush(stdout);
        }
      } else {
        if (type == DT_LOST_DATA) {
          ++lost;
          if (!show && (status || !so.events)) {
            clear_status();
            std::fprintf(stderr, "stream: data lost near tracker time %u ms\n", last_time);
          }
        } else {
          ++nevents;
        }
        if (so.events) {
          kestrix_get_float_data(&fitem);
          if (type == DT_LOST_DATA) fitem.io.time = last_time;
          if (show) {
            clear_status();
            show_event(type, fitem);
            std::fflush(stdout);
          } else {
            event_row(row, type, fitem);
            row.end(eout);
          }
        }
      }
    }
    if (status && now - last_status > std::chrono::milliseconds(250)) {
      const double dt = std::chrono::duration<double>(now - rate_base).count();
      if (dt >= 1.0) {
        rate = static_cast<double>(nsamples - rate_base_samples) / dt;
        rate_base_samples = nsamples;
        rate_base = now;
      }
      last_status = now;
      std::fprintf(stderr, "\r\033[Kstreaming from %s  %.0f samples/s  %llu samples  %llu events  lost data: %llu",
                   node_text(t.node).c_str(), rate, static_cast<unsigned long long>(nsamples),
                   static_cast<unsigned long long>(nevents), static_cast<unsigned long long>(lost));
    }
  }
  (void)cut;
  kestrix_data_stop();
  kestrix_wait_for_mode_ready(500);
  disconnect();
  if (!show) std::fflush(stdout);
  bool write_failed = false;
  for (FILE* f : {samples_file.get(), events_file.get()})
    if (f && (std::fflush(f) != 0 || std::ferror(f))) write_failed = true;
  clear_status();
  const double secs = have_first ? (last_time - first_time) / 1000.0 : 0;
  std::fprintf(stderr, "stream: %s: %llu samples over %.3f s of tracker time, %llu events, %s\n",
               end_reason.c_str(), static_cast<unsigned long long>(nsamples), secs,
               static_cast<unsigned long long>(nevents),
               lost ? (std::to_string(lost) + " lost-data reports").c_str() : "no data lost");
  if (to_files) std::fprintf(stderr, "stream: samples in %s%s%s\n", so.csv.c_str(), so.events ? ", events in " : "",
                             so.events ? events_path(so.csv).c_str() : "");
  if (write_failed) {
    error("writing the CSV file failed");
    return kFailed;
  }
  if (rc != kOk) return rc;
  if (lost) return kDataLost;
  return interrupted() ? kOk : kOk;
}

}  // namespace kxtool
