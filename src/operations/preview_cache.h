// The preview cache: files of versions extracted for viewing live in "tidewatch-preview" until
// the application quits. They are decrypted copies, so the cache is the user's alone: in
// $XDG_RUNTIME_DIR when that is set, else in a folder of this user's own in the system
// temporary folder ("harborkeep-<uid>"), made 0700.
#pragma once

#include <filesystem>

#include "platform/platform.h"
#include "support/result.h"

namespace hk {

std::filesystem::path preview_cache_dir(
    const platform::Environment& env = platform::process_environment());

// Makes the cache folder (and the per-user folder above it) where missing, 0700, and answers
// its path. Fails with "建立預覽暫存目錄失敗：{why}" when one of them is a link, not a folder,
// or owned by another user; takes access away from others where an older run left it open.
Result<std::filesystem::path> prepare_preview_cache(
    const platform::Environment& env = platform::process_environment());

// Removes the cache with everything in it, ignoring every error (its absence included).
void cleanup_preview_cache(const platform::Environment& env = platform::process_environment());

}  // namespace hk
