#include "restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "manifest.h"
#include "objects.h"

namespace hk::standin {
namespace fs = std::filesystem;

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string temp_name() {
  return ".standin-restore-" + to_hex(random_bytes(8));
}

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
};

class Restorer {
 public:
  Restorer(ContentStore& store, const RestoreOptions& options) : store_(store), options_(options) {}

  // Restores the listing `object` into the open folder `fd` (shown as `shown`).
  Result<> restore_directory(int fd, const std::string& object, const fs::path& shown,
                             std::uint32_t mode, std::int64_t mtime_sec, std::uint32_t mtime_nsec) {
    auto dir = read_directory_object(store_, object);
    if (!dir) return std::unexpected(dir.error());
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
      if (auto done = restore_entry(fd, e, shown / e.name); !done) return done;
    }
    ++stats_.directories;
    // Mode and time last: adding entries changes the time, and a read-only mode would
    // stop the entries from being written.
    auto times = times_of(mtime_sec, mtime_nsec);
    if (::fchmod(fd, mode) != 0 || ::futimens(fd, times.times) != 0) {
      return fail(
          fmt::format("cannot set the attributes of {}: {}", shown.string(), std::strerror(errno)));
    }
    return {};
  }

  Result<> restore_entry(int parent, const DirEntry& e, const fs::path& shown) {
    switch (e.type) {
      case EntryType::kDirectory: {
        if (::mkdirat(parent, e.name.c_str(), 0700) != 0) {
          if (errno != EEXIST) {
            return fail(fmt::format("cannot create {}: {}", shown.string(), std::strerror(errno)));
          }
          if (!options_.overwrite_directories) {
            return fail(fmt::format("{} already exists", shown.string()));
          }
        }
        Fd fd(::openat(parent, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) {
          if (errno == ELOOP || errno == ENOTDIR) {
            return fail(
                fmt::format("refusing to restore into {}: it is a symbolic link or not a folder",
                            shown.string()));
          }
          return fail(fmt::format("cannot open {}: {}", shown.string(), std::strerror(errno)));
        }
        return restore_directory(fd.get(), e.object, shown, e.mode, e.mtime_sec, e.mtime_nsec);
      }
      case EntryType::kFile:
        return restore_file(parent, e, shown);
      case EntryType::kSymlink:
        return restore_symlink(parent, e, shown);
    }
    return {};
  }

  const RestoreStats& stats() const { return stats_; }

 private:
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

  Result<> restore_file(int parent, const DirEntry& e, const fs::path& shown) {
    if (auto ok = check_replaceable(parent, e.name, shown, options_.overwrite_files); !ok)
      return ok;
    std::string temp = temp_name();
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
    if (finished && (::fchmod(fd.get(), e.mode) != 0 || ::futimens(fd.get(), times.times) != 0)) {
      finished = fail(
          fmt::format("cannot set the attributes of {}: {}", shown.string(), std::strerror(errno)));
    }
    if (finished && ::renameat(parent, temp.c_str(), parent, e.name.c_str()) != 0) {
      finished = fail(fmt::format("cannot write {}: {}", shown.string(), std::strerror(errno)));
    }
    if (!finished) {
      ::unlinkat(parent, temp.c_str(), 0);
      return finished;
    }
    ++stats_.files;
    stats_.bytes += written;
    return {};
  }

  Result<> restore_symlink(int parent, const DirEntry& e, const fs::path& shown) {
    if (auto ok = check_replaceable(parent, e.name, shown, options_.overwrite_symlinks); !ok) {
      return ok;
    }
    std::string temp = temp_name();
    if (::symlinkat(e.target.c_str(), parent, temp.c_str()) != 0) {
      return fail(fmt::format("cannot create {}: {}", shown.string(), std::strerror(errno)));
    }
    auto times = times_of(e.mtime_sec, e.mtime_nsec);
    // A link's own time; the link is never followed.
    ::utimensat(parent, temp.c_str(), times.times, AT_SYMLINK_NOFOLLOW);
    if (::renameat(parent, temp.c_str(), parent, e.name.c_str()) != 0) {
      int error = errno;
      ::unlinkat(parent, temp.c_str(), 0);
      return fail(fmt::format("cannot write {}: {}", shown.string(), std::strerror(error)));
    }
    ++stats_.symlinks;
    return {};
  }

  ContentStore& store_;
  RestoreOptions options_;
  RestoreStats stats_;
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
  } else if (at.entry) {
    at.mode = at.entry->mode;
    at.mtime_sec = at.entry->mtime_sec;
    at.mtime_nsec = at.entry->mtime_nsec;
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

  Restorer restorer(store, options);
  std::error_code ec;
  if (resolved->is_directory) {
    fs::create_directories(target, ec);
    if (ec) return fail(fmt::format("cannot create {}: {}", target.string(), ec.message()));
    Fd fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) {
      return fail(fmt::format("cannot open {}: {}", target.string(), std::strerror(errno)));
    }
    auto done = restorer.restore_directory(fd.get(), resolved->object, target, resolved->mode,
                                           resolved->mtime_sec, resolved->mtime_nsec);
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
  auto done = restorer.restore_entry(fd.get(), entry, target);
  if (!done) return std::unexpected(done.error());
  return restorer.stats();
}

}  // namespace hk::standin
