// The plain-copy engine used when no engine program is installed: each version a copy of the
// source tree in the data directory, as `cp -a` would make it, under a temporary folder name
// until the version is complete. Files unchanged since the profile's newest version are hard
// links to its copies, so an unchanged version costs the folders only; deleting a version
// removes its own links, and the other versions keep theirs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "engine/engine.h"

namespace hk {

inline constexpr std::string_view kCopyEngineName = "local-fallback";
inline constexpr std::string_view kFallbackNoteBase =
    "本機快照 Fallback 引擎（尚未偵測到 kopia 執行檔）";

// The copy run of a backup (make_version.cpp).
Result<EngineRun> make_copy_version(const EngineInput& input);

// The bytes of `scanned` the newest version does not hold unchanged, each file once however
// many names it has (make_version.cpp).
std::uint64_t copy_expected_new_bytes(const SnapshotRequest& request,
                                      const std::vector<ScannedFile>& scanned, std::uint64_t total);

// The bytes that deleting the plain-copy `versions` would give back: the sizes of the files in
// their folders that nothing else holds a name of (stored_tree.cpp). A version whose folder
// cannot be opened counts its recorded size.
std::uint64_t copy_bytes_freed(const std::filesystem::path& data_dir, std::string_view profile_id,
                               const std::vector<const SnapshotRecord*>& versions);

// The whole stored tree of a version restored into the target (restore_tree.cpp).
Result<std::uint64_t> restore_copy_version(const VersionRestore& restore);

}  // namespace hk
