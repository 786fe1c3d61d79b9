#include "engine/copy/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <vector>

namespace hk {

namespace {

constexpr std::string_view kAclAccess = "system.posix_acl_access";
constexpr std::string_view kAclDefault = "system.posix_acl_default";

std::error_code last_error() {
  return {errno, std::generic_category()};
}

std::unexpected<CopyFailure> reading_failed(std::error_code error = last_error()) {
  return std::unexpected(CopyFailure{true, error});
}
std::unexpected<CopyFailure> writing_failed(std::error_code error = last_error()) {
  return std::unexpected(CopyFailure{false, error});
}

// The file systems (or the pair of them) that cannot do this kind of copy at all.
bool refused(int error) {
  return error == EOPNOTSUPP || error == ENOTTY || error == EXDEV || error == EINVAL ||
         error == ENOSYS || error == EBADF;
}

// The destination is full or will not take the file: no point in trying another way.
bool out_of_room(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

// A file system without extended attributes, or without this kind of them.
bool no_attributes(int error) {
  return error == ENOTSUP || error == EOPNOTSUPP;
}

bool is_kept_attribute(std::string_view name) {
  return name.starts_with("user.") || name == kAclAccess || name == kAclDefault;
}

std::vector<char>& copy_buffer() {
  thread_local std::vector<char> buffer(1 << 20);
  return buffer;
}

// The rest of the copy by read and write: the portable way, and the one that tells which
// side failed.
std::expected<std::uint64_t, CopyFailure> read_and_write(int from, int to, std::uint64_t done,
                                                         std::uint64_t size) {
  std::vector<char>& buffer = copy_buffer();
  while (done < size) {
    size_t want = static_cast<size_t>(std::min<std::uint64_t>(buffer.size(), size - done));
    ssize_t n = ::read(from, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return reading_failed();
    }
    if (n == 0) break;
    for (ssize_t written = 0; written < n;) {
      ssize_t w = ::write(to, buffer.data() + written, static_cast<size_t>(n - written));
      if (w < 0) {
        if (errno == EINTR) continue;
        return writing_failed();
      }
      written += w;
    }
    done += static_cast<std::uint64_t>(n);
  }
  return done;
}

// Reads one attribute listing or value, growing the buffer until it fits.
template <class Call>
ssize_t read_grown(std::string& out, Call call) {
  ssize_t n = call(nullptr, 0);
  while (n > 0) {
    out.resize(static_cast<size_t>(n));
    ssize_t got = call(out.data(), out.size());
    if (got >= 0) {
      out.resize(static_cast<size_t>(got));
      return got;
    }
    if (errno != ERANGE) return -1;
    n = call(nullptr, 0);  // it grew since
  }
  if (n == 0) out.clear();
  return n;
}

std::expected<void, CopyFailure> copy_attributes(int from, int to, bool inherited) {
  std::string names;
  ssize_t listed = read_grown(
      names, [&](char* buffer, size_t size) { return ::flistxattr(from, buffer, size); });
  if (listed < 0 && !no_attributes(errno)) return reading_failed();
  bool has_access = false, has_default = false;
  for (size_t at = 0; listed > 0 && at < names.size();) {
    std::string name(names.c_str() + at);
    at += name.size() + 1;
    if (!is_kept_attribute(name)) continue;
    std::string value;
    if (read_grown(value, [&](char* buffer, size_t size) {
          return ::fgetxattr(from, name.c_str(), buffer, size);
        }) < 0) {
      if (errno == ENODATA) continue;  // removed since the listing
      return reading_failed();
    }
    has_access |= name == kAclAccess;
    has_default |= name == kAclDefault;
    if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0 &&
        !no_attributes(errno) && errno != EPERM)
      return writing_failed();
  }
  if (inherited) {
    struct stat info;
    bool folder = ::fstat(to, &info) == 0 && S_ISDIR(info.st_mode);
    if (!has_access && ::fremovexattr(to, kAclAccess.data()) != 0 && errno != ENODATA &&
        !no_attributes(errno))
      return writing_failed();
    if (folder && !has_default && ::fremovexattr(to, kAclDefault.data()) != 0 && errno != ENODATA &&
        !no_attributes(errno))
      return writing_failed();
  }
  return {};
}

// Root gives every item back its owner; another user can only give a group of its own, and
// a file system that keeps no owners (or refuses) is no reason to fail a copy, as in cp -a.
std::error_code keep_owner(int to, const FileFacts& facts) {
  static const bool as_root = ::geteuid() == 0;
  if (!as_root && facts.group == ::getegid()) return {};
  uid_t owner = as_root ? facts.owner : static_cast<uid_t>(-1);
  if (::fchown(to, owner, facts.group) != 0 && errno != EPERM && errno != EINVAL &&
      errno != ENOTSUP && (as_root || errno != EACCES))
    return last_error();
  return {};
}

}  // namespace

std::expected<std::uint64_t, CopyFailure> copy_contents(int from, int to, std::uint64_t size,
                                                        CopyMemo& memo) {
  if (size == 0) return 0;
#ifdef __linux__
  if (!memo.clone_refused.load(std::memory_order_relaxed)) {
    if (::ioctl(to, FICLONE, from) == 0) return size;
    if (out_of_room(errno)) return writing_failed();
    if (refused(errno)) memo.clone_refused.store(true, std::memory_order_relaxed);
  }
  std::uint64_t done = 0;
  if (!memo.range_refused.load(std::memory_order_relaxed)) {
    while (done < size) {
      size_t want = static_cast<size_t>(std::min<std::uint64_t>(size - done, 1ull << 30));
      ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, want, 0);
      if (n > 0) {
        done += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) break;  // cut short since, or a file system that copies nothing this way
      if (errno == EINTR) continue;
      if (out_of_room(errno)) return writing_failed();
      if (done == 0 && refused(errno)) memo.range_refused.store(true, std::memory_order_relaxed);
      break;  // read and write go on from here, and say which side failed
    }
    // The whole file in as few calls as it took: no further call to learn of its end.
    if (done == size) return done;
  }
  return read_and_write(from, to, done, size);
#else
  return read_and_write(from, to, 0, size);
#endif
}

bool has_default_acl(int folder) {
  return ::fgetxattr(folder, kAclDefault.data(), nullptr, 0) > 0;
}

std::expected<void, CopyFailure> keep_metadata(int from, int to, const FileFacts& facts,
                                               bool inherited) {
  // A change of owner clears the set-id bits, and attributes may set the group bits: the
  // mode comes after both.
  if (std::error_code error = keep_owner(to, facts)) return writing_failed(error);
  if (auto copied = copy_attributes(from, to, inherited); !copied) return copied;
  if (::fchmod(to, facts.mode & 07777) != 0) return writing_failed();
  const struct timespec times[2] = {facts.accessed, facts.modified};
  if (::futimens(to, times) != 0) return writing_failed();
  return {};
}

std::error_code keep_link_metadata(int folder, const std::string& name, const FileFacts& facts) {
  static const bool as_root = ::geteuid() == 0;
  if (as_root &&
      ::fchownat(folder, name.c_str(), facts.owner, facts.group, AT_SYMLINK_NOFOLLOW) != 0 &&
      errno != EPERM && errno != EINVAL && errno != ENOTSUP)
    return last_error();
  const struct timespec times[2] = {facts.accessed, facts.modified};
  if (::utimensat(folder, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  return {};
}

std::expected<std::string, std::error_code> read_link_at(int folder, const std::string& name) {
  std::string target(256, '\0');
  while (true) {
    ssize_t n = ::readlinkat(folder, name.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(last_error());
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

}  // namespace hk
