// Restoring one whole version of a profile into a folder: a safe restore into a new folder, or
// an overwrite of the source folder that then mirrors the version's deletions. Versions of
// the engine are restored by the engine's restore command, plain-copy versions by copying
// file by file. Also the mode rules and the result record shared with the single-file restore.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/progress.h"
#include "support/json.h"
#include "support/result.h"
#include "support/time.h"
#include "targets/binaries.h"

namespace hk {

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

// The record `snapshot_id` of the profile's index, or "找不到指定的快照版本：{snapshot id}".
Result<SnapshotRecord> find_version(const std::filesystem::path& data_dir,
                                    std::string_view profile_id, std::string_view snapshot_id);

// Refuses, with "快照中找不到該檔案：{relative path}", `components` that name no file of the
// version: a folder of it included, which the engine would restore whole as "one file".
Result<void> check_file_of_version(const SnapshotRecord& record,
                                   const std::vector<std::string>& components,
                                   std::string_view relative_path);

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
  // The profile's own exclusion patterns: what they keep out of versions is never deleted
  // either.
  std::vector<std::string> exclusions;
};

// Restores the version. Blocking; runs on the calling worker thread, which also runs `sink`,
// in order. Every relative path of the version is checked (absolute, "..", a link inside the
// target on its way), and the engine is asked whether it can read the version, before anything
// is written or deleted. An overwrite removes the files the version does not hold only after
// the restore succeeded. The error is the user-facing text; what was written before a later
// failure stays.
Result<RestoreResult> restore_snapshot_with_progress(const RestoreRequest& request,
                                                     const ProgressSink& sink,
                                                     const BinaryFinder& find = find_binary);

}  // namespace hk
