// Verification of a version for scripts and the pages: the version read back through its
// engine, the outcome in the activity log and remembered for the scheduler's 30-day rule.
#pragma once

#include <optional>
#include <string>

#include "operations/verify.h"
#include "support/result.h"

namespace hk {

struct AppState;

// Verifies `snapshot_id` of the profile, or its newest version when none is given. Blocking;
// the dispatcher runs it on the worker pool.
Result<VerifyResult> verify_snapshot_command(AppState& state, const std::string& profile_id,
                                             const std::optional<std::string>& snapshot_id);

}  // namespace hk
