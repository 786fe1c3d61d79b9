/*
 * Prepares what a Kopia run needs: the command with its environment, the path of a profile's
 * configuration file, and the derived repository password.
 */
#include "kopia_bridge/engine.h"

#include <system_error>

#ifndef HARBORKEEP_PASSWORD_PREFIX
#error "HARBORKEEP_PASSWORD_PREFIX is a build setting (see CMakeLists.txt)"
#endif

namespace hk {

namespace fs = std::filesystem;

Command kopia_cmd(const fs::path& kopia, const fs::path& data_dir, const std::string& password) {
  Command command(kopia);
  // Passed in the environment, so the password is not among the command's arguments.
  command.set_env("KOPIA_PASSWORD", password);
  command.set_env("RCLONE_CONFIG", (data_dir / "rclone.conf").string());
  std::error_code error;
  if (fs::exists("/etc/ssl/cert.pem", error)) command.set_env("RCLONE_CA_CERT", "/etc/ssl/cert.pem");
  return command;
}

fs::path kopia_config_path(const fs::path& data_dir, std::string_view profile_id) {
  // The suffix joins the id first; `/` would make it a path component of its own.
  return data_dir / "kopia-configs" / (std::string(profile_id) + ".config");
}

std::string repository_password(std::string_view profile_id) {
  return std::string(HARBORKEEP_PASSWORD_PREFIX) + std::string(profile_id);
}

}  // namespace hk
