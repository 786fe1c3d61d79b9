// The command line: which commands and flags exist, and parsing an argument list into one
// invocation. Flags may come before, between or after the positional arguments, as
// "--flag value" or "--flag=value"; boolean flags also as "--no-flag".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "result.h"

namespace hk::standin {

enum class Command {
  kVersion,
  kRepositoryCreateFilesystem,
  kRepositoryConnectFilesystem,
  kRepositoryCreateRclone,
  kRepositoryConnectRclone,
  kRepositoryStatus,
  kRepositoryDisconnect,
  kRepositoryChangePassword,
  kPolicySet,
  kSnapshotCreate,
  kSnapshotList,
  kSnapshotDelete,
  kSnapshotVerify,
  kRestore,
  kList,
  kMaintenanceRun,
};

struct Invocation {
  Command command = Command::kVersion;
  std::vector<std::string> arguments;  // positional arguments after the command words
  // Value flags in the order given (repeatable ones keep every value).
  std::multimap<std::string, std::string> values;
  std::map<std::string, bool> switches;

  std::optional<std::string> value(const std::string& flag) const;  // the last one given
  std::vector<std::string> all_values(const std::string& flag) const;
  bool switch_or(const std::string& flag, bool fallback) const;
};

// Usage errors read "kopia: error: <what>, try --help".
Result<Invocation> parse_command_line(const std::vector<std::string>& args);

// The usage text printed for --help.
std::string usage_text();

}  // namespace hk::standin
