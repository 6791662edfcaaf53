// alert.hpp -- the one way the library shows an error to the user
// (internal; not installed).  Implemented by unix/linux_connect.
//
// Callers: alert_printf (after formatting), call_alert_printf_hook when no
// alert hook is set, and the default graphics when a sound cannot be
// played.  Whatever is to route alerts elsewhere changes write_alert alone.
#ifndef KESTRIX_ALERT_HPP
#define KESTRIX_ALERT_HPP

namespace kx {

// Hands text (unchanged: no newline added, not a format) to the notice path
// as an alert: the program's notice handler when it set one, else the
// console, where it is written to standard error and followed by one bell
// character (0x07) on standard output, both flushed.  A null text rings the
// bell alone.  Any thread; the two writes of one alert are
// not kept together against another thread's output.
void write_alert(const char* text) noexcept;

}  // namespace kx

#endif  // KESTRIX_ALERT_HPP
