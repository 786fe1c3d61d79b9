// Test fixture: a small shell script standing in for a system tool or helper program.
#pragma once

#include <filesystem>
#include <string>

#include "testing/temp_dir.h"

namespace hk::testing {

// Writes `body` after a "#!/bin/sh" line to `file` and makes it executable.
inline std::filesystem::path write_script(const std::filesystem::path& file,
                                          const std::string& body) {
  write_text(file, "#!/bin/sh\n" + body);
  std::filesystem::permissions(file, std::filesystem::perms::owner_all |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec);
  return file;
}

}  // namespace hk::testing
