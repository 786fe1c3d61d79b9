// Helpers shared by the unit tests: a temporary folder and a repository inside it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "filesystem_backend.h"
#include "objects.h"
#include "repository.h"

namespace hk::standin::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "standin-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A folder backend whose writes fail once `room` bytes of blobs have been stored, as on a
// full disk: the write that does not fit fails and leaves nothing.
class FullDiskBackend final : public Backend {
 public:
  FullDiskBackend(std::filesystem::path root, std::uint64_t room)
      : inner_(std::move(root)), room_(room) {}

  std::string location() const override { return inner_.location(); }
  Result<> put(const std::string& name, ByteView data) override {
    if (data.size() > room_)
      return fail(fmt::format("cannot write {}: No space left on device", name));
    room_ -= data.size();
    return inner_.put(name, data);
  }
  Result<std::optional<Bytes>> get(const std::string& name) override { return inner_.get(name); }
  Result<Bytes> get_range(const std::string& name, std::uint64_t offset,
                          std::uint64_t length) override {
    return inner_.get_range(name, offset, length);
  }
  Result<std::vector<BlobInfo>> list(std::string_view prefix) override {
    return inner_.list(prefix);
  }
  Result<std::optional<std::uint64_t>> size(const std::string& name) override {
    return inner_.size(name);
  }
  Result<> remove(const std::string& name) override { return inner_.remove(name); }
  Result<std::size_t> remove_leftovers() override { return inner_.remove_leftovers(); }
  Result<std::unique_ptr<RepositoryLock>> lock(LockMode mode) override { return inner_.lock(mode); }

  FilesystemBackend& inner() { return inner_; }
  void make_room(std::uint64_t bytes) { room_ += bytes; }

 private:
  FilesystemBackend inner_;
  std::uint64_t room_;
};

// Names of the blobs in `backend` that start with `prefix`, sorted.
inline std::vector<std::string> blob_names(Backend& backend, std::string_view prefix) {
  std::vector<std::string> names;
  auto listed = backend.list(prefix);
  EXPECT_TRUE(listed) << listed.error();
  if (listed) {
    for (const BlobInfo& blob : *listed) names.push_back(blob.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline Repository make_repository(const std::filesystem::path& folder) {
  auto repo = Repository::create(std::make_unique<FilesystemBackend>(folder), "pw", true);
  EXPECT_TRUE(repo) << repo.error();
  return std::move(*repo);
}

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Stores `content` as a file object through the chunker, as a snapshot would.
inline std::string store_file(ContentStore& store, const Repository& repo,
                              const std::filesystem::path& scratch, const std::string& content) {
  write_file(scratch, content);
  int fd = ::open(scratch.c_str(), O_RDONLY);
  std::uint64_t size = 0;
  Chunker chunker = repo.chunker();
  auto object = write_file_object(store, chunker, fd, 3, size);
  ::close(fd);
  EXPECT_TRUE(object) << object.error().text;
  return *object;
}

}  // namespace hk::standin::testing
