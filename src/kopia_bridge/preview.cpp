/*
 * Opens one file of a stored version in the desktop's default program. The file is first brought
 * into a cache folder laid out by profile, version and relative path, either by a Kopia restore or
 * by a plain copy, and an earlier cached copy is reused. The folders are reached through handles
 * that refuse links, and the opener is started only once the cached file is in place. Failures at
 * each stage come back as messages.
 */
#include "kopia_bridge/preview.h"

#include <unistd.h>

#include <exception>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/app_state.h"
#include "kopia_bridge/kopia_commands.h"
#include "kopia_bridge/preview_cache.h"
#include "kopia_bridge/restore.h"
#include "kopia_bridge/snapshot_index.h"
#include "kopia_bridge/version_paths.h"
#include "profiles/activity_log.h"
#include "support/text.h"
#include "system/opener.h"

namespace hk {

namespace fs = std::filesystem;

Result<fs::path> extract_file_for_preview(const fs::path& data_dir, std::string_view profile_id,
                                          std::string_view snapshot_id,
                                          std::string_view relative_path,
                                          const BinaryFinder& find) {
  SnapshotRecord record;
  HK_ASSIGN_OR_RETURN(record, find_version(data_dir, profile_id, snapshot_id));
  // The version id comes from the index file and names a folder of the cache.
  if (!is_single_path_component(record.id))
    return fail(fmt::format("快照版本識別碼無效：{}", lossy_utf8(record.id)));
  std::vector<std::string> components;
  HK_ASSIGN_OR_RETURN(components, version_path_components(relative_path));
  // A path with no components left names no file to preview.
  if (components.empty()) return fail(unsafe_path_error(relative_path));

  // The walk starts above the cache folder, so the cache folder itself is never a link either.
  std::error_code error;
  fs::path cache = fs::absolute(preview_cache_dir(), error);
  if (error) return fail(fmt::format("建立預覽暫存目錄失敗：{}", error.message()));
  // For profile "p", version "v" and "docs/a.txt" the parts are the cache folder's name, "p", "v",
  // "docs" and "a.txt"; the last is the file and the rest are folders.
  std::vector<std::string> below = {cache.filename(), std::string(profile_id), record.id};
  below.insert(below.end(), components.begin(), components.end());
  fs::path cached = cache.parent_path();
  for (const std::string& part : below) cached /= part;
  // Refers into `below`, which must not be changed from here on.
  const std::string& name = below.back();

  auto cannot_create = [](const std::error_code& error) {
    return fail(fmt::format("建立預覽暫存目錄失敗：{}", error.message()));
  };
  auto top = FolderHandle::open(cache.parent_path());
  if (!top) return cannot_create(top.error());
  // This first walk creates nothing. A regular file already under the final name is returned as it
  // is, without running the engine or reading the version's storage.
  if (auto existing = open_parent_folder(*top, below, false);
      existing && is_regular_file_at(*existing, name))
    return cached;
  auto folder = open_parent_folder(*top, below, true);
  // Told apart from other failures because the cause is a link on the path, not trouble creating a
  // folder.
  if (!folder && folder.error().through_link) return fail(link_on_path_error(relative_path));
  if (!folder) return cannot_create(folder.error().error);

  if (record.engine == "kopia") {
    std::optional<fs::path> kopia = find("kopia");
    if (!kopia) return fail("找不到 Kopia 執行檔，無法解密預覽此檔案");
    std::string root_object;
    HK_ASSIGN_OR_RETURN(root_object, root_object_of(record));
    // Kopia writes under a temporary name in the same folder. Writing to the final name directly
    // could leave a partial file there after a failure, and the check above would then return it
    // as the preview.
    std::string temporary = temporary_name();
    auto output = run_command(kopia_restore_file_cmd(engine_profile(*kopia, data_dir, profile_id),
                                                     root_object, join_components(components),
                                                     cached.parent_path() / temporary));
    // A program that did not run and one that exited with an error are cleaned up alike, as either
    // may leave a partial file. The result of unlinkat is ignored, since there may be nothing to
    // remove.
    if (!output || !output->success()) {
      ::unlinkat(folder->fd(), temporary.c_str(), 0);
      if (!output) return fail(fmt::format("Kopia 解密預覽失敗：{}", output.error().message()));
      return fail(fmt::format("Kopia 解密預覽錯誤：{}", trim(lossy_utf8(output->err))));
    }
    // Only a finished restore gets the final name; a set error code means the rename failed.
    if (auto placed = rename_unless_present(*folder, temporary, name))
      return fail(fmt::format("準備預覽檔案失敗：{}", placed.message()));
    return cached;
  }
  // Versions of other engines are read as ordinary files under storage_dir. This join relies on
  // relative_path having passed version_path_components above.
  fs::path source = fs::path(record.storage_dir) / std::string(relative_path);
  if (!fs::is_regular_file(source, error))
    return fail(fmt::format("快照中找不到該檔案：{}", relative_path));
  if (auto copy = copy_file_into(*folder, name, source, OnExisting::keep))
    return fail(fmt::format("準備預覽檔案失敗：{}", copy.message()));
  return cached;
}

Result<std::string> preview_snapshot_file(AppState& state, const platform::Platform& host,
                                          const platform::Environment& env,
                                          const std::string& profile_id,
                                          const std::string& snapshot_id,
                                          const std::string& relative_path,
                                          const BinaryFinder& find) {
  Result<fs::path> preview;
  // Turns an exception, for instance from the filesystem or an allocation, into an ordinary
  // failure for the caller.
  try {
    preview =
        extract_file_for_preview(state.data_dir, profile_id, snapshot_id, relative_path, find);
  } catch (const std::exception& e) {
    return fail(fmt::format("背景解密預覽錯誤：{}", e.what()));
  } catch (...) {
    return fail("背景解密預覽錯誤：未知的例外");
  }
  if (!preview) return fail(preview.error());
  auto status = run_opener(host, env, preview->string());
  // Failing to start the opener and the opener ending with an error are reported separately; only
  // the second has an exit status to describe.
  if (!status) return fail(fmt::format("啟動預覽程式失敗：{}", status.error().message()));
  if (!status->success())
    return fail(fmt::format("無法以預設程式開啟檔案（結束碼：{}）", describe_exit_status(*status)));
  // Logged only after the opener reported success, so the entry stands for a file that was handed
  // over.
  push_log(state, LogLevel::info, fmt::format("已開啟快速預覽：{}", relative_path));
  return path_text(*preview);
}

// Supplies the real host and process environment, which preview_snapshot_file takes as parameters
// so that others can be passed in.
Result<std::string> preview_snapshot_file_command(AppState& state, const std::string& profile_id,
                                                  const std::string& snapshot_id,
                                                  const std::string& relative_path) {
  return preview_snapshot_file(state, platform::host_platform(), platform::process_environment(),
                               profile_id, snapshot_id, relative_path);
}

}  // namespace hk
