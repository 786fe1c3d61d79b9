/*
 * Removes the versions a profile holds beyond its limit, both their stored data and their index
 * entries. enforce_retention_limit works out the limit, then, under the profile's index lock,
 * deletes the data of the oldest versions, rewrites the index without them and runs the engine's
 * maintenance when a deletion went through the engine. A version's data is deleted by the engine
 * when it can be asked, else by removing folders. Failures are swallowed on the way and do not
 * reach the caller.
 */
#include "kopia_bridge/retention.h"

#include <system_error>

#include "kopia_bridge/engine.h"
#include "profiles/destination_rules.h"
#include "support/text.h"

namespace hk {

namespace fs = std::filesystem;

Command kopia_snapshot_delete_command(const fs::path& kopia, const fs::path& data_dir,
                                      std::string_view profile_id, const std::string& snapshot_id) {
  Command command = kopia_cmd(kopia, data_dir, repository_password(profile_id));
  // Without --delete the engine only reports what it would remove.
  command.arg("snapshot").arg("delete").arg(snapshot_id).arg("--delete");
  command.arg("--config-file").arg(kopia_config_path(data_dir, profile_id).string());
  command.streams(Stdio::discard, Stdio::discard);
  return command;
}

Command kopia_maintenance_command(const fs::path& kopia, const fs::path& data_dir,
                                  std::string_view profile_id) {
  Command command = kopia_cmd(kopia, data_dir, repository_password(profile_id));
  command.arg("maintenance").arg("run").arg("--full");
  command.arg("--config-file").arg(kopia_config_path(data_dir, profile_id).string());
  command.streams(Stdio::discard, Stdio::discard);
  return command;
}

std::optional<std::uint64_t> retention_limit(std::optional<std::uint64_t> max_snapshots,
                                             bool system_disk) {
  if (max_snapshots) return *max_snapshots > 0 ? max_snapshots : std::nullopt;
  return system_disk ? std::optional<std::uint64_t>(kSystemDiskDefaultLimit) : std::nullopt;
}

namespace {

bool config_exists(const fs::path& data_dir, std::string_view profile_id) {
  std::error_code error;
  // The error_code overload does not throw; an error counts as no configuration.
  return fs::exists(kopia_config_path(data_dir, profile_id), error);
}

// An id read from the index goes to the engine as an argument of its own; one that begins with
// "-" would be taken for an option instead.
bool is_plain_engine_id(const std::optional<std::string>& id) {
  return id && !id->empty() && id->front() != '-';
}

}  // namespace

bool delete_single_snapshot_storage(const fs::path& data_dir, std::string_view profile_id,
                                    std::string_view target_type, std::string_view target_path,
                                    const SnapshotRecord& record, const StorageTools& tools) {
  // The id becomes part of paths given to remove_all, so it is checked before anything else.
  if (!is_single_path_component(profile_id)) return false;
  std::optional<fs::path> kopia = tools.find_kopia();
  // If one of the three conditions fails, for example because no engine program is found, the
  // folders below are removed instead.
  if (kopia && is_plain_engine_id(record.kopia_snapshot_id) &&
      config_exists(data_dir, profile_id)) {
    auto run = run_command(
        kopia_snapshot_delete_command(*kopia, data_dir, profile_id, *record.kopia_snapshot_id));
    (void)run;  // the exit status is not looked at
    // True says that the engine was asked, not that it succeeded.
    return true;
  }
  // With an empty id or ".." the joined path would be the profile's own folder or its parent, and
  // remove_all would take every version.
  if (!is_single_path_component(record.id)) return false;
  std::error_code ignored;
  fs::remove_all(snapshots_dir(data_dir, profile_id) / record.id, ignored);
  std::string_view trimmed = trim(target_path);
  // A blank target path would make this a path relative to the working directory, so it is
  // skipped.
  if ((target_type == "local" || target_type == "nas") && !trimmed.empty())
    fs::remove_all(fs::path(trimmed) / "Shorewatch" / std::string(profile_id) / record.id, ignored);
  return false;
}

void run_kopia_maintenance(const fs::path& data_dir, std::string_view profile_id,
                           const StorageTools& tools) {
  if (!is_single_path_component(profile_id)) return;
  std::optional<fs::path> kopia = tools.find_kopia();
  if (!kopia || !config_exists(data_dir, profile_id)) return;
  (void)run_command(kopia_maintenance_command(*kopia, data_dir, profile_id));
}

void enforce_retention_limit(const fs::path& data_dir, std::string_view profile_id,
                             std::string_view target_type, std::string_view target_path,
                             std::optional<std::uint64_t> max_snapshots,
                             const StorageTools& tools) {
  auto limit =
      retention_limit(max_snapshots, is_system_disk_target(target_type, target_path, *tools.host));
  if (!limit) return;
  // Held until the function returns, so the deletions, the rewrite and the maintenance run belong
  // to one cycle.
  auto cycle = lock_snapshot_index(data_dir, profile_id);
  if (!cycle) return;
  // Deleting needs the names only; the kept versions' lists are streamed back unchanged.
  auto index = load_snapshot_index(data_dir, profile_id);
  if (!index || index->versions.size() <= *limit) return;
  // The check above keeps this from wrapping below zero. With 18 versions and a limit of 15 it is
  // 3, and entries 0, 1 and 2 go, the oldest ones because the loaded index is sorted.
  size_t excess = index->versions.size() - static_cast<size_t>(*limit);
  bool engine_deleted = false;
  for (size_t i = 0; i < excess; ++i)
    engine_deleted |= delete_single_snapshot_storage(data_dir, profile_id, target_type, target_path,
                                                     index->versions[i], tools);
  (void)rewrite_snapshot_index(data_dir, profile_id, *index, excess);
  if (engine_deleted) run_kopia_maintenance(data_dir, profile_id, tools);
}

}  // namespace hk
