/*
 * Turns one file of a stored version into a local copy and opens it with the host's default
 * application. The version record is looked up first, then the path is checked against it, and
 * only after that is the cache touched. The cache is entered through folder handles opened from
 * its parent downwards, and a copy already there ends the work before any engine runs. Opening and
 * logging are a separate step on top, which also turns exceptions from the extraction into error
 * results.
 */
#include "operations/preview.h"

#include <unistd.h>

#include <exception>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "engine/engine.h"
#include "operations/preview_cache.h"
#include "operations/restore.h"
#include "state/activity_log.h"
#include "support/text.h"
#include "system/opener.h"
#include "versions/index.h"
#include "versions/version_paths.h"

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
  // A name that is not UTF-8 is listed by its text and stored by its real bytes.
  HK_ASSIGN_OR_RETURN(components, version_path_components(stored_path_of(record, relative_path)));
  // Without this check the last part of the cache path would be the version id, and a folder would
  // be taken for the file.
  if (components.empty()) return fail(unsafe_path_error(relative_path));
  HK_RETURN_IF_ERROR(check_file_of_version(record, components, relative_path));

  // The walk starts above the cache folder, so the cache folder itself is never a link either.
  fs::path cache;
  HK_ASSIGN_OR_RETURN(cache, prepare_preview_cache());
  // For profile "p", version "v" and file "a/b.txt" the parts are the cache folder's name, "p",
  // "v", "a" and "b.txt". The last one is the file's name and those before it are folders.
  std::vector<std::string> below = {cache.filename(), std::string(profile_id), record.id};
  below.insert(below.end(), components.begin(), components.end());
  fs::path cached = cache.parent_path();
  for (const std::string& part : below) cached /= part;
  const std::string& name = below.back();

  auto cannot_create = [](const std::error_code& error) {
    return fail(fmt::format("建立預覽暫存目錄失敗：{}", error.message()));
  };
  auto top = FolderHandle::open(cache.parent_path());
  if (!top) return cannot_create(top.error());
  // This first walk only looks for a finished copy, so its failure is not reported: the second
  // walk below meets the same obstacle and gives the error.
  if (auto existing = open_parent_folder(*top, below, false);
      existing && is_regular_file_at(*existing, name))
    return cached;
  auto folder = open_parent_folder(*top, below, true);
  // The link case has to be asked first, because the next line would report every failure as a
  // folder that could not be made.
  if (!folder && folder.error().through_link) return fail(link_on_path_error(relative_path));
  if (!folder) return cannot_create(folder.error().error);

  // The engine gets the opened parent folder and the bare name as well as the full path, so it can
  // write relative to the folder that was just walked.
  HK_RETURN_IF_ERROR(engine_for(record).extract_file(
      {data_dir, profile_id, record, relative_path, components, cached, *folder, name, find}));
  return cached;
}

Result<std::string> preview_snapshot_file(
    ActivityLog& log, const fs::path& data_dir, const platform::Platform& host,
    const platform::Environment& env, const std::string& profile_id, const std::string& snapshot_id,
    const std::string& relative_path, const BinaryFinder& find) {
  Result<fs::path> preview;
  try {
    preview = extract_file_for_preview(data_dir, profile_id, snapshot_id, relative_path, find);
  } catch (const std::exception& e) {
    return fail(fmt::format("背景解密預覽錯誤：{}", e.what()));
  } catch (...) {
    return fail("背景解密預覽錯誤：未知的例外");
  }
  // An ordinary extraction error already carries its message and is passed on without the prefix
  // used for exceptions.
  if (!preview) return fail(preview.error());
  auto status = run_opener(host, env, preview->string());
  if (!status) return fail(fmt::format("啟動預覽程式失敗：{}", status.error().message()));
  // An opener that could not be run and one that ran but ended with a failure are told apart; only
  // a successful exit reaches the log entry.
  if (!status->success())
    return fail(fmt::format("無法以預設程式開啟檔案（結束碼：{}）", describe_exit_status(*status)));
  push_log(log, LogLevel::info, fmt::format("已開啟快速預覽：{}", relative_path));
  return path_text(*preview);
}

}  // namespace hk
