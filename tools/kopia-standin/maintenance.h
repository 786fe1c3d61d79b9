// Maintenance: deleting the data that no snapshot reaches any more (after snapshot
// deletions, retention, failed and interrupted snapshots) and merging the index blobs and
// drop records into one index.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "repository.h"

namespace hk::standin {

struct MaintenanceStats {
  std::uint64_t leftovers_removed = 0;  // temporary files of interrupted writes
  std::uint64_t packs_deleted = 0;
  std::uint64_t packs_rewritten = 0;
  std::uint64_t chunks_dropped = 0;
  std::uint64_t bytes_freed = 0;
  std::uint64_t indexes_merged = 0;
};

// The caller holds the exclusive lock, so no snapshot can be adding chunks meanwhile and
// unreferenced data can go at once. With `full`, packs that are partly unreferenced are
// rewritten too.
//
// What it deletes, in this order, so that space comes back even on a full disk: temporary
// files; packs no readable index names (a failed or killed run's, or those of an index
// blob that no longer opens, whose data nothing can locate); then, after writing the merged
// index (or, when that write finds no room, before retrying it), the packs no snapshot
// reaches. A snapshot whose data is damaged or missing is traced as far as it can be read
// and reported to `warn`; its readable data is kept. A damaged snapshot manifest, whose
// tree cannot be known, keeps every indexed chunk (with a warning) until it is deleted.
// An error of the storage itself while tracing stops the run before anything is deleted.
// Each step leaves a valid repository if the process dies.
Result<MaintenanceStats> run_maintenance(const Repository& repo, bool full,
                                         const std::function<void(const std::string&)>& warn);

}  // namespace hk::standin
