// The one sequence every run the user can follow goes through (a manual backup, a restore, a
// scheduled backup): its start line in the activity log, the tray animation, the start
// announced on the tray and the notch, the work run with a progress sink that turns its
// reports, at most about ten a second (progress_throttle.h), into "operation-progress" events,
// then the outcome logged and announced. What differs between the runs is said by RunSteps;
// the sequence itself lives only here.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "engine/progress.h"
#include "shell/shell.h"
#include "state/activity_log.h"
#include "state/app_state.h"
#include "status/moments.h"
#include "status/progress_throttle.h"
#include "support/result.h"

namespace hk {

template <class T>
struct RunSteps {
  std::string start_line;  // logged at INFO first, unless empty
  // Counts among the running operations (the tray icon spins while any runs and is not
  // paused) from the start until the work ends, however it ends.
  bool spin_tray = false;
  StatusFacts facts;  // name and kind; the outcome fills in error and files
  std::optional<StatusMoment> started, failed, succeeded;
  std::chrono::milliseconds hide_after = kNotchHideDelay;
  // Set: every progress report becomes an "operation-progress" event, then goes here.
  std::optional<ProgressSink> on_progress;
  bool events_may_fail = false;  // an event that cannot be sent never stops the work
  // Set: a throw of the work becomes this text followed by its message, a failure like any
  // other (logged and announced); the second text answers a throw of something that is not an
  // exception. Unset: it propagates.
  std::optional<std::string> crash_text;
  std::optional<std::string> unknown_crash_text;
  std::function<std::string(const std::string& error)> failure_line;  // logged at ERROR
  // False: the failure is one already reported (a retry failing as before), so it is neither
  // logged nor announced.
  std::function<bool(const std::string& error)> failure_is_news = [](const std::string&) {
    return true;
  };
  // Set: told of a failure that is news, after its ERROR line, before the outcome is announced.
  std::function<void(const std::string& error)> on_failure;
  // Writes back what the result changes and gives the SUCCESS line; may set facts.files.
  std::function<std::string(const T& result, StatusFacts& facts)> on_success;
  std::function<bool()> may_announce_outcome = [] { return true; };
};

// Runs `work` (given the progress sink to report to) between the steps. Blocking, on the
// calling thread, which also runs the sink.
template <class T, class Work>
Result<T> reported_run(AppState& state, Shell& shell, RunSteps<T> steps, Work&& work) {
  if (!steps.start_line.empty()) push_log(state, LogLevel::info, steps.start_line);
  std::optional<RunningOperations::Run> running;
  if (steps.spin_tray) running.emplace(state.running.start());
  if (steps.started) announce_status(shell, state, *steps.started, steps.facts, steps.hide_after);

  auto deliver = [&](ProgressEvent event) {
    if (steps.events_may_fail) {
      try {
        shell.emit("operation-progress", Json(event));
      } catch (...) {
      }
    } else {
      shell.emit("operation-progress", Json(event));
    }
    (*steps.on_progress)(std::move(event));
  };
  // The work may report far more often than the windows, the tray and the notch can follow.
  ProgressThrottle throttle;
  ProgressSink sink = [](ProgressEvent) {};
  if (steps.on_progress) {
    sink = [&](ProgressEvent event) {
      if (running) running->set_paused(event.paused);
      if (auto due = throttle.offer(std::move(event), ProgressThrottle::Clock::now()))
        deliver(std::move(*due));
    };
  }

  struct EndRun {
    std::optional<RunningOperations::Run>& running;
    ~EndRun() { running.reset(); }
  };
  Result<T> result;
  {
    EndRun end{running};
    if (!steps.crash_text) {
      result = work(sink);
    } else {
      try {
        result = work(sink);
      } catch (const std::exception& e) {
        result = fail(*steps.crash_text + e.what());
      } catch (...) {
        if (!steps.unknown_crash_text) throw;
        result = fail(*steps.unknown_crash_text);
      }
    }
  }
  if (auto last = throttle.flush()) deliver(std::move(*last));

  if (!result) {
    if (!steps.failure_is_news(result.error())) return result;
    push_log(state, LogLevel::error, steps.failure_line(result.error()));
    if (steps.on_failure) steps.on_failure(result.error());
    steps.facts.error = result.error();
    if (steps.failed && steps.may_announce_outcome())
      announce_status(shell, state, *steps.failed, steps.facts, steps.hide_after);
    return result;
  }
  push_log(state, LogLevel::success, steps.on_success(*result, steps.facts));
  if (steps.succeeded && steps.may_announce_outcome())
    announce_status(shell, state, *steps.succeeded, steps.facts, steps.hide_after);
  return result;
}

}  // namespace hk
