// last_error.cpp -- each thread's last failure in words.
#include <cstdarg>
#include <cstdio>

#include "diagnostics.hpp"

namespace {

// One text per thread: a call that fails writes the sentence of its own
// thread, and kestrix_last_error_text reads it on the same thread.
thread_local char last_text[256];

}  // namespace

void kx::set_last_error(const char* fmt, ...) noexcept {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(last_text, sizeof last_text, fmt, ap);
  va_end(ap);
}

void kx::clear_last_error() noexcept { last_text[0] = 0; }

const char* kx::last_error() noexcept { return last_text; }

extern "C" const char* kestrix_last_error_text(void) { return last_text; }
