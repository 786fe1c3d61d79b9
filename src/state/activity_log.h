// The activity log: the short history of this run that the pages show. In memory only,
// the newest 200 lines, oldest first. ActivityLog is the narrow handle subsystems that log
// are given instead of the whole state.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/locked.h"

namespace hk {

struct AppState;

struct LogEntry {
  std::string timestamp;  // "%H:%M:%S", local time of the append
  std::string level;      // "INFO", "SUCCESS", "WARN" or "ERROR"
  std::string message;
};

void to_json(Json& json, const LogEntry& entry);

enum class LogLevel { info, success, warn, error };
std::string_view level_text(LogLevel level);

inline constexpr std::size_t kLogCapacity = 200;

class ActivityLog {
 public:
  // Appends one line stamped with the local time of day. Any thread; takes only the log lock.
  void push(LogLevel level, std::string message);
  // The whole log, oldest first.
  std::vector<LogEntry> entries();

 private:
  Locked<std::deque<LogEntry>> lines_;  // oldest first, at most kLogCapacity
};

void push_log(ActivityLog& log, LogLevel level, std::string message);
void push_log(AppState& state, LogLevel level, std::string message);

// The whole log, oldest first.
std::vector<LogEntry> get_logs(AppState& state);

}  // namespace hk
