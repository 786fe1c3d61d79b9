// A profile's engine repository: where it lives (a folder on the destination or in the data
// directory, or a path on a cloud remote), and making sure it exists, is connected and
// carries our snapshot policy before each backup, with as few engine runs as that takes: each
// run derives the repository key and loads its index.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"
#include "targets/binaries.h"

namespace hk {

struct RepositorySetup {
  std::filesystem::path config;  // the profile's engine configuration file
  std::string location;          // the repository folder as text, or the cloud repository text
  // False when an existing configuration was taken as it stood, unasked whether it still
  // opens the repository: an engine run that then fails calls for
  // reconnect_stale_kopia_repository.
  bool connected_now = false;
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

// Creates or connects the repository of `profile_id` unless its configuration file exists,
// then applies the snapshot policy to `source_path` with the profile's own `exclusions` (and rules
// that keep the repository folder and the data directory out where they lie inside the source)
// unless the very same policy (every argument of every policy command) was applied last through
// this configuration; a new or reconnected repository always gets it. A policy that fails fails the
// setup with the engine's error, after a fresh connect when the configuration no longer opens the
// repository. Blocking: runs the engine on the calling thread. Errors are the user-facing texts;
// whatever was created before a failure stays. rclone is looked up through `find` for cloud
// destinations.
Result<RepositorySetup> ensure_kopia_repository(
    const std::filesystem::path& kopia, const std::filesystem::path& data_dir,
    std::string_view profile_id, const std::filesystem::path& source_path,
    std::string_view target_type, std::string_view target_path,
    const BinaryFinder& find = find_binary, const std::vector<std::string>& exclusions = {});

// After an engine run against a setup that was not `connected_now` failed: asks the engine
// (`repository status`) whether the configuration still opens the repository. It does: nothing
// (the failure was the run's own). It does not: connects afresh (or creates, as
// ensure_kopia_repository would), applies the policy and returns the new setup. Same
// arguments, blocking and errors as ensure_kopia_repository.
Result<std::optional<RepositorySetup>> reconnect_stale_kopia_repository(
    const std::filesystem::path& kopia, const std::filesystem::path& data_dir,
    std::string_view profile_id, const std::filesystem::path& source_path,
    std::string_view target_type, std::string_view target_path,
    const BinaryFinder& find = find_binary, const std::vector<std::string>& exclusions = {});

}  // namespace hk
