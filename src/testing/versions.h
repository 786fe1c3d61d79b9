// Test fixtures for the version index: a profile's history of plain-copy versions made on
// disk, and a host whose system disk is one folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/platform_wrapper.h"
#include "testing/temp_dir.h"
#include "versions/index.h"

namespace hk::testing {

// Versions "v01", "v02", … oldest first, each with a plain-copy folder holding one file, and
// an engine id "k01", … when `engine` is set. Written to the index (in reverse, to show that
// listing sorts).
inline std::vector<SnapshotRecord> make_versions(const std::filesystem::path& data_dir,
                                                 const std::string& profile_id, int count,
                                                 bool engine = false) {
  std::vector<SnapshotRecord> records;
  for (int i = 1; i <= count; ++i) {
    SnapshotRecord r;
    r.id = fmt::format("v{:02}", i);
    r.profile_id = profile_id;
    r.created_at = fmt::format("2026-01-{:02}T10:00:00+08:00", i);
    r.engine = engine ? "kopia" : "local-fallback";
    if (engine) r.kopia_snapshot_id = fmt::format("k{:02}", i);
    write_text(snapshots_dir(data_dir, profile_id) / r.id / "files" / "f.txt", r.id);
    records.push_back(r);
  }
  std::vector<SnapshotRecord> reversed(records.rbegin(), records.rend());
  (void)save_snapshot_index(data_dir, profile_id, reversed);
  return records;
}

// The ids in the profile's index, oldest first; "error" when it cannot be listed.
inline std::vector<std::string> listed_ids(const std::filesystem::path& data_dir,
                                           const std::string& profile_id) {
  auto versions = list_snapshots(data_dir, profile_id);
  if (!versions) return {"error"};
  std::vector<std::string> ids;
  for (const SnapshotRecord& r : *versions) ids.push_back(r.id);
  return ids;
}

// Everything below `system_root` is on the system disk, and so is a blank path (it names no
// other volume); nothing else is.
class FolderSystemDisk : public platform::PlatformWrapper {
 public:
  explicit FolderSystemDisk(std::filesystem::path system_root)
      : PlatformWrapper(platform::host_platform()), root_(std::move(system_root)) {}
  bool is_volumes_root(const std::filesystem::path&) const override { return false; }
  bool is_on_system_disk(const std::filesystem::path& path) const override {
    if (path.empty()) return true;
    auto relative = path.lexically_normal().lexically_relative(root_);
    return !relative.empty() && *relative.begin() != "..";
  }

 private:
  std::filesystem::path root_;
};

}  // namespace hk::testing
