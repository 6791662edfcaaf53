// xl_text.cpp -- the texts of the library's result codes.
#include <cstdio>
#include <cstring>

#include "kestrix.h"

namespace {

struct CodeText {
  INT32 code;
  const char* text;
};

// The library's own codes.  Where a code has another meaning for one call
// (27 is also a system error number), the library's meaning wins.
constexpr CodeText kTexts[] = {
    {KX_OK, "success"},
    {KX_ERR_FAILED, "failed"},
    {KX_ERR_TOO_LONG, "text or name too long"},
    {KX_ERR_FILE_WRITE, "error writing the local file"},
    {KX_ERR_NOT_CONNECTED, "not connected to a tracker"},
    {FILE_XFER_NOT_ACTIVE, "file transfer not active"},
    {FILE_XFER_TIMEOUT, "no answer from the tracker within 1000 ms"},
    {FILE_XFER_BAD_OFFSET, "file block for another offset or too large"},
    {KX_ERR_NOT_OPEN, "link not open"},
    {KX_ERR_TIMEOUT, "connection timed out"},
    {KX_ERR_VERSION, "link version mismatch"},
    {KX_ERR_BUSY, "tracker busy"},
    {KX_ABORTED, "aborted"},
    {KX_NO_REPLY, "no reply from the tracker yet"},
    {KX_TERMINATE, "terminated by the user"},
    {KX_SYSTEM_OPEN, "link open"},
};

thread_local char t_text[96];

}  // namespace

extern "C" const char* kestrix_result_text(INT32 code) {
  for (const CodeText& t : kTexts)
    if (t.code == code) return t.text;
  if (code < 0) {
    std::snprintf(t_text, sizeof t_text, "error %d reported by the tracker", static_cast<int>(code));
  } else if (code < 4096) {
    // A failed send returns the system's error number.
    char sys[64];
    const char* s = strerror_r(static_cast<int>(code), sys, sizeof sys);
    std::snprintf(t_text, sizeof t_text, "system error %d: %s", static_cast<int>(code), s);
  } else {
    std::snprintf(t_text, sizeof t_text, "result %d", static_cast<int>(code));
  }
  return t_text;
}
