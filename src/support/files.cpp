#include "support/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

namespace hk {
namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

std::error_code write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

AtomicFileWriter::AtomicFileWriter(std::filesystem::path path) : path_(std::move(path)) {}

AtomicFileWriter::~AtomicFileWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

std::error_code AtomicFileWriter::open() {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temporary =
      path_.parent_path() /
      fmt::format(".{}.tmp-{}-{}", path_.filename().native(), ::getpid(), counter++);
  fd_ = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd_ < 0) return error_ = last_error();
  temporary_ = std::move(temporary);
  return {};
}

void AtomicFileWriter::write(std::string_view data) {
  if (error_) return;
  if (fd_ < 0) {
    error_ = std::make_error_code(std::errc::bad_file_descriptor);
    return;
  }
  error_ = write_all(fd_, data);
}

std::error_code AtomicFileWriter::commit() {
  if (!error_ && fd_ < 0) error_ = std::make_error_code(std::errc::bad_file_descriptor);
  if (error_) return error_;
  if (::fsync(fd_) != 0) error_ = last_error();
  if (::close(fd_) != 0 && !error_) error_ = last_error();
  fd_ = -1;
  if (!error_ && ::rename(temporary_.c_str(), path_.c_str()) != 0) error_ = last_error();
  if (error_) return error_;
  temporary_.clear();
  // The rename is durable only once the folder itself is on disk.
  std::filesystem::path folder = path_.parent_path().empty() ? "." : path_.parent_path();
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::error_code write_file_atomically(const std::filesystem::path& path,
                                      std::string_view contents) {
  AtomicFileWriter writer(path);
  if (auto error = writer.open()) return error;
  writer.write(contents);
  return writer.commit();
}

void remove_abandoned_replacements(const std::filesystem::path& path) {
  const std::string prefix = "." + path.filename().native() + ".tmp-";
  std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (!it->path().filename().native().starts_with(prefix)) continue;
    std::error_code ignored;
    if (it->symlink_status(ignored).type() == std::filesystem::file_type::regular)
      ::unlink(it->path().c_str());
  }
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  std::string contents;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto error = last_error();
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    contents.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return contents;
}

}  // namespace hk
