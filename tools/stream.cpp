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
#include <vector>

#include "kx_data.h"
#include "stream_writer.hpp"
#include "tool.hpp"

namespace kxtool {
namespace {

using Clock = std::chrono::steady_clock;

// The type holds 16 bits, so a value above 65535 would wrap instead of asking for more.
constexpr UINT16 kQueueBytes = 65000;

const char* event_name(int code) { return kxd_type_word(code); }

// Readable lines for a person watching a terminal.
void show_sample(const FSAMPLE& s) {
  char line[200];
  int n = std::snprintf(line, sizeof line, "%10u ms", s.time);
  // Index 0 is the left eye and 1 the right; an eye the sample does not flag is left out, so a
  // one-eyed recording prints one group per line.
  for (int e = 0; e < 2; ++e) {
    if (!(s.flags & (e ? SF_RIGHT : SF_LEFT))) continue;
    // The constant is cast to float so that both sides have the precision of the stored field. The
    // horizontal gaze alone decides whether the eye counts as missing.
    if (s.gx[e] == static_cast<float>(VALUE_MISSING))
      n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "  %s (no gaze)", e ? "right" : "left");
    else
      n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "  %s %7.1f %7.1f px  pupil %5.0f",
                         e ? "right" : "left", s.gx[e], s.gy[e], s.pa[e]);
  }
  std::printf("%s\n", line);
}

// The type code picks which union member is read, so it must be the code that belongs to this
// item.
void show_event(int type, const ALLF_DATA& d) {
  if (type >= 1 && type <= 10) {
    const FEVENT& e = d.fe;
    // Only an event that carries its end has a duration. Both end points count, so 1000-1199 is
    // 200 ms; an end before the start prints 0, where the unsigned subtraction would wrap.
    if (e.read & RD_END)
      std::printf("%10u ms  %s %s  %u-%u (%u ms)\n", e.time, event_name(type), e.eye == EYE_RIGHT ? "right" : "left",
                  e.sttime, e.entime, e.entime >= e.sttime ? e.entime - e.sttime + 1 : 0);
    else
      std::printf("%10u ms  %s %s\n", e.time, event_name(type), e.eye == EYE_RIGHT ? "right" : "left");
  } else if (type == DT_MESSAGE) {
    // The precision bounds the read, so the text needs no terminating zero, and at most 260 bytes
    // are printed.
    std::printf("%10u ms  message \"%.*s\"\n", d.im.time, static_cast<int>(std::min<size_t>(d.im.length, 260)),
                reinterpret_cast<const char*>(d.im.text));
  } else if (type == DT_LOST_DATA) {
    // Thirteen blanks are the width of "%10u ms", which keeps the text aligned with the other
    // lines.
    std::printf("%13s  data lost here\n", "");
  } else {
    std::printf("%10u ms  %s 0x%04X\n", d.io.time, event_name(type), unsigned{d.io.data});
  }
}

// FILE.csv -> FILE_events.csv
std::string events_path(const std::string& csv) {
  const std::string ext = ".csv";
  // The size test comes first so the subtraction cannot wrap. "run.csv" gives "run_events.csv";
  // "run.txt", or a bare ".csv", keeps its whole name and gets the suffix appended.
  if (csv.size() > ext.size() && csv.compare(csv.size() - ext.size(), ext.size(), ext) == 0)
    return csv.substr(0, csv.size() - ext.size()) + "_events.csv";
  return csv + "_events.csv";
}

// Closes the files on every return path of run_stream. The result of fclose is dropped, which is
// why write errors are looked for with an explicit flush before the function ends.
struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

}  // namespace

// Once connect() has succeeded, every way out has to go through disconnect(). rc remembers how the
// loop ended and is only turned into the exit code after the outputs are flushed and the summary
// is printed.
int run_stream(const LinkOptions& lo, const Target& t, const StreamOptions& so) {
  if (so.rate < 0 || so.seconds < 0) {
    error("--rate and --seconds must not be negative");
    return kUsage;
  }
  // Without a file or dataset, a redirected stdout carries the sample rows, so events have no
  // place to go. On a terminal they are printed as readable lines instead.
  if (so.events && so.csv.empty() && so.bids.empty() && !is_terminal(1)) {
    error("--events needs --csv FILE or --bids DIR: events never share the samples' output");
    return kUsage;
  }
  // The size tests must stay ahead of the element tests, which index both vectors.
  if (so.screen_px.size() != 2 || so.screen_mm.size() != 2 || so.screen_px[0] < 1 || so.screen_px[1] < 1 ||
      so.screen_mm[0] < 1 || so.screen_mm[1] < 1 || so.distance_mm < 1) {
    error("--screen, --screen-mm and --distance-mm take positive numbers");
    return kUsage;
  }
  const bool to_files = !so.csv.empty();
  const bool to_bids = !so.bids.empty();
  const bool want_events = so.events || to_bids;  // a BIDS dataset has its events
  const bool show = !to_files && is_terminal(1);  // a few samples a second on a terminal
  const bool status = is_terminal(2);
  // Declared before the writer, which keeps the raw pointers, so the files outlive it.
  File samples_file, events_file;
  if (to_files) {
    samples_file.reset(std::fopen(so.csv.c_str(), "w"));
    if (!samples_file) {
      error("cannot write " + so.csv + ": " + std::strerror(errno));
      return kFailed;
    }
    // setvbuf has to come before any output to the stream, and the StreamWriter constructor writes
    // the header at once.
    std::setvbuf(samples_file.get(), nullptr, _IOFBF, 1 << 20);
    if (so.events) {
      const std::string ep = events_path(so.csv);
      events_file.reset(std::fopen(ep.c_str(), "w"));
      if (!events_file) {
        error("cannot write " + ep + ": " + std::strerror(errno));
        return kFailed;
      }
    }
  }
  FILE* const sout = to_files ? samples_file.get() : stdout;
  if (!to_files && !show) std::setvbuf(stdout, nullptr, _IOFBF, 1 << 20);
  // In terminal mode the writer gets no sample file, yet it still sees each item, because it keeps
  // the records for a dataset and the time of the last item.
  StreamWriter out(show ? nullptr : sout, to_files ? events_file.get() : nullptr, to_bids, so.rate);

  // BIDS file names use "-" and "_" as separators, so labels cannot contain them. The empty tests
  // are needed as well, since an empty string has no forbidden character to find.
  if (to_bids && (so.subject.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") !=
                      std::string::npos ||
                  so.task.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") !=
                      std::string::npos ||
                  so.subject.empty() || so.task.empty())) {
    error("--subject and --task take letters and digits only");
    return kUsage;
  }

  int rc = connect(lo, t, kQueueBytes);
  if (rc != kOk) return rc;
  char version[40] = "";
  kestrix_get_tracker_version(version);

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

  const UINT16 flags = static_cast<UINT16>(KX_REC_LINK_SAMPLES | (want_events ? KX_REC_LINK_EVENTS : 0));
  INT16 r = kestrix_data_start(flags, 0);
  if (r != 0) {
    error("cannot start recording (result " + std::to_string(r) + ")");
    disconnect();
    return kFailed;
  }
  // The tracker switches to recording.
  const auto t_start = Clock::now();
  // Polls for up to two seconds and gives up early if the link drops; the mode test that follows
  // decides which of these happened.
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
  bool have_rate = so.rate > 0;
  uint64_t nsamples = 0, nevents = 0, lost = 0;
  bool have_first = false, cut = false;
  uint32_t first_time = 0, last_time = 0;
  // Zero means no time limit; 1.5 seconds becomes 1500.
  const uint64_t span_ms = static_cast<uint64_t>(std::llround(so.seconds * 1000.0));
  auto last_data = Clock::now();
  // Set one second back so that the first status line and the first sample appear without waiting
  // out their intervals.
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
      // These checks run only when the queue is empty, at most every 50 ms, so items already
      // received are drained before a lost link or an ended recording stops the loop.
      if (now - last_mode_check > std::chrono::milliseconds(50)) {
        last_mode_check = now;
        // rc is left alone: a reader that closes the pipe early does not make the run a failure.
        // An error on a CSV file is found again by the final flush.
        if (!show && std::ferror(sout)) {
          end_reason = "the output was closed";
          break;
        }
        if (kestrix_is_connected() != 1) {
          end_reason = "the tracker closed the connection";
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
        // Measured in tracker time from the first sample. With a span of 1000 and a first sample
        // at 5000, the sample at 6000 ends the loop and is neither counted nor written. The
        // unsigned difference stays right if the 32-bit time wraps.
        if (span_ms && tm - first_time >= span_ms) {
          cut = true;
          end_reason = "done";
          break;
        }
        last_time = tm;
        ++nsamples;
        kestrix_get_float_data(&fitem);
        if (!have_rate) {
          // The rate in tenths of a hertz, as the data blocks announce it.
          const auto* ls = static_cast<const ILINKDATA*>(kestrix_data_status());
          // Must precede the first out.sample(), because set_rate starts the writer's clock
          // afresh. A samrate of 10000 gives 1000 Hz; without a status block the rate is 0.
          out.set_rate(ls ? ls->samrate / 10.0 : 0);
          have_rate = true;
        }
        out.sample(fitem.fs);
        if (show) if (now - last_shown > std::chrono::milliseconds(100)) {
          last_shown = now;
          clear_status();
          show_sample(fitem.fs);
          std::fflush(stdout);
        }
      } else {
        if (type == DT_LOST_DATA) {
          ++lost;
          // With stderr redirected and events requested, this notice is dropped, as the report is
          // recorded with the events.
          if (!show && (status || !so.events)) {
            clear_status();
            std::fprintf(stderr, "stream: data lost near tracker time %u ms\n", last_time);
          }
        } else {
          ++nevents;
        }
        // Lost-data reports reach the writer even when events were not asked for.
        if (want_events || type == DT_LOST_DATA) {
          kestrix_get_float_data(&fitem);
          if (type == DT_LOST_DATA) {
            // The report's record: its kind (a gap comes as an item of its
            // own, discarded items as a report without one).
            const auto* ls = static_cast<const ILINKDATA*>(kestrix_data_status());
            fitem.io.type = DT_LOST_DATA;
            fitem.io.data = ls && ls->last_data_buffer_type == BUF_IO_EVENT ? KX_LOST_GAP : KX_LOST_OVERFLOW;
            // The writer's time covers events as well as samples, unlike the local last_time, so
            // the report is placed after whichever item came last.
            fitem.io.time = out.last_time();
          }
          out.item(fitem);
          if (show && so.events) {
            clear_status();
            show_event(type, fitem);
            std::fflush(stdout);
          }
        }
      }
    }
    if (status && now - last_status > std::chrono::milliseconds(250)) {
      const double dt = std::chrono::duration<double>(now - rate_base).count();
      // The rate is averaged over at least a second while the line refreshes more often: 1250 new
      // samples in 1.25 s show as 1000, and the figure stands until the next window closes.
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
  // Buffered rows may fail only when flushed, so this must run before success is reported; files
  // that were not opened are null and skipped.
  for (FILE* f : {samples_file.get(), events_file.get()})
    if (f && (std::fflush(f) != 0 || std::ferror(f))) write_failed = true;
  clear_status();
  // The span runs from first to last sample, so 1000 samples at 1000 Hz report 0.999 s.
  const double secs = have_first ? (last_time - first_time) / 1000.0 : 0;
  std::fprintf(stderr, "stream: %s: %llu samples over %.3f s of tracker time, %llu events, %s\n",
               end_reason.c_str(), static_cast<unsigned long long>(nsamples), secs,
               static_cast<unsigned long long>(nevents),
               lost ? (std::to_string(lost) + " lost-data reports").c_str() : "no data lost");
  if (to_bids) {
    // The struct borrows pointers to the option strings and to version, which must stay alive
    // until write_bids returns.
    kxd_bids_info b;
    kxd_bids_defaults(&b);
    b.subject = so.subject.c_str();
    b.task = so.task.c_str();
    b.screen_px[0] = so.screen_px[0];
    b.screen_px[1] = so.screen_px[1];
    b.screen_m[0] = so.screen_mm[0] / 1000.0;
    b.screen_m[1] = so.screen_mm[1] / 1000.0;
    b.distance_m = so.distance_mm / 1000.0;
    b.software_version = version[0] ? version : nullptr;
    // write_bids puts in the clock's rate when the sampling frequency here is not positive.
    if (out.write_bids(so.bids, b) != 0) {
      error("cannot write the BIDS dataset " + so.bids + ": " + std::strerror(errno));
      write_failed = true;
    } else {
      std::fprintf(stderr, "stream: BIDS dataset in %s\n", so.bids.c_str());
    }
  }
  if (to_files) std::fprintf(stderr, "stream: samples in %s%s%s\n", so.csv.c_str(), so.events ? ", events in " : "",
                             so.events ? events_path(so.csv).c_str() : "");
  // A failed write outranks the way the loop ended, and that outranks lost data, so kDataLost
  // means the run was otherwise complete.
  if (write_failed) {
    error("writing the CSV file failed");
    return kFailed;
  }
  if (rc != kOk) return rc;
  if (lost) return kDataLost;
  return interrupted() ? kOk : kOk;
}

}  // namespace kxtool
