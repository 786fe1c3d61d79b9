// Maintenance: deleting the data that no snapshot reaches any more (after snapshot
// deletions, retention and interrupted snapshots) and merging the index blobs.
#pragma once

#include <cstdint>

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
// rewritten too. Any chunk that cannot be read while tracing the snapshots stops the run
// before anything is deleted. Each step leaves a valid repository if the process dies:
// new packs and the merged index are stored before old indexes and packs are deleted.
Result<MaintenanceStats> run_maintenance(const Repository& repo, bool full);

}  // namespace hk::standin
