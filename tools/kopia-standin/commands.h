// The commands themselves: thin glue from a parsed invocation to the repository
// operations, printing what each one reports. Exit status 0 on success; on failure one
// line on stderr and status 1, with nothing on stdout that could read as success.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace hk::standin {

inline constexpr const char* kPasswordVariable = "KOPIA_PASSWORD";
// Set to 1 to create repositories with the cheapest key derivation (tests only).
inline constexpr const char* kCheapKdfVariable = "HARBORKEEP_STANDIN_CHEAP_KDF";

// Runs the command line `args` (without the program name).
int run_kopia(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace hk::standin
