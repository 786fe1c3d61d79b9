#include "operations/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "engine/engine.h"
#include "operations/scan.h"
#include "support/text.h"
#include "versions/index.h"
#include "versions/version_paths.h"

namespace hk {

namespace fs = std::filesystem;

void to_json(Json& json, const RestoreResult& result) {
  json = Json::object();
  json["ok"] = result.ok;
  json["restored_files"] = result.restored_files;
  json["destination"] = result.destination;
  json["message"] = result.message;
}

Result<RestoreMode> parse_restore_mode(std::string_view mode) {
  if (mode == "new_folder") return RestoreMode::new_folder;
  if (mode == "overwrite") return RestoreMode::overwrite;
  return fail(fmt::format("不支援的還原模式：{}", mode));
}

std::string_view restore_mode_label(RestoreMode mode) {
  return mode == RestoreMode::new_folder ? "安全還原至新資料夾" : "覆蓋還原至原資料夾";
}

std::optional<fs::path> chosen_destination(const std::optional<std::string>& custom_destination) {
  if (!custom_destination) return std::nullopt;
  std::string_view trimmed = trim(*custom_destination);
  if (trimmed.empty()) return std::nullopt;
  return fs::path(std::string(trimmed));
}

fs::path sibling_restore_folder(const fs::path& source_path, std::string_view infix,
                                Clock::time_point now) {
  // "a/b/" names the folder b, as "a/b" does.
  std::string text = source_path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  fs::path source(text);
  fs::path name = source.filename();
  bool named = !name.empty() && name != "/" && name != "." && name != "..";
  fs::path parent = named || name == "." || name == ".." ? source.parent_path() : fs::path();
  if (parent.empty()) parent = ".";
  std::string name_text = named ? lossy_utf8(name.native()) : "restored";
  return parent / fmt::format("{}{}{}", name_text, infix, format_local(now, "%Y%m%d_%H%M%S"));
}

Result<SnapshotRecord> find_version(const fs::path& data_dir, std::string_view profile_id,
                                    std::string_view snapshot_id) {
  std::vector<SnapshotRecord> versions;
  HK_ASSIGN_OR_RETURN(versions, list_snapshots(data_dir, profile_id));
  for (SnapshotRecord& record : versions)
    if (record.id == snapshot_id) return std::move(record);
  return fail(fmt::format("找不到指定的快照版本：{}", snapshot_id));
}

Result<void> check_file_of_version(const SnapshotRecord& record,
                                   const std::vector<std::string>& components,
                                   std::string_view relative_path) {
  std::string joined = join_components(components);
  // The components are a path's real bytes: a name that is not UTF-8 is listed apart.
  for (const SnapshotFileEntry& entry : record.files)
    if (!joined.empty() &&
        (entry.path_bytes ? raw_relative_path(entry) == joined : entry.relative_path == joined))
      return {};
  return fail(fmt::format("快照中找不到該檔案：{}", relative_path));
}

void cleanup_empty_dirs(const fs::path& root, const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return;
    std::error_code entry_error;
    // Links are never entered nor removed: a link to a folder is not a folder here.
    if (!fs::is_directory(it->symlink_status(entry_error)) || entry_error) continue;
    const fs::path& entry = it->path();
    if (should_exclude(lossy_utf8(entry.filename().native()))) continue;
    cleanup_empty_dirs(root, entry);
    if (entry != root) ::rmdir(entry.c_str());  // fails harmlessly unless empty
  }
}

namespace {

// The components of every entry, each checked, before anything is written or deleted.
Result<std::vector<std::vector<std::string>>> checked_paths(const SnapshotRecord& record) {
  std::vector<std::vector<std::string>> paths;
  paths.reserve(record.files.size());
  for (const SnapshotFileEntry& entry : record.files) {
    std::vector<std::string> components;
    HK_ASSIGN_OR_RETURN(components, version_path_components(entry.relative_path));
    if (components.empty()) return fail(unsafe_path_error(entry.relative_path));
    paths.push_back(std::move(components));
  }
  return paths;
}

Result<void> check_no_links(const fs::path& target, const SnapshotRecord& record,
                            const std::vector<std::vector<std::string>>& paths) {
  LinkCheck links(target);
  for (size_t i = 0; i < paths.size(); ++i)
    if (!links.way_is_clear(paths[i]))
      return fail(link_on_path_error(record.files[i].relative_path));
  return {};
}

// The files of the target that the version does not hold. Found before the restore, so that
// what the restore writes never changes the set; removed only once it has succeeded. Only
// regular files found by the scan (which never follows a link) are candidates, and never
// what the profile's own exclusions keep out of every version.
std::vector<std::vector<std::string>> files_not_in_version(
    const fs::path& target, const SnapshotRecord& record,
    const std::vector<fs::path>& never_deleted, const ExclusionRules& never_read) {
  std::vector<std::vector<std::string>> doomed;
  std::vector<ScannedFile> scanned;
  std::vector<std::string> skipped;
  if (!scan_source_files(target, target, never_deleted, scanned, skipped, &never_read))
    return doomed;
  // By real bytes, so that of two names shown alike only the one the version lacks goes; a
  // version that lists names only as shown keeps every file shown so.
  std::unordered_set<std::string> kept;
  for (const SnapshotFileEntry& entry : record.files) kept.insert(raw_relative_path(entry));
  for (const ScannedFile& file : scanned) {
    if (kept.contains(raw_relative_path(file.entry)) || kept.contains(file.entry.relative_path))
      continue;
    std::vector<std::string> components;
    for (const fs::path& part : file.path.lexically_relative(target)) components.push_back(part);
    if (components.empty() || components.front() == "..") continue;
    doomed.push_back(std::move(components));
  }
  return doomed;
}

// Removes `name` from the open folder `folder` (`flags` as for unlinkat) and leaves the folder
// as the restore left it: the restore has given it the version's mode and times already, and
// a removal would move its times (or be refused by a mode without write permission).
bool remove_keeping_folder(int folder, const std::string& name, int flags) {
  struct stat before;
  if (::fstat(folder, &before) != 0) return false;
  bool opened_up =
      (before.st_mode & S_IWUSR) == 0 && ::fchmod(folder, (before.st_mode & 07777) | S_IRWXU) == 0;
  bool removed = ::unlinkat(folder, name.c_str(), flags) == 0;
  if (opened_up) (void)::fchmod(folder, before.st_mode & 07777);
  if (removed) {
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    (void)::futimens(folder, times);
  }
  return removed;
}

// Removes the files, each through a walk from the target that never follows a link, and then
// the folders that their removal left empty, short of one the version holds itself (`held`);
// returns how many files went.
std::uint64_t remove_files(const fs::path& target,
                           const std::vector<std::vector<std::string>>& doomed,
                           const std::function<bool(const std::vector<std::string>&)>& held) {
  auto root = FolderHandle::open(target);
  if (!root) return 0;
  std::uint64_t deleted = 0;
  for (const std::vector<std::string>& components : doomed) {
    if (components.empty()) continue;
    auto parent = open_parent_folder(*root, components, false);
    if (!parent || !remove_keeping_folder(parent->fd(), components.back(), 0)) continue;
    ++deleted;
    // Removing a folder fails harmlessly when it is not empty; the walks follow no link.
    for (size_t depth = components.size() - 1; depth > 0; --depth) {
      std::vector<std::string> folder(components.begin(), components.begin() + depth);
      if (held(folder)) break;  // and so are the folders above it
      auto above = open_parent_folder(*root, folder, false);
      if (!above || !remove_keeping_folder(above->fd(), folder.back(), AT_REMOVEDIR)) break;
    }
  }
  return deleted;
}

// The folders a backup leaves out of every version: the data directory, which holds the
// versions themselves and the profiles, and a local destination folder. A version can never
// hold their files, so mirroring it must not delete them.
std::vector<fs::path> folders_backups_leave_out(const RestoreRequest& request) {
  std::vector<fs::path> folders;
  auto add = [&folders](const fs::path& folder) {
    folders.push_back(folder);
    std::error_code error;
    fs::path canonical = fs::canonical(folder, error);
    if (!error && canonical != folder) folders.push_back(canonical);
  };
  add(request.data_dir);
  std::string_view destination = trim(request.target_path);
  if ((request.target_type == "local" || request.target_type == "nas") && !destination.empty())
    add(fs::path(std::string(destination)));
  return folders;
}

}  // namespace

Result<RestoreResult> restore_snapshot_with_progress(const RestoreRequest& request,
                                                     const ProgressSink& sink,
                                                     const BinaryFinder& find) {
  SnapshotRecord record;
  HK_ASSIGN_OR_RETURN(record,
                      find_version(request.data_dir, request.profile_id, request.snapshot_id));
  std::uint64_t total_bytes = 0;
  for (const SnapshotFileEntry& entry : record.files) total_bytes += entry.size_bytes;
  const std::uint64_t total_files = record.files.size();

  RestoreMode mode;
  HK_ASSIGN_OR_RETURN(mode, parse_restore_mode(request.mode));
  // A version carried on whose file list the engine could not give: mirroring it would take
  // every file of the folder for one the version lacks and delete it after the restore.
  if (mode == RestoreMode::overwrite && record.files.empty() && record.file_count > 0)
    return fail("此版本沒有檔案清單，無法覆蓋還原，請改用安全還原至新資料夾");
  fs::path source(request.source_path);
  fs::path target = source;
  if (mode == RestoreMode::new_folder) {
    auto chosen = chosen_destination(request.custom_destination);
    target = chosen ? *chosen : sibling_restore_folder(source, "_還原_", Clock::now());
  }
  std::vector<std::vector<std::string>> paths;
  HK_ASSIGN_OR_RETURN(paths, checked_paths(record));
  HK_RETURN_IF_ERROR(check_no_links(target, record, paths));

  // Nothing in the target changes before the engine has said it can read the version.
  const Engine& engine = engine_for(record);
  const VersionRestore restore{request.data_dir, request.profile_id, record, paths, target,
                               total_files,      total_bytes,        sink,   find};
  HK_RETURN_IF_ERROR(engine.check_restorable(restore));

  std::error_code error;
  fs::create_directories(target, error);
  if (error)
    return fail(fmt::format("無法建立還原目標目錄 {}：{}", path_text(target), error.message()));
  sink(restore_event("準備還原檔案...", 10, 0, total_files, 0, total_bytes));

  std::vector<std::vector<std::string>> doomed;
  if (mode == RestoreMode::overwrite) {
    doomed = files_not_in_version(target, record, folders_backups_leave_out(request),
                                  ExclusionRules(request.exclusions));
    cleanup_empty_dirs(target, target);  // empty folders hold nothing a failed restore could lose
  }
  std::uint64_t restored = 0;
  HK_ASSIGN_OR_RETURN(restored, engine.restore_version(restore));
  std::uint64_t deleted = remove_files(target, doomed, [&](const std::vector<std::string>& folder) {
    return engine.holds_folder(restore, folder);
  });

  std::string deleted_clause =
      deleted > 0 ? fmt::format("，並移除 {} 個不在該版本中的檔案", deleted) : "";
  std::string message =
      fmt::format("已完成{}「{}」，共還原 {} 個檔案{}至 {}", engine.restore_tag(),
                  restore_mode_label(mode), restored, deleted_clause, path_text(target));
  return RestoreResult{true, restored, path_text(target), std::move(message)};
}

}  // namespace hk
