/*
 * Opens a version's stored copies and holds them against its record, comparing type and size but
 * not contents. open_stored_files gives the folder that open_stored_copy and check_stored_tree
 * work below. RecordedFiles holds the record's paths sorted as raw bytes, which lets the walk ask
 * whether a name is listed or leads to something listed. copy_bytes_freed stands apart: it tallies
 * hard links across versions to tell what deleting them would release.
 */
#include "engine/copy/stored_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "engine/copy/copy_engine.h"
#include "support/files.h"
#include "support/text.h"
#include "versions/index.h"

namespace hk {

namespace fs = std::filesystem;

namespace {

// O_NOFOLLOW and O_DIRECTORY make the open fail on a link or a non-folder, even if the name was
// swapped after fstatat looked at it.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

fs::path stored_files_path(const fs::path& data_dir, std::string_view profile_id,
                           const SnapshotRecord& record) {
  return snapshots_dir(data_dir, profile_id) / record.id / "files";
}

std::string join(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (!path.empty()) path += '/';
  path += name;
  return path;
}

// Checks the contents of the open folder `fd` (the caller's), whose path below the root is
// `raw`.
Result<void> check_folder(int fd, const std::string& raw, const RecordedFiles& recorded) {
  auto names = folder_names(fd);
  if (!names) return fail(mismatch_error(lossy_utf8(raw)));
  for (const std::string& name : *names) {
    std::string path = join(raw, name);
    const SnapshotFileEntry* listed = recorded.find(path);
    struct stat info;
    if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (listed != nullptr) return fail(mismatch_error(listed->relative_path));
      continue;
    }
    if (listed != nullptr) {
      if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != listed->size_bytes)
        return fail(mismatch_error(listed->relative_path));
      continue;
    }
    if (!S_ISDIR(info.st_mode)) {
      // A link here could stand in for a folder of listed files, so it fails; a plain file in that
      // place passes, and the copies below it count as missing.
      if (S_ISLNK(info.st_mode) && recorded.holds_below(path))
        return fail(mismatch_error(lossy_utf8(path)));
      continue;
    }
    if (!recorded.holds_below(path)) continue;  // nothing the record lists is there
    int child = ::openat(fd, name.c_str(), kFolderFlags);
    if (child < 0) return fail(mismatch_error(lossy_utf8(path)));
    // The result is kept until the child is closed, since returning at once on failure would leak
    // the descriptor. Each level of depth holds one descriptor open.
    Result<void> checked = check_folder(child, path, recorded);
    ::close(child);
    HK_RETURN_IF_ERROR(checked);
  }
  return {};
}

}  // namespace

OpenFile::~OpenFile() {
  if (fd >= 0) ::close(fd);
}

std::string missing_storage_error(const fs::path& data_dir, std::string_view profile_id,
                                  const SnapshotRecord& record) {
  return fmt::format("快照實體檔案目錄遺失：{}",
                     path_text(stored_files_path(data_dir, profile_id, record)));
}

std::string mismatch_error(std::string_view relative_path) {
  return fmt::format("快照實體檔案與紀錄不符：{}", lossy_utf8(relative_path));
}

Result<FolderHandle> open_stored_files(const fs::path& data_dir, std::string_view profile_id,
                                       const SnapshotRecord& record) {
  if (!is_single_path_component(profile_id) || !is_single_path_component(record.id))
    return fail(missing_storage_error(data_dir, profile_id, record));
  auto data = FolderHandle::open(data_dir);
  if (!data) return fail(missing_storage_error(data_dir, profile_id, record));
  auto files = open_folder_below(*data, {"snapshots", std::string(profile_id), record.id, "files"});
  if (!files) return fail(missing_storage_error(data_dir, profile_id, record));
  return std::move(*files);
}

Result<std::optional<OpenFile>> open_stored_copy(const FolderHandle& files,
                                                 const std::vector<std::string>& components,
                                                 const SnapshotFileEntry& entry) {
  auto parent = open_parent_folder(files, components, false);
  // A link on the way is a mismatch; any other failure to reach the parent folder counts as a
  // missing copy.
  if (!parent && parent.error().through_link) return fail(mismatch_error(entry.relative_path));
  if (!parent) return std::optional<OpenFile>();
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer. A link fails with an
  // errno other than ENOENT and so becomes a mismatch, not a missing copy. `components` must not
  // be empty.
  int fd = ::openat(parent->fd(), components.back().c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<OpenFile>();
    return fail(mismatch_error(entry.relative_path));
  }
  OpenFile copy(fd);
  struct stat info;
  // The checks use the open descriptor, so they describe the very file handed back; `copy` closes
  // it on failure.
  if (::fstat(copy.fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) != entry.size_bytes)
    return fail(mismatch_error(entry.relative_path));
  return std::optional<OpenFile>(std::move(copy));
}

// Keeps pointers into `record.files`, so the record must outlive this object and its list must not
// change meanwhile.
RecordedFiles::RecordedFiles(const SnapshotRecord& record) {
  by_path_.reserve(record.files.size());
  for (const SnapshotFileEntry& entry : record.files)
    by_path_.emplace_back(raw_relative_path(entry), &entry);
  // Stable: of two entries listed at one path, the first is the one found.
  std::stable_sort(by_path_.begin(), by_path_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

const SnapshotFileEntry* RecordedFiles::find(std::string_view raw_path) const {
  auto found = std::lower_bound(
      by_path_.begin(), by_path_.end(), raw_path,
      [](const auto& item, std::string_view path) { return std::string_view(item.first) < path; });
  return found != by_path_.end() && found->first == raw_path ? found->second : nullptr;
}

// The slash keeps "ab/x" from counting as below "a". With "a", "a-b" and "a/x" listed, the search
// for "a/" passes the first two, as '-' sorts before '/', and lands on "a/x".
bool RecordedFiles::holds_below(std::string_view raw_path) const {
  std::string prefix = std::string(raw_path) + '/';
  auto found =
      std::lower_bound(by_path_.begin(), by_path_.end(), prefix,
                       [](const auto& item, const std::string& path) { return item.first < path; });
  return found != by_path_.end() && found->first.starts_with(prefix);
}

namespace {

struct Names {
  std::uint64_t seen = 0;   // names met in the versions walked
  std::uint64_t links = 0;  // names the file has in all
  std::uint64_t size = 0;
};
using NamesByFile = std::map<std::pair<std::uint64_t, std::uint64_t>, Names>;

// Counts the names of the regular files below the open folder `fd` (the caller's).
void count_names(int fd, NamesByFile& files) {
  auto names = folder_names(fd);
  if (!names) return;
  for (const std::string& name : *names) {
    struct stat info;
    if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(info.st_mode)) {
      // An inode number is unique only within its device, so both make the key; hard links to one
      // file then share an entry.
      Names& file = files[{info.st_dev, info.st_ino}];
      ++file.seen;
      file.links = info.st_nlink;
      file.size = static_cast<std::uint64_t>(info.st_size);
    } else if (S_ISDIR(info.st_mode)) {
      int child = ::openat(fd, name.c_str(), kFolderFlags);
      if (child < 0) continue;
      count_names(child, files);
      ::close(child);
    }
  }
}

}  // namespace

// A file's space comes back only when its last name goes. For 100 bytes with three names, two of
// them in `versions`, seen 2 is below links 3 and nothing is added; with all three in `versions`,
// 100 is added once. Each version must be passed once, or its names count twice.
std::uint64_t copy_bytes_freed(const fs::path& data_dir, std::string_view profile_id,
                               const std::vector<const SnapshotRecord*>& versions) {
  raise_open_file_limit();
  NamesByFile files;
  std::uint64_t freed = 0;
  auto data = FolderHandle::open(data_dir);
  for (const SnapshotRecord* record : versions) {
    // The whole version folder goes: its copies and what it keeps beside them.
    std::optional<FolderHandle> folder;
    if (data && is_single_path_component(profile_id) && is_single_path_component(record->id))
      if (auto opened =
              open_folder_below(*data, {"snapshots", std::string(profile_id), record->id}))
        folder.emplace(std::move(*opened));
    // Without an open folder the links cannot be counted, so the recorded total stands in.
    if (folder)
      count_names(folder->fd(), files);
    else
      freed += record->total_bytes;
  }
  for (const auto& [identity, file] : files)
    if (file.seen >= file.links) freed += file.size;
  return freed;
}

Result<void> check_stored_tree(const FolderHandle& files, const RecordedFiles& recorded) {
  raise_open_file_limit();
  return check_folder(files.fd(), "", recorded);
}

}  // namespace hk
