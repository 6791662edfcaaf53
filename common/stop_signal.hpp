// stop_signal.hpp -- a program stopped by SIGINT or SIGTERM (internal; not
// installed).  kestrix_stop_on_signals installs the handlers; the first
// signal is noted here, and the toolkit then behaves as after the terminate
// key, so that the program leaves its trial and runs its ordinary exit path.
#ifndef KESTRIX_STOP_SIGNAL_HPP
#define KESTRIX_STOP_SIGNAL_HPP

namespace kx {

// A stop signal arrived (and is not ignored on this thread, see below).
[[gnu::visibility("hidden")]] bool stop_signalled() noexcept;

// While one lives on a thread, that thread does not see the stop: the data
// file receive of the exit path runs to its end after the signal.
class [[gnu::visibility("hidden")]] StopSignalIgnored {
 public:
  StopSignalIgnored() noexcept;
  ~StopSignalIgnored();
  StopSignalIgnored(const StopSignalIgnored&) = delete;
  StopSignalIgnored& operator=(const StopSignalIgnored&) = delete;
};

// For tests: forgets a stop signal noted so far.
[[gnu::visibility("hidden")]] void reset_stop_signal() noexcept;

}  // namespace kx

#endif  // KESTRIX_STOP_SIGNAL_HPP
