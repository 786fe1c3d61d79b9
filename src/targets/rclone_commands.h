// The rclone command lines in one place: every call the application makes to rclone, with
// its arguments in order and the environment it needs. Callers choose nothing but the
// program path and the values; they start the command through the process runner.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace hk {

inline constexpr const char* kCaCertFile = "/etc/ssl/cert.pem";

// Sets RCLONE_CA_CERT to the system's CA bundle when that file exists at the moment of the
// call; rclone (and the engine running rclone) then trusts the same roots as the desktop.
void add_rclone_ca_cert(Command& command);

// data dir / "rclone.conf": the application's own remotes, never the user's rclone setup.
std::filesystem::path rclone_config_path(const std::filesystem::path& data_dir);

// `rclone --version`, standard output captured; nothing added to the environment.
Command rclone_version_cmd(const std::filesystem::path& rclone);

// `rclone lsd <remote:> --config <file>`; output captured.
// `remote` is the remote name with its colon; the caller refuses one that begins with "-".
Command rclone_lsd_cmd(const std::filesystem::path& rclone, std::string_view remote,
                       const std::filesystem::path& config);

// `rclone listremotes --long --config <file>`; output captured.
Command rclone_listremotes_cmd(const std::filesystem::path& rclone,
                               const std::filesystem::path& config);

// `rclone config create <name> <type> <settings…> --config <file>`; output captured.
// `settings` are "key=value" texts in the order given.
Command rclone_config_create_cmd(const std::filesystem::path& rclone, std::string_view name,
                                 std::string_view type, const std::vector<std::string>& settings,
                                 const std::filesystem::path& config);

// The version word of `rclone --version` output: the second word of the first line, the
// whole trimmed line when it has one word, nothing when it is empty.
std::optional<std::string> parse_rclone_version(std::string_view out);

}  // namespace hk
