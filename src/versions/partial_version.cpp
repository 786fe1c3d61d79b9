/*
 * Builds a version in a prefixed partial folder and renames it into place once complete. create
 * makes the folder and takes an flock on a file inside it, which the object holds until it is
 * committed or destroyed. Without a successful commit the destructor deletes the folder. After a
 * crash the kernel drops the lock, which is how remove_abandoned_versions tells leftovers from
 * folders still in use.
 */
#include "versions/partial_version.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "support/files.h"
#include "support/text.h"

namespace hk {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() {
  return std::error_code(errno, std::generic_category());
}

std::string random_suffix() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  // Zero-padded to 16 hex digits: 255 gives 00000000000000ff.
  return fmt::format("{:016x}", generator());
}

}  // namespace

PartialVersion::PartialVersion(fs::path folder, int lock_fd)
    : folder_(std::move(folder)), lock_fd_(lock_fd) {}

// The source is left with an empty path and -1, so its destructor neither deletes the folder nor
// closes the lock.
PartialVersion::PartialVersion(PartialVersion&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), lock_fd_(std::exchange(other.lock_fd_, -1)) {}

PartialVersion::~PartialVersion() {
  if (!folder_.empty()) remove_tree(folder_);  // still locked, so no clean-up races with this
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

Result<PartialVersion> PartialVersion::create(const fs::path& versions_folder,
                                              std::string_view version_id) {
  auto failed = [](std::error_code error) {
    return fail("建立快照儲存目錄失敗：" + error.message());
  };
  std::error_code error;
  fs::create_directories(versions_folder, error);
  if (error) return failed(error);
  fs::path folder;
  while (true) {
    folder = versions_folder / fmt::format("{}{}-{}", kPartialPrefix, version_id, random_suffix());
    // mkdir fails with EEXIST on a taken name, so success means this call made the folder; a clash
    // just draws another suffix.
    if (::mkdir(folder.c_str(), 0777) == 0) break;
    if (errno != EEXIST) return failed(last_error());
  }
  int fd = ::open((folder / kPartialLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = last_error();
    if (fd >= 0) ::close(fd);
    fs::remove_all(folder, error);
    return failed(error);
  }
  return PartialVersion(std::move(folder), fd);
}

Result<void> PartialVersion::commit(const fs::path& final_folder) {
  if (::rename(folder_.c_str(), final_folder.c_str()) != 0)
    return fail("儲存快照版本失敗：" + last_error().message());
  ::unlink((final_folder / kPartialLockName).c_str());
  // From here the destructor must not delete the folder; a failed rename returns earlier and
  // leaves that clean-up in force.
  folder_.clear();
  ::close(std::exchange(lock_fd_, -1));
  return {};
}

void remove_abandoned_versions(const fs::path& versions_folder) {
  std::error_code error;
  for (fs::directory_iterator it(versions_folder, error), end; !error && it != end;
       it.increment(error)) {
    const fs::path& folder = it->path();
    if (!path_text(folder.filename()).starts_with(kPartialPrefix)) continue;
    std::error_code kind_error;
    // is_directory follows symbolic links, so links need their own test.
    if (!it->is_directory(kind_error) || it->is_symlink(kind_error)) continue;
    int fd = ::open((folder / kPartialLockName).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    // Partial folders are made and locked under the index lock the caller holds, so one
    // without its lock file was left by a backup killed before it could take it.
    bool abandoned = fd < 0 ? errno == ENOENT : ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (abandoned) remove_tree(folder);
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace hk
