// The timeline's listing commands: the versions without their file lists, and the files of one
// version on demand, so that a long history never crosses to the page in one answer. The full
// `list_snapshots` stays as it is for scripts.
#pragma once

#include <string>
#include <vector>

#include "support/json.h"
#include "support/result.h"
#include "versions/record.h"

namespace hk {

struct AppState;

// A version's record as list_snapshots writes it, less the `files` key.
Json snapshot_summary_json(const SnapshotRecord& record);

// The command `list_snapshot_summaries`: oldest first, with list_snapshots' errors. Runs on the
// blocking-task pool.
Result<Json> list_snapshot_summaries_command(AppState& state, const std::string& profile_id);

// The command `list_snapshot_files`: the version's files in path order, or
// "找不到指定的快照版本：{snapshotId}". Runs on the blocking-task pool.
Result<std::vector<SnapshotFileEntry>> list_snapshot_files_command(AppState& state,
                                                                   const std::string& profile_id,
                                                                   const std::string& snapshot_id);

}  // namespace hk
