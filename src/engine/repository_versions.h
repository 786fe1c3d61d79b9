// The versions already stored in the repository a profile carries on (one made on another
// machine, or before a reinstall), read from its engine as records for the version index.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include "state/profiles_store.h"  // BackupProfile, as the store keeps it
#include "support/result.h"
#include "targets/binaries.h"
#include "versions/record.h"

namespace hk {

struct RepositoryVersions {
  std::vector<SnapshotRecord> versions;  // oldest first
  std::size_t unlisted = 0;              // versions whose file list could not be read
};

// Asks the engine of `profile`'s repository (connected beforehand, see
// open_profile_repository) for every version it holds. A version whose files cannot be
// listed comes without its file list. Needs the Kopia program; blocking; any thread.
Result<RepositoryVersions> read_repository_versions(const std::filesystem::path& data_dir,
                                                    const BackupProfile& profile,
                                                    const BinaryFinder& find = find_binary);

}  // namespace hk
