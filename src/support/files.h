// File helpers with the guarantees the product's state files need.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "support/result.h"

namespace hk {

// Replaces `path` with `contents` so that a crash at any moment leaves either the old file or
// the new one: writes a temporary file in the same folder, flushes it to disk, renames it over
// `path` and flushes the folder. On failure the temporary file is removed, `path` is untouched,
// and the error is the system's.
std::error_code write_file_atomically(const std::filesystem::path& path, std::string_view contents);

// Reads a whole file. The error is the system's description.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

}  // namespace hk
