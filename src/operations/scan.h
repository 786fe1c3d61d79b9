// The walk of a source folder: the name filter that keeps system clutter, caches and the
// system's own storage out of every version, the per-file record, and the change test of the
// "smart" schedule. All of it is blocking file-system work: the caller waits for it (a walk
// lists folders on a few threads of its own).
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "profiles/exclusions.h"
#include "support/result.h"
#include "versions/record.h"

namespace hk {

// True when a file or folder of this name is never backed up (system clutter, developer
// caches, the system's and our own storage folders). Case-insensitive.
bool should_exclude(std::string_view name);

// Lists every regular file below `folder` into `files` (walk order: each folder's entries by
// relative path, so the result is normally sorted already) and the path text of each
// thing that could not be read into `skipped`; with `items`, also every folder and symbolic
// link, in the same walk order. Symbolic links are never followed; names that
// `should_exclude` and paths at or below an `excluded_roots` entry (by its text, or the same
// folder reached under another name) are left out silently, and so is what the profile's own
// `exclusions` exclude (paths relative to `root`). Callers pass the same folder as `root` and
// `folder`. Fails only when the root itself cannot be listed, or when `folder` does not lie
// below `root`. Goes through folder handles, so depth has no limit.
Result<void> scan_source_files(const std::filesystem::path& root,
                               const std::filesystem::path& folder,
                               const std::vector<std::filesystem::path>& excluded_roots,
                               std::vector<ScannedFile>& files, std::vector<std::string>& skipped,
                               const ExclusionRules* exclusions = nullptr,
                               std::vector<ScannedItem>* items = nullptr);

// The order in which scans are compared and stored: by relative_path bytes, stable.
void sort_by_relative_path(std::vector<ScannedFile>& files);

// A modification time as `modified_at` text; "-" when there is none or it cannot be shown.
std::string modified_at_text(std::optional<std::time_t> seconds);

// Whether the source differs from the profile's newest version (true when there is none).
// Reads the index and walks the whole source; compares path, size and time text only.
Result<bool> has_source_changed(const std::filesystem::path& data_dir, std::string_view profile_id,
                                const std::filesystem::path& source_path,
                                const std::vector<std::string>& exclusions = {});

}  // namespace hk
