// Blobs as files in a folder. Names of content blobs are spread over sub-folders named by
// their first three characters, so no folder grows to hundreds of thousands of entries.
#pragma once

#include <filesystem>

#include "backend.h"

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
  std::filesystem::path root_;
};

}  // namespace hk::standin
