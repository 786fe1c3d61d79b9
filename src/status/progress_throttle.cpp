/*
 * Passes progress reports on or holds them back by the time since the last one passed, keeping
 * just the newest held one for the final flush.
 */
#include "status/progress_throttle.h"

#include <utility>

namespace hk {

std::optional<ProgressEvent> ProgressThrottle::offer(ProgressEvent event, Clock::time_point now) {
  // The interval counts from the last report passed, not the last offered: at 100 ms, reports at
  // 0, 60 and 100 ms pass, wait and pass.
  bool due = !last_passed_ || event.paused != last_paused_ || now - *last_passed_ >= interval_;
  if (!due) {
    held_ = std::move(event);
    return std::nullopt;
  }
  held_.reset();  // this one is newer
  last_passed_ = now;
  last_paused_ = event.paused;
  return event;
}

std::optional<ProgressEvent> ProgressThrottle::flush() {
  return std::exchange(held_, std::nullopt);
}

}  // namespace hk
