/*
 * Wraps system calls for files and folders and hands their failures back as error values.
 * Replacing a file goes through AtomicFileWriter, whose state decides what the destructor must
 * undo: a descriptor still open is closed and a temporary name still set is unlinked. Tree removal
 * recurses through open folder descriptors instead of paths, so a folder renamed or swapped for a
 * link on the way does not lead it elsewhere.
 */
#include "support/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace hk {
namespace {

// Must be read straight after the failed call, because a later call may overwrite errno.
std::error_code last_error() {
  return {errno, std::generic_category()};
}

std::error_code write_all(int fd, std::string_view data) {
  // One write may take only part of the data, so the rest is offered again until nothing is left.
  // A signal that interrupts a call before it wrote anything is not an error.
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
  // The name is empty if open never succeeded or commit did, and then there is nothing to remove.
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

std::error_code AtomicFileWriter::open() {
  static std::atomic<unsigned> counter{0};
  // The process id and the counter keep writers apart, between processes and within one;
  // "state.json" might give ".state.json.tmp-4711-0". The file lies in the target's folder because
  // a rename cannot cross file systems.
  std::filesystem::path temporary =
      path_.parent_path() /
      fmt::format(".{}.tmp-{}-{}", path_.filename().native(), ::getpid(), counter++);
  fd_ = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd_ < 0) return error_ = last_error();
  // Stored only after O_EXCL has proved that this writer created the file, so the destructor
  // cannot unlink someone else's.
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
  // Also catches a commit without open, and a second commit, since the first one gives up the
  // descriptor.
  if (!error_ && fd_ < 0) error_ = std::make_error_code(std::errc::bad_file_descriptor);
  if (error_) return error_;
  // The data must be on disk before the rename; otherwise a crash could leave the new name on a
  // file with missing contents.
  if (::fsync(fd_) != 0) error_ = last_error();
  if (::close(fd_) != 0 && !error_) error_ = last_error();
  // Reset even when close failed, because the destructor must not close a number that may already
  // belong to another file.
  fd_ = -1;
  if (!error_ && ::rename(temporary_.c_str(), path_.c_str()) != 0) error_ = last_error();
  if (error_) return error_;
  // From here on the destructor must not unlink anything, as the file now has its final name.
  temporary_.clear();
  // The rename is durable only once the folder itself is on disk.
  std::filesystem::path folder = path_.parent_path().empty() ? "." : path_.parent_path();
  // Failures are not reported here, because the target has already been replaced.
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
    // The type is read without following links, so a link or a folder that happens to have such a
    // name stays.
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
      // Taken before the close, which could change errno.
      auto error = last_error();
      ::close(fd);
      return std::unexpected(error);
    }
    // Zero means the end of the file, so an empty file gives an empty string and not an error.
    if (n == 0) break;
    contents.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return contents;
}

namespace {

// Empties the open folder `fd` (which stays the caller's); returns the first error met.
std::error_code remove_contents(int fd) {
  auto error_now = [] { return std::error_code(errno, std::generic_category()); };
  std::error_code first;
  struct stat info;
  // Entries can be listed and removed only with the owner's full rights, so 0555 becomes 0755. A
  // failed change is remembered, but the removal is still tried.
  if (::fstat(fd, &info) == 0 && (info.st_mode & S_IRWXU) != S_IRWXU &&
      ::fchmod(fd, (info.st_mode & 07777) | S_IRWXU) != 0)
    first = error_now();
  // closedir closes the descriptor it was given, so the stream gets a duplicate and the caller's
  // stays open.
  int listing = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
  if (dir == nullptr) {
    std::error_code error = error_now();
    if (listing >= 0) ::close(listing);
    return error;
  }
  // The names are collected first, so that deleting does not disturb the listing, and the stream
  // is closed before the recursion, which leaves one open descriptor per level.
  std::vector<std::pair<std::string, bool>> entries;  // name, known to be a folder
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") entries.emplace_back(name, entry->d_type == DT_DIR);
  }
  ::closedir(dir);
  for (const auto& [name, folder] : entries) {
    if (!folder && ::unlinkat(fd, name.c_str(), 0) == 0) continue;
    // Not every file system gives the entry type, so an unknown entry is tried as a file first.
    // EISDIR or EPERM means it may be a folder; any other error is final for this entry, and
    // ENOENT only says it is already gone.
    if (!folder && errno != EISDIR && errno != EPERM) {
      if (errno != ENOENT && !first) first = error_now();
      continue;
    }
    // Opened relative to the parent and without following links, so a link put in the folder's
    // place is refused rather than entered.
    int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      if (errno != ENOENT && !first) first = error_now();
      continue;
    }
    std::error_code inner = remove_contents(child);
    ::close(child);
    if (inner && !first) first = inner;
    if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !first)
      first = error_now();
  }
  return first;
}

}  // namespace

std::error_code remove_tree(const std::filesystem::path& path) {
  auto error_now = [] { return std::error_code(errno, std::generic_category()); };
  // The system would stop reading the path at a NUL and remove the folder named before it.
  if (path.native().find('\0') != std::string::npos)
    return std::make_error_code(std::errc::invalid_argument);
  struct stat info;
  // A path that does not exist counts as removed.
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT ? std::error_code() : error_now();
  // A link is removed itself, and what it points to is left alone.
  if (!S_ISDIR(info.st_mode)) return ::unlink(path.c_str()) == 0 ? std::error_code() : error_now();
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return error_now();
  std::error_code inner = remove_contents(fd);
  ::close(fd);
  // If the folder can be removed it was empty, so earlier errors no longer matter. Otherwise the
  // first error from inside explains more than the "not empty" of this call.
  if (::rmdir(path.c_str()) == 0) return {};
  return inner ? inner : error_now();
}

void raise_open_file_limit() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct rlimit limit;
    // Nothing is done when the soft limit already equals the hard one, and a failed change leaves
    // the old limit in force.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  });
}

std::expected<std::vector<std::string>, int> folder_names(int fd) {
  // Opening "." afresh gives the listing its own read position, so the caller's descriptor is not
  // moved and can be listed again from the start.
  int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    // Saved first, because the close below may overwrite errno.
    int error = errno;
    ::close(listing);
    return std::unexpected(error);
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace hk
