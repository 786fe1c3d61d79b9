#include "versions/profile_totals.h"

#include "state/app_state.h"
#include "state/profiles_store.h"
#include "versions/index.h"

namespace hk {

void update_profile_after_snapshot(AppState& state, std::string_view profile_id,
                                   std::string_view time) {
  // Counted before the profiles lock is taken, and without the index lock: the index is only
  // ever replaced whole, so the listing sees a finished update cycle, and a long prune that
  // holds the index lock never keeps the profile list from the pages meanwhile.
  auto versions = list_snapshot_summaries(state.data_dir, profile_id);
  state.profiles.with([&](std::vector<BackupProfile>& profiles) {
    BackupProfile* profile = find_profile(profiles, profile_id);
    if (profile == nullptr) return;
    profile->last_snapshot_at = std::string(time);
    profile->snapshot_count = versions ? versions->size() : profile->snapshot_count + 1;
  });
  (void)save_profiles_to_disk(state);
}

}  // namespace hk
