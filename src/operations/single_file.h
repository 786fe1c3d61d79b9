// Restoring one file of a version instead of the whole version: back to its own place in the
// source folder, or into a new or chosen folder under its own name. The engine restores one
// object path of its version; plain-copy versions are copied.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "operations/restore.h"
#include "support/result.h"
#include "targets/binaries.h"

namespace hk {

// The file name of a version's relative path: its last component, or "restored_file" when it
// has none.
std::string version_file_name(std::string_view relative_path);

struct SingleFileRequest {
  std::filesystem::path data_dir;
  std::string profile_id;
  std::string snapshot_id;
  std::string relative_path;
  std::string source_path;
  std::string mode;
  std::optional<std::string> custom_destination;
  // The file's `path_bytes` as the version lists it: of two names shown alike (they differ in
  // bytes that are not UTF-8), the one with these real bytes. None: the first shown so.
  std::optional<std::string> path_bytes;
};

// Restores the file. Blocking, on the caller's thread. A relative path that is absolute or
// holds "..", or whose way into the source folder passes a symbolic link, is refused before
// anything is written. The result's destination is the restored file; the error is the
// user-facing text.
Result<RestoreResult> restore_single_file(const SingleFileRequest& request,
                                          const BinaryFinder& find = find_binary);

}  // namespace hk
