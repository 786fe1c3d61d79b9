/*
 * Keeps the run's log lines in a bounded queue behind one lock. The push_log overloads and
 * get_logs forward to ActivityLog, so every append and read shown here passes through lines_.with.
 */
#include "state/activity_log.h"

#include "state/app_state.h"
#include "support/time.h"

namespace hk {

void to_json(Json& json, const LogEntry& entry) {
  json = Json::object();
  json["timestamp"] = entry.timestamp;
  json["level"] = entry.level;
  json["message"] = entry.message;
}

std::string_view level_text(LogLevel level) {
  switch (level) {
    case LogLevel::info:
      return "INFO";
    case LogLevel::success:
      return "SUCCESS";
    case LogLevel::warn:
      return "WARN";
    case LogLevel::error:
      return "ERROR";
  }
  return "INFO";
}

// Trimming happens in the same locked step as the append, so readers never see more than
// kLogCapacity lines; the 201st line drops the first.
void ActivityLog::push(LogLevel level, std::string message) {
  lines_.with([&](std::deque<LogEntry>& logs) {
    // The clock is read under the lock so that stamps follow insertion order.
    logs.push_back({format_local(Clock::now(), "%H:%M:%S"), std::string(level_text(level)),
                    std::move(message)});
    while (logs.size() > kLogCapacity) logs.pop_front();
  });
}

// Copies under the lock, so the caller's list is unaffected by later appends.
std::vector<LogEntry> ActivityLog::entries() {
  return lines_.with([](const std::deque<LogEntry>& logs) {
    return std::vector<LogEntry>(logs.begin(), logs.end());
  });
}

void push_log(ActivityLog& log, LogLevel level, std::string message) {
  log.push(level, std::move(message));
}

void push_log(AppState& state, LogLevel level, std::string message) {
  state.logs.push(level, std::move(message));
}

std::vector<LogEntry> get_logs(AppState& state) {
  return state.logs.entries();
}

}  // namespace hk
