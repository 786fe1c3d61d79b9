// Finding the two helper programs (kopia, rclone): in a development checkout's
// desktop/binaries first, then beside the executable and in the bundle's Resources. The
// search path of the environment is never consulted, so what runs is what we ship.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace hk {

// The candidates for `name`, in order. `cwd` and `exe_dir` are nothing when unknown.
std::vector<std::filesystem::path> binary_candidates(
    std::string_view name, const std::optional<std::filesystem::path>& cwd,
    const std::optional<std::filesystem::path>& exe_dir);

// The first candidate that is an existing regular file, or nothing; the working directory's
// candidates count only when it is a development checkout. Swallows every error.
std::optional<std::filesystem::path> find_binary(std::string_view name);

// How a caller looks a program up; `find_binary` unless a test chooses the programs.
using BinaryFinder = std::function<std::optional<std::filesystem::path>(std::string_view name)>;

// The folder of the running executable, when the host tells.
std::optional<std::filesystem::path> executable_dir();

}  // namespace hk
