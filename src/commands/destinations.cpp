/*
 * Checks a backup destination and logs the outcome, quoting the type and path exactly as the
 * caller gave them; a failed check is an ordinary result, not an error.
 */
#include "commands/destinations.h"

#include <fmt/format.h>

#include "state/app_state.h"

namespace hk {

TargetCheckResult check_target_command(AppState& state, const std::string& target_type,
                                       const std::string& target_path) {
  TargetCheckResult result = check_target(target_type, target_path, state.data_dir);
  push_log(state, result.ok ? LogLevel::success : LogLevel::warn,
           fmt::format("目的地檢查 [{}] {} → {}", target_type, target_path, result.message));
  return result;
}

}  // namespace hk
