#include "operations/import_versions.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "engine/repository_versions.h"
#include "versions/index.h"

namespace hk {

namespace {

// A version id the index does not use yet: its own, else with a counter appended, so that two
// versions started within one millisecond (or one already named so) stay apart.
std::string unused_id(const std::string& id, const std::set<std::string>& taken) {
  if (!taken.contains(id)) return id;
  for (int n = 2;; ++n) {
    std::string next = fmt::format("{}-{}", id, n);
    if (!taken.contains(next)) return next;
  }
}

}  // namespace

Result<VersionImport> import_repository_versions(const std::filesystem::path& data_dir,
                                                 const BackupProfile& profile,
                                                 const BinaryFinder& find) {
  HK_RETURN_IF_ERROR(check_profile_id(profile.id));
  // The engine runs take a while; the index is held only for the merge and the write.
  RepositoryVersions read;
  HK_ASSIGN_OR_RETURN(read, read_repository_versions(data_dir, profile, find));

  auto lock = lock_snapshot_index(data_dir, profile.id);
  if (!lock) return std::unexpected(std::move(lock).error());
  std::vector<SnapshotRecord> index;
  HK_ASSIGN_OR_RETURN(index, list_snapshots(data_dir, profile.id));
  std::set<std::string> engine_ids, ids;
  for (const SnapshotRecord& record : index) {
    ids.insert(record.id);
    if (record.kopia_snapshot_id) engine_ids.insert(*record.kopia_snapshot_id);
  }

  VersionImport outcome;
  for (SnapshotRecord& record : read.versions) {
    if (engine_ids.contains(*record.kopia_snapshot_id)) {
      ++outcome.known;
      continue;
    }
    engine_ids.insert(*record.kopia_snapshot_id);
    record.id = unused_id(record.id, ids);
    ids.insert(record.id);
    if (record.files.empty() && record.file_count > 0) ++outcome.unlisted;
    index.push_back(std::move(record));
    ++outcome.imported;
  }
  if (outcome.imported > 0) {
    std::stable_sort(index.begin(), index.end(),
                     [](const SnapshotRecord& a, const SnapshotRecord& b) {
                       return a.created_at < b.created_at;
                     });
    HK_RETURN_IF_ERROR(save_snapshot_index(data_dir, profile.id, index));
  }
  if (!index.empty()) outcome.newest = index.back().created_at;
  return outcome;
}

}  // namespace hk
