// Version names and notes of a backup.
#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "operations/backup_internal.h"

namespace hk::snapshot_internal {

namespace fs = std::filesystem;

// The instant is kept beside both texts so that a later name can be derived from it. The
// millisecond is padded to three digits: 7 gives "-007", which keeps every id the same width.
VersionName version_name(Clock::time_point instant) {
  return VersionName{
      .instant = instant,
      .id = fmt::format("snap-{}-{:03}", format_local(instant, "%Y%m%d-%H%M%S"),
                        millisecond_of(instant)),
      .created_at = rfc3339_local(instant),
  };
}

// An id counts as taken when a record carries it or when an entry of that name is on disk, so a
// folder that no record names is not reused either.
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

std::string snapshot_note(std::string_view base, std::uint64_t pruned, std::uint64_t skipped) {
  std::string note(base);
  if (pruned > 0) note += fmt::format("｜空間自動管理：已淘汰 {} 個最舊版本", pruned);
  if (skipped > 0) note += fmt::format("｜已略過 {} 個無法讀取的項目", skipped);
  return note;
}

std::string skipped_line(const std::vector<std::string>& skipped) {
  constexpr size_t kNamed = 5;
  std::string line = fmt::format("已略過 {} 個無法讀取的項目：", skipped.size());
  for (size_t i = 0; i < skipped.size() && i < kNamed; ++i)
    line += (i > 0 ? "、" : "") + skipped[i];
  // With exactly five names this clause is left out; with seven it counts 7 - 5 = 2.
  if (skipped.size() > kNamed) line += fmt::format("，以及其他 {} 個", skipped.size() - kNamed);
  return line;
}

}  // namespace hk::snapshot_internal
