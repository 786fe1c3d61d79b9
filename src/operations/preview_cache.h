// The preview cache: files of versions extracted for viewing live in "tidewatch-preview" in
// the system temporary folder until the application quits.
#pragma once

#include <filesystem>

namespace hk {

std::filesystem::path preview_cache_dir();

// Removes the cache with everything in it, ignoring every error (its absence included).
void cleanup_preview_cache();

}  // namespace hk
