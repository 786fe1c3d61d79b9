// The version limit kept after each backup, and the removal of one version's stored data:
// through the engine when it holds the version, else the plain-copy folders. Also the
// engine's compaction run after engine deletions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kopia_bridge/snapshot_index.h"
#include "kopia_bridge/storage_tools.h"
#include "support/process.h"

namespace hk {

inline constexpr std::uint64_t kSystemDiskDefaultLimit = 15;

// The limit in force: a set value above zero; zero means none; unset means none, except on the
// system disk, where it means 15.
std::optional<std::uint64_t> retention_limit(std::optional<std::uint64_t> max_snapshots,
                                             bool system_disk);

// Deletes the oldest versions until at most the limit is left, rewrites the index once and
// compacts the repository once when the engine deleted any. Every failure is silent. Takes the
// profile's index lock: call it without holding that lock.
void enforce_retention_limit(const std::filesystem::path& data_dir, std::string_view profile_id,
                             std::string_view target_type, std::string_view target_path,
                             std::optional<std::uint64_t> max_snapshots,
                             const StorageTools& tools = host_storage_tools());

// Deletes one version's stored data, ignoring every failure. True when the engine deleted it
// (a repository compaction is then due). Ids that are not one plain path component never name
// a folder here, and an engine id that could read as an option is never passed to the engine.
bool delete_single_snapshot_storage(const std::filesystem::path& data_dir,
                                    std::string_view profile_id, std::string_view target_type,
                                    std::string_view target_path, const SnapshotRecord& record,
                                    const StorageTools& tools = host_storage_tools());

// Runs the engine's full maintenance on the profile's repository when the engine and the
// profile's configuration exist; waits and ignores the outcome.
void run_kopia_maintenance(const std::filesystem::path& data_dir, std::string_view profile_id,
                           const StorageTools& tools = host_storage_tools());

// The two engine command lines used here, streams discarded.
Command kopia_snapshot_delete_command(const std::filesystem::path& kopia,
                                      const std::filesystem::path& data_dir,
                                      std::string_view profile_id, const std::string& snapshot_id);
Command kopia_maintenance_command(const std::filesystem::path& kopia,
                                  const std::filesystem::path& data_dir,
                                  std::string_view profile_id);

}  // namespace hk
