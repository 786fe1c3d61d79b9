// Helpers shared by the unit tests: a temporary folder and a repository inside it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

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
