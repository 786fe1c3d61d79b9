#include "scheduler/lapse.h"

#include <algorithm>

namespace hk {

std::optional<std::int64_t> overdue_days(const BackupProfile& profile, Clock::time_point now) {
  using namespace std::chrono;
  if (!profile.enabled) return std::nullopt;
  const bool backed_up = profile.last_snapshot_at.has_value();
  std::optional<ParsedTime> since =
      parse_rfc3339(backed_up ? *profile.last_snapshot_at : profile.created_at);
  if (!since) return std::nullopt;
  // In whole seconds and the two fractions, as stored dates may lie outside the clock's range.
  const auto now_seconds = floor<seconds>(now);
  seconds whole = sys_seconds(now_seconds) - since->seconds;
  if (nanoseconds(now - now_seconds) < since->subsecond) whole -= seconds(1);
  const bool exact = nanoseconds(now - now_seconds) == since->subsecond;
  const seconds limit = backed_up ? seconds(kOverdueAfter) : seconds(kNeverBackedUpAfter);
  // A last backup must be more than the limit ago; a profile never backed up lapses when it
  // reaches the limit.
  const bool lapsed = backed_up ? (whole > limit || (whole == limit && !exact)) : whole >= limit;
  if (!lapsed) return std::nullopt;
  return std::max<std::int64_t>(1, whole.count() / (24 * 3600));
}

std::vector<Lapse> LapseWatch::started(const std::vector<BackupProfile>& profiles,
                                       Clock::time_point now) {
  std::vector<Lapse> lapses;
  for (const BackupProfile& profile : profiles) {
    std::optional<std::int64_t> days = overdue_days(profile, now);
    if (!days) continue;
    auto known = reported_.find(profile.id);
    if (known != reported_.end() && known->second == profile.last_snapshot_at) continue;
    reported_[profile.id] = profile.last_snapshot_at;
    lapses.push_back({profile.id, profile.name, *days});
  }
  return lapses;
}

}  // namespace hk
