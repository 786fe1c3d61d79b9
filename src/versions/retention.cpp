#include "versions/retention.h"

#include "profiles/destination_rules.h"

namespace hk {

std::optional<std::uint64_t> retention_limit(std::optional<std::uint64_t> max_snapshots,
                                             bool system_disk) {
  if (max_snapshots) return *max_snapshots > 0 ? max_snapshots : std::nullopt;
  return system_disk ? std::optional<std::uint64_t>(kSystemDiskDefaultLimit) : std::nullopt;
}

void enforce_retention_limit(const std::filesystem::path& data_dir, std::string_view profile_id,
                             std::string_view target_type, std::string_view target_path,
                             std::optional<std::uint64_t> max_snapshots,
                             const StorageTools& tools) {
  auto limit =
      retention_limit(max_snapshots, is_system_disk_target(target_type, target_path, *tools.host));
  if (!limit) return;
  auto cycle = lock_snapshot_index(data_dir, profile_id);
  if (!cycle) return;
  // Deleting needs the names only; the kept versions' lists are streamed back unchanged.
  auto index = load_snapshot_index(data_dir, profile_id);
  if (!index || index->versions.size() <= *limit) return;
  size_t excess = index->versions.size() - static_cast<size_t>(*limit);
  // Only versions whose storage is gone leave the index; the first that cannot be deleted ends
  // the pass, and the next backup tries again.
  size_t deleted = 0;
  bool engine_deleted = false;
  for (; deleted < excess; ++deleted) {
    auto done = tools.delete_version(data_dir, profile_id, target_type, target_path,
                                     index->versions[deleted], tools);
    if (!done) break;
    engine_deleted |= *done;
  }
  if (deleted > 0) (void)rewrite_snapshot_index(data_dir, profile_id, *index, deleted);
  if (engine_deleted) tools.compact(data_dir, profile_id, tools);
}

}  // namespace hk
