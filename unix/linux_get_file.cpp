// linux_get_file.cpp -- copying the tracker's data file into a local file
// with one call: puts the tracker off-line, starts the transfer, chooses and
// opens the local file, receives the blocks in order with retries, lets the
// operator break off with a key, and reports failures as alerts.
//
// A progress display is not provided on this platform; set_progress and
// cancel_progress mark its place.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "diagnostics.hpp"
#include "exptsppt.h"
#include "filesppt.hpp"
#include "kestrix.h"
#include "rx_mutex.hpp"
#include "stop_signal.hpp"

namespace {

constexpr std::size_t kTrackerNameSize = KX_PLAIN_NAME_SIZE;  // the tracker's name without its path
constexpr std::size_t kLocalNameSize = KX_FULL_NAME_SIZE;      // the local file name
constexpr UINT16 kEscapeKey = 27;
constexpr UINT16 kTerminateKey = 0x7FFF;
constexpr int kMaxRetries = 6;                 // a block is tried at most seven times
constexpr INT32 kCancelled = 32767;
constexpr INT32 kWriteError = -4;
constexpr UINT32 kSettle_ms = 500;  // events pumped before the first block

byte file_buf[KX_FILE_PACKET_BUF];

void pump_events(int times) {
  for (int i = 0; i < times; ++i) message_pump(nullptr);
}

void set_progress(int posn) {
  (void)posn;  // the position is not shown
  pump_events(3);
}

void cancel_progress() { kx::notice(KX_NOTICE_NOT_IMPLEMENTED, "cancel_progress not implemented \n"); }

FILE* open_xfer_file(const char* name, int ask) {
  if (application_terminated() || kestrix_is_connected() == 0) return nullptr;
  if (ask)
    kx::notice(KX_NOTICE_NOT_IMPLEMENTED, "file name selection is not implemented yet. using the default name %s \n", name);
  return std::fopen(name, "wb");
}

bool transfer_active() {
  kx::RxLock lock;
  return file_xfer_active != 0;
}

// Copies src into dst (kLocalNameSize bytes) when it fits whole.
bool copy_local_name(char* dst, const char* src) {
  std::size_t n = std::strlen(src);
  if (n >= kLocalNameSize) return false;
  std::memcpy(dst, src, n + 1);
  return true;
}

}  // namespace

extern "C" INT32 receive_data_file(const char* src, const char* dest, INT16 dest_is_path) {
  // Part of a program's exit path: a stop signal does not break it off.
  kx::StopSignalIgnored copy_home_after_a_stop_signal;
  const char* shown_src = src ? src : "";
  if (kestrix_is_connected() == 0 || application_terminated() || break_pressed()) {
    if (kestrix_is_connected() == 0)
      kx::set_last_error("cannot receive the data file %s: the tracker is not connected", shown_src);
    else
      kx::set_last_error("the data file %s was not received: the program is being terminated", shown_src);
    return -1;
  }

  set_offline_mode();
  char tracker_name[kTrackerNameSize] = "";
  INT32 size = start_file_receive(src, tracker_name, 0);
  // A size of 0 with no transfer running means that the request itself
  // was refused: nothing will arrive, so fail at once.
  if (size < 0 || (size == 0 && !transfer_active())) {
    kestrix_end_file_transfer();
    kx::set_last_error("the tracker cannot send the file %s (%s; is it the name of a file on the tracker PC?)",
                       shown_src, size < 0 ? kestrix_result_text(size) : "it refused the request");
    alert_printf("%s %s", "Cannot transfer", shown_src);
    return size < 0 ? size : FILE_XFER_NOT_ACTIVE;
  }

  // The local name: the tracker's plain file name, or that name inside the
  // destination directory, or the destination itself.
  const bool no_dest = !dest || !*dest;
  char local_name[kLocalNameSize] = "";
  bool fits;
  if (no_dest) {
    fits = copy_local_name(local_name, tracker_name);
  } else if (dest_is_path) {
    create_path(dest, 1, 1);
    fits = kx::splice_fname_into(tracker_name, dest, local_name, sizeof local_name);
  } else {
    fits = copy_local_name(local_name, dest);
  }
  if (!fits) {
    kestrix_end_file_transfer();
    kx::set_last_error("the local name for the data file %s is too long (at most %zu characters)", shown_src,
                       kLocalNameSize - 1);
    alert_printf("%s %s", "Error: file name too long", dest);
    return KX_ERR_TOO_LONG;
  }

  FILE* f = open_xfer_file(local_name, no_dest ? 1 : 0);
  if (!f) {
    kx::set_last_error("cannot write the data file %s: %s", local_name, std::strerror(errno));
    kestrix_end_file_transfer();
    msec_delay(100);
    return 0;
  }

  const UINT32 t0_ms = current_time();
  while (current_time() - t0_ms < kSettle_ms) message_pump(nullptr);

  INT32 total = 0;
  int retries = 0;

  if (!(kestrix_current_mode() & MODE_FLAG_IDLE)) {
    set_offline_mode();
    start_file_receive(src, tracker_name, 0);
  }

  while (getkey() != 0) {
  }

  UINT16 key = 0;
  INT32 n = 0;
  for (;;) {
    // The announced size ends the file too, so that a file whose size is a
    // multiple of the block size (or an empty one) needs no further block.
    if (total >= size) break;

    key = getkey();
    if (key == kEscapeKey || key == kTerminateKey)
      n = FILE_XFER_NOT_ACTIVE;
    else
      n = receive_file_block(total, file_buf);

    if (n < 0) {
      // Ask again for the same block, unless the operator broke off or the
      // transfer has ended (the tracker ended it, or the request could not
      // go out): no answer can come then.
      if (n != FILE_XFER_NOT_ACTIVE && retries < kMaxRetries && transfer_active()) {
        ++retries;
        continue;
      }
      kestrix_end_file_transfer();
      if (key == kTerminateKey) {
        kx::set_last_error("the transfer of the data file %s was cancelled after %ld of %ld bytes", shown_src,
                           static_cast<long>(total), static_cast<long>(size));
        alert_printf("%s %s", "File transfer cancelled", "");
        std::fclose(f);
        return kCancelled;
      }
      kx::set_last_error("the transfer of the data file %s broke off after %ld of %ld bytes: %s", shown_src,
                         static_cast<long>(total), static_cast<long>(size),
                         key == kEscapeKey ? "Escape was pressed" : kestrix_result_text(n));
      alert_printf("%s %s", "Error: transfer aborted", "");
      std::fclose(f);
      return n;
    }

    if (n > 0 && std::fwrite(file_buf, 1, static_cast<std::size_t>(n), f) != static_cast<std::size_t>(n)) {
      kestrix_end_file_transfer();
      kx::set_last_error("cannot write the data file %s: %s", local_name, std::strerror(errno));
      alert_printf("%s %s", "Error writing file", "");
      std::fclose(f);
      return kWriteError;
    }
    total += n;
    set_progress(total);
    pump_events(3);
    retries = 0;
    if (n < FILE_BLOCK_SIZE) break;
  }

  cancel_progress();
  // Buffered data reaches the disk only now: a failure here is a write
  // error like any other.
  if (std::fclose(f) != 0) {
    kestrix_end_file_transfer();
    kx::set_last_error("cannot write the data file %s: %s", local_name, std::strerror(errno));
    alert_printf("%s %s", "Error writing file", "");
    return kWriteError;
  }
  return total;
}
