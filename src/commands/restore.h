// The restore and preview commands: a whole version, one file, and one file opened for a look.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "operations/restore.h"
#include "profiles/profile.h"
#include "support/result.h"

namespace hk {

struct AppState;
class Shell;

// A copy of the profile `profile_id` (the profile lock held only while copying), or
// "找不到設定檔：{profile id}".
Result<BackupProfile> copy_of_profile(AppState& state, std::string_view profile_id);

// Log lines, "operation-progress" events, and the tray icon spinning while it runs.
// Runs on the blocking-task pool (an asynchronous command).
Result<RestoreResult> restore_snapshot(AppState& state, Shell& shell, const std::string& profile_id,
                                       const std::string& snapshot_id, const std::string& mode,
                                       const std::optional<std::string>& custom_destination);

// Looks the profile up, logs the start and the outcome. Runs on the blocking-task pool (an
// asynchronous command).
// `path_bytes`: the file's listed real bytes, for a name that is not UTF-8.
Result<RestoreResult> restore_single_file_command(
    AppState& state, const std::string& profile_id, const std::string& snapshot_id,
    const std::string& relative_path, const std::string& mode,
    const std::optional<std::string>& custom_destination,
    const std::optional<std::string>& path_bytes = std::nullopt);

// The preview on this host with this process's environment. Runs on the blocking-task pool.
Result<std::string> preview_snapshot_file_command(AppState& state, const std::string& profile_id,
                                                  const std::string& snapshot_id,
                                                  const std::string& relative_path);

}  // namespace hk
