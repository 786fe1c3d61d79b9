/*
 * Turns termination signals into a lock-free flag that other code polls.
 */
#include "interrupt.h"

#include <signal.h>

#include <atomic>

namespace hk::standin {

namespace {

std::atomic<bool> requested = false;
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void on_signal(int) {
  requested.store(true);
}

}  // namespace

void stop_on_signals() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // Restartable system calls interrupted by these signals resume instead of failing with EINTR, so
  // the stop shows only through the flag.
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

bool stop_requested() {
  return requested.load();
}

}  // namespace hk::standin
