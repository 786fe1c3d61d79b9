// The destination command of the profile editor.
#pragma once

#include <string>

#include "targets/destinations.h"

namespace hk {

struct AppState;

// check_target with the data directory of `state`, plus one activity-log line (SUCCESS when
// ok, else WARN).
TargetCheckResult check_target_command(AppState& state, const std::string& target_type,
                                       const std::string& target_path);

}  // namespace hk
