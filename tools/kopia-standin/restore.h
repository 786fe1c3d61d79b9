// Restoring a snapshot, a folder or one file of it onto the local file system. Nothing is
// ever written outside the target: stored names are checked to be single path components,
// and every folder below the target is opened without following symbolic links.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "repository.h"

namespace hk::standin {

struct RestoreOptions {
  bool overwrite_files = true;        // replace existing files (and links) by stored ones
  bool overwrite_directories = true;  // merge into existing folders
  bool overwrite_symlinks = true;
};

struct RestoreStats {
  std::uint64_t files = 0;  // hard links included
  std::uint64_t directories = 0;
  std::uint64_t symlinks = 0;
  std::uint64_t bytes = 0;
  std::uint64_t hard_links = 0;       // files restored as another name of one already written
  std::vector<std::string> warnings;  // attributes the target could not take
};

// Splits "<root>[/<relative path>]" and checks every component of the relative path.
// Errors for "..", ".", empty components and a leading "/".
Result<std::pair<std::string, std::vector<std::string>>> parse_object_path(std::string_view text);

// True when `name` may be created inside a folder: not empty, not "." or "..", and free of
// "/" and NUL.
bool is_safe_entry_name(std::string_view name);

// Restores `object_path` (a snapshot id or object id, optionally followed by a path inside
// it) to `target`. A folder is created or merged into; a file or link is written at
// `target` itself, its missing parent folders created. Files are written under a
// temporary name and renamed into place, so an interrupted or failed restore never leaves
// a half-written file under a real name; the temporaries a killed restore left in a
// folder are deleted when a later restore writes into it. Entries stored as hard links of
// each other are restored as hard links (within what is restored), with their extended
// attributes and ACLs; owners only when running as root. The caller holds a shared lock.
Result<RestoreStats> restore_object(const Repository& repo, std::string_view object_path,
                                    const std::filesystem::path& target,
                                    const RestoreOptions& options);

}  // namespace hk::standin
