// diagnostics.hpp -- the library's console diagnostics and the last error
// of each thread (internal; not installed).
//
// Every line the library prints for a person (the notices of calls that
// have nothing to do on this platform, the prefixed diagnostic lines, the
// error lines of the display start-up, alerts) goes through notice(): to
// the program's notice handler when it set one, else to the console as it
// always went.  set_last_error() records, for the calling thread, the last
// failure in one sentence for kestrix_last_error_text().
#ifndef KESTRIX_DIAGNOSTICS_HPP
#define KESTRIX_DIAGNOSTICS_HPP

#include "kestrix.h"

namespace kx {

// Formats one diagnostic of a kind (KX_NOTICE_...) and hands it out.  The
// console form is the text as formatted (standard output for notices and
// diagnostic lines, standard error for error lines; an alert is its text
// on standard error and then a bell on standard output); a handler gets
// the text without its trailing line end.
void notice(INT32 kind, const char* fmt, ...) noexcept __attribute__((format(printf, 2, 3)));
// The same with a text that is not a format.
void notice_text(INT32 kind, const char* text) noexcept;
// True when the program set a notice handler.
bool notice_handled() noexcept;

// The calling thread's last failure, one sentence without a line end.
void set_last_error(const char* fmt, ...) noexcept __attribute__((format(printf, 1, 2)));
void clear_last_error() noexcept;
// The calling thread's text ("" when nothing failed yet).
const char* last_error() noexcept;

}  // namespace kx

#endif  // KESTRIX_DIAGNOSTICS_HPP
