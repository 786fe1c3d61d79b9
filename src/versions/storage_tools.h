// The services the space guard and the version limit rely on, gathered in one seam so that
// tests can substitute a free-space reading or a recording engine: finding the engine
// program, measuring free space, the platform's system-disk rule, and deleting a version and
// compacting through the engines. The engines sit above this folder: engine/ provides the
// real set (host_storage_tools()).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "platform/platform.h"
#include "support/result.h"

namespace hk {

struct SnapshotRecord;
struct StorageTools;

// Deletes one version's stored data; true when a compaction is due. Fails with the user-facing
// text when the data may still be there: the version must then stay in the index.
using DeleteVersion =
    std::function<Result<bool>(const std::filesystem::path& data_dir, std::string_view profile_id,
                               std::string_view target_type, std::string_view target_path,
                               const SnapshotRecord& record, const StorageTools& tools)>;
// Compacts the profile's storage after deletions; waits and ignores the outcome.
using CompactStorage = std::function<void(const std::filesystem::path& data_dir,
                                          std::string_view profile_id, const StorageTools& tools)>;
// The bytes that deleting all of `versions` (the profile's oldest) would give back. Versions
// may share what they store: a file goes only with the last version that holds it.
using FreedBytes =
    std::function<std::uint64_t(const std::filesystem::path& data_dir, std::string_view profile_id,
                                std::span<const SnapshotRecord> versions)>;

struct StorageTools {
  std::function<std::optional<std::filesystem::path>()> find_kopia;
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> available_space;
  const platform::Platform* host = nullptr;
  DeleteVersion delete_version;
  CompactStorage compact;
  FreedBytes freed_bytes;  // unset: the versions' recorded sizes
};

}  // namespace hk
