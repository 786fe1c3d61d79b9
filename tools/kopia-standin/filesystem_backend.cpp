/*
 * Stores each blob as one file, placed by a path computed from its name alone. A put writes a
 * temporary file beside the final path, flushes it, checks its size and only then renames it, so a
 * blob's final name appears once its data is complete. Listing walks the root and the shard
 * folders and skips the temporary files, which a separate clean-up removes after interrupted puts.
 * The lock is a flock on a file in the root; the blob methods do not take it themselves, so
 * holding it is up to the caller.
 */
#include "filesystem_backend.h"
#include "fd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace hk::standin {
namespace fs = std::filesystem;

namespace {

// Put builds temporary names with this marker, while list and remove_leftovers recognise them by
// it, so a blob name must not contain it.
constexpr std::string_view kTempMarker = ".tmp-";
constexpr std::string_view kLockFile = ".standin-lock";
constexpr std::size_t kShardLength = 3;

std::string errno_text() {
  return std::strerror(errno);
}

// Names with a dot, such as the format blob or the lock file, stay in the root. "abcd" is sharded
// and goes to abc/abcd.
bool is_sharded(const std::string& name) {
  return name.size() > kShardLength && name.find('.') == std::string::npos;
}

// Must agree with is_sharded and blob_path: list descends only into folders accepted here, so a
// blob stored under another kind of folder name would never be listed.
bool is_shard_folder(const std::string& name) {
  return name.size() == kShardLength && name.find('.') == std::string::npos;
}

// Flushing a file does not make its directory entry durable; after a crash, a renamed blob could
// be missing unless its folder is flushed too.
Result<> fsync_folder(const fs::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(fmt::format("cannot open {}: {}", folder.string(), errno_text()));
  // Some network file systems refuse fsync on folders; the rename itself already happened.
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
    return fail(fmt::format("cannot flush {}: {}", folder.string(), errno_text()));
  }
  return {};
}

Result<> write_all(int fd, ByteView data, const fs::path& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    // write may take only part of the data, so the loop goes on from the first byte not yet
    // accepted.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("cannot write {}: {}", path.string(), errno_text()));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Renames without ever replacing an existing blob.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only these two errors mean that the flag or the call is unsupported. Others, EEXIST among
  // them, are final and leave errno for the caller's message.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // File systems without RENAME_NOREPLACE: a hard link fails on an existing name too.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  if (errno == EEXIST) return -1;
  // Reached when hard links fail as well. An explicit look-up then stands in for the kernel's
  // check, and errno is set by hand so that put reports an existing name as it does on other file
  // systems.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from.c_str(), to.c_str());
}

// Owns the descriptor that carries the flock. With fd -1 it stands for a repository that could not
// be locked because its lock file cannot be opened; such a lock can never become exclusive.
class FlockLock final : public RepositoryLock {
 public:
  explicit FlockLock(int fd) : fd_(fd) {}
  ~FlockLock() override {
    if (fd_ >= 0) ::close(fd_);  // closing releases the flock
  }

  // Linux converts a flock by dropping the old one first, so a refusal leaves no lock.
  bool try_exclusive() override { return fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }

 private:
  int fd_;
};

}  // namespace

FilesystemBackend::FilesystemBackend(fs::path root) : root_(std::move(root)) {}

std::string FilesystemBackend::location() const {
  return root_.string();
}

fs::path FilesystemBackend::blob_path(const std::string& name) const {
  if (is_sharded(name)) return root_ / name.substr(0, kShardLength) / name;
  return root_ / name;
}

Result<> FilesystemBackend::put(const std::string& name, ByteView data) {
  const fs::path final_path = blob_path(name);
  const fs::path folder = final_path.parent_path();
  std::error_code ec;
  // Has to be asked before create_directories, since afterwards the folder exists either way. The
  // answer decides whether the root needs a flush at the end.
  bool new_folder = !fs::exists(folder, ec);
  fs::create_directories(folder, ec);
  if (ec) return fail(fmt::format("cannot create {}: {}", folder.string(), ec.message()));

  // The temporary file sits in the target folder because a rename cannot cross file systems. Six
  // random bytes (12 hex digits) keep simultaneous puts of the same name apart, and O_EXCL below
  // refuses a name that is already taken.
  const fs::path temp_path =
      folder / fmt::format("{}{}{}", name, kTempMarker, to_hex(random_bytes(6)));
  {
    Fd fd(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      return fail(fmt::format("cannot create {}: {}", temp_path.string(), errno_text()));
    }
    if (auto written = write_all(fd.get(), data, temp_path); !written) {
      ::unlink(temp_path.c_str());
      return written;
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // pointing at an empty or partial file.
    if (::fsync(fd.get()) != 0) {
      // The text is taken before unlink, which may overwrite errno.
      std::string why = errno_text();
      ::unlink(temp_path.c_str());
      return fail(fmt::format("cannot flush {}: {}", temp_path.string(), why));
    }
    // What the file system says it holds, not what write() returned: some network and
    // FUSE file systems lose the tail of a file silently.
    struct stat st {};
    const bool stated = ::fstat(fd.get(), &st) == 0;
    if (!stated || static_cast<std::uint64_t>(st.st_size) != data.size()) {
      std::string why =
          stated ? fmt::format("it holds {} of {} bytes after writing", st.st_size, data.size())
                 : errno_text();
      ::unlink(temp_path.c_str());
      return fail(fmt::format("cannot write {}: {}", temp_path.string(), why));
    }
  }
  // An existing blob of this name makes put fail with the old content untouched.
  if (rename_no_replace(temp_path, final_path) != 0) {
    std::string why = errno_text();
    ::unlink(temp_path.c_str());
    return fail(fmt::format("cannot store blob {}: {}", final_path.string(), why));
  }
  if (auto synced = fsync_folder(folder); !synced) return synced;
  // A new shard folder is itself an entry in the root, which has to be flushed as well or the
  // whole shard could vanish in a crash.
  if (new_folder && folder != root_) return fsync_folder(root_);
  return {};
}

Result<std::optional<Bytes>> FilesystemBackend::get(const std::string& name) {
  const fs::path path = blob_path(name);
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // A missing blob is an ordinary answer here, an empty optional, while get_range treats it as
    // an error.
    if (errno == ENOENT) return std::optional<Bytes>{};
    return fail(fmt::format("cannot read blob {}: {}", path.string(), errno_text()));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return fail(fmt::format("cannot read blob {}: {}", path.string(), errno_text()));
  }
  Bytes data(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::read(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("cannot read blob {}: {}", path.string(), errno_text()));
    // The file became shorter after fstat. The bytes read so far are returned, cut to their real
    // length below.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  data.resize(done);
  return std::optional<Bytes>{std::move(data)};
}

Result<Bytes> FilesystemBackend::get_range(const std::string& name, std::uint64_t offset,
                                           std::uint64_t length) {
  const fs::path path = blob_path(name);
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return fail(fmt::format("cannot read blob {}: {}", path.string(), errno_text()));
  }
  Bytes data(length);
  std::size_t done = 0;
  while (done < data.size()) {
    // pread takes an absolute position, so each round adds what is already done: with offset 100
    // and 40 bytes read, the next read starts at 140.
    ssize_t n = ::pread(fd.get(), data.data() + done, data.size() - done,
                        static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("cannot read blob {}: {}", path.string(), errno_text()));
    // The caller asked for an exact range, so reaching the end of the file early is an error and
    // not a short result.
    if (n == 0) return fail(fmt::format("blob {} is truncated", path.string()));
    done += static_cast<std::size_t>(n);
  }
  return data;
}

Result<std::vector<BlobInfo>> FilesystemBackend::list(std::string_view prefix) {
  std::vector<BlobInfo> out;
  std::error_code ec;
  if (!fs::exists(root_, ec)) return out;  // a folder not yet created holds no blobs
  auto add_files = [&](const fs::path& folder) -> Result<> {
    std::error_code walk_ec;
    for (fs::directory_iterator it(folder, walk_ec), end; !walk_ec && it != end;
         it.increment(walk_ec)) {
      std::string name = it->path().filename().string();
      // The prefix is tested against the full file name, which in a shard folder still includes
      // the shard's three characters.
      if (!name.starts_with(prefix) || name.find(kTempMarker) != std::string::npos) continue;
      if (name == kLockFile || !it->is_regular_file()) continue;
      out.push_back({name, it->file_size()});
    }
    if (walk_ec) return fail(fmt::format("cannot list {}: {}", folder.string(), walk_ec.message()));
    return {};
  };
  if (auto top = add_files(root_); !top) return std::unexpected(top.error());
  for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string shard = it->path().filename().string();
    if (!is_shard_folder(shard) || !it->is_directory()) continue;
    // Skips shards that cannot match. Prefix "ab" compares two characters and admits folder "abc";
    // prefix "abcd" compares three and admits only "abc", leaving the fourth to add_files. An
    // empty prefix admits every shard.
    std::size_t common = std::min(prefix.size(), kShardLength);
    if (shard.compare(0, common, prefix.substr(0, common)) != 0) continue;
    if (auto files = add_files(it->path()); !files) return std::unexpected(files.error());
  }
  if (ec) return fail(fmt::format("cannot list {}: {}", root_.string(), ec.message()));
  return out;
}

Result<std::optional<std::uint64_t>> FilesystemBackend::size(const std::string& name) {
  const fs::path path = blob_path(name);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::uint64_t>{};
    return fail(fmt::format("cannot read blob {}: {}", path.string(), errno_text()));
  }
  return std::optional<std::uint64_t>{static_cast<std::uint64_t>(st.st_size)};
}

Result<> FilesystemBackend::remove(const std::string& name) {
  const fs::path path = blob_path(name);
  // Removing a blob that is already gone succeeds, so an interrupted deletion can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(fmt::format("cannot delete blob {}: {}", path.string(), errno_text()));
  }
  return {};
}

Result<std::size_t> FilesystemBackend::remove_leftovers() {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    // Depth 0 is the root's own entries and depth 1 those of the shard folders, the only places
    // where put creates temporary files.
    if (it.depth() > 1) continue;
    std::string name = it->path().filename().string();
    if (name.find(kTempMarker) == std::string::npos) continue;
    // The name alone cannot tell a leftover from the file of a put still in progress, so this must
    // not run beside a writer. A file that cannot be unlinked is skipped and not counted.
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  if (ec) return fail(fmt::format("cannot list {}: {}", root_.string(), ec.message()));
  return removed;
}

Result<std::unique_ptr<RepositoryLock>> FilesystemBackend::lock(LockMode mode) {
  const fs::path path = root_ / kLockFile;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // flock works on a read-only descriptor too, so a lock file that exists but cannot be written
  // still gives a real lock.
  if (fd < 0 && (errno == EROFS || errno == EACCES))
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A read-only copy of a repository can still be restored from; nobody can write to it.
    if (mode == LockMode::kShared && (errno == EROFS || errno == ENOENT || errno == EACCES)) {
      return std::unique_ptr<RepositoryLock>(std::make_unique<FlockLock>(-1));
    }
    return fail(fmt::format("cannot open the repository lock {}: {}", path.string(), errno_text()));
  }
  int operation = mode == LockMode::kShared ? LOCK_SH : LOCK_EX;
  // Waits without a time limit until conflicting holders let go; a signal only restarts the wait.
  while (::flock(fd, operation) != 0) {
    if (errno == EINTR) continue;
    std::string why = errno_text();
    ::close(fd);
    return fail(fmt::format("cannot lock the repository {}: {}", root_.string(), why));
  }
  return std::unique_ptr<RepositoryLock>(std::make_unique<FlockLock>(fd));
}

}  // namespace hk::standin
