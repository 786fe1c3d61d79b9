// The versions of a repository carried on: the command that brings what the repository
// already holds into the profile's version index, run by the add flow right after a profile
// was added with `repository_id` (and safe to run again: it adds only what is missing).
#pragma once

#include <cstddef>
#include <string>

#include "support/json.h"
#include "support/result.h"

namespace hk {

struct AppState;

struct ImportAnswer {
  std::size_t imported = 0;
  std::size_t known = 0;
  std::size_t unlisted = 0;
};
void to_json(Json& json, const ImportAnswer& answer);

// The command `import_repository_versions` (asynchronous: runs the engine once per version).
// Writes the profile's last time and version count back when it added versions. A failure
// leaves the profile and its index as they were, logs a WARN line and is returned.
Result<ImportAnswer> import_repository_versions_command(AppState& state,
                                                        const std::string& profile_id);

}  // namespace hk
