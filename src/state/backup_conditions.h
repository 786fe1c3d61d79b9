// The two switches of the conditions automatic backups wait for, kept in the data directory
// ("backup-conditions.json", written atomically) so that the scheduler reads what Preferences
// last set. Both are on until someone turns them off.
#pragma once

#include <filesystem>

#include "support/json.h"
#include "support/result.h"

namespace hk {

inline constexpr const char* kBackupConditionsFileName = "backup-conditions.json";

struct BackupConditions {
  bool wait_on_low_battery = true;  // scheduled and catch-up backups, below 20 % on battery
  bool wait_on_metered = true;      // backups to cloud destinations
  bool operator==(const BackupConditions&) const = default;
};

void to_json(Json& json, const BackupConditions& conditions);

// The stored switches; both on when the file is missing or unreadable, and for a key that is
// missing or not a boolean.
BackupConditions load_backup_conditions(const std::filesystem::path& data_dir);

Result<void> save_backup_conditions(const std::filesystem::path& data_dir,
                                    const BackupConditions& conditions);

}  // namespace hk
