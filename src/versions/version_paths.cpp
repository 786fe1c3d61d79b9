/*
 * Turns the relative paths of a version into file operations below a chosen root folder. A path is
 * first split into components, and one that could climb out is refused; the walk then opens each
 * folder relative to the descriptor of the one before, so no full path is resolved again. Files
 * are written under a temporary name in the folder the walk returned and renamed at the end.
 * Errors travel as errno values, captured before any cleanup call can overwrite them.
 */
#include "versions/version_paths.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "support/text.h"

namespace hk {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

bool is_link_at(int folder, const std::string& name) {
  struct stat info;
  return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

// Copies from the current offset of `from` to its end, 64 KiB at a time. A write may take only
// part of the block: if 4096 of 65536 bytes go out, the next write starts at buffer + 4096. Calls
// interrupted by a signal are repeated.
std::error_code copy_contents(int from, int to) {
  char buffer[1 << 16];
  while (true) {
    ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return {};
    for (ssize_t written = 0; written < n;) {
      ssize_t w = ::write(to, buffer + written, static_cast<size_t>(n - written));
      if (w < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      written += w;
    }
  }
}

}  // namespace

// "a//./b/" gives {"a", "b"}, "a/../b" is refused even though it would stay inside, and "" or "."
// gives an empty list. A NUL is refused because c_str() callers would see the name end there.
Result<std::vector<std::string>> version_path_components(std::string_view relative_path) {
  if (relative_path.starts_with('/') || relative_path.find('\0') != std::string_view::npos)
    return fail(unsafe_path_error(relative_path));
  std::vector<std::string> components;
  std::string_view rest = relative_path;
  while (true) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part == "..") return fail(unsafe_path_error(relative_path));
    if (!part.empty() && part != ".") components.emplace_back(part);
    if (slash == std::string_view::npos) return components;
    rest.remove_prefix(slash + 1);
  }
}

std::string join_components(const std::vector<std::string>& components) {
  std::string text;
  for (const std::string& part : components) text += (text.empty() ? "" : "/") + part;
  return text;
}

std::string unsafe_path_error(std::string_view relative_path) {
  return fmt::format("快照中的檔案路徑不安全：{}", lossy_utf8(relative_path));
}

std::string link_on_path_error(std::string_view relative_path) {
  return fmt::format("還原路徑經過符號連結：{}", lossy_utf8(relative_path));
}

// For "a/b/c" this looks at "a" and "a/b". The answer holds only for the moment of the look; the
// descriptor walk refuses links again on its own.
bool LinkCheck::way_is_clear(const std::vector<std::string>& components) {
  std::string prefix;
  fs::path folder = root_;
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    prefix += (i ? "/" : "") + components[i];
    folder /= components[i];
    if (clear_.contains(prefix)) continue;
    std::error_code error;
    // The error is left unread: a missing folder yields a status that is neither link nor
    // directory, and the check below ends the search.
    fs::file_status status = fs::symlink_status(folder, error);
    if (fs::is_symlink(status)) return false;
    clear_.insert(prefix);
    // Nothing exists below a missing folder or a file: the walk that writes will say so.
    if (!fs::is_directory(status)) return true;
  }
  return true;
}

std::expected<FolderHandle, std::error_code> FolderHandle::open(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return FolderHandle(fd);
}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // Leaving -1 behind keeps the moved-from handle's destructor from closing the descriptor a
    // second time.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FolderHandle::~FolderHandle() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// An existing name passes mkdirat as EEXIST, whatever it is; openat then decides, since
// O_DIRECTORY refuses files and O_NOFOLLOW refuses links.
std::expected<FolderHandle, WalkFailure> step_down(int folder, const std::string& name,
                                                   bool create) {
  if (create && ::mkdirat(folder, name.c_str(), 0777) != 0 && errno != EEXIST)
    return std::unexpected(WalkFailure{false, last_error()});
  int fd = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Saved first because is_link_at makes a system call of its own. That look is needed since a
    // link can fail here with the same ENOTDIR as a plain file.
    std::error_code error = last_error();
    return std::unexpected(WalkFailure{is_link_at(folder, name), error});
  }
  return FolderHandle(fd);
}

}  // namespace

std::expected<FolderHandle, WalkFailure> open_parent_folder(
    const FolderHandle& root, const std::vector<std::string>& components, bool create) {
  // The root's own descriptor stays with the caller; the walk works on a duplicate.
  int first = ::fcntl(root.fd(), F_DUPFD_CLOEXEC, 0);
  if (first < 0) return std::unexpected(WalkFailure{false, last_error()});
  FolderHandle folder(first);
  // {"a", "b", "f.txt"} opens "a" and "b"; a single component opens nothing and yields the
  // duplicate of the root.
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    auto next = step_down(folder.fd(), components[i], create);
    if (!next) return std::unexpected(next.error());
    // The assignment closes the parent, which is no longer needed once the child is open.
    folder = std::move(*next);
  }
  return folder;
}

std::expected<FolderHandle, WalkFailure> open_folder_below(
    const FolderHandle& root, const std::vector<std::string>& components) {
  int first = ::fcntl(root.fd(), F_DUPFD_CLOEXEC, 0);
  if (first < 0) return std::unexpected(WalkFailure{false, last_error()});
  FolderHandle folder(first);
  // Unlike open_parent_folder, this enters the last component too.
  for (const std::string& component : components) {
    auto next = step_down(folder.fd(), component, false);
    if (!next) return std::unexpected(next.error());
    folder = std::move(*next);
  }
  return folder;
}

bool is_regular_file_at(const FolderHandle& folder, const std::string& name) {
  struct stat info;
  return ::fstatat(folder.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(info.st_mode);
}

std::string temporary_name() {
  // The process id separates processes and the atomic counter separates threads and calls within
  // one.
  static std::atomic<unsigned> counter{0};
  return fmt::format(".hk-restore-{}-{}", ::getpid(), counter++);
}

std::error_code copy_file_into(const FolderHandle& folder, const std::string& name,
                               const fs::path& source, OnExisting existing) {
  // Links in `source` are followed here; a caller that must not follow them opens the file itself
  // and uses copy_open_file_into.
  int from = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) return last_error();
  std::error_code error = copy_open_file_into(folder, name, from, existing);
  ::close(from);
  return error;
}

std::error_code copy_open_file_into(const FolderHandle& folder, const std::string& name, int from,
                                    OnExisting existing) {
  struct stat info;
  if (::fstat(from, &info) != 0) return last_error();
  std::string temporary = temporary_name();
  // O_EXCL refuses a name that already exists, even as a link. A read-only mode such as 0444 does
  // not stop the copy, as it only affects later opens.
  int to = ::openat(folder.fd(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    info.st_mode & 07777);
  if (to < 0) return last_error();
  std::error_code error = copy_contents(from, to);
  // The umask applied at creation; the stored copy's own bits are what the user had.
  if (!error && ::fchmod(to, info.st_mode & 07777) != 0) error = last_error();
  // Set after the contents, because each write would move the modification time again.
  const struct timespec times[2] = {info.st_atim, info.st_mtim};
  if (!error && ::futimens(to, times) != 0) error = last_error();
  // close can report a write error that was held back until now; an earlier error takes
  // precedence.
  if (::close(to) != 0 && !error) error = last_error();
  if (error) {
    ::unlinkat(folder.fd(), temporary.c_str(), 0);
    return error;
  }
  // rename_unless_present removes the temporary file itself, whatever the outcome.
  if (existing == OnExisting::keep) return rename_unless_present(folder, temporary, name);
  if (::renameat(folder.fd(), temporary.c_str(), folder.fd(), name.c_str()) != 0) {
    error = last_error();
    ::unlinkat(folder.fd(), temporary.c_str(), 0);
  }
  return error;
}

std::error_code rename_unless_present(const FolderHandle& folder, const std::string& temporary,
                                      const std::string& name) {
  // The kernel checks and renames in one step, so two writers finishing together cannot replace
  // each other's file.
  int done =
      ::renameat2(folder.fd(), temporary.c_str(), folder.fd(), name.c_str(), RENAME_NOREPLACE);
  // File systems without the flag get the same rule from a hard link, which never replaces.
  if (done != 0 && (errno == EINVAL || errno == ENOSYS))
    done = ::linkat(folder.fd(), temporary.c_str(), folder.fd(), name.c_str(), 0);
  // Taken before the unlink changes errno. After the hard-link fallback the temporary name is a
  // second name of the finished file, and the unlink drops it.
  std::error_code error = done == 0 ? std::error_code() : last_error();
  ::unlinkat(folder.fd(), temporary.c_str(), 0);  // gone already after a rename
  if (!error) return {};
  if (error != std::errc::file_exists) return error;
  // Losing to a regular file counts as success; a folder or link under that name is reported.
  if (!is_regular_file_at(folder, name)) return std::make_error_code(std::errc::file_exists);
  return {};
}

std::error_code remove_file_below(const FolderHandle& root,
                                  const std::vector<std::string>& components) {
  // An empty path names no file, and components.back() below would be undefined on it.
  if (components.empty()) return std::make_error_code(std::errc::invalid_argument);
  auto parent = open_parent_folder(root, components, false);
  if (!parent) return parent.error().error;
  // Without AT_REMOVEDIR a folder is refused, and a link in the last place is itself removed, not
  // its target.
  if (::unlinkat(parent->fd(), components.back().c_str(), 0) != 0) return last_error();
  return {};
}

}  // namespace hk
