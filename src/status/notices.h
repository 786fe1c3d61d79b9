// Desktop notifications, for what the user must not miss while the windows are closed: a
// scheduled backup that fails, a destination that has been away for more than a week while
// its profile is switched on, and a verification that found damage. Routine successes send
// none. A condition that lasts (a failure retried at every look, a destination that stays
// away) is announced once, when it sets in, and again only after it has ended and come back.
// Texts follow the language the main page last reported, as its text pairs do.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "profiles/profile.h"
#include "shell/shell.h"
#include "state/app_state.h"
#include "support/time.h"

namespace hk {

// Once per episode, by key (a profile id): the first raise() of an episode answers true,
// every later one false, until clear() ends the episode. One thread at a time.
class EpisodeGate {
 public:
  bool raise(const std::string& key) { return raised_.insert(key).second; }
  void clear(const std::string& key) { raised_.erase(key); }

 private:
  std::set<std::string> raised_;
};

// How long a destination may be away before its lapse is announced.
inline constexpr std::chrono::hours kAwayNoticeAfter{24 * 7};

// How long the destination of `profile` has been away at `now`, counted from the last moment
// it is known to have been reachable: the later of `seen_reachable` (a look of this process),
// the profile's last version or check (made while it was reachable) and its creation. None
// when none of them is known.
std::optional<Clock::duration> away_for(const BackupProfile& profile,
                                        std::optional<Clock::time_point> seen_reachable,
                                        Clock::time_point now);

// The notifications, in `language`. `error` and `detail` are the core's own texts.
Notification backup_failed_notice(InterfaceLanguage language, const BackupProfile& profile,
                                  std::string_view error);
Notification destination_away_notice(InterfaceLanguage language, const BackupProfile& profile,
                                     Clock::duration away);
Notification damage_found_notice(InterfaceLanguage language, const BackupProfile& profile,
                                 std::string_view detail);

// For the verification of a profile's versions: announces the damage it found (`detail`
// says what, in the core's words) in the current interface language. Any thread.
void announce_damage_found(Shell& shell, const AppState& state, const BackupProfile& profile,
                           std::string_view detail);

// Command set_interface_language: "en" makes the core's desktop texts English, any other
// value Chinese. Answers the language now in force ("en" or "zh-Hant").
std::string set_interface_language(AppState& state, const std::string& language);

}  // namespace hk
