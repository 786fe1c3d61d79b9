/*
 * Turns the machine's facts and the user's switches into one reason to wait. The battery is tested
 * first, so a cloud backup held on both counts reports low battery, not the metered network.
 */
#include "scheduler/hold.h"

namespace hk {

Hold backup_hold(const platform::HostConditions& facts, const BackupConditions& switches,
                 std::string_view target_type) {
  if (switches.wait_on_low_battery && facts.on_battery.value_or(false) && facts.battery_percent &&
      *facts.battery_percent < kLowBatteryPercent)
    return Hold::low_battery;
  if (switches.wait_on_metered && target_type == "cloud" && facts.metered.value_or(false))
    return Hold::metered;
  return Hold::none;
}

std::string_view hold_tray_text(Hold hold) {
  switch (hold) {
    case Hold::low_battery:
      return "等待接上電源";
    case Hold::metered:
      return "等待非計量網路";
    case Hold::none:
      break;
  }
  return "";
}

}  // namespace hk
