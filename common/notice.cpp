// notice.cpp -- where the library's console diagnostics go: the program's
// notice handler, or the console.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "diagnostics.hpp"

namespace {

// Set and read from any thread; the handler itself must be callable from
// the thread that produces the notice (the program's thread, or the receive
// thread for the lines it prints).
std::atomic<KX_NOTICE_HANDLER> handler{nullptr};

void to_console(INT32 kind, const char* text) {
  if (kind == KX_NOTICE_ALERT) {
    std::fputs(text, stderr);
    std::fflush(stderr);
    std::fputc(0x07, stdout);
    std::fflush(stdout);
  } else if (kind == KX_NOTICE_ERROR) {
    std::fputs(text, stderr);
  } else {
    std::fputs(text, stdout);
  }
}

}  // namespace

void kx::notice_text(INT32 kind, const char* text) noexcept {
  if (!text) text = "";
  const KX_NOTICE_HANDLER fn = handler.load(std::memory_order_acquire);
  if (!fn) {
    to_console(kind, text);
    return;
  }
  // The handler gets one line: the text without its line end and the
  // blanks before it.
  char line[1024];
  std::size_t n = strnlen(text, sizeof line - 1);
  std::memcpy(line, text, n);
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r' || line[n - 1] == ' ')) --n;
  line[n] = 0;
  fn(kind, line);
}

void kx::notice(INT32 kind, const char* fmt, ...) noexcept {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  notice_text(kind, text);
}

bool kx::notice_handled() noexcept { return handler.load(std::memory_order_acquire) != nullptr; }

extern "C" void kestrix_set_notice_handler(KX_NOTICE_HANDLER fn) { handler.store(fn, std::memory_order_release); }
