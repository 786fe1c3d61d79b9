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

// One version's files as columns, the form the timeline fetches: each path split after its last
// "/" into a shared folder (with the "/"; "" at the top) and its name, the modification times
// shared the same way. An object per file repeats its three keys 100,000 times, and that text,
// not the reading, is what a long history's page spends its time on.
//   {"folders": [text], "folder_of": [n], "names": [text], "sizes": [n], "times": [text],
//    "time_of": [n]}
// File i is folders[folder_of[i]] + names[i], of sizes[i] bytes, modified at times[time_of[i]];
// the files keep their order, folders and times are numbered as first met.
Json file_columns_json(const std::vector<SnapshotFileEntry>& files);

// The command `list_snapshot_file_columns`: list_snapshot_files' answer as file_columns_json,
// with its errors. Runs on the blocking-task pool.
Result<Json> list_snapshot_file_columns_command(AppState& state, const std::string& profile_id,
                                                const std::string& snapshot_id);

// What a version holds that `base` (another version's files) does not: its files that are new
// or of another size or time, as file_columns_json, and the paths only the base has, in the
// base's order. Neighbouring versions differ in a few hundred files of 100,000, so a page that
// holds one of them takes the other from this.
//   {"base": id, "changed": {columns}, "removed": [path]}
Json file_changes_json(std::string_view base_id, const std::vector<SnapshotFileEntry>& files,
                       const std::vector<SnapshotFileEntry>& base);

// The command `list_snapshot_file_changes`: file_changes_json of the version `snapshot_id`
// against the version `base_snapshot_id`, with list_snapshot_files' errors for either. Runs on
// the blocking-task pool.
Result<Json> list_snapshot_file_changes_command(AppState& state, const std::string& profile_id,
                                                const std::string& snapshot_id,
                                                const std::string& base_snapshot_id);

}  // namespace hk
