// The profile's totals after a new version: its last time and its number of versions, written
// back to the profile list.
#pragma once

#include <string_view>

namespace hk {

struct AppState;

// Sets the profile's last_snapshot_at to `time` and its snapshot_count to the number of
// versions listed (the old count plus one when the index cannot be read), then saves the
// profiles, ignoring a save failure. Lists before taking the profiles lock and takes no index
// lock, so it never waits for a running prune while holding the profiles.
void update_profile_after_snapshot(AppState& state, std::string_view profile_id,
                                   std::string_view time);

}  // namespace hk
