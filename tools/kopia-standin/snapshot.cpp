#include "snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "compression.h"
#include "ignore.h"
#include "retention.h"

namespace hk::standin {
namespace fs = std::filesystem;

namespace {

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

void merge_max_mtime(TreeSummary& into, std::int64_t sec, std::uint32_t nsec) {
  if (sec > into.max_mtime_sec || (sec == into.max_mtime_sec && nsec > into.max_mtime_nsec)) {
    into.max_mtime_sec = sec;
    into.max_mtime_nsec = nsec;
  }
}

std::string host_name() {
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return "localhost";
  return buffer;
}

std::string user_name() {
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name) return pw->pw_name;
  return fmt::format("uid{}", ::geteuid());
}

class TreeWriter {
 public:
  TreeWriter(ContentStore& store, const Chunker& chunker, const EffectivePolicy& policy,
             const fs::path& source, const WarningSink& warn)
      : store_(store),
        chunker_(chunker),
        level_(compression_level(policy.compression).value_or(0)),
        policy_(policy),
        rules_(policy.ignore),
        source_(source),
        warn_(warn) {}

  // Stores the listing of the open folder `fd`; `relative` is its path below the source.
  Result<std::pair<std::string, Directory>> write_directory(int fd, const std::string& relative,
                                                            const struct stat& self) {
    auto names = list_names(fd, relative);
    if (!names) return std::unexpected(names.error());
    Directory dir;
    dir.self_mode = self.st_mode & 07777;
    dir.self_mtime_sec = self.st_mtim.tv_sec;
    dir.self_mtime_nsec = static_cast<std::uint32_t>(self.st_mtim.tv_nsec);
    dir.summary.dirs = 1;
    merge_max_mtime(dir.summary, dir.self_mtime_sec, dir.self_mtime_nsec);
    for (const std::string& name : *names) {
      std::string child = relative.empty() ? name : relative + "/" + name;
      auto entry = write_entry(fd, name, child, dir.summary);
      if (!entry) return std::unexpected(entry.error());
      if (*entry) dir.entries.push_back(std::move(**entry));
    }
    auto object = write_directory_object(store_, dir);
    if (!object) return std::unexpected(object.error());
    return std::pair{std::move(*object), std::move(dir)};
  }

 private:
  std::string shown(const std::string& relative) const {
    return (relative.empty() ? source_ : source_ / relative).string();
  }

  // Records a read failure: tolerated (warned, counted, left out) or fatal, by policy.
  Result<> read_failed(bool tolerated, const std::string& relative, const std::string& why,
                       TreeSummary& summary) {
    if (!tolerated) return fail(fmt::format("cannot read \"{}\": {}", shown(relative), why));
    warn_(fmt::format("Ignored error when processing \"{}\": {}", shown(relative), why));
    ++summary.failed;
    return {};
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

  Result<std::optional<DirEntry>> write_entry(int parent, const std::string& name,
                                              const std::string& relative, TreeSummary& summary) {
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      auto failed =
          read_failed(policy_.ignore_file_errors, relative, std::strerror(errno), summary);
      if (!failed) return std::unexpected(failed.error());
      return std::optional<DirEntry>{};
    }
    const bool is_dir = S_ISDIR(st.st_mode);
    if (rules_.is_ignored(relative, is_dir)) return std::optional<DirEntry>{};

    DirEntry entry;
    entry.name = name;
    entry.uid = st.st_uid;
    entry.gid = st.st_gid;
    if (S_ISREG(st.st_mode)) {
      Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        const char* why = fd.get() < 0 ? std::strerror(errno) : "changed while being read";
        auto failed = read_failed(policy_.ignore_file_errors, relative, why, summary);
        if (!failed) return std::unexpected(failed.error());
        return std::optional<DirEntry>{};
      }
      std::uint64_t size = 0;
      auto object = write_file_object(store_, chunker_, fd.get(), level_, size);
      if (!object) {
        // Reading failed midway; chunks already stored are simply left unreferenced.
        auto failed = read_failed(policy_.ignore_file_errors, relative, object.error(), summary);
        if (!failed) return std::unexpected(failed.error());
        return std::optional<DirEntry>{};
      }
      entry.type = EntryType::kFile;
      entry.object = std::move(*object);
      entry.size = size;
      summary.files += 1;
      summary.size += size;
    } else if (is_dir) {
      Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
        auto failed =
            read_failed(policy_.ignore_dir_errors, relative, std::strerror(errno), summary);
        if (!failed) return std::unexpected(failed.error());
        return std::optional<DirEntry>{};
      }
      auto written = write_directory(fd.get(), relative, st);
      if (!written) {
        return std::unexpected(written.error());
      }
      const TreeSummary& sub = written->second.summary;
      entry.type = EntryType::kDirectory;
      entry.object = std::move(written->first);
      entry.size = sub.size;
      summary.size += sub.size;
      summary.files += sub.files;
      summary.symlinks += sub.symlinks;
      summary.dirs += sub.dirs;
      summary.failed += sub.failed;
      merge_max_mtime(summary, sub.max_mtime_sec, sub.max_mtime_nsec);
    } else if (S_ISLNK(st.st_mode)) {
      std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
      while (true) {
        ssize_t n = ::readlinkat(parent, name.c_str(), target.data(), target.size());
        if (n < 0) {
          auto failed =
              read_failed(policy_.ignore_file_errors, relative, std::strerror(errno), summary);
          if (!failed) return std::unexpected(failed.error());
          return std::optional<DirEntry>{};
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
      summary.symlinks += 1;
    } else {
      // Devices, sockets and pipes hold no data that a restore could bring back.
      warn_(fmt::format("Skipped special file \"{}\"", shown(relative)));
      return std::optional<DirEntry>{};
    }
    entry.mode = st.st_mode & 07777;
    entry.mtime_sec = st.st_mtim.tv_sec;
    entry.mtime_nsec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    merge_max_mtime(summary, entry.mtime_sec, entry.mtime_nsec);
    return std::optional<DirEntry>{std::move(entry)};
  }

  ContentStore& store_;
  const Chunker& chunker_;
  int level_;
  const EffectivePolicy& policy_;
  IgnoreRules rules_;
  fs::path source_;
  const WarningSink& warn_;
};

}  // namespace

Result<SnapshotOutcome> create_snapshot(const Repository& repo, const fs::path& source,
                                        const EffectivePolicy& policy,
                                        const std::string& description, const WarningSink& warn) {
  SnapshotManifest m;
  m.start_ns = now_ns();
  Fd root(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (root.get() < 0 || ::fstat(root.get(), &st) != 0) {
    return fail(fmt::format("cannot snapshot \"{}\": {}", source.string(), std::strerror(errno)));
  }
  ContentStore store(repo.backend(), repo.keys(), repo.format().pack_size);
  if (auto loaded = store.load_index(); !loaded) return std::unexpected(loaded.error());
  Chunker chunker = repo.chunker();
  TreeWriter writer(store, chunker, policy, source, warn);
  auto tree = writer.write_directory(root.get(), "", st);
  if (!tree) return std::unexpected(tree.error());
  if (auto flushed = store.flush(); !flushed) return std::unexpected(flushed.error());

  m.id = to_hex(random_bytes(16));
  m.source = {host_name(), user_name(), source.string()};
  m.description = description;
  m.root_name = source.filename().string();
  m.root_mode = st.st_mode & 07777;
  m.root_mtime_sec = st.st_mtim.tv_sec;
  m.root_mtime_nsec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  m.root_object = tree->first;
  m.summary = tree->second.summary;
  m.end_ns = now_ns();
  if (auto saved = save_manifest(repo, m); !saved) return std::unexpected(saved.error());
  return SnapshotOutcome{std::move(m), store.stats()};
}

Result<std::vector<std::string>> apply_retention(const Repository& repo, const std::string& source,
                                                 const RetentionPolicy& retention,
                                                 const std::string& keep_id) {
  auto all = load_manifests(repo);
  if (!all) return std::unexpected(all.error());
  std::vector<SnapshotManifest> same_source;
  for (auto& m : *all) {
    if (m.source.path == source) same_source.push_back(std::move(m));
  }
  std::vector<std::string> deleted;
  for (const std::string& id : expired_snapshots(same_source, retention)) {
    if (id == keep_id) continue;
    if (auto removed = delete_manifest(repo, id); !removed) return std::unexpected(removed.error());
    deleted.push_back(id);
  }
  return deleted;
}

}  // namespace hk::standin
