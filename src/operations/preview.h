// Previewing one file of a version: it is extracted into the preview cache (the user's own
// folder "tidewatch-preview", see preview_cache.h, then profile id, version id and the
// file's relative path) and handed to the host's default application. Versions never change,
// so a file found in the cache is used as it is.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "support/result.h"
#include "targets/binaries.h"

namespace hk {

class ActivityLog;

// The preview copy of the file, extracted unless the cache already holds it. Blocking, on the
// caller's thread. Extraction writes a temporary file beside the cached one and renames it into
// place without replacing one that appeared meanwhile, so two previews of the same file at once
// both get a whole file. Version ids and relative paths that would leave the cache, or pass a
// symbolic link inside it, are refused.
Result<std::filesystem::path> extract_file_for_preview(const std::filesystem::path& data_dir,
                                                       std::string_view profile_id,
                                                       std::string_view snapshot_id,
                                                       std::string_view relative_path,
                                                       const BinaryFinder& find = find_binary);

// Extracts the file and opens it with the host's opener (given its absolute path), waiting for
// the opener's exit status; logs the preview to `log`. Returns the preview copy's path as text.
Result<std::string> preview_snapshot_file(
    ActivityLog& log, const std::filesystem::path& data_dir, const platform::Platform& host,
    const platform::Environment& env, const std::string& profile_id, const std::string& snapshot_id,
    const std::string& relative_path, const BinaryFinder& find = find_binary);

}  // namespace hk
