// profiles.json: the profile list between runs, and the write-backs other subsystems use.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "profiles/profile.h"
#include "support/result.h"

namespace hk {

struct AppState;

inline constexpr std::string_view kProfilesFileName = "profiles.json";

struct LoadedProfiles {
  std::vector<BackupProfile> profiles;
  bool file_unreadable = false;  // the file exists but is not a readable profile list
};

// Reads profiles.json of `data_dir`. Never fails: a missing, unreadable or invalid file gives
// an empty list, silently.
LoadedProfiles load_profiles(const std::filesystem::path& data_dir);

// Writes the whole list under the profiles lock, atomically. When the file on disk was found
// unreadable at start, it is first kept as "profiles.json.unreadable-<stamp>".
Result<void> save_profiles_to_disk(AppState& state);

// The first profile with `id`, or nullptr. Call with the profiles lock held.
BackupProfile* find_profile(std::vector<BackupProfile>& profiles, std::string_view id);

// Sets last_snapshot_at of one profile (when it exists) and saves; a save failure is ignored.
void update_profile_last_checked(AppState& state, std::string_view profile_id,
                                 std::string_view time);

}  // namespace hk
