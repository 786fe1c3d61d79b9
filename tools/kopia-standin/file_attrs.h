// Extended attributes kept with files and folders: the `user.` namespace (tags and notes
// that applications attach) and the two POSIX ACLs, which the kernel presents as the
// attributes system.posix_acl_access and system.posix_acl_default in their binary form. The
// other namespaces (security., trusted.) belong to the system they were set on and are
// neither stored nor restored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace hk::standin {

struct Xattr {
  std::string name;
  std::string value;  // raw bytes

  bool operator==(const Xattr&) const = default;
};
using Xattrs = std::vector<Xattr>;  // sorted by name

inline constexpr std::string_view kAclAccess = "system.posix_acl_access";
inline constexpr std::string_view kAclDefault = "system.posix_acl_default";

// True for the attributes a snapshot keeps.
bool is_kept_xattr(std::string_view name);

// The kept attributes of an open file or folder, sorted by name. A file system without
// extended attributes has none; other failures are errors (the system's text).
Result<Xattrs> read_xattrs(int fd);

// The same for a path, without following a final symbolic link.
Result<Xattrs> read_xattrs_at(const std::string& path);

// Sets `xattrs` on the open `fd`. With `clear_inherited_acls`, the ACLs an entry got from
// its folder's default ACL when it was created are removed where `xattrs` holds none, so it
// keeps exactly what was stored. Returns the first failure as text; the others are
// attempted anyway.
Result<> write_xattrs(int fd, const Xattrs& xattrs, bool clear_inherited_acls);

// True when the open folder `fd` has a default ACL, which new entries inherit.
bool has_default_acl(int fd);

}  // namespace hk::standin
