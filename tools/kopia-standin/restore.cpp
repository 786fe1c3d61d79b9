#include "restore.h"
#include "fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "manifest.h"
#include "objects.h"
#include "restore_temporaries.h"
#include "work_pool.h"

namespace hk::standin {
namespace fs = std::filesystem;

namespace {

struct timespec_pair {
  timespec times[2];
};

timespec_pair times_of(std::int64_t sec, std::uint32_t nsec) {
  timespec t{static_cast<time_t>(sec), static_cast<long>(nsec)};
  return {{t, t}};
}

// What an object path resolved to: a folder listing, or one entry of its parent.
struct Resolved {
  bool is_directory = false;
  std::string object;             // directory object when is_directory
  std::optional<DirEntry> entry;  // the entry that names it, when known
  std::uint32_t mode = 0;         // folder's own metadata when no entry names it
  std::int64_t mtime_sec = 0;
  std::uint32_t mtime_nsec = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> owner;
};

// A folder's attributes, set once its last entry is in.
struct FolderAttributes {
  std::uint32_t mode = 0;
  std::int64_t mtime_sec = 0;
  std::uint32_t mtime_nsec = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> owner;  // uid, gid
};

// A folder being restored: open until its last file is in place, then given its own mode
// and time (adding entries changes the time, and a read-only mode would stop them).
struct OpenFolder {
  Fd fd;
  fs::path shown;
  FolderAttributes attributes;
  Xattrs xattrs;                             // from its listing
  bool inherits_acl = false;                 // new entries get its default ACL
  std::atomic<std::size_t> outstanding = 1;  // the walk itself, then one per file job

  explicit OpenFolder(int descriptor) : fd(descriptor) {}
};

// The first entry of a group of hard links, which the others are linked to once written.
struct LinkSource {
  std::shared_ptr<OpenFolder> folder;  // kept open for the links, so let go soon
  std::string name;
  std::uint64_t unseen = 0;  // names of the group the walk has not met yet
  std::promise<bool> written;
  std::shared_future<bool> ready = written.get_future().share();
};

// Walks the stored tree on the calling thread (folders and links) and writes the files on
// the work pool.
class Restorer {
 public:
  Restorer(ContentStore& store, const RestoreOptions& options, WorkPool& pool)
      : store_(store), options_(options), pool_(pool), as_root_(::geteuid() == 0) {}

  // Restores the listing `object` into the open folder `fd` (shown as `shown`), taking
  // ownership of `fd`. Returns once every file is written.
  Result<> restore_tree(int fd, const std::string& object, const fs::path& shown,
                        const FolderAttributes& attributes, bool existed) {
    auto walked = restore_directory(fd, object, shown, attributes, existed);
    if (!walked) record(walked.error());
    pool_.wait();
    return outcome();
  }

  // Restores one entry into the open folder `parent` on the calling thread.
  Result<> restore_single(int parent, const DirEntry& e, const fs::path& shown) {
    remove_stale_restore_temporaries(parent);
    if (e.type == EntryType::kDirectory) {
      auto done = restore_subdirectory(parent, e, shown);
      if (!done) record(done.error());
      pool_.wait();
      return outcome();
    }
    return e.type == EntryType::kFile ? restore_file(parent, e, shown, has_default_acl(parent))
                                      : restore_symlink(parent, e, shown);
  }

  RestoreStats stats() const {
    RestoreStats out{files_.load(), directories_.load(), symlinks_.load(),
                     bytes_.load(), hard_links_.load(),  {}};
    std::lock_guard guard(error_mutex_);
    if (attribute_failures_ > 0) {
      out.warnings.push_back(
          fmt::format("could not restore the extended attributes or ACLs of {} entries (first: {})",
                      attribute_failures_, first_attribute_failure_));
    }
    return out;
  }

 private:
  void record(const std::string& error) {
    std::lock_guard guard(error_mutex_);
    if (!error_) error_ = error;
    failed_ = true;
  }

  Result<> outcome() {
    std::lock_guard guard(error_mutex_);
    if (error_) return fail(*error_);
    return {};
  }

  // Owner and attributes come before the mode: a change of owner clears set-id bits.
  // Attributes the target cannot hold (a file system without them, ACLs it refuses) are
  // counted and reported once, as `cp -a` does not fail a copy over them.
  Result<> set_owner_and_attributes(
      int fd, const fs::path& shown,
      const std::optional<std::pair<std::uint32_t, std::uint32_t>>& owner, const Xattrs& xattrs,
      bool clear_inherited) {
    if (as_root_ && owner && ::fchown(fd, owner->first, owner->second) != 0) {
      return fail(
          fmt::format("cannot set the owner of {}: {}", shown.string(), std::strerror(errno)));
    }
    if (xattrs.empty() && !clear_inherited) return {};
    if (auto written = write_xattrs(fd, xattrs, clear_inherited); !written) {
      std::lock_guard guard(error_mutex_);
      if (attribute_failures_++ == 0) {
        first_attribute_failure_ = fmt::format("{}: {}", shown.string(), written.error());
      }
    }
    return {};
  }

  // Drops one reason to keep `folder` open; the last one sets its attributes.
  void release(const std::shared_ptr<OpenFolder>& folder) {
    if (folder->outstanding.fetch_sub(1) != 1) return;
    const FolderAttributes& a = folder->attributes;
    auto times = times_of(a.mtime_sec, a.mtime_nsec);
    if (auto set = set_owner_and_attributes(folder->fd.get(), folder->shown, a.owner,
                                            folder->xattrs, false);
        !set) {
      record(set.error());
      return;
    }
    if (::fchmod(folder->fd.get(), a.mode) != 0 || ::futimens(folder->fd.get(), times.times) != 0) {
      record(fmt::format("cannot set the attributes of {}: {}", folder->shown.string(),
                         std::strerror(errno)));
      return;
    }
    ++directories_;
  }

  Result<> restore_directory(int fd, const std::string& object, const fs::path& shown,
                             const FolderAttributes& attributes, bool existed) {
    auto folder = std::make_shared<OpenFolder>(fd);
    folder->shown = shown;
    folder->attributes = attributes;
    // A folder just made holds nothing a killed restore could have left.
    if (existed) remove_stale_restore_temporaries(fd);
    auto walked = restore_entries(folder, object);
    if (!walked) {
      failed_ = true;  // the folder's own attributes are not set after a failure
      folder->outstanding.fetch_sub(1);
      return walked;
    }
    release(folder);
    return {};
  }

  Result<> restore_entries(const std::shared_ptr<OpenFolder>& folder, const std::string& object) {
    auto dir = read_directory_object(store_, object);
    if (!dir) return std::unexpected(dir.error());
    const fs::path& shown = folder->shown;
    folder->xattrs = dir->self_xattrs;
    folder->inherits_acl = has_default_acl(folder->fd.get());
    std::unordered_set<std::string> seen;
    for (const DirEntry& e : dir->entries) {
      if (!is_safe_entry_name(e.name)) {
        return fail(fmt::format("refusing to restore an entry with the unsafe name \"{}\" in {}",
                                e.name, shown.string()));
      }
      // Two entries of one name would let the second write through the first (a link).
      if (!seen.insert(e.name).second) {
        return fail(fmt::format("refusing to restore the duplicated entry \"{}\" in {}", e.name,
                                shown.string()));
      }
    }
    for (DirEntry& e : dir->entries) {
      if (failed_) return fail("stopped");
      fs::path child = shown / e.name;
      switch (e.type) {
        case EntryType::kDirectory:
          if (auto done = restore_subdirectory(folder->fd.get(), e, child); !done) return done;
          break;
        case EntryType::kSymlink:
          if (auto done = restore_symlink(folder->fd.get(), e, child); !done) return done;
          break;
        case EntryType::kFile:
          submit_file(folder, std::move(e), std::move(child));
          break;
      }
    }
    return {};
  }

  // Queues one file. The first entry of a hard-link group is written; the others wait for it
  // and become links to it. The walk queues them in order on a first-in first-out queue, so
  // when a waiting job runs, the one it waits for has already started.
  void submit_file(const std::shared_ptr<OpenFolder>& folder, DirEntry e, fs::path child) {
    std::shared_ptr<LinkSource> source;
    std::shared_ptr<LinkSource> link_to;
    if (e.links > 1) {
      auto [it, added] = link_groups_.try_emplace({e.dev, e.ino}, nullptr);
      if (added) {
        it->second = std::make_shared<LinkSource>();
        it->second->folder = folder;
        it->second->name = e.name;
        it->second->unseen = e.links - 1;
        source = it->second;
      } else {
        link_to = it->second;
        // Once every name is met the group needs no entry (the jobs hold what they use),
        // and its folder is not held open to the end.
        if (--link_to->unseen == 0) link_groups_.erase(it);
      }
    }
    folder->outstanding.fetch_add(1);
    pool_.submit([this, folder, source, link_to, e = std::move(e), child = std::move(child)] {
      bool written = false;
      if (!failed_) {
        auto done = link_to ? restore_link(folder, e, child, *link_to)
                            : restore_file(folder->fd.get(), e, child, folder->inherits_acl);
        if (!done) record(done.error());
        written = static_cast<bool>(done);
      }
      if (source) source->written.set_value(written);
      if (failed_) {
        folder->outstanding.fetch_sub(1);
      } else {
        release(folder);
      }
    });
  }

  Result<> restore_subdirectory(int parent, const DirEntry& e, const fs::path& shown) {
    bool existed = false;
    if (::mkdirat(parent, e.name.c_str(), 0700) != 0) {
      if (errno != EEXIST) {
        return fail(fmt::format("cannot create {}: {}", shown.string(), std::strerror(errno)));
      }
      if (!options_.overwrite_directories) {
        return fail(fmt::format("{} already exists", shown.string()));
      }
      existed = true;
    }
    int fd = ::openat(parent, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR) {
        return fail(fmt::format(
            "refusing to restore into {}: it is a symbolic link or not a folder", shown.string()));
      }
      return fail(fmt::format("cannot open {}: {}", shown.string(), std::strerror(errno)));
    }
    FolderAttributes attributes{e.mode, e.mtime_sec, e.mtime_nsec, std::pair{e.uid, e.gid}};
    return restore_directory(fd, e.object, shown, attributes, existed);
  }

  // Refuses to replace a folder, or anything when overwriting is off.
  Result<> check_replaceable(int parent, const std::string& name, const fs::path& shown,
                             bool overwrite) {
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    if (S_ISDIR(st.st_mode)) {
      return fail(fmt::format("cannot restore {}: a folder of that name exists", shown.string()));
    }
    if (!overwrite) return fail(fmt::format("{} already exists", shown.string()));
    return {};
  }

  // Moves the temporary `temp` to `name` in `parent`. A rename onto another name of the
  // same inode (a link restored before) succeeds without removing `temp`, hence the unlink.
  Result<> put_in_place(int parent, const std::string& temp, const std::string& name,
                        const fs::path& shown) {
    if (::renameat(parent, temp.c_str(), parent, name.c_str()) != 0) {
      int error = errno;
      ::unlinkat(parent, temp.c_str(), 0);
      return fail(fmt::format("cannot write {}: {}", shown.string(), std::strerror(error)));
    }
    ::unlinkat(parent, temp.c_str(), 0);
    return {};
  }

  Result<> restore_file(int parent, const DirEntry& e, const fs::path& shown,
                        bool clear_inherited) {
    if (auto ok = check_replaceable(parent, e.name, shown, options_.overwrite_files); !ok)
      return ok;
    std::string temp = restore_temporary_name();
    Fd fd(
        ::openat(parent, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      return fail(fmt::format("cannot create {}: {}", shown.string(), std::strerror(errno)));
    }
    std::uint64_t written = 0;
    auto streamed = read_file_object(store_, e.object, [&](ByteView data) -> Result<> {
      std::size_t done = 0;
      while (done < data.size()) {
        ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          return fail(fmt::format("cannot write {}: {}", shown.string(), std::strerror(errno)));
        }
        done += static_cast<std::size_t>(n);
      }
      written += data.size();
      return {};
    });
    auto times = times_of(e.mtime_sec, e.mtime_nsec);
    Result<> finished = streamed;
    if (finished && written != e.size) {
      finished = fail(fmt::format("stored data of {} has the wrong size", shown.string()));
    }
    if (finished) {
      finished = set_owner_and_attributes(fd.get(), shown, std::pair{e.uid, e.gid}, e.xattrs,
                                          clear_inherited);
    }
    if (finished && (::fchmod(fd.get(), e.mode) != 0 || ::futimens(fd.get(), times.times) != 0)) {
      finished = fail(
          fmt::format("cannot set the attributes of {}: {}", shown.string(), std::strerror(errno)));
    }
    if (finished) finished = put_in_place(parent, temp, e.name, shown);
    if (!finished) {
      ::unlinkat(parent, temp.c_str(), 0);
      return finished;
    }
    ++files_;
    bytes_ += written;
    return {};
  }

  // Another name for the file `source` wrote. Where no link can be made there (another
  // file system, too many links), the entry is written as a file of its own.
  Result<> restore_link(const std::shared_ptr<OpenFolder>& folder, const DirEntry& e,
                        const fs::path& shown, LinkSource& source) {
    if (!source.ready.get()) return fail("stopped");
    int parent = folder->fd.get();
    if (auto ok = check_replaceable(parent, e.name, shown, options_.overwrite_files); !ok)
      return ok;
    std::string temp = restore_temporary_name();
    if (::linkat(source.folder->fd.get(), source.name.c_str(), parent, temp.c_str(), 0) != 0) {
      if (errno == EXDEV || errno == EMLINK || errno == EPERM) {
        return restore_file(parent, e, shown, folder->inherits_acl);
      }
      return fail(fmt::format("cannot link {} to {}: {}", shown.string(),
                              (source.folder->shown / source.name).string(), std::strerror(errno)));
    }
    if (auto placed = put_in_place(parent, temp, e.name, shown); !placed) return placed;
    ++files_;
    ++hard_links_;
    return {};
  }

  Result<> restore_symlink(int parent, const DirEntry& e, const fs::path& shown) {
    if (auto ok = check_replaceable(parent, e.name, shown, options_.overwrite_symlinks); !ok) {
      return ok;
    }
    std::string temp = restore_temporary_name();
    if (::symlinkat(e.target.c_str(), parent, temp.c_str()) != 0) {
      return fail(fmt::format("cannot create {}: {}", shown.string(), std::strerror(errno)));
    }
    if (as_root_ && ::fchownat(parent, temp.c_str(), e.uid, e.gid, AT_SYMLINK_NOFOLLOW) != 0) {
      int error = errno;
      ::unlinkat(parent, temp.c_str(), 0);
      return fail(
          fmt::format("cannot set the owner of {}: {}", shown.string(), std::strerror(error)));
    }
    auto times = times_of(e.mtime_sec, e.mtime_nsec);
    // A link's own time; the link is never followed.
    ::utimensat(parent, temp.c_str(), times.times, AT_SYMLINK_NOFOLLOW);
    if (auto placed = put_in_place(parent, temp, e.name, shown); !placed) return placed;
    ++symlinks_;
    return {};
  }

  ContentStore& store_;
  RestoreOptions options_;
  WorkPool& pool_;
  const bool as_root_;  // owners are restored only by root; others cannot give files away
  std::atomic<bool> failed_ = false;  // stops the walk and the files not yet started
  mutable std::mutex error_mutex_;
  std::optional<std::string> error_;      // the first failure; guarded by error_mutex_
  std::uint64_t attribute_failures_ = 0;  // guarded by error_mutex_
  std::string first_attribute_failure_;   // guarded by error_mutex_
  // Hard-link groups by (device, inode) of the source; used by the walking thread only.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::shared_ptr<LinkSource>> link_groups_;
  std::atomic<std::uint64_t> files_ = 0, directories_ = 0, symlinks_ = 0, bytes_ = 0,
                             hard_links_ = 0;
};

Result<Resolved> resolve(const Repository& repo, ContentStore& store, const std::string& root,
                         const std::vector<std::string>& components) {
  Resolved at;
  at.is_directory = true;
  auto manifest = find_manifest(repo, root);
  if (!manifest) return std::unexpected(manifest.error());
  if (*manifest) {
    at.object = (*manifest)->root_object;
  } else {
    auto ref = parse_object_id(root);
    if (!ref) return fail(fmt::format("\"{}\" is neither a snapshot nor an object id", root));
    if (ref->kind != ObjectKind::kDirectory) {
      if (!components.empty()) return fail(fmt::format("entry not found: {} is a file", root));
      if (!store.contains(ref->content)) return fail(fmt::format("object {} not found", root));
      // A file named by its object id alone: its metadata is not known.
      DirEntry e;
      e.type = EntryType::kFile;
      e.object = root;
      e.mode = 0644;
      std::uint64_t size = 0;
      auto counted = read_file_object(store, root, [&](ByteView data) -> Result<> {
        size += data.size();
        return {};
      });
      if (!counted) return std::unexpected(counted.error());
      e.size = size;
      at.is_directory = false;
      at.entry = std::move(e);
      return at;
    }
    if (!store.contains(ref->content)) return fail(fmt::format("object {} not found", root));
    at.object = root;
  }
  std::string walked = root;
  for (const std::string& name : components) {
    if (!at.is_directory) return fail(fmt::format("entry not found: {} is not a folder", walked));
    auto dir = read_directory_object(store, at.object);
    if (!dir) return std::unexpected(dir.error());
    auto it = std::find_if(dir->entries.begin(), dir->entries.end(),
                           [&](const DirEntry& e) { return e.name == name; });
    walked += "/" + name;
    if (it == dir->entries.end()) return fail(fmt::format("entry not found: {}", walked));
    at.entry = *it;
    at.is_directory = it->type == EntryType::kDirectory;
    at.object = it->object;
  }
  if (at.is_directory && !at.entry) {
    auto dir = read_directory_object(store, at.object);
    if (!dir) return std::unexpected(dir.error());
    at.mode = dir->self_mode;
    at.mtime_sec = dir->self_mtime_sec;
    at.mtime_nsec = dir->self_mtime_nsec;
    if (dir->self_owner_known) at.owner = std::pair{dir->self_uid, dir->self_gid};
  } else if (at.entry) {
    at.mode = at.entry->mode;
    at.mtime_sec = at.entry->mtime_sec;
    at.mtime_nsec = at.entry->mtime_nsec;
    at.owner = std::pair{at.entry->uid, at.entry->gid};
  }
  return at;
}

}  // namespace

bool is_safe_entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Result<std::pair<std::string, std::vector<std::string>>> parse_object_path(std::string_view text) {
  if (text.empty()) return fail("no object to restore was given");
  if (text.front() == '/') {
    return fail(fmt::format("refusing the absolute object path \"{}\"", text));
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = text.find('/', start);
    parts.emplace_back(text.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string root = std::move(parts.front());
  parts.erase(parts.begin());
  for (const std::string& part : parts) {
    if (!is_safe_entry_name(part)) {
      return fail(
          fmt::format("refusing the object path \"{}\": \"{}\" is not a plain name", text, part));
    }
  }
  return std::pair{std::move(root), std::move(parts)};
}

Result<RestoreStats> restore_object(const Repository& repo, std::string_view object_path,
                                    const fs::path& target, const RestoreOptions& options) {
  auto parsed = parse_object_path(object_path);
  if (!parsed) return std::unexpected(parsed.error());
  ContentStore store(repo.backend(), repo.keys(), repo.format().pack_size);
  if (auto loaded = store.load_index(); !loaded) return std::unexpected(loaded.error());
  auto resolved = resolve(repo, store, parsed->first, parsed->second);
  if (!resolved) return std::unexpected(resolved.error());

  const std::size_t workers = default_worker_count();
  WorkPool pool(workers, 4 * workers);
  Restorer restorer(store, options, pool);
  std::error_code ec;
  if (resolved->is_directory) {
    const bool existed = fs::exists(target, ec);
    fs::create_directories(target, ec);
    if (ec) return fail(fmt::format("cannot create {}: {}", target.string(), ec.message()));
    int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      return fail(fmt::format("cannot open {}: {}", target.string(), std::strerror(errno)));
    }
    FolderAttributes attributes{resolved->mode, resolved->mtime_sec, resolved->mtime_nsec,
                                resolved->owner};
    auto done = restorer.restore_tree(fd, resolved->object, target, attributes, existed);
    if (!done) return std::unexpected(done.error());
    return restorer.stats();
  }

  fs::path name = target.filename();
  if (name.empty() || !is_safe_entry_name(name.string())) {
    return fail(fmt::format("cannot restore a file to {}", target.string()));
  }
  fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  fs::create_directories(parent, ec);
  if (ec) return fail(fmt::format("cannot create {}: {}", parent.string(), ec.message()));
  Fd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    return fail(fmt::format("cannot open {}: {}", parent.string(), std::strerror(errno)));
  }
  DirEntry entry = *resolved->entry;
  entry.name = name.string();
  auto done = restorer.restore_single(fd.get(), entry, target);
  if (!done) return std::unexpected(done.error());
  return restorer.stats();
}

}  // namespace hk::standin
