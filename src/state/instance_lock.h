// One process per data directory: two would each rewrite profiles.json from their own memory,
// and each would run its own scheduler. The lock is an exclusive flock on "instance.lock" in
// the data directory, held for as long as the process lives.
#pragma once

#include <filesystem>

#include "support/result.h"

namespace hk {

class InstanceLock {
 public:
  // Takes the data directory, creating it when needed. Fails with "資料目錄 {dir} 已由另一個執行
  // 中的 Harborkeep 使用" while another process holds it. A data directory where the lock file
  // cannot be made gives a lock that holds nothing (held() false): the writers report that
  // directory's trouble themselves.
  static Result<InstanceLock> acquire(const std::filesystem::path& data_dir);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  ~InstanceLock();

  // Whether this process alone uses the data directory.
  bool held() const { return fd_ >= 0; }

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace hk
