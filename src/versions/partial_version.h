// A plain-copy version being written: a folder named ".partial-<id>-<random>" beside the
// index, held by an flock on the lock file inside it for as long as the writer lives, and the
// clean-up of the ones a killed backup left behind.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/result.h"

namespace hk {

// Destroying it without commit removes the folder. Movable, not copyable.
class PartialVersion {
 public:
  // Creates the folder and takes its lock. Call under the profile's index lock, so that a
  // clean-up never sees the folder between its creation and its lock.
  static Result<PartialVersion> create(const std::filesystem::path& versions_folder,
                                       std::string_view version_id);

  PartialVersion(PartialVersion&& other) noexcept;
  PartialVersion& operator=(PartialVersion&&) = delete;
  ~PartialVersion();

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path files_folder() const { return folder_ / "files"; }

  // Renames the folder to `final_folder` (which must not exist) and lets go of it: from then
  // on the folder is a finished version and is no longer removed. Call under the index lock.
  Result<void> commit(const std::filesystem::path& final_folder);

 private:
  PartialVersion(std::filesystem::path folder, int lock_fd);
  std::filesystem::path folder_;
  int lock_fd_ = -1;
};

inline constexpr std::string_view kPartialPrefix = ".partial-";
inline constexpr std::string_view kPartialLockName = "writing.lock";

// Removes the partial versions in `versions_folder` that no running backup holds (left by a
// backup that was killed). Call under the profile's index lock. Errors are ignored.
void remove_abandoned_versions(const std::filesystem::path& versions_folder);

}  // namespace hk
