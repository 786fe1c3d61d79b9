/*
 * Holds a non-blocking exclusive flock for as long as an object lives: acquire() opens and locks
 * the file, moving hands the descriptor on, and the destructor closes it, which releases the lock.
 * A descriptor of -1 stands for no lock.
 */
#include "state/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "support/text.h"

namespace hk {

Result<InstanceLock> InstanceLock::acquire(const std::filesystem::path& data_dir) {
  std::error_code ignored;
  std::filesystem::create_directories(data_dir, ignored);
  // Close-on-exec: a child that outlived us must not keep the data directory taken.
  int fd = ::open((data_dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return InstanceLock(-1);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Saved first, since close() may overwrite errno.
    int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK)
      return fail(
          fmt::format("資料目錄 {} 已由另一個執行中的 Harborkeep 使用", path_text(data_dir)));
    return InstanceLock(-1);
  }
  return InstanceLock(fd);
}

// The source keeps -1, so the descriptor is closed once.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace hk
