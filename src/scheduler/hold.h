// Whether an automatic backup waits for better conditions: on battery below 20 %, or, for a
// cloud destination, on a metered network. Only the scheduler asks: manual backups never
// wait. An unknown fact never holds a backup back, and each switch turns its condition off.
#pragma once

#include <string_view>

#include "platform/conditions.h"
#include "state/backup_conditions.h"

namespace hk {

inline constexpr double kLowBatteryPercent = 20;

enum class Hold { none, low_battery, metered };

Hold backup_hold(const platform::HostConditions& facts, const BackupConditions& switches,
                 std::string_view target_type);

// The tray's words for a wait ("等待接上電源", "等待非計量網路"); empty for none.
std::string_view hold_tray_text(Hold hold);

}  // namespace hk
