// Version names and notes of a backup.
#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "operations/backup_internal.h"

namespace hk::snapshot_internal {

namespace fs = std::filesystem;

VersionName version_name(Clock::time_point instant) {
  return VersionName{
      .instant = instant,
      .id = fmt::format("snap-{}-{:03}", format_local(instant, "%Y%m%d-%H%M%S"),
                        millisecond_of(instant)),
      .created_at = rfc3339_local(instant),
  };
}

VersionName unique_version_name(VersionName name, const std::vector<SnapshotRecord>& versions,
                                const fs::path& versions_folder) {
  auto taken = [&](const std::string& id) {
    if (std::any_of(versions.begin(), versions.end(),
                    [&](const SnapshotRecord& v) { return v.id == id; }))
      return true;
    std::error_code error;
    return fs::exists(versions_folder / id, error);
  };
  while (taken(name.id)) name = version_name(name.instant + std::chrono::milliseconds(1));
  return name;
}

std::string snapshot_note(std::string_view base, std::uint64_t pruned, std::uint64_t skipped,
                          std::uint64_t unreadable) {
  std::string note(base);
  if (pruned > 0) note += fmt::format("｜空間自動管理：已淘汰 {} 個最舊版本", pruned);
  if (skipped > 0) note += fmt::format("｜已自動略過 {} 個受系統保護項目", skipped);
  if (unreadable > 0) note += fmt::format("｜已略過 {} 個無法讀取的項目", unreadable);
  return note;
}

}  // namespace hk::snapshot_internal
