// Reading a plain-copy version back. Where its copies lie follows from the data directory,
// the profile and the version's id alone (the record's storage_dir is text from an index file
// and never chooses the folder), and every folder on the way is opened without following a
// link. A stored copy counts only when it is a regular file of the size its version recorded,
// and only a name the record lists is taken for a file of the version.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"
#include "versions/record.h"
#include "versions/version_paths.h"

namespace hk {

// A file descriptor closed on destruction.
struct OpenFile {
  int fd = -1;
  OpenFile() = default;
  explicit OpenFile(int descriptor) : fd(descriptor) {}
  OpenFile(OpenFile&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  OpenFile& operator=(OpenFile&& other) noexcept {
    std::swap(fd, other.fd);
    return *this;
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();
};

// "快照實體檔案目錄遺失：{data dir/snapshots/profile/id/files}"
std::string missing_storage_error(const std::filesystem::path& data_dir,
                                  std::string_view profile_id, const SnapshotRecord& record);
// "快照實體檔案與紀錄不符：{relative path}"
std::string mismatch_error(std::string_view relative_path);

// The folder of the version's copies, opened one folder at a time below the data directory
// without following a link: a version folder replaced by a link is no version.
Result<FolderHandle> open_stored_files(const std::filesystem::path& data_dir,
                                       std::string_view profile_id, const SnapshotRecord& record);

// The stored copy of `entry` (at `components`, its real bytes, below `files`), opened without
// following a link; nothing when it is missing. A copy that is not a regular file of the
// recorded size, or one reached through a link, fails with mismatch_error.
Result<std::optional<OpenFile>> open_stored_copy(const FolderHandle& files,
                                                 const std::vector<std::string>& components,
                                                 const SnapshotFileEntry& entry);

// The record's files by their real relative paths, for walks of the stored tree.
class RecordedFiles {
 public:
  explicit RecordedFiles(const SnapshotRecord& record);
  // The entry listed at `raw_path`, or none.
  const SnapshotFileEntry* find(std::string_view raw_path) const;
  // True when a listed file lies below the folder `raw_path`.
  bool holds_below(std::string_view raw_path) const;
  // True when `raw_path` names a listed file or a folder on the way to one: no link may
  // stand there in the stored tree.
  bool is_on_a_path(std::string_view raw_path) const {
    return find(raw_path) != nullptr || holds_below(raw_path);
  }

 private:
  std::vector<std::pair<std::string, const SnapshotFileEntry*>> by_path_;  // sorted
};

// Walks the stored tree below `files` and fails with mismatch_error at the first item standing
// where the record lists a file that is not that file (another type or size), or at a link
// standing on the way to a listed file. Missing copies pass: a restore leaves them out.
Result<void> check_stored_tree(const FolderHandle& files, const RecordedFiles& recorded);

}  // namespace hk
