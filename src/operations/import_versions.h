// Carrying a repository on: the versions it already holds (made on another machine, or before
// a reinstall) put into the profile's version index, so that they can be seen and restored.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "profiles/profile.h"
#include "support/result.h"
#include "targets/binaries.h"

namespace hk {

struct VersionImport {
  std::size_t imported = 0;           // versions added to the index
  std::size_t known = 0;              // versions the index already held, left as they were
  std::size_t unlisted = 0;           // added without their file list (whole-version restore only)
  std::optional<std::string> newest;  // created_at of the index's newest version afterwards
};

// Reads the repository's versions from the engine first, then, in one update cycle of the
// index, adds those whose engine snapshot id the index does not hold yet and writes the index
// once (crash-safely); nothing is written when there is nothing new. An error leaves the
// index as it was. Blocking; any thread but the main loop's.
Result<VersionImport> import_repository_versions(const std::filesystem::path& data_dir,
                                                 const BackupProfile& profile,
                                                 const BinaryFinder& find = find_binary);

}  // namespace hk
