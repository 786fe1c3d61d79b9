// The plain-copy engine used when no engine program is installed: each version's files copied
// into the data directory, under a temporary folder name until the version is complete.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

#include "engine/engine.h"

namespace hk {

inline constexpr std::string_view kCopyEngineName = "local-fallback";
inline constexpr std::string_view kFallbackNoteBase =
    "本機快照 Fallback 引擎（尚未偵測到 kopia 執行檔）";

// Copies one file with the fastest faithful copy the system offers (a clone where the file
// system shares blocks, else copy_file_range, else read and write), keeping its content and
// permission bits. `destination` must not exist. The error is the system's.
std::error_code copy_file_fast(const std::filesystem::path& source,
                               const std::filesystem::path& destination);

// The copy run of a backup (make_version.cpp).
Result<EngineRun> make_copy_version(const EngineInput& input);

}  // namespace hk
