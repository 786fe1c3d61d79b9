// Start at login: the per-user entry the desktop reads at login (a launch agent on macOS, an
// XDG autostart entry on Linux). Its presence is the whole persisted state; nothing is
// registered with the service manager at once.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

#include "platform/platform.h"
#include "support/result.h"

namespace hk {

class ActivityLog;

// The path of the running executable; the error is the system's.
std::expected<std::filesystem::path, std::error_code> running_program_path();

// True when the host's autostart entry exists and is a regular file.
bool autostart_enabled(const platform::Platform& host, const platform::Environment& env);

// Writes (enabled) or removes (disabled) the entry that starts `program` with "--minimized",
// logs the change and answers whether the entry exists afterwards. Fails, logging nothing,
// when the program path or the entry's place is unknown or the entry cannot be written; a
// failed removal only shows in the answer. Any thread; takes only the log lock.
Result<bool> set_autostart(ActivityLog& log, const platform::Platform& host,
                           const platform::Environment& env,
                           const std::expected<std::filesystem::path, std::error_code>& program,
                           bool enabled);

// The commands, on this host with this process's environment and executable.
bool get_autostart_enabled();
Result<bool> set_autostart_enabled(ActivityLog& log, bool enabled);

}  // namespace hk
