// The pieces of a backup shared with its tests: the version's name and its note. Not for
// other subsystems: they call backup.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "support/time.h"
#include "versions/record.h"

namespace hk::snapshot_internal {

VersionName version_name(Clock::time_point instant);

// The name itself when no version of the profile has it yet, else the first later
// millisecond that is free: two versions sharing an id would share a plain-copy folder, and
// deleting one would delete the other's files.
VersionName unique_version_name(VersionName name, const std::vector<SnapshotRecord>& versions,
                                const std::filesystem::path& versions_folder);

// The note: the engine's own sentence, then the pruned and skipped suffixes when not zero.
// Whatever the scan or the engine could not read is one count: each is a real skip.
std::string snapshot_note(std::string_view base, std::uint64_t pruned, std::uint64_t skipped);

// The activity-log line naming what could not be read: the first five, then how many more.
// `skipped` is not empty.
std::string skipped_line(const std::vector<std::string>& skipped);

}  // namespace hk::snapshot_internal
