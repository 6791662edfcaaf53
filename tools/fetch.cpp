// fetch.cpp -- kestrix fetch: copies a data file from the tracker PC, block
// by block, retrying blocks whose answer was lost, with a progress bar on a
// terminal.  The file is written under a temporary name and renamed when
// it is complete, so a file of that name is always whole.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "tool.hpp"

namespace kxtool {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBlockTries = 10;  // per block: the first request and nine more
// Tries for the opening request, which is repeated only while it times out; any other answer
// settles it.
constexpr int kStartTries = 5;

bool is_directory(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Redraws the bar in place: the carriage return and erase sequence clear the old line, so a
// shorter text leaves no remains. For 500 of 2000 bytes, frac is 0.25 and fill is 7, giving 7 '#'
// and 23 '.'. Capping frac at 1.0 keeps width - fill from going negative, and a total of 0 shows
// as full.
void progress(double done, double total, double secs) {
  const int width = 30;
  const double frac = total > 0 ? std::min(1.0, done / total) : 1.0;
  const int fill = static_cast<int>(frac * width);
  std::string bar(static_cast<size_t>(fill), '#');
  bar.append(static_cast<size_t>(width - fill), '.');
  const double rate = secs > 0 ? done / secs : 0;
  const std::string left = rate > 0 ? duration_text((total - done) / rate) + " left" : "";
  std::fprintf(stderr, "\r\033[K[%s] %3.0f%%  %s of %s  %s/s  %s", bar.c_str(), frac * 100,
               bytes_text(done).c_str(), bytes_text(total).c_str(), bytes_text(rate).c_str(), left.c_str());
  std::fflush(stderr);
}

}  // namespace

// Runs in three stages: agree on name and size, copy blocks into the ".part" file, then judge the
// result and rename. Once connected, every return must come after kestrix_end_file_transfer() and
// disconnect().
int run_fetch(const LinkOptions& lo, const Target& t, const FetchOptions& fo) {
  if (fo.file.size() > 120) {
    error("the file name is too long: at most 120 characters");
    return kUsage;
  }
  int rc = connect(lo, t);
  if (rc != kOk) return rc;
  const bool bar = is_terminal(2);

  set_offline_mode();
  char name[50] = "";
  // Starting at the timeout value lets the loop below make its first request.
  INT32 size = FILE_XFER_TIMEOUT;
  std::string src = fo.file;
  for (int i = 0; i < kStartTries && size == FILE_XFER_TIMEOUT && !interrupted(); ++i)
    size = start_file_receive(src.data(), name, 0);
  // A size of 0 with a name is an empty file and goes on; a size of 0 without a name is a refusal.
  if (size < 0 || (size == 0 && !name[0])) {
    if (size == FILE_XFER_TIMEOUT) error("no answer from the tracker to the request for " + fo.file);
    else error("the tracker did not send " + fo.file + " (no such file?)");
    kestrix_end_file_transfer();
    disconnect();
    return size == FILE_XFER_TIMEOUT ? kNoAnswer : kFailed;
  }
  // The name the tracker announced, as a plain file name here: no folders
  // (a tracker cannot place the file elsewhere), never "." or "..".
  std::string plain = name;
  if (const size_t slash = plain.find_last_of('/'); slash != std::string::npos) plain.erase(0, slash + 1);
  if (plain.empty() || plain == "." || plain == "..") plain = "data.dat";
  std::snprintf(name, sizeof name, "%s", plain.c_str());

  std::string dest = fo.dest;
  // An empty destination means the announced name in the current directory; a trailing slash or an
  // existing directory means that name inside it, so "out/" and "a.dat" give "out/a.dat". Anything
  // else is the file name itself.
  if (dest.empty()) dest = name;
  else if (dest.back() == '/' || is_directory(dest)) {
    create_path(dest.data(), 1, 1);
    dest += (dest.back() == '/' ? "" : "/") + std::string(name);
  }
  // Kept beside the destination because rename() cannot move a file across file systems.
  const std::string part = dest + ".part";
  FILE* out = std::fopen(part.c_str(), "wb");
  if (!out) {
    error("cannot write " + part + ": " + std::strerror(errno));
    kestrix_end_file_transfer();
    disconnect();
    return kFailed;
  }

  byte buf[FILE_BLOCK_SIZE];
  INT32 total = 0;
  int tries = 0, again = 0;
  INT32 last = 0;
  bool ok = true, written = true;
  const auto t0 = Clock::now();
  // Set one second back so that the first block draws the bar at once.
  auto shown = t0 - std::chrono::seconds(1);
  while (size > 0 && total < size) {
    if (interrupted()) {
      ok = false;
      last = 0;
      break;
    }
    // total doubles as the offset to ask for, and it stays put on a retry, so the same block is
    // requested again.
    const INT32 n = receive_file_block(total, buf);
    if (n < 0) {
      // A lost or late answer: ask again.  A negative size from the tracker
      // ends the transfer.
      if ((n == FILE_XFER_TIMEOUT || n == FILE_XFER_BAD_OFFSET) && ++tries < kBlockTries) {
        ++again;
        continue;
      }
      ok = false;
      last = n;
      break;
    }
    // The limit applies to each block, not to the whole transfer.
    tries = 0;
    if (n > 0 && std::fwrite(buf, 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) {
      written = false;
      break;
    }
    total += n;
    const auto now = Clock::now();
    if (bar && now - shown > std::chrono::milliseconds(100)) {
      shown = now;
      progress(total, size, std::chrono::duration<double>(now - t0).count());
    }
    if (n < FILE_BLOCK_SIZE) break;  // the last block
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // Closing flushes buffered data, so a full disk may show up only here.
  if (std::fclose(out) != 0) written = false;
  kestrix_end_file_transfer();
  disconnect();
  if (bar) {
    // The 100 ms limit may have skipped the last block, so the final state is drawn here.
    if (ok && written) progress(total, size, secs);
    std::fputs("\n", stderr);
  }

  if (!written) {
    error("writing " + part + " failed: " + std::strerror(errno));
    std::remove(part.c_str());
    return kFailed;
  }
  if (!ok) {
    std::remove(part.c_str());
    if (interrupted()) {
      error("transfer stopped; nothing was kept");
      return kInterrupted;
    }
    if (last == FILE_XFER_TIMEOUT || last == FILE_XFER_BAD_OFFSET)
      error("the tracker stopped answering after " + bytes_text(total) + " of " + bytes_text(size) +
            "; nothing was kept");
    else error("the tracker ended the transfer (code " + std::to_string(last) + "); nothing was kept");
    // Only a timeout counts as no answer; repeated bad offsets and other negative codes count as
    // lost data.
    return last == FILE_XFER_TIMEOUT ? kNoAnswer : kDataLost;
  }
  // Catches a short block that ended the loop early, and a last block that ran past the announced
  // size.
  if (total != size) {
    std::remove(part.c_str());
    error("received " + std::to_string(total) + " bytes, but the tracker announced " + std::to_string(size) +
          "; nothing was kept");
    return kDataLost;
  }
  if (std::rename(part.c_str(), dest.c_str()) != 0) {
    error("cannot rename " + part + " to " + dest + ": " + std::strerror(errno));
    return kFailed;
  }
  std::printf("%s: %d bytes in %.1f s (%s/s) -> %s", name, int{total}, secs,
              bytes_text(secs > 0 ? total / secs : 0).c_str(), dest.c_str());
  if (again) std::printf("  (%d lost or late answers asked for again)", again);
  std::printf("\n");
  return kOk;
}

}  // namespace kxtool
