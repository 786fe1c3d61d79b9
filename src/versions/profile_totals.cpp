#include "versions/profile_totals.h"

#include "state/app_state.h"
#include "state/profiles_store.h"
#include "versions/index.h"

namespace hk {

void update_profile_after_snapshot(AppState& state, std::string_view profile_id,
                                   std::string_view time) {
  state.profiles.with([&](std::vector<BackupProfile>& profiles) {
    BackupProfile* profile = find_profile(profiles, profile_id);
    if (profile == nullptr) return;
    profile->last_snapshot_at = std::string(time);
    auto cycle = lock_snapshot_index(state.data_dir, profile_id);  // a count between cycles
    auto versions = list_snapshot_summaries(state.data_dir, profile_id);
    profile->snapshot_count = versions ? versions->size() : profile->snapshot_count + 1;
  });
  (void)save_profiles_to_disk(state);
}

}  // namespace hk
