// What the command implementations share: the invocation and its output streams, the
// password and connection file, and the paths and values the command line gives. Internal
// to the commands.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "cli.h"
#include "repository.h"

namespace hk::standin::internal {

struct Context {
  const Invocation& inv;
  std::FILE* out;
  std::FILE* err;
};

// KOPIA_PASSWORD, or an error naming it.
Result<std::string> password();

// --config-file, else the default connection file.
std::filesystem::path config_path(const Invocation& inv);

// Cleans a user-given folder path the way it is stored as a snapshot source.
std::string absolute_clean(const std::string& path);

struct Connected {
  std::filesystem::path config_file;
  ConnectionConfig config;
  Repository repo;
};

// The repository the connection file names, opened with the password.
Result<Connected> open_connected(const Invocation& inv);

// A count flag's value; nullopt for "inherit".
Result<std::optional<std::int64_t>> parse_count_or_inherit(const std::string& flag,
                                                           const std::string& value);

// The snapshot and restore commands (snapshot_commands.cpp).
Result<> snapshot_create(const Context& ctx);
Result<> snapshot_list(const Context& ctx);
Result<> snapshot_delete(const Context& ctx);
Result<> snapshot_verify(const Context& ctx);
Result<> restore(const Context& ctx);

// `ls` (list_command.cpp).
Result<> list_directory(const Context& ctx);

// `repository change-password` (change_password.cpp).
Result<> repository_change_password(const Context& ctx);

}  // namespace hk::standin::internal
