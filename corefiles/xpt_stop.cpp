// xpt_stop.cpp -- SIGINT and SIGTERM as the terminate key.
#include "stop_signal.hpp"

#include <atomic>
#include <csignal>

#include "kestrix.h"

namespace {

// Written by the signal handler: lock-free atomics only.
std::atomic<int> signals_seen{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Per thread: how many StopSignalIgnored scopes are open.
thread_local int ignore_depth = 0;

extern "C" void on_stop_signal(int sig) {
  if (signals_seen.fetch_add(1, std::memory_order_relaxed) == 0) return;
  // A second signal: the user insists.  End as the signal would have.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

bool kx::stop_signalled() noexcept {
  return ignore_depth == 0 && signals_seen.load(std::memory_order_relaxed) != 0;
}

kx::StopSignalIgnored::StopSignalIgnored() noexcept { ++ignore_depth; }
kx::StopSignalIgnored::~StopSignalIgnored() { --ignore_depth; }

void kx::reset_stop_signal() noexcept { signals_seen.store(0, std::memory_order_relaxed); }

extern "C" INT32 kestrix_stop_on_signals(void) {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (sigaction(SIGINT, &sa, nullptr) != 0) return -1;
  if (sigaction(SIGTERM, &sa, nullptr) != 0) return -1;
  return 0;
}
