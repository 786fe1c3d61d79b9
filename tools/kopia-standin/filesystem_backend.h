// Blobs as files in a folder. Names of content blobs are spread over sub-folders named by
// their first three characters, so no folder grows to hundreds of thousands of entries.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "backend.h"
#include "fd.h"

namespace hk::standin {

class FilesystemBackend final : public Backend {
 public:
  // `root` must be absolute; it is created (with parents) by the first put when missing.
  explicit FilesystemBackend(std::filesystem::path root);

  std::string location() const override;
  Result<> put(const std::string& name, ByteView data) override;
  Result<std::optional<Bytes>> get(const std::string& name) override;
  Result<Bytes> get_range(const std::string& name, std::uint64_t offset,
                          std::uint64_t length) override;
  Result<std::vector<BlobInfo>> list(std::string_view prefix) override;
  Result<std::optional<std::uint64_t>> size(const std::string& name) override;
  Result<> remove(const std::string& name) override;
  Result<std::size_t> remove_leftovers() override;
  Result<std::unique_ptr<RepositoryLock>> lock(LockMode mode) override;

  // The file that holds blob `name`.
  std::filesystem::path blob_path(const std::string& name) const;

 private:
  // An open descriptor of pack `name`, opened relative to the repository folder. A restore
  // reads thousands of chunks from a few packs; opening a pack by its full path for every
  // chunk cost more system calls than writing the file the chunk belongs to.
  Result<std::shared_ptr<Fd>> open_for_reading(const std::string& name);
  // Where blob names are resolved from: the open repository folder, or AT_FDCWD with the
  // full path while it cannot be opened (not yet created).
  std::pair<int, std::string> resolve_locked(const std::string& name);

  std::filesystem::path root_;
  std::mutex open_mutex_;
  Fd root_fd_;  // guarded by open_mutex_
  // Most recently used first; guarded by open_mutex_. Shared, as a reader may still use a
  // descriptor the cache lets go of.
  std::vector<std::pair<std::string, std::shared_ptr<Fd>>> open_blobs_;
};

}  // namespace hk::standin
