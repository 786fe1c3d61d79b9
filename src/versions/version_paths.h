// Where the paths of a version may land. Every relative path of a version comes from an index
// file on disk, so it is checked before it names anything, and every write or delete below a
// target folder walks down one folder at a time without ever following a symbolic link: a
// restore or a preview writes inside its target folder (or the preview cache) and nowhere else.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "support/result.h"

namespace hk {

// The components of a version's relative path ("/" between them), empty and "." ones dropped.
// An absolute path, a ".." component or a NUL is refused with unsafe_path_error. The result
// may be empty (the path names no file).
Result<std::vector<std::string>> version_path_components(std::string_view relative_path);

// The components joined with "/": the path as the engine is given it.
std::string join_components(const std::vector<std::string>& components);

// "快照中的檔案路徑不安全：{relative path}"
std::string unsafe_path_error(std::string_view relative_path);
// "還原路徑經過符號連結：{relative path}"
std::string link_on_path_error(std::string_view relative_path);

// Looks for a symbolic link among the folders a path passes through below `root` (every
// component but the last; the last one is replaced on writing, never written through).
// Remembers the folders it has seen, so checking a whole version costs one look per folder.
class LinkCheck {
 public:
  explicit LinkCheck(std::filesystem::path root) : root_(std::move(root)) {}
  // False when one of those folders is a symbolic link.
  bool way_is_clear(const std::vector<std::string>& components);

 private:
  std::filesystem::path root_;
  std::unordered_set<std::string> clear_;  // "a/b" prefixes known not to be links
};

// An open folder, closed on destruction.
class FolderHandle {
 public:
  // Opens `folder` itself as given (the caller chose it), links included.
  static std::expected<FolderHandle, std::error_code> open(const std::filesystem::path& folder);
  // Takes ownership of an open folder descriptor.
  explicit FolderHandle(int fd) : fd_(fd) {}

  FolderHandle(FolderHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FolderHandle& operator=(FolderHandle&& other) noexcept;
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;
  ~FolderHandle();

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Why a walk below a folder stopped: a symbolic link in the way, or a system error.
struct WalkFailure {
  bool through_link = false;
  std::error_code error;
};

// The folder holding the last of `components`, reached from `root` one folder at a time
// without following links. With `create`, missing folders are made (0777 before the umask).
// `components` must not be empty.
std::expected<FolderHandle, WalkFailure> open_parent_folder(
    const FolderHandle& root, const std::vector<std::string>& components, bool create);

// The folder `components` names below `root`, reached the same way (no link followed, nothing
// created). `components` may be empty: then a second handle of `root`.
std::expected<FolderHandle, WalkFailure> open_folder_below(
    const FolderHandle& root, const std::vector<std::string>& components);

// True when `name` in `folder` is a regular file (a link is not).
bool is_regular_file_at(const FolderHandle& folder, const std::string& name);

// A fresh name for a temporary file in a folder, unique within the host.
std::string temporary_name();

// What a finished file does to a file that already has its name: replace it, or leave it
// (and drop the new one) as the cache of previews does, whose files never change.
enum class OnExisting { replace, keep };

// Copies the regular file `source` into `folder` as `name`: written under a temporary name
// (contents, permission bits and modification time), then renamed into place, so a link there
// is replaced rather than written through and no reader ever sees a half-written file. On
// failure nothing is left behind and the error is the system's.
std::error_code copy_file_into(const FolderHandle& folder, const std::string& name,
                               const std::filesystem::path& source,
                               OnExisting existing = OnExisting::replace);
// The same for a file already open for reading (`source_fd`, left open), which a caller has
// reached without following a link.
std::error_code copy_open_file_into(const FolderHandle& folder, const std::string& name,
                                    int source_fd, OnExisting existing = OnExisting::replace);

// Renames `temporary` to `name` in `folder` unless `name` already exists; then `temporary` is
// removed and the existing file kept. Fails when what exists is not a regular file.
std::error_code rename_unless_present(const FolderHandle& folder, const std::string& temporary,
                                      const std::string& name);

// Removes the file `components` names below `root`, never following a link on the way.
std::error_code remove_file_below(const FolderHandle& root,
                                  const std::vector<std::string>& components);

}  // namespace hk
