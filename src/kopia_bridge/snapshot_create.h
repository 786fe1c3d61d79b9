// Making one new version of a profile's source folder: scan, space guard, the engine (or
// plain copies when no engine program is found), the index entry and the version limit,
// with progress reports and the pause and cancel checkpoints of a manual backup.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/app_state.h"
#include "kopia_bridge/snapshot_index.h"
#include "support/json.h"
#include "support/result.h"

namespace hk {

class Shell;

// The payload of "operation-progress".
struct ProgressEvent {
  std::string phase;  // "backup" here; restores use their own
  std::uint8_t percent = 0;
  std::uint64_t done_files = 0;
  std::uint64_t total_files = 0;
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::string current_file;
  bool paused = false;
};

void to_json(Json& json, const ProgressEvent& event);

using ProgressSink = std::function<void(ProgressEvent)>;

// What one backup needs of its profile, copied out of the profile list.
struct SnapshotRequest {
  std::filesystem::path data_dir;
  std::string profile_id;
  std::string source_path;
  std::string target_type;
  std::string target_path;
  std::optional<std::uint64_t> max_snapshots;
};

// Makes the version. Blocking; runs on the calling worker thread, which also runs `sink`, in
// order. Reads `control` at its checkpoints and never writes it. The error is the user-facing
// text.
Result<SnapshotRecord> create_snapshot_with_progress(const SnapshotRequest& request,
                                                     const OperationControl& control,
                                                     const ProgressSink& sink);

// The scheduler's entry: no reports, and private flags that nothing sets.
Result<SnapshotRecord> create_snapshot(const SnapshotRequest& request);

// The command: a backup started by the user, with log lines, tray texts, notch payloads and
// "operation-progress" events. Runs on the blocking-task pool (an asynchronous command).
Result<SnapshotRecord> trigger_snapshot(AppState& state, Shell& shell,
                                        const std::string& profile_id);

}  // namespace hk
