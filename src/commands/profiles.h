// The five profile commands of the pages. Each runs on the shell's main thread, changes the
// list under the profiles lock, writes it through to profiles.json and logs one line. When the
// write fails the change is taken back, so the list never holds what the file does not.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "profiles/profile.h"
#include "support/result.h"
#include "support/time.h"

namespace hk {

struct AppState;

// Every profile with target_online and is_system_disk freshly computed; the stored list is
// not changed.
std::vector<BackupProfile> get_profiles(AppState& state);

Result<BackupProfile> add_profile(AppState& state, const NewProfileInput& input);
Result<BackupProfile> update_profile(AppState& state, const UpdateProfileInput& input);
Result<BackupProfile> toggle_profile(AppState& state, const std::string& profile_id);

// Removes the profile; with `purge_backups` also its versions, engine configuration and
// repositories in the data directory and on a local or NAS destination (never on a cloud).
Result<void> delete_profile(AppState& state, const std::string& profile_id,
                            std::optional<bool> purge_backups);

// The name a new profile gets when the user gives none: the source folder's last component,
// or "未命名資料夾" for a path without one (the root folder).
std::string default_profile_name(std::string_view source_path);

// "prof-" + local year, month, day, hour, minute, second and millisecond of `when`.
std::string profile_id_for(Clock::time_point when);

}  // namespace hk
