// How often a run's progress reaches the desktop. A plain copy reports once per file, tens of
// thousands of times a second, and each report is an event to every window plus the tray's
// and the notch's calls: passed on as they come, the reports cost more than the copy. The
// throttle lets through about ten a second, the first one, every change of the pause state,
// and (flushed at the end) the last one; it never alters a report, so the counts stay exact.
#pragma once

#include <chrono>
#include <optional>

#include "engine/progress.h"

namespace hk {

inline constexpr std::chrono::milliseconds kProgressInterval{100};

class ProgressThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ProgressThrottle(std::chrono::milliseconds interval = kProgressInterval)
      : interval_(interval) {}

  // The report to pass on now: `event` itself when it is the first, when its pause state
  // differs from the last one passed, or when at least the interval has gone by since then.
  // Otherwise nothing, and `event` is held as the latest (replacing the one held before).
  std::optional<ProgressEvent> offer(ProgressEvent event, Clock::time_point now);

  // The report held back since the last one passed, if any: the last word of a run.
  std::optional<ProgressEvent> flush();

 private:
  std::chrono::milliseconds interval_;
  std::optional<Clock::time_point> last_passed_;
  bool last_paused_ = false;
  std::optional<ProgressEvent> held_;
};

}  // namespace hk
