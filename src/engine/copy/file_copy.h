// Copying one item between open folders as `cp -a` does, for the backup into a plain-copy
// version and for the restore out of one: contents by the fastest way the two file systems
// allow, then owner, extended attributes, permission bits and times. Every call works on
// descriptors, never on paths, so depth has no limit and a link is never followed.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

#include "versions/record.h"

namespace hk {

// The fast ways a destination has refused once in this run, so that they are not tried again
// for every file. Shared by the threads of one run.
struct CopyMemo {
  std::atomic<bool> clone_refused{false};
  std::atomic<bool> range_refused{false};
};

// Which side of a copy failed: reading the source (the item is skipped, for it cannot be
// read) or writing the copy (the whole run fails).
struct CopyFailure {
  bool reading = false;
  std::error_code error;
};

// Copies the first `size` bytes of `from` (its size when it was opened) to the empty `to`:
// a clone where the file system shares blocks, else copy_file_range, else read and write.
// Returns the bytes copied (fewer when the source was cut short since).
std::expected<std::uint64_t, CopyFailure> copy_contents(int from, int to, std::uint64_t size,
                                                        CopyMemo& memo);

// True when the open folder has a default ACL, which new entries in it inherit.
bool has_default_acl(int folder);

// Gives `to` what `facts` say of `from` besides its contents, in the order that keeps each
// step: the owner (all of it as root; else only a group the user may give), the extended
// attributes of the `user.` namespace and the POSIX ACLs (`inherited`: ACLs `to` took from
// its folder that `from` lacks are removed), the permission bits, then the access and
// modification times. A destination that cannot hold attributes at all is not an error.
std::expected<void, CopyFailure> keep_metadata(int from, int to, const FileFacts& facts,
                                               bool inherited);

// The same for a symbolic link `name` in the open folder `folder`: owner and times.
std::error_code keep_link_metadata(int folder, const std::string& name, const FileFacts& facts);

// The target of the link `name` in the open folder `folder`.
std::expected<std::string, std::error_code> read_link_at(int folder, const std::string& name);

}  // namespace hk
