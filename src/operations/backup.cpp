#include "operations/backup.h"

#include <system_error>

#include "operations/backup_internal.h"
#include "operations/scan.h"
#include "profiles/destination_rules.h"
#include "support/files.h"
#include "support/text.h"
#include "versions/index.h"
#include "versions/partial_version.h"
#include "versions/retention.h"
#include "versions/space.h"

namespace hk {

namespace fs = std::filesystem;
using namespace snapshot_internal;

namespace {

// The scan never enters our own storage: the data directory, and a disk destination's folder.
std::vector<fs::path> excluded_roots(const SnapshotRequest& request) {
  std::vector<fs::path> roots;
  auto add_with_canonical = [&](const fs::path& path) {
    roots.push_back(path);
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    if (!error) roots.push_back(canonical);
  };
  add_with_canonical(request.data_dir);
  std::string_view target = trim(request.target_path);
  if ((request.target_type == "nas" || request.target_type == "local") && !target.empty())
    add_with_canonical(fs::path(target));
  return roots;
}

bool has_engine_version(const fs::path& data_dir, std::string_view profile_id) {
  auto versions = list_snapshot_summaries(data_dir, profile_id);
  if (!versions) return false;
  for (const SnapshotRecord& version : *versions)
    if (engine_for(version).writes_only_changes()) return true;
  return false;
}

// Leftovers of a killed plain-copy backup take space the guard is about to measure.
void clean_abandoned_versions(const SnapshotRequest& request) {
  fs::path folder = snapshots_dir(request.data_dir, request.profile_id);
  std::error_code error;
  if (!fs::is_directory(folder, error)) return;
  auto cycle = lock_snapshot_index(request.data_dir, request.profile_id);
  if (cycle) remove_abandoned_versions(folder);
}

// Appends the version to the index in one update cycle. A plain copy gets its final folder
// name inside the same cycle, so that an index entry and its folder appear together and the
// name is checked against every other version of the profile.
Result<void> record_version(const SnapshotRequest& request, EngineRun& run,
                            const VersionName& name) {
  auto cycle = lock_snapshot_index(request.data_dir, request.profile_id);
  if (!cycle) return std::unexpected(cycle.error());
  // Summaries and the text: the other versions' file lists are streamed through, never held.
  LoadedSnapshotIndex index;
  HK_ASSIGN_OR_RETURN(index, load_snapshot_index(request.data_dir, request.profile_id));
  fs::path versions_folder = snapshots_dir(request.data_dir, request.profile_id);
  VersionName final_name = unique_version_name(name, index.versions, versions_folder);
  SnapshotRecord& record = run.record;
  record.id = final_name.id;
  record.created_at = final_name.created_at;
  fs::path final_folder = versions_folder / final_name.id;
  if (run.partial) {
    record.storage_dir = path_text(final_folder / "files");
    HK_RETURN_IF_ERROR(run.partial->commit(final_folder));
  }
  auto saved = rewrite_snapshot_index(request.data_dir, request.profile_id, index, 0, &record);
  if (!saved && run.partial) remove_tree(final_folder);  // a folder no entry names only takes space
  return saved;
}

}  // namespace

Result<SnapshotRecord> create_snapshot_with_progress(const SnapshotRequest& request,
                                                     const OperationControl& control,
                                                     const ProgressSink& sink) {
  HK_RETURN_IF_ERROR(check_profile_id(request.profile_id));
  fs::path source(request.source_path);
  std::error_code error;
  if (!fs::is_directory(source, error))
    return fail("來源資料夾不存在或無法存取：" + request.source_path);
  // The engine writes onto a disk destination itself; one that is away must never have its
  // folders made on the system disk instead (a share's lasting mount point stays behind).
  NewVersionEngine chosen = engine_for_new_versions();
  if (!chosen.program.empty() && (request.target_type == "local" || request.target_type == "nas") &&
      !is_target_available(request.target_type, request.target_path))
    return fail("找不到目標磁碟或上層目錄，請確認外接硬碟已連接");

  std::vector<fs::path> roots = excluded_roots(request);
  sink(progress({}, "正在掃描資料夾變更...", 5, 0, 0));
  std::vector<ScannedFile> scanned;
  std::vector<ScannedItem> items;
  std::vector<std::string> skipped;
  ExclusionRules exclusions(request.exclusions);
  HK_RETURN_IF_ERROR(
      scan_source_files(source, source, roots, scanned, skipped, &exclusions, &items));
  sort_by_relative_path(scanned);
  ScanTotals totals{.files = scanned.size()};
  for (const ScannedFile& file : scanned) totals.bytes += file.entry.size_bytes;

  const Engine& engine = chosen.engine;
  bool incremental =
      engine.writes_only_changes() && has_engine_version(request.data_dir, request.profile_id);
  clean_abandoned_versions(request);
  std::uint64_t pruned = 0;
  // What the new version can share with the profile's versions costs a read of what they
  // hold: asked only when a whole copy would not fit.
  const StorageTools& tools = host_storage_tools();
  std::uint64_t need = totals.bytes;
  SpacePlan whole = plan_space(request.data_dir, request.target_type, request.target_path,
                               totals.bytes, incremental, tools);
  if (std::optional<std::uint64_t> free = tools.available_space(whole.place);
      free && *free < whole.required)
    need = engine.expected_new_bytes(request, scanned, totals.bytes);
  HK_ASSIGN_OR_RETURN(
      pruned, ensure_space_and_auto_prune(request.data_dir, request.profile_id, request.target_type,
                                          request.target_path, need, incremental, tools));

  VersionName name = version_name(Clock::now());
  EngineInput input{request, control, sink, name, totals, scanned, items, skipped, chosen.program};
  Result<EngineRun> ran = engine.make_version(input);
  if (!ran) return std::unexpected(std::move(ran).error());
  EngineRun& run = *ran;
  scanned = {};  // the entries now live in the record; the full paths are no longer needed
  run.record.note = snapshot_note(run.record.note, pruned, skipped.size() + run.unreadable);
  if (!skipped.empty() && request.log != nullptr)
    push_log(*request.log, LogLevel::warn, skipped_line(skipped));

  HK_RETURN_IF_ERROR(record_version(request, run, name));
  if (request.log)
    for (std::string& line : run.warnings) push_log(*request.log, LogLevel::warn, std::move(line));
  enforce_retention_limit(request.data_dir, request.profile_id, request.target_type,
                          request.target_path, request.max_snapshots, host_storage_tools());
  return std::move(run.record);
}

Result<SnapshotRecord> create_snapshot(const SnapshotRequest& request) {
  const OperationControl untouched;  // nothing can pause or cancel a scheduled backup
  return create_snapshot_with_progress(request, untouched, [](ProgressEvent) {});
}

}  // namespace hk
