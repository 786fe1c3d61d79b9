/*
 * Reads and stores the switches that make automatic backups wait, with the data directory as their
 * only home here: no copy is kept in the state.
 */
#include "commands/conditions.h"

#include <fmt/format.h>

#include "state/activity_log.h"
#include "state/app_state.h"

namespace hk {

BackupConditions get_backup_conditions(AppState& state) {
  return load_backup_conditions(state.data_dir);
}

Result<BackupConditions> set_backup_conditions(AppState& state, bool wait_on_low_battery,
                                               bool wait_on_metered) {
  BackupConditions conditions{.wait_on_low_battery = wait_on_low_battery,
                              .wait_on_metered = wait_on_metered};
  // Saving comes first and returns early on failure, so the log line and the answer appear only
  // for switches that were stored.
  HK_RETURN_IF_ERROR(save_backup_conditions(state.data_dir, conditions));
  push_log(state, LogLevel::info,
           fmt::format("已更新自動備份條件：電量不足時{}，計量網路時{}",
                       wait_on_low_battery ? "等待接上電源" : "照常備份",
                       wait_on_metered ? "雲端備份等待非計量網路" : "照常備份"));
  return conditions;
}

}  // namespace hk
