// Snapshot policies: what to leave out, which errors to tolerate, how to compress and how
// many snapshots to keep. Stored per source path (or globally) in the repository; each
// change writes a new policy blob and then deletes the one it replaces.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "repository.h"

namespace hk::standin {

inline constexpr std::string_view kGlobalPolicyTarget = "(global)";

// How many snapshots each retention rule keeps. These defaults apply wherever no policy
// says otherwise; they make a snapshot command expire older snapshots.
struct RetentionPolicy {
  std::int64_t keep_latest = 10;
  std::int64_t keep_hourly = 48;
  std::int64_t keep_daily = 7;
  std::int64_t keep_weekly = 4;
  std::int64_t keep_monthly = 24;
  std::int64_t keep_annual = 3;
};

// A stored policy: every unset field is inherited from the parent folders' and the
// global policy.
struct Policy {
  std::optional<std::vector<std::string>> ignore;
  std::optional<bool> ignore_file_errors;
  std::optional<bool> ignore_dir_errors;
  std::optional<std::string> compression;
  std::optional<std::int64_t> keep_latest, keep_hourly, keep_daily, keep_weekly, keep_monthly,
      keep_annual;
};

// What one `policy set` call asks for. An optional that holds nullopt means "inherit".
struct PolicyChange {
  std::vector<std::string> add_ignore;
  std::vector<std::string> remove_ignore;
  bool clear_ignore = false;
  std::optional<std::optional<bool>> ignore_file_errors, ignore_dir_errors;
  std::optional<std::optional<std::string>> compression;
  std::optional<std::optional<std::int64_t>> keep_latest, keep_hourly, keep_daily, keep_weekly,
      keep_monthly, keep_annual;
};

// Applies `change`. Additions and removals come first and the clear last, so a call that
// both clears and adds ends with an empty list.
Policy apply_change(Policy policy, const PolicyChange& change);

// The policy in force for a source after inheritance.
struct EffectivePolicy {
  std::vector<std::string> ignore;
  bool ignore_file_errors = false;
  bool ignore_dir_errors = false;
  std::string compression = "none";
  RetentionPolicy retention;
};

// Stored policies by target: an absolute path or kGlobalPolicyTarget.
using PolicyMap = std::map<std::string, Policy>;

Result<PolicyMap> load_policies(const Repository& repo);
Result<> save_policy(const Repository& repo, const std::string& target, const Policy& policy);

// Nearest definition wins: the source's own, then each parent folder's, then the global.
EffectivePolicy effective_policy(const PolicyMap& policies, const std::string& source);

}  // namespace hk::standin
