// When a profile's protection has lapsed: it is switched on, and its last successful backup is
// more than 7 days old, or it has none a day after it was added. The pages show the same rule
// on the cards; the scheduler reacts once to each lapse.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "profiles/profile.h"
#include "support/time.h"

namespace hk {

inline constexpr std::chrono::hours kOverdueAfter{7 * 24};
inline constexpr std::chrono::hours kNeverBackedUpAfter{24};

// Whole days without a backup (at least 1) while the protection has lapsed; none otherwise,
// and none when the time it would count from cannot be read.
std::optional<std::int64_t> overdue_days(const BackupProfile& profile, Clock::time_point now);

struct Lapse {
  std::string profile_id;
  std::string name;
  std::int64_t days = 0;
};

// Remembers the lapses already reported, so that each is reported once: a lapse is one
// profile with one last backup (or none), so switching a profile off and on again, or a new
// look, does not report it again, while a backup that then lapses in its turn does.
class LapseWatch {
 public:
  // The lapses that begin at this look, in list order.
  std::vector<Lapse> started(const std::vector<BackupProfile>& profiles, Clock::time_point now);

 private:
  std::map<std::string, std::optional<std::string>> reported_;  // id -> its last backup then
};

}  // namespace hk
