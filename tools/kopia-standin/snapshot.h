// Making a snapshot: walking a source folder without following symbolic links, storing
// its files and listings, and recording the manifest once everything is stored.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "manifest.h"
#include "policy.h"

namespace hk::standin {

// Receives each tolerated error (a file or folder that could not be read) as one line.
using WarningSink = std::function<void(const std::string&)>;

struct SnapshotOutcome {
  SnapshotManifest manifest;
  ContentStats stats;
  std::uint64_t files_read = 0;
  std::uint64_t files_unchanged = 0;  // reused from the previous snapshot without reading
};

// Stores a snapshot of the folder `source` (absolute) under `policy`: ignored names are
// left out, unreadable files and folders are skipped and reported to `warn` when the
// policy tolerates them and fail the snapshot otherwise. The caller holds a shared lock.
// Whatever happens, including the process being killed, the repository stays valid: the
// manifest is stored only after every chunk it reaches. Files are read on a pool of worker
// threads; a file unchanged since the previous snapshot of the same source is not read.
Result<SnapshotOutcome> create_snapshot(const Repository& repo, const std::filesystem::path& source,
                                        const EffectivePolicy& policy,
                                        const std::string& description, const WarningSink& warn);

// Deletes the snapshots of `source` that `retention` no longer keeps, except `keep_id`.
// Returns the ids deleted.
Result<std::vector<std::string>> apply_retention(const Repository& repo, const std::string& source,
                                                 const RetentionPolicy& retention,
                                                 const std::string& keep_id);

}  // namespace hk::standin
