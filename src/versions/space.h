// The space guard run before each backup: measures the free space where the next version will
// be written, compares it with the expected need plus a safety reserve, and deletes the oldest
// versions one by one while that is not enough. Also the byte text of its message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"
#include "versions/storage_tools.h"

namespace hk {

inline constexpr std::uint64_t kSystemDiskReserve = 15ull * 1024 * 1024 * 1024;
inline constexpr std::uint64_t kExternalReserve = 2ull * 1024 * 1024 * 1024;
inline constexpr std::uint64_t kIncrementalNeedFloor = 64ull * 1024 * 1024;
inline constexpr std::string_view kSystemDiskReserveSentence =
    "系統磁碟需預留至少 15 GB 可用空間以維持系統順暢";
inline constexpr std::string_view kExternalReserveSentence =
    "外接磁碟／NAS 需預留至少 2 GB 緩衝空間以確保寫入安全";

// Bytes available to an unprivileged user on the file system of `path`, measured at its
// nearest existing ancestor; nothing when no ancestor exists or the system cannot tell.
std::optional<std::uint64_t> query_available_space(const std::filesystem::path& path);

// "0 B", "512 B", "1.5 KB" … "3.0 TB": binary units, one decimal, TB at most.
std::string byte_text(std::uint64_t bytes);

// The space a backup of `source_bytes` is expected to take: all of it, or a sixth of it (at
// least 64 MiB) when the engine only writes what changed.
std::uint64_t expected_need(std::uint64_t source_bytes, bool incremental);

// Need plus reserve, saturating instead of wrapping.
std::uint64_t required_free_space(std::uint64_t source_bytes, bool incremental, bool system_disk);

// Where the guard measures and which reserve applies.
struct SpacePlan {
  std::filesystem::path place;
  bool system_disk = false;
  std::uint64_t required = 0;
};

// Without the engine program, versions are plain copies in the data directory whatever the
// destination: then the data directory is measured, with the system-disk reserve when it
// lies on the system disk. Otherwise a "local" or "nas" destination is measured at its trimmed
// path and every other one at the data directory, with the destination's reserve.
SpacePlan plan_space(const std::filesystem::path& data_dir, std::string_view target_type,
                     std::string_view target_path, std::uint64_t source_bytes, bool incremental,
                     const StorageTools& tools);

// Makes room for the next backup. Returns the number of versions deleted (0 when there was
// room, or when the space cannot be measured), or the error text that stops the backup: a
// listing error, a deletion's error, or the shortage message. Nothing is deleted when even
// deleting every version but the newest could not make room by what that would give back
// (tools.freed_bytes, else their recorded sizes). A version
// leaves the index only when its storage was deleted. Blocking; runs the engine synchronously.
// Takes the profile's index lock while it prunes: call it without holding that lock.
Result<std::uint64_t> ensure_space_and_auto_prune(const std::filesystem::path& data_dir,
                                                  std::string_view profile_id,
                                                  std::string_view target_type,
                                                  std::string_view target_path,
                                                  std::uint64_t source_bytes, bool incremental,
                                                  const StorageTools& tools);

}  // namespace hk
