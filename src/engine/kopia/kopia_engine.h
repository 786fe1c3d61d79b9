// The Kopia engine: versions kept in one encrypted, deduplicated repository per profile, made,
// restored and deleted by the Kopia program run as a child (its command lines: commands.h;
// its repositories: repository.h).
#pragma once

#include <string>
#include <string_view>

#include "engine/engine.h"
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

// The engine's snapshot run of a backup (make_version.cpp): `input.program` is the Kopia
// program.
Result<EngineRun> make_kopia_version(const EngineInput& input);

}  // namespace hk
