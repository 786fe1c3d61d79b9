// The switches of the conditions automatic backups wait for (see state/backup_conditions.h).
#pragma once

#include "state/backup_conditions.h"
#include "support/result.h"

namespace hk {

struct AppState;

BackupConditions get_backup_conditions(AppState& state);

// Stores both switches and logs the change; answers what is stored.
Result<BackupConditions> set_backup_conditions(AppState& state, bool wait_on_low_battery,
                                               bool wait_on_metered);

}  // namespace hk
