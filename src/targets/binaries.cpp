/*
 * Builds an ordered list of places where a helper program may lie and returns the first that is a
 * regular file. binary_candidates only composes paths and touches no disk; find_binary feeds it
 * the working directory, if that is a development checkout, and the folder of the running
 * executable.
 */
#include "targets/binaries.h"

#include <system_error>

#include "state/data_dir.h"

namespace hk {

namespace fs = std::filesystem;

std::vector<fs::path> binary_candidates(std::string_view name, const std::optional<fs::path>& cwd,
                                        const std::optional<fs::path>& exe_dir) {
  std::vector<fs::path> candidates;
  std::string plain(name);
  std::string exe = plain + ".exe";
  if (cwd) {
    for (const std::string& file : {plain, exe}) {
      candidates.push_back(*cwd / kDesktopFolderName / "binaries" / file);
      candidates.push_back(*cwd / "binaries" / file);
    }
  }
  if (exe_dir) {
    // Resources is a sibling of the executable's folder: /app/bin leads to /app/Resources.
    fs::path resources = exe_dir->parent_path() / "Resources";
    for (const std::string& file : {plain, exe}) {
      candidates.push_back(*exe_dir / "binaries" / file);
      candidates.push_back(*exe_dir / file);
      candidates.push_back(resources / "binaries" / file);
      candidates.push_back(resources / file);
    }
  }
  return candidates;
}

std::optional<fs::path> executable_dir() {
  std::error_code error;
  // This link is provided by Linux; where it cannot be read the result is nothing, and the
  // candidates beside the executable drop out.
  fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

std::optional<fs::path> find_binary(std::string_view name) {
  std::error_code error;
  fs::path cwd = fs::current_path(error);
  // Only a development run looks in the working directory: elsewhere whoever chose the folder
  // Harborkeep was started from would choose the engine that receives the repository password.
  std::optional<fs::path> working;
  if (!error && development_checkout(cwd)) working = cwd;
  for (const fs::path& candidate : binary_candidates(name, working, executable_dir())) {
    // An error here counts as "not this one", so the search moves on to the next candidate.
    if (fs::is_regular_file(candidate, error)) return candidate;
  }
  return std::nullopt;
}

}  // namespace hk
