// Making a snapshot: one run against the repository (the index checked against the packs,
// the previous snapshot found, the tree stored, the manifest recorded once everything is
// stored), and what happens when it fails.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "manifest.h"
#include "policy.h"
#include "tree_writer.h"

namespace hk::standin {

// Entries of one blob this run found unusable and left out (see ContentStore::repairs),
// and how many of those chunks the repository holds again at the end of the run (stored
// again from the source, or found elsewhere).
struct RepairReport {
  std::string blob;
  std::string problem;
  std::string detail;
  std::uint64_t chunks = 0;
  std::uint64_t stored_again = 0;
};

struct SnapshotOutcome {
  SnapshotManifest manifest;
  ContentStats stats;
  std::uint64_t files_read = 0;
  std::uint64_t files_unchanged = 0;  // reused from the previous snapshot without reading
  std::vector<SkippedItem> skipped;   // in no particular order
  std::vector<RepairReport> repairs;
};

// Stores a snapshot of the folder `source` (absolute) under `policy`: ignored names are
// left out, unreadable files and folders are skipped and reported to `warn` when the
// policy tolerates them and fail the snapshot otherwise. The caller holds `lock` (shared).
//
// Whatever happens, including the process being killed, the repository stays valid: the
// manifest is stored only after every chunk it reaches, and after the packs it relies on
// were seen in the storage. A failure to write to the repository always fails the run,
// whatever the policy; so does a stop request (interrupt.h). A failed run deletes the packs
// and indexes it stored when no other process holds the repository (else maintenance
// does). Files are read on a pool of worker threads; a file unchanged since the previous
// snapshot of the same source is not read, provided every chunk it needs is still there.
Result<SnapshotOutcome> create_snapshot(const Repository& repo, RepositoryLock& lock,
                                        const std::filesystem::path& source,
                                        const EffectivePolicy& policy,
                                        const std::string& description, const WarningSink& warn);

// Deletes the snapshots of `source` that `retention` no longer keeps, except `keep_id`.
// Returns the ids deleted.
Result<std::vector<std::string>> apply_retention(const Repository& repo, const std::string& source,
                                                 const RetentionPolicy& retention,
                                                 const std::string& keep_id);

}  // namespace hk::standin
