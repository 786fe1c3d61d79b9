// Restoring one whole version of a profile into a folder: a safe restore into a new folder, or
// an overwrite of the source folder that first mirrors the version's deletions. Versions of
// the engine are restored by the engine's restore command, plain-copy versions by copying
// file by file. Also the mode rules and the result record shared with the single-file restore.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kopia_bridge/snapshot_create.h"
#include "profiles/profile.h"
#include "support/json.h"
#include "support/result.h"
#include "support/time.h"
#include "targets/binaries.h"

namespace hk {

class Shell;
struct AppState;
struct SnapshotRecord;

struct RestoreResult {
  bool ok = true;  // always true in a returned result
  std::uint64_t restored_files = 0;
  std::string destination;  // the target folder (or file) as text
  std::string message;      // the completion text, also logged
};

void to_json(Json& json, const RestoreResult& result);

enum class RestoreMode { new_folder, overwrite };

// "new_folder" or "overwrite", exactly; anything else is "不支援的還原模式：{mode}".
Result<RestoreMode> parse_restore_mode(std::string_view mode);

// The label of a mode in completion messages.
std::string_view restore_mode_label(RestoreMode mode);

// The trimmed custom destination, when one is given and is not blank.
std::optional<std::filesystem::path> chosen_destination(
    const std::optional<std::string>& custom_destination);

// The fresh sibling folder of `source_path`: its parent (or ".") joined with
// "{name}{infix}{stamp}", name being the source's last component (or "restored"), stamp the
// local time of `now` as "%Y%m%d_%H%M%S".
std::filesystem::path sibling_restore_folder(const std::filesystem::path& source_path,
                                             std::string_view infix, Clock::time_point now);

// A copy of the profile `profile_id` (the profile lock held only while copying), or
// "找不到設定檔：{profile id}".
Result<BackupProfile> copy_of_profile(AppState& state, std::string_view profile_id);

// The record `snapshot_id` of the profile's index, or "找不到指定的快照版本：{snapshot id}".
Result<SnapshotRecord> find_version(const std::filesystem::path& data_dir,
                                    std::string_view profile_id, std::string_view snapshot_id);

// The root object id of an engine version as the engine may receive it, or
// "此快照缺少 Kopia Root Object ID". An id that begins with "-" would reach the engine as an
// option, so it counts as missing.
Result<std::string> root_object_of(const SnapshotRecord& record);

// Percent of a per-file progress report: by bytes when there are any, else by files, else
// 100; capped at 100 and truncated.
std::uint8_t restore_percent(std::uint64_t done_files, std::uint64_t total_files,
                             std::uint64_t done_bytes, std::uint64_t total_bytes);

// Removes the empty folders below `folder` (post-order), never `root` itself, never a folder
// whose name `should_exclude` matches nor anything below it, never a file or a link. Every
// error is ignored.
void cleanup_empty_dirs(const std::filesystem::path& root, const std::filesystem::path& folder);

struct RestoreRequest {
  std::filesystem::path data_dir;
  std::string profile_id;
  std::string snapshot_id;
  std::string source_path;
  std::string mode;
  std::optional<std::string> custom_destination;
  // The profile's destination. What backups never read, the mirror step never deletes: the
  // data directory and a "local" or "nas" destination folder inside the source.
  std::string target_type;
  std::string target_path;
};

// Restores the version. Blocking; runs on the calling worker thread, which also runs `sink`,
// in order. Every relative path of the version is checked (absolute, "..", a link inside the
// target on its way) before anything is written or deleted. The error is the user-facing
// text; what was written before a later failure stays.
Result<RestoreResult> restore_snapshot_with_progress(const RestoreRequest& request,
                                                     const ProgressSink& sink,
                                                     const BinaryFinder& find = find_binary);

// The command: log lines, "operation-progress" events, and the tray animation switched off at
// the end. Runs on the blocking-task pool (an asynchronous command).
Result<RestoreResult> restore_snapshot(AppState& state, Shell& shell, const std::string& profile_id,
                                       const std::string& snapshot_id, const std::string& mode,
                                       const std::optional<std::string>& custom_destination);

}  // namespace hk
