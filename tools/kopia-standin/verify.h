// Verification: reading snapshots back to find damage before a restore needs them. Every
// listing and chunk list is read and checked (tag, decompression, hash); every data chunk
// is looked up in the index, which holds only entries whose packs exist and are long
// enough; and the data chunks in a chosen share of the data packs are read and checked too.
// What is found damaged leaves the index through a drop record, so the next snapshot of a
// source that still has the data stores it again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "repository.h"

namespace hk::standin {

struct VerifyTarget {
  std::string snapshot_id;  // empty for a bare directory object
  std::string root_object;
};

struct VerifyProblem {
  std::string snapshot;  // its id, or the directory object verified
  std::string path;      // inside it, raw bytes; empty for its root or the snapshot itself
  std::string what;
};

struct VerifyOutcome {
  std::uint64_t directories = 0;
  std::uint64_t files = 0;
  std::uint64_t data_packs = 0;       // that the targets reach
  std::uint64_t data_packs_read = 0;  // of those, chosen and read
  std::uint64_t chunks_read = 0;      // data chunks read and checked
  std::uint64_t bytes_read = 0;       // their plaintext
  std::vector<VerifyProblem> problems;
  std::vector<std::string> warnings;
};

// Verifies `targets`, reading the data of `data_percent` % of the data packs they reach,
// chosen at random (at least one pack when above 0; all at 100), on `threads` workers.
// Problems found are in the outcome, not errors; an error is a failure of the storage
// itself. The caller holds a shared lock.
Result<VerifyOutcome> verify_snapshots(const Repository& repo,
                                       const std::vector<VerifyTarget>& targets,
                                       double data_percent, std::size_t threads);

}  // namespace hk::standin
