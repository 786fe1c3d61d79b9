// Where the application keeps its files: inside a development checkout when run from one
// (its "data" folder), otherwise the host's place for an installed application.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/platform.h"

namespace hk {

// The native-shell folder of a development checkout, beside the front end's package.json.
inline constexpr const char* kDesktopFolderName = "desktop";

// The root of the development checkout that `cwd` is (its root, or its native-shell folder),
// or nothing: the one test of a development run, for the data directory and the programs.
std::optional<std::filesystem::path> development_checkout(const std::filesystem::path& cwd);

// `cwd` is the working directory, or nothing when it cannot be read.
std::filesystem::path resolve_data_dir(const std::optional<std::filesystem::path>& cwd,
                                       const platform::Environment& env,
                                       const platform::Platform& host);

// The data directory of this process.
std::filesystem::path resolve_data_dir();

}  // namespace hk
