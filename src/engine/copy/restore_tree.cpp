// The restore of a whole plain-copy version: its stored tree walked one open folder at a
// time and written into the target as `cp -a` would copy it (files with their metadata,
// folders with their own modes and times once they are full, links as links, names that
// share a stored file as hard links). Nothing below the target is followed through a link:
// a file or a link replaces what has its name, a folder in the way that is a link stops the
// restore. Only what the record lists is taken for a file of the version, and only when it is
// a regular file of the recorded size (stored_tree.h); a copy that went missing is left out.
//
// The walk, the folders and the links are the calling thread's; the files are copied by the
// work crew, a folder's run at a time. Second names of a file wait until its first is in, and
// every folder's own metadata comes last, deepest first.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "engine/copy/copy_engine.h"
#include "engine/copy/file_copy.h"
#include "engine/copy/stored_tree.h"
#include "engine/copy/work_crew.h"
#include "support/files.h"
#include "support/text.h"

namespace hk {

namespace fs = std::filesystem;

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr std::chrono::milliseconds kReportEvery{50};
// A worker's share: up to this many files, or this many bytes (large files go in parallel).
constexpr size_t kBatchFiles = 128;
constexpr std::uint64_t kBatchBytes = 32 << 20;

std::string system_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// An open descriptor, closed on destruction.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  static Fd duplicate(int fd) { return Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

 private:
  int fd_;
};

std::string shown(std::string_view raw) {
  return lossy_utf8(raw);
}

std::unexpected<std::string> file_failed(std::string_view path, int error) {
  return fail(fmt::format("還原檔案 {} 失敗：{}", shown(path), system_text(error)));
}

std::string join(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (!path.empty()) path += '/';
  path += name;
  return path;
}

// Copies the stored file `name` of `stored` into `target`: under its own name when nothing
// has it (a new folder), else under a temporary name renamed over what has it, so that a
// link there is replaced and never written through.
Result<void> copy_file(int stored, int target, const std::string& name, const std::string& path,
                       const FileFacts& facts, bool inherits, CopyMemo& memo) {
  Fd from(::openat(stored, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (from.get() < 0) return file_failed(path, errno);
  // The stored file may have been swapped since it was listed: it must still be the one
  // recorded.
  struct stat opened;
  if (::fstat(from.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
      static_cast<std::uint64_t>(opened.st_size) != facts.size)
    return fail(mismatch_error(shown(path)));
  constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  std::string written = name;
  int to = ::openat(target, name.c_str(), kCreate, 0600);
  if (to < 0 && errno == EEXIST) {
    written = temporary_name();
    to = ::openat(target, written.c_str(), kCreate, 0600);
  }
  if (to < 0) return file_failed(path, errno);
  std::optional<CopyFailure> failure;
  if (auto copied = copy_contents(from.get(), to, facts.size, memo); !copied)
    failure = copied.error();
  else if (auto kept = keep_metadata(from.get(), to, facts, inherits); !kept)
    failure = kept.error();
  if (::close(to) != 0 && !failure) failure = CopyFailure{false, {errno, std::generic_category()}};
  if (!failure && written != name && ::renameat(target, written.c_str(), target, name.c_str()) != 0)
    failure = CopyFailure{false, {errno, std::generic_category()}};
  if (!failure) return {};
  ::unlinkat(target, written.c_str(), 0);
  return file_failed(path, failure->error.value());
}

// What the threads of one restore share.
struct Run {
  explicit Run(const VersionRestore& in) : in(in), recorded(in.record) {}

  const VersionRestore& in;
  const RecordedFiles recorded;
  CopyMemo memo;
  std::atomic<std::uint64_t> restored{0};
  std::atomic<std::uint64_t> bytes{0};
  FirstFailure failure;

  void done(const std::string& path, std::uint64_t size) {
    {
      std::lock_guard lock(mutex_);
      last_ = path;
    }
    bytes += size;
    ++restored;
  }
  std::string last() {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  std::mutex mutex_;
  std::string last_;  // guarded by mutex_: the last file restored
};

// Files of one folder for a worker, with the folder open in the version and in the target.
struct Batch {
  Fd stored, target;
  bool inherits = false;
  std::string folder;  // real bytes below the root
  std::vector<std::pair<std::string, FileFacts>> files;
};

void run_batch(Run& run, CopyMemo& memo, const Batch& batch) {
  for (const auto& [name, facts] : batch.files) {
    if (run.failure.stopping()) return;
    std::string path = join(batch.folder, name);
    if (auto copied = copy_file(batch.stored.get(), batch.target.get(), name, path, facts,
                                batch.inherits, memo);
        !copied)
      return run.failure.set(std::move(copied).error());
    run.done(path, facts.size);
  }
}

class TreeRestore {
 public:
  TreeRestore(Run& run, const FolderHandle& stored_root, const FolderHandle& target_root)
      : run_(run), stored_root_(stored_root), target_root_(target_root) {}

  Result<std::uint64_t> restore() {
    {
      WorkCrew crew;
      crew_ = &crew;
      auto walked =
          contents(stored_root_.fd(), target_root_.fd(), "", has_default_acl(target_root_.fd()));
      if (!walked) run_.failure.stop();  // the crew never goes on after the walk gave up
      crew.wait(kReportEvery, [&] { report(); });
      crew_ = nullptr;
      if (!walked) return std::unexpected(walked.error());
    }
    if (auto error = run_.failure.get()) return fail(*error);
    for (const SecondName& second : second_names_) {
      HK_RETURN_IF_ERROR(link_second(second));
      report();
    }
    // Deepest first: a folder's mode may forbid what its folders still need.
    for (auto folder = folders_.rbegin(); folder != folders_.rend(); ++folder)
      HK_RETURN_IF_ERROR(keep_folder(*folder));
    if (run_.restored.load() > 0) report(true);
    return run_.restored.load();
  }

 private:
  struct Folder {
    std::string path;  // real bytes below the root
    FileFacts facts;
    bool made = false;  // by this restore, not found there
    bool inherits = false;
  };
  struct SecondName {
    std::string path, first;
    FileFacts facts;
  };

  // Restores the contents of the stored folder `stored` into the target folder `target`,
  // whose path below the root is `raw` (empty for the root).
  Result<void> contents(int stored, int target, const std::string& raw, bool inherits) {
    auto names = folder_names(stored);
    if (!names)
      return fail(
          fmt::format("快照實體檔案無法讀取：{}：{}", shown(raw), system_text(names.error())));
    Batch batch;
    std::uint64_t batch_bytes = 0;
    auto send = [&] {
      if (batch.files.empty()) return;
      crew_->add([this, job = std::make_shared<Batch>(std::move(batch))] {
        run_batch(run_, run_.memo, *job);
      });
      batch = Batch();
    };
    for (const std::string& name : *names) {
      if (run_.failure.stopping()) return {};
      struct stat info;
      if (::fstatat(stored, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::string path = join(raw, name);
      FileFacts facts = facts_of(info);
      const SnapshotFileEntry* listed = run_.recorded.find(path);
      if (listed != nullptr && (!S_ISREG(info.st_mode) || facts.size != listed->size_bytes))
        return fail(mismatch_error(listed->relative_path));
      if (S_ISLNK(info.st_mode) && run_.recorded.holds_below(path))
        return fail(mismatch_error(shown(path)));
      if (S_ISDIR(info.st_mode)) {
        HK_RETURN_IF_ERROR(folder(stored, target, name, path, facts, inherits));
      } else if (S_ISLNK(info.st_mode)) {
        HK_RETURN_IF_ERROR(link(stored, target, name, path, facts));
      } else if (listed != nullptr) {
        // A stored file's other names may be in other versions (an unchanged file is linked
        // from the version before): only a name met again in this tree becomes a link.
        if (facts.links > 1) {
          auto [first, added] = first_names_.try_emplace({facts.device, facts.inode}, path);
          if (!added) {
            second_names_.push_back({std::move(path), first->second, facts});
            continue;
          }
        }
        if (batch.files.empty()) {
          batch.stored = Fd::duplicate(stored);
          batch.target = Fd::duplicate(target);
          batch.inherits = inherits;
          batch.folder = raw;
          batch_bytes = 0;
        }
        batch.files.emplace_back(name, facts);
        batch_bytes += facts.size;
        if (batch.files.size() >= kBatchFiles || batch_bytes >= kBatchBytes) send();
      }
      report();
    }
    send();
    return {};
  }

  Result<void> folder(int stored_parent, int target_parent, const std::string& name,
                      const std::string& path, const FileFacts& facts, bool inherits) {
    // Made for the owner alone until it is full; its own mode comes after its contents.
    bool made = ::mkdirat(target_parent, name.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) return fail("建立還原子目錄失敗：" + system_text(errno));
    Fd target(::openat(target_parent, name.c_str(), kFolderFlags));
    if (target.get() < 0) {
      int error = errno;
      struct stat info;
      if (::fstatat(target_parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(info.st_mode))
        return fail(link_on_path_error(shown(path)));
      return fail("建立還原子目錄失敗：" + system_text(error));
    }
    struct stat existing;
    if (!made && ::fstat(target.get(), &existing) == 0 && (existing.st_mode & S_IRWXU) != S_IRWXU)
      (void)::fchmod(target.get(), (existing.st_mode & 07777) | S_IRWXU);  // so it can be filled
    Fd stored(::openat(stored_parent, name.c_str(), kFolderFlags));
    if (stored.get() < 0)
      return fail(fmt::format("快照實體檔案無法讀取：{}：{}", shown(path), system_text(errno)));
    folders_.push_back({path, facts, made, inherits});
    return contents(stored.get(), target.get(), path, has_default_acl(target.get()));
  }

  Result<void> link(int stored_parent, int target_parent, const std::string& name,
                    const std::string& path, const FileFacts& facts) {
    auto pointed = read_link_at(stored_parent, name);
    if (!pointed)
      return fail(
          fmt::format("快照實體檔案無法讀取：{}：{}", shown(path), pointed.error().message()));
    std::string written = name;
    bool made = ::symlinkat(pointed->c_str(), target_parent, name.c_str()) == 0;
    if (!made && errno == EEXIST) {  // replaced, never written through
      written = temporary_name();
      made = ::symlinkat(pointed->c_str(), target_parent, written.c_str()) == 0;
    }
    if (!made) return file_failed(path, errno);
    std::error_code error = keep_link_metadata(target_parent, written, facts);
    if (!error && written != name &&
        ::renameat(target_parent, written.c_str(), target_parent, name.c_str()) != 0)
      error = {errno, std::generic_category()};
    if (error) {
      ::unlinkat(target_parent, written.c_str(), 0);
      return file_failed(path, error.value());
    }
    return {};
  }

  // The open folder holding `path` below `root`, walked without following links.
  static std::expected<FolderHandle, WalkFailure> parent_of(const FolderHandle& root,
                                                            const std::string& path,
                                                            std::string& name) {
    auto components = version_path_components(path);
    if (!components || components->empty())
      return std::unexpected(WalkFailure{false, std::make_error_code(std::errc::invalid_argument)});
    name = components->back();
    return open_parent_folder(root, *components, false);
  }

  // A second name of a file restored under `first`: a link to that copy, or a copy of its own
  // where the file system will not link it.
  Result<void> link_second(const SecondName& second) {
    std::string name, first_name;
    auto target = parent_of(target_root_, second.path, name);
    if (!target) return file_failed(second.path, target.error().error.value());
    auto first = parent_of(target_root_, second.first, first_name);
    bool linked = false;
    if (first) {
      linked = ::linkat(first->fd(), first_name.c_str(), target->fd(), name.c_str(), 0) == 0;
      if (!linked && errno == EEXIST) {  // replaced, never written through
        std::string temporary = temporary_name();
        if (::linkat(first->fd(), first_name.c_str(), target->fd(), temporary.c_str(), 0) == 0) {
          if (::renameat(target->fd(), temporary.c_str(), target->fd(), name.c_str()) != 0) {
            int error = errno;
            ::unlinkat(target->fd(), temporary.c_str(), 0);
            return file_failed(second.path, error);
          }
          linked = true;
        }
      }
    }
    if (!linked) {
      auto stored = parent_of(stored_root_, second.path, name);
      if (!stored) return file_failed(second.path, stored.error().error.value());
      HK_RETURN_IF_ERROR(copy_file(stored->fd(), target->fd(), name, second.path, second.facts,
                                   has_default_acl(target->fd()), run_.memo));
    }
    run_.done(second.path, second.facts.size);
    return {};
  }

  Result<void> keep_folder(const Folder& folder) {
    std::string name;
    auto target_parent = parent_of(target_root_, folder.path, name);
    auto stored_parent = parent_of(stored_root_, folder.path, name);
    if (!target_parent || !stored_parent) {
      const WalkFailure& failure = !target_parent ? target_parent.error() : stored_parent.error();
      return fail(
          fmt::format("還原資料夾 {} 失敗：{}", shown(folder.path), failure.error.message()));
    }
    Fd target(::openat(target_parent->fd(), name.c_str(), kFolderFlags));
    Fd stored(::openat(stored_parent->fd(), name.c_str(), kFolderFlags));
    if (target.get() < 0 || stored.get() < 0)
      return fail(fmt::format("還原資料夾 {} 失敗：{}", shown(folder.path), system_text(errno)));
    auto kept =
        keep_metadata(stored.get(), target.get(), folder.facts, folder.made && folder.inherits);
    // A folder that was there already may be another user's, whose mode is theirs to set.
    if (!kept && (folder.made || kept.error().error != std::errc::operation_not_permitted))
      return fail(
          fmt::format("還原資料夾 {} 失敗：{}", shown(folder.path), kept.error().error.message()));
    return {};
  }

  void report(bool now = false) {
    auto at = std::chrono::steady_clock::now();
    if (!now && at - last_report_ < kReportEvery) return;
    std::uint64_t restored = run_.restored.load();
    if (restored == 0) return;
    last_report_ = at;
    const VersionRestore& in = run_.in;
    std::uint64_t bytes = run_.bytes.load();
    in.sink(restore_event(shown(run_.last()),
                          restore_percent(restored, in.total_files, bytes, in.total_bytes),
                          restored, in.total_files, bytes, in.total_bytes));
  }

  Run& run_;
  const FolderHandle& stored_root_;
  const FolderHandle& target_root_;
  WorkCrew* crew_ = nullptr;
  std::vector<Folder> folders_;  // in walk order
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> first_names_;
  std::vector<SecondName> second_names_;
  std::chrono::steady_clock::time_point last_report_{};
};

}  // namespace

Result<std::uint64_t> restore_copy_version(const VersionRestore& in) {
  raise_open_file_limit();
  FolderHandle stored(-1);
  HK_ASSIGN_OR_RETURN(stored, open_stored_files(in.data_dir, in.profile_id, in.record));
  struct stat root;
  if (::fstat(stored.fd(), &root) != 0)
    return fail(missing_storage_error(in.data_dir, in.profile_id, in.record));
  auto target = FolderHandle::open(in.target);
  if (!target) return fail(fmt::format("建立還原子目錄失敗：{}", target.error().message()));
  Run run(in);
  std::uint64_t restored = 0;
  HK_ASSIGN_OR_RETURN(restored, TreeRestore(run, stored, *target).restore());
  // The target is the caller's folder: its mode and times are the version's when it may take
  // them, and stay its own otherwise.
  (void)keep_metadata(stored.fd(), target->fd(), facts_of(root), false);
  return restored;
}

}  // namespace hk
