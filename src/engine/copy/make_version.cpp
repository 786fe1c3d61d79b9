// The copy run of a backup: the scanned tree written into a new version folder as `cp -a`
// would write it (files, folders with their own modes and times, links as links, hard links
// within the tree kept, names by their real bytes), a file the previous version already holds
// unchanged linked from there instead of copied, under a temporary folder name until the
// version is complete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "engine/copy/copy_engine.h"
#include "engine/copy/file_copy.h"
#include "engine/copy/unchanged.h"
#include "support/files.h"
#include "support/text.h"
#include "versions/index.h"

namespace hk {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kPausedPoll{150};
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string system_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A path's folders and its last name.
struct Split {
  std::vector<std::string> folders;
  std::string name;
};
Split split(std::string_view raw) {
  Split out;
  while (!raw.empty()) {
    size_t slash = raw.find('/');
    std::string_view part = raw.substr(0, slash);
    if (!part.empty()) out.folders.emplace_back(part);
    if (slash == std::string_view::npos) break;
    raw.remove_prefix(slash + 1);
  }
  if (!out.folders.empty()) {
    out.name = std::move(out.folders.back());
    out.folders.pop_back();
  }
  return out;
}

// Writes the new version one item at a time, in walk order. It keeps open the folders on the
// way to the current item, in the source, in the new version and (opened only when a file
// may be unchanged) in the previous version; moving elsewhere leaves the folders below the
// common part, each of which gets its own metadata as it is left, after everything in it.
class VersionWriter {
 public:
  VersionWriter(const EngineInput& in, int source_root, const FolderHandle& stored_root,
                const FolderHandle* previous_root, SourceStates states, SourcesWriter& sources)
      : in_(in),
        stored_root_(stored_root),
        states_(std::move(states)),
        sources_(sources),
        as_root_(::geteuid() == 0) {
    Level root;
    root.source = source_root;
    root.stored = stored_root.fd();
    root.previous = previous_root != nullptr ? previous_root->fd() : -1;
    root.previous_opened = true;
    root.inherits = has_default_acl(root.stored);
    struct stat info;
    if (::fstat(source_root, &info) == 0) root.facts = facts_of(info);
    levels_.push_back(std::move(root));
  }

  ~VersionWriter() {
    while (levels_.size() > 1) {
      close_fd(levels_.back().source);
      close_fd(levels_.back().stored);
      close_fd(levels_.back().previous);
      levels_.pop_back();
    }
  }

  Result<void> folder(const ScannedItem& item) {
    Split where = split(item.path);
    where.folders.push_back(std::move(where.name));
    HK_RETURN_IF_ERROR(enter(where.folders));
    return {};
  }

  Result<void> link(const ScannedItem& item) {
    Split where = split(item.path);
    Level* at;
    HK_ASSIGN_OR_RETURN(at, enter(where.folders));
    if (at->stored < 0) return skip(lossy_utf8(item.path));
    auto target = read_link_at(at->source, where.name);
    if (!target) return skip(lossy_utf8(item.path));
    if (::symlinkat(target->c_str(), at->stored, where.name.c_str()) != 0)
      return write_failed(lossy_utf8(item.path), errno);
    if (std::error_code kept = keep_link_metadata(at->stored, where.name, item.facts))
      return write_failed(lossy_utf8(item.path), kept.value());
    return {};
  }

  // True when the file is in the version, false when it could not be read.
  Result<bool> file(const ScannedFile& file) {
    std::string raw = raw_relative_path(file.entry);
    Split where = split(raw);
    Level* at;
    HK_ASSIGN_OR_RETURN(at, enter(where.folders));
    const std::string& shown = file.entry.relative_path;
    if (at->stored < 0) return skipped(shown);
    const FileFacts& facts = file.facts;
    std::pair<std::uint64_t, std::uint64_t> identity{facts.device, facts.inode};
    // Another name of a file this version holds already: the same stored file.
    if (facts.links > 1) {
      auto first = linked_.find(identity);
      if (first != linked_.end() && link_within(first->second, *at, where.name)) {
        sources_.add(raw, facts);
        return true;
      }
    }
    auto state = states_.find(raw);
    bool stored = state != states_.end() && is_unchanged(state->second, facts) &&
                  link_previous(levels_.size() - 1, where.name, facts);
    if (stored) {
      sources_.add(raw, facts);
    } else {
      HK_ASSIGN_OR_RETURN(stored, copy_from_source(*at, where.name, shown, raw));
    }
    if (stored && facts.links > 1) linked_.emplace(identity, std::move(raw));
    return stored;
  }

  // Leaves every folder, the root last.
  Result<void> finish() {
    while (levels_.size() > 1) HK_RETURN_IF_ERROR(leave());
    Level& root = levels_.front();
    if (auto kept = keep_metadata(root.source, root.stored, root.facts, false);
        !kept && !kept.error().reading)
      return fail("建立快照儲存目錄失敗：" + kept.error().error.message());
    return {};
  }

 private:
  struct Level {
    std::string name;   // real bytes
    std::string shown;  // the relative path as text, with a trailing "/"
    int source = -1;    // -1: the source folder could not be opened
    int stored = -1;    // -1: nothing is stored below
    int previous = -1;  // -1: the previous version has no such folder
    bool previous_opened = false;
    bool inherits = false;         // the stored folder hands a default ACL to new entries
    bool parent_inherits = false;  // and its own folder did to it
    FileFacts facts;
  };

  std::unexpected<std::string> write_failed(const std::string& shown, int error) const {
    return fail(fmt::format("備份檔案 {} 失敗：{}", shown, system_text(error)));
  }
  Result<void> skip(std::string shown) {
    in_.skipped.push_back(std::move(shown));
    return {};
  }
  Result<bool> skipped(const std::string& shown) {
    in_.skipped.push_back(shown);
    return false;
  }

  Result<Level*> enter(const std::vector<std::string>& folders) {
    size_t common = 0;
    while (common < folders.size() && common + 1 < levels_.size() &&
           levels_[common + 1].name == folders[common])
      ++common;
    while (levels_.size() > common + 1) HK_RETURN_IF_ERROR(leave());
    for (size_t i = common; i < folders.size(); ++i) HK_RETURN_IF_ERROR(push(folders[i]));
    return &levels_.back();
  }

  Result<void> push(const std::string& name) {
    const Level& parent = levels_.back();
    Level level;
    level.name = name;
    level.shown = parent.shown + lossy_utf8(name) + "/";
    level.parent_inherits = parent.inherits;
    if (parent.stored >= 0) {
      level.source = ::openat(parent.source, name.c_str(), kFolderFlags);
      struct stat info;
      if (level.source >= 0 && ::fstat(level.source, &info) == 0) {
        level.facts = facts_of(info);
        // Made for the owner alone until it is full; its own mode comes as it is left.
        bool made = ::mkdirat(parent.stored, name.c_str(), 0700) == 0;
        if (made || errno == EEXIST)
          level.stored = ::openat(parent.stored, name.c_str(), kFolderFlags);
        if (level.stored < 0) {
          int error = errno;
          close_fd(level.source);
          return fail("建立快照儲存目錄失敗：" + system_text(error));
        }
        if (!made) (void)::fchmod(level.stored, S_IRWXU);  // left once already
        level.inherits = has_default_acl(level.stored);
      } else {
        close_fd(level.source);
        in_.skipped.push_back(level.shown.substr(0, level.shown.size() - 1));
      }
    }
    levels_.push_back(std::move(level));
    return {};
  }

  Result<void> leave() {
    Level& level = levels_.back();
    Result<void> outcome;
    if (level.stored >= 0) {
      auto kept = keep_metadata(level.source, level.stored, level.facts, level.parent_inherits);
      if (!kept && kept.error().reading)
        in_.skipped.push_back(level.shown.substr(0, level.shown.size() - 1));
      else if (!kept)
        outcome = fail("建立快照儲存目錄失敗：" + kept.error().error.message());
    }
    close_fd(level.source);
    close_fd(level.stored);
    close_fd(level.previous);
    levels_.pop_back();
    return outcome;
  }

  // The folder of level `i` in the previous version, opened on first use.
  int previous_folder(size_t i) {
    Level& level = levels_[i];
    if (!level.previous_opened) {
      level.previous_opened = true;
      int parent = previous_folder(i - 1);
      if (parent >= 0) level.previous = ::openat(parent, level.name.c_str(), kFolderFlags);
    }
    return level.previous;
  }

  // Links the previous version's copy of the file when it is still what that version stored.
  // False when it is not there as it should be, or the file system will not link it.
  bool link_previous(size_t level, const std::string& name, const FileFacts& facts) {
    int previous = previous_folder(level);
    if (previous < 0) return false;
    struct stat info;
    if (::fstatat(previous, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != facts.size ||
        !same_time(info.st_mtim, facts.modified) ||
        (info.st_mode & 07777) != (facts.mode & 07777) ||
        (as_root_ && (info.st_uid != facts.owner || info.st_gid != facts.group)))
      return false;
    return ::linkat(previous, name.c_str(), levels_[level].stored, name.c_str(), 0) == 0;
  }

  // Links the copy stored under `first_raw` in this version.
  bool link_within(const std::string& first_raw, const Level& at, const std::string& name) {
    auto components = version_path_components(first_raw);
    if (!components || components->empty()) return false;
    auto folder = open_parent_folder(stored_root_, *components, false);
    return folder &&
           ::linkat(folder->fd(), components->back().c_str(), at.stored, name.c_str(), 0) == 0;
  }

  Result<bool> copy_from_source(const Level& at, const std::string& name, const std::string& shown,
                                const std::string& raw) {
    // O_NOFOLLOW and O_NONBLOCK: a file swapped for a link or a pipe since the scan is
    // refused rather than followed or waited on.
    int from = ::openat(at.source, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (from < 0) return skipped(shown);
    struct stat info;
    if (::fstat(from, &info) != 0 || !S_ISREG(info.st_mode)) {
      ::close(from);
      return skipped(shown);
    }
    FileFacts facts = facts_of(info);
    int to = ::openat(at.stored, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (to < 0) {
      int error = errno;
      ::close(from);
      return write_failed(shown, error);
    }
    std::optional<CopyFailure> failure;
    if (auto copied = copy_contents(from, to, facts.size, memo_); !copied)
      failure = copied.error();
    else if (auto kept = keep_metadata(from, to, facts, at.inherits); !kept)
      failure = kept.error();
    ::close(from);
    if (::close(to) != 0 && !failure)
      failure = CopyFailure{false, {errno, std::generic_category()}};
    if (failure) {
      ::unlinkat(at.stored, name.c_str(), 0);
      if (failure->reading) return skipped(shown);
      return write_failed(shown, failure->error.value());
    }
    sources_.add(raw, facts);
    return true;
  }

  const EngineInput& in_;
  const FolderHandle& stored_root_;
  SourceStates states_;
  SourcesWriter& sources_;
  const bool as_root_;
  CopyMemo memo_;
  std::vector<Level> levels_;  // [0] is the root, whose descriptors are the caller's
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> linked_;  // by device, inode
};

}  // namespace

Result<EngineRun> make_copy_version(const EngineInput& in) {
  raise_open_file_limit();
  const SnapshotRequest& request = in.request;
  struct timespec started;
  ::clock_gettime(CLOCK_REALTIME, &started);
  fs::path versions_folder = snapshots_dir(request.data_dir, request.profile_id);
  std::optional<PartialVersion> partial;
  {
    auto cycle = lock_snapshot_index(request.data_dir, request.profile_id);
    if (!cycle) return std::unexpected(cycle.error());
    auto created = PartialVersion::create(versions_folder, in.name.id);
    if (!created) return std::unexpected(created.error());
    partial.emplace(std::move(*created));
  }
  fs::path files_folder = partial->files_folder();
  if (::mkdir(files_folder.c_str(), 0700) != 0)
    return fail("建立快照儲存目錄失敗：" + system_text(errno));
  auto stored_root = FolderHandle::open(files_folder);
  if (!stored_root) return fail("建立快照儲存目錄失敗：" + stored_root.error().message());
  auto source_root = FolderHandle::open(request.source_path);
  if (!source_root) return fail("來源資料夾不存在或無法存取：" + request.source_path);
  PreviousVersion previous = previous_version(request.data_dir, request.profile_id);

  SnapshotRecord record{
      .id = in.name.id,
      .profile_id = request.profile_id,
      .created_at = in.name.created_at,
      .engine = std::string(kCopyEngineName),
      .storage_dir = path_text(versions_folder / in.name.id / "files"),
      .note = std::string(kFallbackNoteBase),
  };
  record.files.reserve(in.scanned.size());  // no growth slack on a list as long as the scan
  SourcesWriter sources(partial->folder() / kSourcesFileName, started);
  VersionWriter writer(in, source_root->fd(), *stored_root,
                       previous.files ? &*previous.files : nullptr, std::move(previous.states),
                       sources);
  std::uint64_t handled = 0;
  std::uint64_t copied_bytes = 0;
  const OperationControl& control = in.control;
  size_t next_item = 0;
  auto items_up_to = [&](size_t files_before) -> Result<void> {
    for (; next_item < in.items.size() && in.items[next_item].files_before <= files_before;
         ++next_item) {
      const ScannedItem& item = in.items[next_item];
      HK_RETURN_IF_ERROR(S_ISDIR(item.facts.mode) ? writer.folder(item) : writer.link(item));
    }
    return {};
  };
  for (size_t i = 0; i < in.scanned.size(); ++i) {
    ScannedFile& file = in.scanned[i];
    const std::string& relative = file.entry.relative_path;
    if (control.paused.load()) {
      std::uint8_t percent =
          in.totals.bytes > 0 ? copy_percent(copied_bytes, in.totals.bytes, 0, 0) : 0;
      in.sink(progress(in.totals, "已暫停：" + relative, percent, handled, copied_bytes, true));
      while (control.paused.load() && !control.cancel_requested.load())
        std::this_thread::sleep_for(kPausedPoll);
    }
    if (control.cancel_requested.load())
      return fail("已取消本次備份，並自動清理未完成的暫存檔案");  // `partial` removes the folder

    HK_RETURN_IF_ERROR(items_up_to(i));
    ++handled;
    bool stored = false;
    HK_ASSIGN_OR_RETURN(stored, writer.file(file));
    if (!stored) continue;
    copied_bytes += file.entry.size_bytes;
    in.sink(progress(in.totals, relative,
                     copy_percent(copied_bytes, in.totals.bytes, handled, in.totals.files), handled,
                     copied_bytes));
    record.files.push_back(std::move(file.entry));
  }
  if (control.cancel_requested.load()) return fail("已取消本次備份，並自動清理未完成的暫存檔案");
  HK_RETURN_IF_ERROR(items_up_to(in.scanned.size()));
  HK_RETURN_IF_ERROR(writer.finish());
  sources.finish();
  record.file_count = record.files.size();
  record.total_bytes = copied_bytes;
  return EngineRun{std::move(record), std::move(partial)};
}

std::uint64_t copy_expected_new_bytes(const SnapshotRequest& request,
                                      const std::vector<ScannedFile>& scanned,
                                      std::uint64_t total) {
  SourceStates states = previous_version(request.data_dir, request.profile_id, false).states;
  if (states.empty()) return total;
  std::uint64_t need = 0;
  std::map<std::pair<std::uint64_t, std::uint64_t>, bool> seen;  // a hard link adds nothing
  for (const ScannedFile& file : scanned) {
    if (file.facts.links > 1 &&
        !seen.emplace(std::pair{file.facts.device, file.facts.inode}, true).second)
      continue;
    auto state = states.find(raw_relative_path(file.entry));
    if (state == states.end() || !is_unchanged(state->second, file.facts))
      need += file.entry.size_bytes;
  }
  return need;
}

}  // namespace hk
