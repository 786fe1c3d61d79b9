// The engine's command lines in one place: the prepared command with its environment, the
// per-profile configuration file and the repository password.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/process.h"

namespace hk {

inline constexpr const char* kPasswordPrefixOverride = "HARBORKEEP_PASSWORD_PREFIX";

// A Kopia command not yet started: KOPIA_PASSWORD = `password`, RCLONE_CONFIG = data dir /
// "rclone.conf", and RCLONE_CA_CERT = "/etc/ssl/cert.pem" only while that file exists. The
// caller adds the arguments and chooses the streams.
Command kopia_cmd(const std::filesystem::path& kopia, const std::filesystem::path& data_dir,
                  const std::string& password);

// data dir / "kopia-configs" / (profile id + ".config"). Pure; creates nothing.
std::filesystem::path kopia_config_path(const std::filesystem::path& data_dir,
                                        std::string_view profile_id);

// The password of a profile's repository: the build's password prefix (or, when set and not
// empty, the environment variable kPasswordPrefixOverride) followed by the id. Built at each
// use and never stored by the application.
std::string repository_password(std::string_view profile_id);

}  // namespace hk
