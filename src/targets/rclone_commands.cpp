/*
 * Builds rclone command lines without starting them, and reads the version out of what one of them
 * prints. The remote-related builders all pass the config file explicitly, and the lsd and config
 * create builders also add the CA bundle.
 */
#include "targets/rclone_commands.h"

#include <system_error>

#include "support/text.h"

namespace hk {

namespace fs = std::filesystem;

void add_rclone_ca_cert(Command& command) {
  std::error_code error;
  // The error_code overload doesn't throw; a failed check counts as a missing file and leaves the
  // environment alone.
  if (fs::exists(kCaCertFile, error)) command.set_env("RCLONE_CA_CERT", kCaCertFile);
}

fs::path rclone_config_path(const fs::path& data_dir) {
  return data_dir / "rclone.conf";
}

Command rclone_version_cmd(const fs::path& rclone) {
  Command command(rclone);
  command.arg("--version").streams(Stdio::capture, Stdio::discard);
  return command;
}

Command rclone_lsd_cmd(const fs::path& rclone, std::string_view remote, const fs::path& config) {
  Command command(rclone);
  // Always our own file, even before it exists: without --config rclone would read the
  // user's own configuration and vouch for remotes the engine cannot reach.
  command.arg("lsd").arg(std::string(remote)).arg("--config").arg(config.string());
  add_rclone_ca_cert(command);
  return command;
}

Command rclone_listremotes_cmd(const fs::path& rclone, const fs::path& config) {
  Command command(rclone);
  command.arg("listremotes").arg("--long").arg("--config").arg(config.string());
  return command;
}

Command rclone_config_create_cmd(const fs::path& rclone, std::string_view name,
                                 std::string_view type, const std::vector<std::string>& settings,
                                 const fs::path& config) {
  Command command(rclone);
  command.arg("config").arg("create").arg(std::string(name)).arg(std::string(type));
  // Each setting stays a single argument, so spaces in a value don't split it.
  for (const std::string& setting : settings) command.arg(setting);
  command.arg("--config").arg(config.string());
  add_rclone_ca_cert(command);
  return command;
}

std::optional<std::string> parse_rclone_version(std::string_view out) {
  std::string_view line = out.substr(0, out.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string text = lossy_utf8(trim(line));
  if (text.empty()) return std::nullopt;
  std::size_t space = text.find_first_of(" \t");
  if (space == std::string::npos) return text;
  // Trimmed text can't end in a blank, so a word follows the gap. For "rclone   v1.66.0", space is
  // 6 and start is 9.
  std::size_t start = text.find_first_not_of(" \t", space);
  std::size_t end = text.find_first_of(" \t", start);
  // With no further blank, end is npos and the oversized count makes substr stop at the end of the
  // text.
  return text.substr(start, end - start);
}

}  // namespace hk
