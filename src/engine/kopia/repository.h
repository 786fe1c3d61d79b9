// A profile's engine repository: where it lives (a folder on the destination or in the data
// directory, or a path on a cloud remote), and making sure it exists, is connected and
// carries our snapshot policy before each backup.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.h"
#include "targets/binaries.h"

namespace hk {

struct RepositorySetup {
  std::filesystem::path config;  // the profile's engine configuration file
  std::string location;          // the repository folder as text, or the cloud repository text
};

// "{remote}/HarborkeepRepo/{profile id}", the remote being the trimmed target path without
// its trailing slashes.
std::string cloud_repository_text(std::string_view target_path, std::string_view profile_id);

// The repository folder of a non-cloud destination: trimmed target / "TidewatchRepo" / id for
// "local" and "nas" with a target, else data dir / "kopia-repos" / id.
std::filesystem::path local_repository_folder(const std::filesystem::path& data_dir,
                                              std::string_view profile_id,
                                              std::string_view target_type,
                                              std::string_view target_path);

// Creates or connects the repository of `profile_id` unless its configuration already opens
// one, then applies the snapshot policy to `source_path` (its outcome ignored), which also
// ignores the repository folder and the data directory where they lie inside the source. Blocking:
// runs the engine on the calling thread. Errors are the user-facing texts; whatever was created
// before a failure stays. rclone is looked up through `find` for cloud destinations.
Result<RepositorySetup> ensure_kopia_repository(const std::filesystem::path& kopia,
                                                const std::filesystem::path& data_dir,
                                                std::string_view profile_id,
                                                const std::filesystem::path& source_path,
                                                std::string_view target_type,
                                                std::string_view target_path,
                                                const BinaryFinder& find = find_binary);

}  // namespace hk
