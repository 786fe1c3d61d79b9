// The Kopia engine: versions kept in one encrypted, deduplicated repository per profile, made,
// restored and deleted by the Kopia program run as a child (its command lines: commands.h;
// its repositories: repository.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "engine/kopia/commands.h"
#include "support/result.h"
#include "versions/record.h"

namespace hk {

inline constexpr std::string_view kKopiaEngineName = "kopia";

// The note of a Kopia version before its suffixes.
std::string engine_note_base(std::string_view repository_location);

// The root object id of a Kopia version as the engine may receive it, or
// "此快照缺少 Kopia Root Object ID". An id that begins with "-" would reach the engine as an
// option, so it counts as missing.
Result<std::string> root_object_of(const SnapshotRecord& record);

// Takes out of `scanned` (files below `source`) every file the engine skipped: a skipped
// file by its exact bytes, everything under a skipped directory. Returns what left.
struct SkippedShare {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};
SkippedShare drop_skipped_files(std::vector<ScannedFile>& scanned,
                                const std::filesystem::path& source,
                                const std::vector<KopiaSkippedItem>& skipped);

// The activity log's lines about a run's skipped items (one line: the first few, then how
// many more) and its repairs (one per repaired blob, and one about older versions when the
// repairs could not store everything again). Empty when there is nothing to say.
std::vector<std::string> skipped_log_lines(const std::vector<KopiaSkippedItem>& skipped);
std::vector<std::string> repair_log_lines(const std::vector<KopiaRepair>& repairs);

// The engine's snapshot run of a backup (make_version.cpp): `input.program` is the Kopia
// program.
Result<EngineRun> make_kopia_version(const EngineInput& input);

}  // namespace hk
