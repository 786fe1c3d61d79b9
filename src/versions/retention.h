// The version limit kept after each backup: the oldest versions deleted (through the engines,
// by way of StorageTools) until at most the limit is left.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "versions/index.h"
#include "versions/storage_tools.h"

namespace hk {

inline constexpr std::uint64_t kSystemDiskDefaultLimit = 15;

// The limit in force: a set value above zero; zero means none; unset means none, except on the
// system disk, where it means 15.
std::optional<std::uint64_t> retention_limit(std::optional<std::uint64_t> max_snapshots,
                                             bool system_disk);

// Deletes the oldest versions until at most the limit is left, rewrites the index once and
// compacts once when the engine deleted any. Every failure is silent; a version whose
// deletion fails stays in the index, and so do the newer ones. Takes the profile's index
// lock: call it without holding that lock.
void enforce_retention_limit(const std::filesystem::path& data_dir, std::string_view profile_id,
                             std::string_view target_type, std::string_view target_path,
                             std::optional<std::uint64_t> max_snapshots, const StorageTools& tools);

}  // namespace hk
