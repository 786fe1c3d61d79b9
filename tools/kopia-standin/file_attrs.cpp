/*
 * Copies extended attributes between the kernel and sorted lists in memory. Both read functions
 * wrap their system calls, by descriptor or by path, in two lambdas for one shared routine, which
 * lists the names, drops those not kept, fetches each value and sorts. Writing sets every given
 * attribute first and only then removes ACLs that were not among them. Nothing is held between
 * calls.
 */
#include "file_attrs.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include <fmt/format.h>

namespace hk::standin {

namespace {

bool unsupported(int error) {
  return error == ENOTSUP || error == ENOSYS;
}

// Calls `get(buffer, size)` (a listxattr or getxattr) until the buffer is large enough.
// Returns the bytes, or the errno of the failure.
std::expected<std::string, int> fetch(const std::function<ssize_t(char*, std::size_t)>& get) {
  // For a 300-byte value the first call gives ERANGE, the size query answers 300, and the second
  // call gets a 364-byte buffer that is cut back to 300. The spare 64 bytes absorb growth between
  // query and read; more growth than that just goes round again.
  std::string buffer(256, '\0');
  while (true) {
    ssize_t n = get(buffer.data(), buffer.size());
    if (n >= 0) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    if (errno != ERANGE) return std::unexpected(errno);
    ssize_t needed = get(nullptr, 0);  // the value may have grown meanwhile: ask again
    if (needed < 0) return std::unexpected(errno);
    buffer.assign(static_cast<std::size_t>(needed) + 64, '\0');
  }
}

Result<Xattrs> read_with(const std::function<ssize_t(char*, std::size_t)>& list,
                         const std::function<ssize_t(const char*, char*, std::size_t)>& get) {
  // Most files have no attributes: one call with an empty buffer tells.
  ssize_t size = list(nullptr, 0);
  if (size < 0) {
    if (unsupported(errno)) return Xattrs{};
    return fail(std::strerror(errno));
  }
  if (size == 0) return Xattrs{};
  auto names = fetch(list);
  if (!names) return fail(std::strerror(names.error()));
  Xattrs out;
  // The kernel returns the names back to back, each ended by a NUL: after "user.a" (6 characters)
  // the next name starts at 7.
  for (std::size_t at = 0; at < names->size();) {
    std::string name(names->c_str() + at);
    at += name.size() + 1;
    if (!is_kept_xattr(name)) continue;
    auto value = fetch([&](char* buffer, std::size_t n) { return get(name.c_str(), buffer, n); });
    if (!value) {
      if (value.error() == ENODATA) continue;  // removed since the listing
      return fail(fmt::format("{}: {}", name, std::strerror(value.error())));
    }
    out.push_back({std::move(name), std::move(*value)});
  }
  // The kernel promises no order, and comparing two Xattrs goes element by element, so equal sets
  // must be sorted alike.
  std::sort(out.begin(), out.end(), [](const Xattr& a, const Xattr& b) { return a.name < b.name; });
  return out;
}

}  // namespace

bool is_kept_xattr(std::string_view name) {
  return name.starts_with("user.") || name == kAclAccess || name == kAclDefault;
}

Result<Xattrs> read_xattrs(int fd) {
  return read_with(
      [fd](char* b, std::size_t n) { return ::flistxattr(fd, b, n); },
      [fd](const char* name, char* b, std::size_t n) { return ::fgetxattr(fd, name, b, n); });
}

Result<Xattrs> read_xattrs_at(const std::string& path) {
  const char* p = path.c_str();
  return read_with(
      [p](char* b, std::size_t n) { return ::llistxattr(p, b, n); },
      [p](const char* name, char* b, std::size_t n) { return ::lgetxattr(p, name, b, n); });
}

Result<> write_xattrs(int fd, const Xattrs& xattrs, bool clear_inherited_acls) {
  std::optional<std::string> first;
  for (const Xattr& x : xattrs) {
    if (::fsetxattr(fd, x.name.c_str(), x.value.data(), x.value.size(), 0) != 0 && !first) {
      first = fmt::format("{}: {}", x.name, std::strerror(errno));
    }
  }
  if (clear_inherited_acls) {
    struct stat st {};
    // If fstat fails, the entry counts as no folder and its default ACL is left alone.
    const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    for (std::string_view acl : {kAclAccess, kAclDefault}) {
      if (acl == kAclDefault && !folder) continue;  // only folders have one
      bool stored =
          std::any_of(xattrs.begin(), xattrs.end(), [&](const Xattr& x) { return x.name == acl; });
      // ENODATA means that nothing was inherited, and an unsupported file system cannot hold an
      // ACL, so neither counts as a failure.
      if (!stored && ::fremovexattr(fd, std::string(acl).c_str()) != 0 && errno != ENODATA &&
          !unsupported(errno) && !first) {
        first = fmt::format("{}: {}", acl, std::strerror(errno));
      }
    }
  }
  if (first) return fail(*first);
  return {};
}

bool has_default_acl(int fd) {
  // A size of 0 asks only for the value's length; a missing attribute or any error gives -1 and so
  // false.
  return ::fgetxattr(fd, std::string(kAclDefault).c_str(), nullptr, 0) > 0;
}

}  // namespace hk::standin
