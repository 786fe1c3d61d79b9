// What the machine's power and network say, for the backups that wait for better conditions:
// on Linux UPower on the system bus (whether the machine runs on battery, and the charge of
// its display device) and GIO's network monitor (whether the network is metered). On macOS
// this is a stub for now: every fact reads as unknown, so no backup ever waits there. A fact
// that cannot be read is unknown, and an unknown fact never holds a backup back.
#pragma once

#include <optional>

namespace hk::platform {

struct HostConditions {
  std::optional<bool> on_battery;
  std::optional<double> battery_percent;  // 0 to 100
  std::optional<bool> metered;
};

// Reads the facts now. Blocking for at most a few seconds (a bus that does not answer);
// callable from any thread.
HostConditions read_host_conditions();

}  // namespace hk::platform
