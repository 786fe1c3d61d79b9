#include "tree_writer.h"
#include "fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "compression.h"
#include "ignore.h"
#include "interrupt.h"

namespace hk::standin {
namespace fs = std::filesystem;

namespace {

void merge_max_mtime(TreeSummary& into, std::int64_t sec, std::uint32_t nsec) {
  if (sec > into.max_mtime_sec || (sec == into.max_mtime_sec && nsec > into.max_mtime_nsec)) {
    into.max_mtime_sec = sec;
    into.max_mtime_nsec = nsec;
  }
}

// What a file job hands back to the walk.
struct FileSlot {
  Result<std::string> object = fail("not read");
  std::uint64_t size = 0;
};

// A folder walked but not yet stored: its entries, with the files still being read.
// Filled by the one walk job of that folder; read by finish once every job has ended.
struct PendingDir {
  Directory dir;
  std::string relative;
  std::uint64_t failed = 0;    // entries left out while walking
  std::deque<FileSlot> slots;  // one per file being read; filled by the file workers
  std::vector<std::pair<std::size_t, FileSlot*>> files;
  std::vector<std::pair<std::size_t, std::unique_ptr<PendingDir>>> subdirs;
  std::string object;  // once stored
};

// A file whose size, modification time, change time and inode are those recorded by the
// previous snapshot of the same source was not written since: its stored object is reused
// without reading it. The change time cannot be set by anyone but the clock, so a file
// rewritten with its old size and modification time put back still differs. Times too close
// to the previous snapshot's start are not trusted: a write in the same clock tick as that
// snapshot's read would leave the times as recorded.
constexpr std::int64_t kTrustMarginNs = 2'000'000'000;

bool same_file(const DirEntry& previous, const struct stat& st, std::int64_t previous_start_ns) {
  if (previous.type != EntryType::kFile || previous.ino == 0) return false;
  const std::int64_t ctime_ns =
      static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return previous.size == static_cast<std::uint64_t>(st.st_size) &&
         previous.mtime_sec == st.st_mtim.tv_sec &&
         previous.mtime_nsec == static_cast<std::uint32_t>(st.st_mtim.tv_nsec) &&
         previous.ctime_sec == st.st_ctim.tv_sec &&
         previous.ctime_nsec == static_cast<std::uint32_t>(st.st_ctim.tv_nsec) &&
         previous.ino == static_cast<std::uint64_t>(st.st_ino) &&
         ctime_ns < previous_start_ns - kTrustMarginNs;
}

const DirEntry* find_entry(const Directory* dir, const std::string& name) {
  if (!dir) return nullptr;
  auto it = std::lower_bound(dir->entries.begin(), dir->entries.end(), name,
                             [](const DirEntry& e, const std::string& n) { return e.name < n; });
  return it != dir->entries.end() && it->name == name ? &*it : nullptr;
}

const char* type_name(mode_t mode) {
  if (S_ISREG(mode)) return "file";
  if (S_ISDIR(mode)) return "directory";
  if (S_ISLNK(mode)) return "symlink";
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISCHR(mode)) return "character device";
  return "unknown";
}

}  // namespace

// Walks the source with one job per folder on the walk pool, hands the files that must be
// read to the file pool, and stores the listings bottom-up once every job has ended. Walk
// jobs queue on the file pool (which never waits for them); a folder whose job finds the
// walk queue full is walked inline, so open folders stay bounded too.
class TreeWriter::Walk {
 public:
  Walk(ContentStore& store, const Chunker& chunker, const EffectivePolicy& policy,
       const fs::path& source, const WarningSink& warn, WorkPool& walk_pool, WorkPool& pool,
       std::int64_t previous_start_ns)
      : store_(store),
        chunker_(chunker),
        level_(compression_level(policy.compression).value_or(0)),
        policy_(policy),
        rules_(policy.ignore),
        source_(source),
        warn_(warn),
        walk_pool_(walk_pool),
        pool_(pool),
        previous_start_ns_(previous_start_ns) {}

  // Stores the tree of the open folder `fd`, using `previous` (its listing in the previous
  // snapshot, if any) to skip unchanged files.
  Result<std::pair<std::string, Directory>> write_tree(int fd, const struct stat& self,
                                                       const Directory* previous) {
    PendingDir root;
    walk(fd, "", self, previous, root);
    walk_pool_.wait();
    pool_.wait();
    {
      std::lock_guard guard(fatal_mutex_);
      if (fatal_) return fail(*fatal_);
    }
    return finish(root);
  }

  // Stops files not yet started after a failure; waits for those running.
  void abandon() {
    cancelled_ = true;
    walk_pool_.wait();
    pool_.wait();
  }

  std::uint64_t files_read() const { return files_read_; }
  std::uint64_t files_unchanged() const { return files_unchanged_; }
  std::vector<SkippedItem> take_skipped() {
    std::lock_guard guard(warn_mutex_);
    return std::move(skipped_);
  }

 private:
  std::string shown(const std::string& relative) const {
    return (relative.empty() ? source_ : source_ / relative).string();
  }

  bool stopping() {
    if (stop_requested() && !cancelled_) record_fatal(kStoppedMessage);
    return cancelled_;
  }

  // Records a read failure: tolerated (warned, counted, left out) or fatal, by policy.
  Result<> read_failed(bool tolerated, const std::string& relative, const char* type,
                       const std::string& why, std::uint64_t& failed) {
    if (!tolerated) return fail(fmt::format("cannot read \"{}\": {}", shown(relative), why));
    warn(fmt::format("Ignored error when processing \"{}\": {}", shown(relative), why));
    skip(relative, type, why);
    ++failed;
    return {};
  }

  void skip(const std::string& relative, const char* type, std::string why) {
    std::lock_guard guard(warn_mutex_);
    skipped_.push_back({relative, type, std::move(why)});
  }

  // The kept extended attributes; a failure to read them costs them, not the file.
  Xattrs attributes(const Result<Xattrs>& read, const std::string& relative) {
    if (read) return *read;
    warn(fmt::format("Ignored error when reading the extended attributes of \"{}\": {}",
                     shown(relative), read.error()));
    return {};
  }

  // Whether every chunk of `object` is in the repository. Its first is enough while
  // nothing was ever dropped from the index: a stored snapshot's chunks then stay until
  // maintenance finds them unreferenced.
  bool still_stored(const std::string& object) {
    auto ref = parse_object_id(object);
    if (!ref || !store_.contains(ref->content)) return false;
    if (ref->kind != ObjectKind::kIndirectFile || !store_.has_drops()) return true;
    auto chunks = file_object_chunks(store_, object, 0);
    if (!chunks) return false;
    return std::all_of(chunks->data.begin(), chunks->data.end(),
                       [&](const auto& chunk) { return store_.contains(chunk.first); });
  }

  void warn(const std::string& line) {
    std::lock_guard guard(warn_mutex_);
    warn_(line);
  }

  // The first failure that ends the run; later ones only stop what is left.
  void record_fatal(const std::string& error) {
    std::lock_guard guard(fatal_mutex_);
    if (!fatal_) fatal_ = error;
    cancelled_ = true;
  }

  Result<std::vector<std::string>> list_names(int fd, const std::string& relative) {
    int copy = ::dup(fd);
    DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!dir) {
      if (copy >= 0) ::close(copy);
      return fail(fmt::format("cannot list \"{}\": {}", shown(relative), std::strerror(errno)));
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      errno = 0;
    }
    int error = errno;
    ::closedir(dir);
    if (error != 0) {
      return fail(fmt::format("cannot list \"{}\": {}", shown(relative), std::strerror(error)));
    }
    // Byte order, so that an unchanged folder always yields the same listing object.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Fills `into` with the listing of the open folder `fd`; failures go to record_fatal.
  void walk(int fd, const std::string& relative, const struct stat& self, const Directory* previous,
            PendingDir& into) {
    auto names = list_names(fd, relative);
    if (!names) return record_fatal(names.error());
    into.relative = relative;
    Directory& dir = into.dir;
    dir.self_mode = self.st_mode & 07777;
    dir.self_mtime_sec = self.st_mtim.tv_sec;
    dir.self_mtime_nsec = static_cast<std::uint32_t>(self.st_mtim.tv_nsec);
    dir.self_uid = self.st_uid;
    dir.self_gid = self.st_gid;
    dir.self_xattrs = attributes(read_xattrs(fd), relative);
    const bool previous_has_xattrs = previous && previous->records_xattrs;
    for (const std::string& name : *names) {
      if (stopping()) return;
      std::string child = relative.empty() ? name : relative + "/" + name;
      auto added =
          walk_entry(fd, name, child, into, find_entry(previous, name), previous_has_xattrs);
      if (!added) return record_fatal(added.error());
    }
  }

  // Walks a sub-folder as a job of its own, or inline when the walk queue is full.
  void walk_subfolder(std::shared_ptr<Fd> fd, std::string relative, struct stat st,
                      std::string previous_object, PendingDir& into) {
    auto job = [this, fd, relative = std::move(relative), st,
                previous_object = std::move(previous_object), &into] {
      if (stopping()) return;
      std::optional<Directory> before;
      if (!previous_object.empty()) {
        // A listing that cannot be read only costs the shortcut.
        if (auto read = read_directory_object(store_, previous_object)) before = std::move(*read);
      }
      walk(fd->get(), relative, st, before ? &*before : nullptr, into);
    };
    if (!walk_pool_.try_submit(job)) job();
  }

  Result<> walk_entry(int parent, const std::string& name, const std::string& relative,
                      PendingDir& into, const DirEntry* previous, bool previous_has_xattrs) {
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return read_failed(policy_.ignore_file_errors, relative, "unknown", std::strerror(errno),
                         into.failed);
    }
    const bool is_dir = S_ISDIR(st.st_mode);
    if (rules_.is_ignored(relative, is_dir)) return {};

    DirEntry entry;
    entry.name = name;
    entry.uid = st.st_uid;
    entry.gid = st.st_gid;
    if (S_ISREG(st.st_mode)) {
      entry.type = EntryType::kFile;
      if (previous && same_file(*previous, st, previous_start_ns_) &&
          still_stored(previous->object)) {
        entry.object = previous->object;
        entry.size = static_cast<std::uint64_t>(st.st_size);
        // A change of attributes changes the change time, so the recorded ones still hold;
        // a listing from before attributes were kept has none to take over.
        entry.xattrs = previous_has_xattrs ? previous->xattrs
                                           : attributes(read_xattrs_at(shown(relative)), relative);
        ++files_unchanged_;
      } else {
        auto fd = std::make_shared<Fd>(
            ::openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd->get() < 0 || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
          const char* why = fd->get() < 0 ? std::strerror(errno) : "changed while being read";
          return read_failed(policy_.ignore_file_errors, relative, "file", why, into.failed);
        }
        entry.xattrs = attributes(read_xattrs(fd->get()), relative);
        FileSlot* slot = &into.slots.emplace_back();
        into.files.emplace_back(into.dir.entries.size(), slot);
        ++files_read_;
        pool_.submit([this, fd, slot, relative] { read_file(*fd, *slot, relative); });
      }
      entry.ino = static_cast<std::uint64_t>(st.st_ino);
      entry.ctime_sec = st.st_ctim.tv_sec;
      entry.ctime_nsec = static_cast<std::uint32_t>(st.st_ctim.tv_nsec);
      if (st.st_nlink > 1) {
        entry.links = st.st_nlink;
        entry.dev = static_cast<std::uint64_t>(st.st_dev);
      }
    } else if (is_dir) {
      auto fd = std::make_shared<Fd>(
          ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd->get() < 0 || ::fstat(fd->get(), &st) != 0) {
        return read_failed(policy_.ignore_dir_errors, relative, "directory", std::strerror(errno),
                           into.failed);
      }
      entry.type = EntryType::kDirectory;
      auto sub = std::make_unique<PendingDir>();
      PendingDir& target = *sub;
      into.subdirs.emplace_back(into.dir.entries.size(), std::move(sub));
      std::string previous_object =
          previous && previous->type == EntryType::kDirectory ? previous->object : "";
      walk_subfolder(std::move(fd), relative, st, std::move(previous_object), target);
    } else if (S_ISLNK(st.st_mode)) {
      std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
      while (true) {
        ssize_t n = ::readlinkat(parent, name.c_str(), target.data(), target.size());
        if (n < 0) {
          return read_failed(policy_.ignore_file_errors, relative, "symlink", std::strerror(errno),
                             into.failed);
        }
        if (static_cast<std::size_t>(n) < target.size()) {
          target.resize(static_cast<std::size_t>(n));
          break;
        }
        target.resize(target.size() * 2);  // the link grew since fstatat
      }
      entry.type = EntryType::kSymlink;
      entry.target = std::move(target);
      entry.size = entry.target.size();
    } else {
      // Devices, sockets and pipes hold no data that a restore could bring back.
      warn(fmt::format("Skipped special file \"{}\"", shown(relative)));
      skip(relative, type_name(st.st_mode), "");
      return {};
    }
    entry.mode = st.st_mode & 07777;
    entry.mtime_sec = st.st_mtim.tv_sec;
    entry.mtime_nsec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    into.dir.entries.push_back(std::move(entry));
    return {};
  }

  // On a worker: chunks, hashes, compresses, seals and packs one file. Only a failure to
  // read the source is the policy's to tolerate; one to store what was read ends the run.
  void read_file(const Fd& fd, FileSlot& slot, const std::string& relative) {
    if (stopping()) {
      slot.object = fail("stopped");
      return;
    }
    auto object = write_file_object(store_, chunker_, fd.get(), level_, slot.size,
                                    [this] { return stopping(); });
    if (object) {
      slot.object = std::move(*object);
      return;
    }
    slot.object = fail(object.error().text);
    if (object.error().kind == FileStoreError::kStorage) {
      record_fatal(object.error().text);
    } else if (object.error().kind == FileStoreError::kSource && !policy_.ignore_file_errors) {
      record_fatal(fmt::format("cannot read \"{}\": {}", shown(relative), object.error().text));
    }
  }

  // Stores the listings of a walked tree, deepest folders first, each level's folders in
  // parallel on the walk pool.
  Result<std::pair<std::string, Directory>> finish(PendingDir& root) {
    std::vector<std::vector<PendingDir*>> levels{{&root}};
    while (true) {
      std::vector<PendingDir*> next;
      for (PendingDir* dir : levels.back()) {
        for (auto& [index, sub] : dir->subdirs) next.push_back(sub.get());
      }
      if (next.empty()) break;
      levels.push_back(std::move(next));
    }
    for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
      for (PendingDir* dir : *level) {
        walk_pool_.submit([this, dir] {
          if (auto stored = finish_one(*dir); !stored) record_fatal(stored.error());
        });
      }
      walk_pool_.wait();
      std::lock_guard guard(fatal_mutex_);
      if (fatal_) return fail(*fatal_);
    }
    return std::pair{std::move(root.object), std::move(root.dir)};
  }

  // Stores one listing; its sub-folders are stored already.
  Result<> finish_one(PendingDir& pending) {
    Directory& dir = pending.dir;
    std::vector<bool> dropped(dir.entries.size(), false);
    std::uint64_t failed = pending.failed;
    for (auto& [index, slot] : pending.files) {
      DirEntry& e = dir.entries[index];
      if (!slot->object) {
        // Reading failed midway; chunks already stored are simply left unreferenced.
        std::string relative = pending.relative.empty() ? e.name : pending.relative + "/" + e.name;
        auto tolerated =
            read_failed(policy_.ignore_file_errors, relative, "file", slot->object.error(), failed);
        if (!tolerated) return tolerated;
        dropped[index] = true;
        continue;
      }
      e.object = std::move(*slot->object);
      e.size = slot->size;
    }
    pending.slots.clear();
    TreeSummary summary;
    summary.dirs = 1;
    merge_max_mtime(summary, dir.self_mtime_sec, dir.self_mtime_nsec);
    for (auto& [index, sub] : pending.subdirs) {
      DirEntry& e = dir.entries[index];
      const TreeSummary& s = sub->dir.summary;
      e.object = std::move(sub->object);
      e.size = s.size;
      summary.size += s.size;
      summary.files += s.files;
      summary.symlinks += s.symlinks;
      summary.dirs += s.dirs;
      summary.failed += s.failed;
      merge_max_mtime(summary, s.max_mtime_sec, s.max_mtime_nsec);
      sub.reset();  // its entries are no longer needed
    }
    std::vector<DirEntry> kept;
    kept.reserve(dir.entries.size());
    for (std::size_t i = 0; i < dir.entries.size(); ++i) {
      if (dropped[i]) continue;
      DirEntry& e = dir.entries[i];
      if (e.type == EntryType::kFile) {
        summary.files += 1;
        summary.size += e.size;
      } else if (e.type == EntryType::kSymlink) {
        summary.symlinks += 1;
      }
      merge_max_mtime(summary, e.mtime_sec, e.mtime_nsec);
      kept.push_back(std::move(e));
    }
    summary.failed += failed;
    dir.entries = std::move(kept);
    dir.summary = summary;
    auto object = write_directory_object(store_, dir);
    if (!object) return std::unexpected(object.error());
    pending.object = std::move(*object);
    return {};
  }

  ContentStore& store_;
  const Chunker& chunker_;
  int level_;
  const EffectivePolicy& policy_;
  IgnoreRules rules_;
  fs::path source_;
  const WarningSink& warn_;
  WorkPool& walk_pool_;
  WorkPool& pool_;
  std::int64_t previous_start_ns_;
  std::atomic<bool> cancelled_ = false;
  std::mutex warn_mutex_;
  std::mutex fatal_mutex_;
  std::optional<std::string> fatal_;  // the first failure of the run; guarded
  std::atomic<std::uint64_t> files_read_ = 0;
  std::atomic<std::uint64_t> files_unchanged_ = 0;
  std::vector<SkippedItem> skipped_;  // guarded by warn_mutex_
};

TreeWriter::TreeWriter(ContentStore& store, const Chunker& chunker, const EffectivePolicy& policy,
                       const fs::path& source, const WarningSink& warn, WorkPool& walk_pool,
                       WorkPool& pool, std::int64_t previous_start_ns)
    : walk_(std::make_unique<Walk>(store, chunker, policy, source, warn, walk_pool, pool,
                                   previous_start_ns)) {}

TreeWriter::~TreeWriter() = default;

Result<std::pair<std::string, Directory>> TreeWriter::write_tree(int fd, const struct stat& self,
                                                                 const Directory* previous) {
  return walk_->write_tree(fd, self, previous);
}

void TreeWriter::abandon() {
  walk_->abandon();
}

std::uint64_t TreeWriter::files_read() const {
  return walk_->files_read();
}

std::uint64_t TreeWriter::files_unchanged() const {
  return walk_->files_unchanged();
}

std::vector<SkippedItem> TreeWriter::take_skipped() {
  return walk_->take_skipped();
}

}  // namespace hk::standin
