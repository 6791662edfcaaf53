// xpt_getf.cpp -- the two waiting steps of a data file transfer: starting
// the transfer of a named file (waiting for the tracker's name packet) and
// receiving one block at a given offset.
//
// Both wait at most 1000 ms for the transfer state that the receive thread
// fills, asleep on the link event between looks, so that the receive
// thread (and the tracker's peer on the same machine) run at once.  The
// link watch runs on each pass: a tracker that has gone ends the wait with
// -100.
#include <cstring>

#include "diagnostics.hpp"
#include "xl_atomic.hpp"
#include "xl_event.hpp"
#include "xl_link.h"
#include "xl_watch.hpp"

namespace {

constexpr UINT32 kWait_ms = 1000;
constexpr INT16 kNothingYet = 1000;
constexpr INT16 kNamePacket = 999;
using kx::kFullNameSize;
using kx::kPlainNameSize;
constexpr std::size_t kPacketBuf = kx::kFilePacketBufSize;  // room for a pending name packet

}  // namespace

// Reduces a file name that came from the tracker to a plain file name: the
// part after its last ":", "\" or "/".  The tracker names the file, so its
// name must not choose where the file lands: no directory part of either
// separator survives, and an empty result, "." or ".." is no usable name.
// A plain name longer than 49 characters is cut to 49.  Returns 0 and fills
// out (50 bytes), or FILE_XFER_NOT_ACTIVE when nothing usable is left.
int kx::plain_file_name(char* out, const char* in) noexcept {
  out[0] = '\0';
  const char* base = in;
  for (const char* p = in; *p; ++p)
    if (*p == ':' || *p == '\\' || *p == '/') base = p + 1;
  std::size_t n = std::strlen(base);
  if (n == 0 || std::strcmp(base, ".") == 0 || std::strcmp(base, "..") == 0)
    return FILE_XFER_NOT_ACTIVE;
  if (n >= kPlainNameSize) n = kPlainNameSize - 1;
  std::memcpy(out, base, n);
  out[n] = '\0';
  return 0;
}

namespace {

// Polls for the next file packet for at most kWait_ms; kNothingYet when
// none came, KX_ERR_NOT_CONNECTED when the link was lost meanwhile.
INT16 wait_file_packet(void* buf, INT32* offset) {
  std::uint32_t seen = kx::link_event_count();
  const UINT32 t0_ms = current_time();
  for (;;) {
    const INT16 r = kestrix_get_file_block(buf, offset);
    if (r != kNothingYet) return r;
    kx::link_watch();
    if (!kx::load(is_connected)) return KX_ERR_NOT_CONNECTED;
    const UINT32 spent = current_time() - t0_ms;
    if (spent > kWait_ms) return kNothingYet;
    const UINT32 left = kWait_ms + 1 - spent;
    kx::wait_link_event(seen, left < kx::watch_pass_ms() ? left : kx::watch_pass_ms());
  }
}

}  // namespace

extern "C" INT32 start_file_receive(const char* srch, char* name, int full_name) {
  const char* shown = srch ? srch : "";
  if (const INT16 q = kestrix_request_file_read(srch); q != 0) {
    kx::set_last_error("cannot ask the tracker for the file %s: %s", shown, kestrix_result_text(q));
    return 0;
  }

  // The name packet carries up to 549 characters: take it into a buffer
  // that holds them all, then hand on only what fits the caller's buffer.
  char buf[kPacketBuf];
  std::memset(buf, 0, sizeof buf);
  INT32 size = 0;
  const INT16 r = wait_file_packet(buf, &size);
  if (r == kNothingYet) {  // the transfer stays active
    kx::set_last_error("the tracker did not answer the request for the file %s within %u ms", shown,
                       static_cast<unsigned>(kWait_ms));
    return FILE_XFER_TIMEOUT;
  }
  if (r == KX_ERR_NOT_CONNECTED) {
    kestrix_end_file_transfer();
    kx::set_last_error("the tracker was lost while it was to send the file %s", shown);
    return KX_ERR_NOT_CONNECTED;
  }

  if (r != kNamePacket) {
    kestrix_end_file_transfer();
    kx::set_last_error("the tracker cannot send the file %s (is it the name of a file on the tracker PC?)",
                       shown);
    return FILE_XFER_NOT_ACTIVE;
  }
  if (name) {
    int ok = 0;
    if (full_name) {
      std::size_t n = strnlen(buf, sizeof buf - 1);
      if (n < kFullNameSize) {
        std::memcpy(name, buf, n);
        name[n] = '\0';
      } else {
        name[0] = '\0';
        ok = KX_ERR_TOO_LONG;
      }
    } else {
      buf[sizeof buf - 1] = '\0';
      ok = kx::plain_file_name(name, buf);
    }
    if (ok != 0) {
      kestrix_end_file_transfer();
      kx::set_last_error("the tracker named the file %s in a way that gives no usable local file name", shown);
      return ok;
    }
  }
  return size;
}

extern "C" INT32 receive_file_block(INT32 offset, void* buf) {
  INT16 r = kestrix_request_file_block(static_cast<UINT32>(offset));
  if (r < 0) {
    kx::set_last_error("cannot ask the tracker for the file block at byte %ld", static_cast<long>(offset));
    return r;
  }

  // A name packet may arrive instead of a block; the caller's buffer holds
  // only a block, so take the packet here first.
  byte local[kPacketBuf];
  INT32 rx_offset = 0;
  r = wait_file_packet(local, &rx_offset);
  if (r == kNothingYet) {
    kx::set_last_error("the file block at byte %ld did not come within %u ms", static_cast<long>(offset),
                       static_cast<unsigned>(kWait_ms));
    return FILE_XFER_TIMEOUT;
  }
  if (r == KX_ERR_NOT_CONNECTED) {
    kestrix_end_file_transfer();
    kx::set_last_error("the tracker was lost during the transfer, at byte %ld", static_cast<long>(offset));
    return KX_ERR_NOT_CONNECTED;
  }

  // A negative result (the transfer ended, or the tracker ended it) is
  // passed on whatever offset came with it.
  if (r < 0) {
    kx::set_last_error("the file transfer ended at byte %ld: %s", static_cast<long>(offset), kestrix_result_text(r));
    return r;
  }
  if (rx_offset != offset || r > FILE_BLOCK_SIZE) {
    kx::set_last_error("the tracker sent another file block (byte %ld) than the one asked for (byte %ld)",
                       static_cast<long>(rx_offset), static_cast<long>(offset));
    return FILE_XFER_BAD_OFFSET;
  }
  if (r > 0 && buf) std::memcpy(buf, local, static_cast<std::size_t>(r));
  return r;
}
