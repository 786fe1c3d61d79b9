// The backup profile record and the two argument records of the add and change commands,
// with their JSON forms: keys are the field names in declaration order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace hk {

struct BackupProfile {
  std::string id;  // "prof-" + 17 digits of the creation time; never changes
  std::string name;
  std::string source_path;
  std::string target_type;  // "local", "nas" or "cloud", lower case
  std::string target_path;
  std::string schedule_mode;  // "smart", "interval" or "manual", lower case
  std::uint64_t interval_minutes = 1;
  bool enabled = true;
  std::string created_at;  // RFC 3339, local time with offset
  std::optional<std::string> last_snapshot_at;
  std::uint64_t snapshot_count = 0;
  std::optional<std::uint64_t> max_snapshots;
  // The user's own exclusion patterns (see exclusions.h); written only when there are some,
  // so that files of profiles without them stay as older versions wrote them.
  std::vector<std::string> exclusions;
  bool target_online = true;    // computed: availability rule
  bool is_system_disk = false;  // computed: system-disk rule
};

struct NewProfileInput {
  std::string name;
  std::string source_path;
  std::string target_type;
  std::string target_path;
  std::string schedule_mode;
  std::uint64_t interval_minutes = 1;
  bool enabled = true;
  std::vector<std::string> exclusions;  // optional in the arguments
};

struct UpdateProfileInput {
  std::string profile_id;
  std::string name;
  std::string target_type;
  std::string target_path;
  std::string schedule_mode;
  std::uint64_t interval_minutes = 1;
  std::optional<std::uint64_t> max_snapshots;
  std::optional<std::vector<std::string>> exclusions;  // absent: the profile keeps its own
};

// "smart": the mode of a profile that does not say.
std::string default_schedule_mode();

void to_json(Json& json, const BackupProfile& profile);

// Reads one stored profile. Lenient where stored files may predate a field (schedule_mode,
// last_snapshot_at, max_snapshots, exclusions); target_online and is_system_disk are never
// read; unknown keys are ignored; every other key is required with its type. No text may hold
// a NUL. The error names the field.
Result<BackupProfile> profile_from_json(const Json& json);

// The argument records: unknown keys ignored, no text holding a NUL, the error names the
// offending field.
Result<NewProfileInput> new_profile_input_from_json(const Json& json);
Result<UpdateProfileInput> update_profile_input_from_json(const Json& json);

// The whole profiles.json text, and its reader (fails when any one profile is unreadable).
std::string profiles_to_text(const std::vector<BackupProfile>& profiles);
Result<std::vector<BackupProfile>> profiles_from_text(std::string_view text);

}  // namespace hk
