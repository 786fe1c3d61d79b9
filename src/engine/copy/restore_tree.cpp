// The restore of a whole plain-copy version: its stored tree walked one open folder at a
// time and written into the target as `cp -a` would copy it (files with their metadata,
// folders with their own modes and times once they are full, links as links, names that
// share a stored file as hard links). Nothing below the target is followed through a link:
// a file or a link replaces what has its name, a folder in the way that is a link stops the
// restore.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "engine/copy/copy_engine.h"
#include "engine/copy/file_copy.h"
#include "support/files.h"
#include "support/text.h"

namespace hk {

namespace fs = std::filesystem;

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string system_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// An open descriptor, closed on destruction.
struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The names of the open folder `fd`, in byte order, so a restore always goes the same way.
std::expected<std::vector<std::string>, int> names_in(int fd) {
  int listing = ::openat(fd, ".", kFolderFlags);
  if (listing < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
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

class TreeRestore {
 public:
  TreeRestore(const VersionRestore& in, const FolderHandle& target) : in_(in), target_(target) {}

  std::uint64_t restored() const { return restored_; }

  // Restores the contents of the stored folder `stored` into the target folder `target`;
  // `raw` is their path below the root with a trailing "/" (empty for the root).
  Result<void> contents(int stored, int target, const std::string& raw, bool inherits) {
    auto names = names_in(stored);
    if (!names)
      return fail(
          fmt::format("快照實體檔案無法讀取：{}：{}", shown(raw), system_text(names.error())));
    for (const std::string& name : *names) {
      struct stat info;
      if (::fstatat(stored, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::string path = raw + name;
      if (S_ISDIR(info.st_mode))
        HK_RETURN_IF_ERROR(folder(stored, target, name, path, facts_of(info), inherits));
      else if (S_ISREG(info.st_mode))
        HK_RETURN_IF_ERROR(file(stored, target, name, path, facts_of(info), inherits));
      else if (S_ISLNK(info.st_mode))
        HK_RETURN_IF_ERROR(link(stored, target, name, path, facts_of(info)));
    }
    return {};
  }

 private:
  static std::string shown(const std::string& raw) {
    return lossy_utf8(raw.ends_with('/') ? std::string_view(raw).substr(0, raw.size() - 1) : raw);
  }
  std::unexpected<std::string> file_failed(const std::string& path, int error) const {
    return fail(fmt::format("還原檔案 {} 失敗：{}", shown(path), system_text(error)));
  }

  Result<void> folder(int stored_parent, int target_parent, const std::string& name,
                      const std::string& path, const FileFacts& facts, bool inherits) {
    // Made for the owner alone until it is full; its own mode comes after its contents.
    bool made = ::mkdirat(target_parent, name.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) return fail("建立還原子目錄失敗：" + system_text(errno));
    Fd target(::openat(target_parent, name.c_str(), kFolderFlags));
    if (target.fd < 0) {
      int error = errno;
      struct stat info;
      if (::fstatat(target_parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(info.st_mode))
        return fail(link_on_path_error(shown(path)));
      return fail("建立還原子目錄失敗：" + system_text(error));
    }
    struct stat existing;
    if (!made && ::fstat(target.fd, &existing) == 0 && (existing.st_mode & S_IRWXU) != S_IRWXU)
      (void)::fchmod(target.fd, (existing.st_mode & 07777) | S_IRWXU);  // so it can be filled
    Fd stored(::openat(stored_parent, name.c_str(), kFolderFlags));
    if (stored.fd < 0)
      return fail(fmt::format("快照實體檔案無法讀取：{}：{}", shown(path), system_text(errno)));
    bool target_inherits = has_default_acl(target.fd);
    HK_RETURN_IF_ERROR(contents(stored.fd, target.fd, path + "/", target_inherits));
    auto kept = keep_metadata(stored.fd, target.fd, facts, made && inherits);
    // A folder that was there already may be another user's, whose mode is theirs to set.
    if (!kept && (made || kept.error().error != std::errc::operation_not_permitted))
      return fail(fmt::format("還原資料夾 {} 失敗：{}", shown(path), kept.error().error.message()));
    return {};
  }

  Result<void> file(int stored_parent, int target_parent, const std::string& name,
                    const std::string& path, const FileFacts& facts, bool inherits) {
    std::string temporary = temporary_name();
    bool linked = false;
    std::pair<std::uint64_t, std::uint64_t> identity{facts.device, facts.inode};
    if (facts.links > 1) {
      auto first = first_names_.find(identity);
      linked = first != first_names_.end() && link_first(first->second, target_parent, temporary);
    }
    if (!linked)
      HK_RETURN_IF_ERROR(
          copy(stored_parent, target_parent, name, temporary, path, facts, inherits));
    if (::renameat(target_parent, temporary.c_str(), target_parent, name.c_str()) != 0) {
      int error = errno;
      ::unlinkat(target_parent, temporary.c_str(), 0);
      return file_failed(path, error);
    }
    // A stored file's other names may be in other versions (an unchanged file is linked from
    // the version before): only a second name met in this tree is restored as a link.
    if (facts.links > 1 && !linked) first_names_.emplace(identity, path);
    ++restored_;
    done_bytes_ += facts.size;
    in_.sink(restore_event(
        lossy_utf8(path), restore_percent(restored_, in_.total_files, done_bytes_, in_.total_bytes),
        restored_, in_.total_files, done_bytes_, in_.total_bytes));
    return {};
  }

  Result<void> copy(int stored_parent, int target_parent, const std::string& name,
                    const std::string& temporary, const std::string& path, const FileFacts& facts,
                    bool inherits) {
    Fd from(::openat(stored_parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (from.fd < 0) return file_failed(path, errno);
    int to =
        ::openat(target_parent, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (to < 0) return file_failed(path, errno);
    std::optional<CopyFailure> failure;
    if (auto copied = copy_contents(from.fd, to, facts.size, memo_); !copied)
      failure = copied.error();
    else if (auto kept = keep_metadata(from.fd, to, facts, inherits); !kept)
      failure = kept.error();
    if (::close(to) != 0 && !failure)
      failure = CopyFailure{false, {errno, std::generic_category()}};
    if (failure) {
      ::unlinkat(target_parent, temporary.c_str(), 0);
      return file_failed(path, failure->error.value());
    }
    return {};
  }

  // Links the restored copy of the first name of a stored file as `temporary`.
  bool link_first(const std::string& first, int target_parent, const std::string& temporary) {
    auto components = version_path_components(first);
    if (!components || components->empty()) return false;
    auto folder = open_parent_folder(target_, *components, false);
    return folder && ::linkat(folder->fd(), components->back().c_str(), target_parent,
                              temporary.c_str(), 0) == 0;
  }

  Result<void> link(int stored_parent, int target_parent, const std::string& name,
                    const std::string& path, const FileFacts& facts) {
    auto pointed = read_link_at(stored_parent, name);
    if (!pointed)
      return fail(
          fmt::format("快照實體檔案無法讀取：{}：{}", shown(path), pointed.error().message()));
    std::string temporary = temporary_name();
    if (::symlinkat(pointed->c_str(), target_parent, temporary.c_str()) != 0)
      return file_failed(path, errno);
    std::error_code error = keep_link_metadata(target_parent, temporary, facts);
    if (!error && ::renameat(target_parent, temporary.c_str(), target_parent, name.c_str()) != 0)
      error = {errno, std::generic_category()};
    if (error) {
      ::unlinkat(target_parent, temporary.c_str(), 0);
      return file_failed(path, error.value());
    }
    return {};
  }

  const VersionRestore& in_;
  const FolderHandle& target_;
  CopyMemo memo_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> first_names_;
  std::uint64_t restored_ = 0;
  std::uint64_t done_bytes_ = 0;
};

}  // namespace

Result<std::uint64_t> restore_copy_version(const VersionRestore& in) {
  raise_open_file_limit();
  const SnapshotRecord& record = in.record;
  fs::path storage(record.storage_dir);
  Fd stored(::open(storage.c_str(), kFolderFlags));
  if (stored.fd < 0) return fail(fmt::format("快照實體檔案目錄遺失：{}", record.storage_dir));
  auto target = FolderHandle::open(in.target);
  if (!target) return fail(fmt::format("建立還原子目錄失敗：{}", target.error().message()));
  TreeRestore restore(in, *target);
  HK_RETURN_IF_ERROR(restore.contents(stored.fd, target->fd(), "", has_default_acl(target->fd())));
  struct stat root;
  if (::fstat(stored.fd, &root) == 0) {
    // The target is the caller's folder: its mode and times are the version's when it may
    // take them, and stay its own otherwise.
    (void)keep_metadata(stored.fd, target->fd(), facts_of(root), false);
  }
  return restore.restored();
}

}  // namespace hk
