// The backup commands: a backup the user starts, and the list of a profile's versions.
#pragma once

#include <string>
#include <vector>

#include "support/json.h"
#include "support/result.h"
#include "versions/record.h"

namespace hk {

struct AppState;
class Shell;

// A backup started by the user, with log lines, tray texts, notch payloads and
// "operation-progress" events. Runs on the blocking-task pool (an asynchronous command).
Result<SnapshotRecord> trigger_snapshot(AppState& state, Shell& shell,
                                        const std::string& profile_id);

// The command `trigger_snapshot`: the same, answering with the new version's record, made as
// text (see json_text).
Result<Json> trigger_snapshot_command(AppState& state, Shell& shell, const std::string& profile_id);

// The command `list_snapshots`: every version with its file list. Runs on the blocking-task
// pool.
Result<std::vector<SnapshotRecord>> list_snapshots_command(AppState& state,
                                                           const std::string& profile_id);

}  // namespace hk
