#include "kopia_bridge/engine.h"

#include <cstdlib>
#include <string_view>

#include "targets/rclone_commands.h"

#ifndef HARBORKEEP_PASSWORD_PREFIX
#error "HARBORKEEP_PASSWORD_PREFIX is a build setting (see CMakeLists.txt)"
#endif

namespace hk {

namespace fs = std::filesystem;

static_assert(std::string_view(kNeverInherited[0]) == kPasswordPrefixOverride,
              "the password prefix override must never reach a child");

Command kopia_cmd(const fs::path& kopia, const fs::path& data_dir, const std::string& password) {
  Command command(kopia);
  command.set_env("KOPIA_PASSWORD", password);
  command.set_env("RCLONE_CONFIG", rclone_config_path(data_dir).string());
  add_rclone_ca_cert(command);
  return command;
}

fs::path kopia_config_path(const fs::path& data_dir, std::string_view profile_id) {
  return data_dir / "kopia-configs" / (std::string(profile_id) + ".config");
}

std::string repository_password(std::string_view profile_id) {
  // Tests run the application against repositories of their own making; the process runner
  // keeps this variable from every child.
  const char* override_prefix = std::getenv(kPasswordPrefixOverride);
  std::string prefix = override_prefix != nullptr && *override_prefix != '\0'
                           ? override_prefix
                           : HARBORKEEP_PASSWORD_PREFIX;
  return prefix + std::string(profile_id);
}

}  // namespace hk
