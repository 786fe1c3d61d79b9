/*
 * Works out the room a backup needs and prunes old versions when the disk has less.
 * ensure_space_and_auto_prune takes the place and the requirement from plan_space and returns at
 * once when the first measurement is enough. Otherwise it locks and loads the index, estimates
 * what pruning could free, then deletes from the oldest on, updating the index and measuring again
 * after each deletion. Byte sums that could overflow stop at kMax instead of wrapping.
 */
#include "versions/space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <array>
#include <limits>

#include <fmt/format.h>

#include "profiles/destination_rules.h"
#include "support/text.h"
#include "versions/index.h"

namespace hk {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// For other types the target path need not be a folder that can be measured, as with "gdrive:x".
bool is_disk_destination(std::string_view target_type) {
  return target_type == "local" || target_type == "nas";
}

}  // namespace

std::optional<std::uint64_t> query_available_space(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  fs::path existing = path;
  struct stat info;
  while (::stat(existing.c_str(), &info) != 0) {
    fs::path parent = existing.parent_path();
    // Ends the climb: the parent of "/" is "/" itself, and a relative path such as "a/b" runs out
    // after "a".
    if (parent.empty() || parent == existing) return std::nullopt;
    existing = std::move(parent);
  }
  struct statvfs stats;
  if (::statvfs(existing.c_str(), &stats) != 0) return std::nullopt;
  std::uint64_t blocks = stats.f_bavail, fragment = stats.f_frsize;
  // Dividing first tells whether the product would overflow; the zero test guards that division.
  if (fragment != 0 && blocks > kMax / fragment) return kMax;
  return blocks * fragment;
}

std::string byte_text(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr std::array<const char*, 4> kUnits = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  // 5242880 bytes start as 5120.0 KB and become "5.0 MB". The test on the unit stops at TB, so
  // 2048 TB stays "2048.0 TB".
  while (value >= 1024.0 && unit + 1 < kUnits.size()) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::uint64_t expected_need(std::uint64_t source_bytes, bool incremental) {
  if (!incremental) return source_bytes;
  // 600 MiB of source gives 100 MiB; 300 MiB would give 50, so the floor of 64 MiB applies, as it
  // does for any source below 384 MiB.
  return std::max(source_bytes / 6, kIncrementalNeedFloor);
}

std::uint64_t required_free_space(std::uint64_t source_bytes, bool incremental, bool system_disk) {
  std::uint64_t need = expected_need(source_bytes, incremental);
  std::uint64_t reserve = system_disk ? kSystemDiskReserve : kExternalReserve;
  // A full backup of 30 GiB to the system disk requires 45 GiB.
  return need > kMax - reserve ? kMax : need + reserve;
}

SpacePlan plan_space(const fs::path& data_dir, std::string_view target_type,
                     std::string_view target_path, std::uint64_t source_bytes, bool incremental,
                     const StorageTools& tools) {
  SpacePlan plan;
  std::string_view trimmed = trim(target_path);
  if (!tools.find_kopia()) {
    std::error_code error;
    // When no absolute path can be worked out, the data directory is checked as it was given.
    fs::path absolute = fs::absolute(data_dir, error);
    plan.place = data_dir;
    plan.system_disk = tools.host->is_on_system_disk(error ? data_dir : absolute);
  } else {
    // A disk destination with a blank path is measured at the data directory too.
    plan.place =
        is_disk_destination(target_type) && !trimmed.empty() ? fs::path(trimmed) : data_dir;
    plan.system_disk = is_system_disk_target(target_type, target_path, *tools.host);
  }
  plan.required = required_free_space(source_bytes, incremental, plan.system_disk);
  return plan;
}

Result<std::uint64_t> ensure_space_and_auto_prune(const fs::path& data_dir,
                                                  std::string_view profile_id,
                                                  std::string_view target_type,
                                                  std::string_view target_path,
                                                  std::uint64_t source_bytes, bool incremental,
                                                  const StorageTools& tools) {
  HK_RETURN_IF_ERROR(check_profile_id(profile_id));
  SpacePlan plan = plan_space(data_dir, target_type, target_path, source_bytes, incremental, tools);
  std::optional<std::uint64_t> measured = tools.available_space(plan.place);
  if (!measured || *measured >= plan.required) return 0;
  std::uint64_t available = *measured;

  // Lives until the function returns, so loading, deleting and rewriting happen under one lock. It
  // is taken only after the first measurement, so a backup with enough room never waits for it.
  std::optional<SnapshotIndexLock> cycle;
  {
    auto locked = lock_snapshot_index(data_dir, profile_id);
    if (!locked) return std::unexpected(locked.error());
    cycle.emplace(std::move(*locked));
  }
  // Deleting needs the names only; the kept versions' lists are streamed back unchanged.
  LoadedSnapshotIndex index;
  HK_ASSIGN_OR_RETURN(index, load_snapshot_index(data_dir, profile_id));
  const std::vector<SnapshotRecord>& versions = index.versions;
  // Captures available by reference, so a message made after pruning shows the latest measurement.
  auto shortage = [&](std::string_view pruned) {
    return fail(
        fmt::format("目標磁碟可用空間不足（{}；目前剩餘 {}，{}），已安全暫停本次備份。",
                    plan.system_disk ? kSystemDiskReserveSentence : kExternalReserveSentence,
                    byte_text(available), pruned));
  };
  // Also keeps the subtraction below from wrapping on an empty index.
  if (versions.size() < 2) return shortage("無更早版本可自動清除");

  // The newest version is never deleted. When even all the others could not make room, by
  // what deleting them would give back, none is deleted: history is never given up for a
  // backup that is refused anyway.
  const std::uint64_t prunable = versions.size() - 1;
  std::uint64_t could_free = 0;
  if (tools.freed_bytes) {
    could_free = tools.freed_bytes(data_dir, profile_id, {versions.data(), prunable});
  } else {
    for (std::uint64_t i = 0; i < prunable; ++i)
      could_free =
          versions[i].total_bytes > kMax - could_free ? kMax : could_free + versions[i].total_bytes;
  }
  // available is below plan.required here, so the difference cannot wrap. With 17 GiB required and
  // 10 available, the older versions must promise at least 7.
  if (could_free < plan.required - available)
    return shortage(fmt::format("即使清除 {} 個較早版本仍不足，未刪除任何版本", prunable));

  // A version leaves the index only once its storage is gone; a deletion that fails stops
  // the pruning with its own error, the versions deleted before it already out of the index.
  std::uint64_t deleted = 0;
  bool engine_deleted = false;
  while (deleted < prunable) {
    auto done = tools.delete_version(data_dir, profile_id, target_type, target_path,
                                     versions[deleted], tools);
    if (!done) return std::unexpected(std::move(done).error());
    engine_deleted |= *done;
    // Counts from the front of the list as loaded, which is never shortened here, so each rewrite
    // is given the total so far.
    ++deleted;
    (void)rewrite_snapshot_index(data_dir, profile_id, index, deleted);
    // Comes before the measurement, so that space given back by compacting is counted. Once the
    // engine has deleted a version, this runs after every further deletion.
    if (engine_deleted) tools.compact(data_dir, profile_id, tools);
    // A measurement that fails leaves the last known figure in place.
    if (auto now = tools.available_space(plan.place)) available = *now;
    if (available >= plan.required) return deleted;
  }
  return shortage(fmt::format("已自動清除 {} 個最早版本仍不足", deleted));
}

}  // namespace hk
