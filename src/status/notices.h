// Desktop notifications, for what the user must not miss while the windows are closed: a
// scheduled backup that fails, a profile whose protection has lapsed (switched on, and no
// successful backup for more than a week: most often a destination that has been away all
// that time), and a verification that found damage. Routine successes send none. A condition
// that lasts (a failure retried at every look) is announced once, when it sets in, and again
// only after it has ended and come back. Texts follow the language the main page last
// reported, as its text pairs do.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "profiles/profile.h"
#include "shell/shell.h"
#include "state/app_state.h"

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

// The notifications, in `language`. `error` and `detail` are the core's own texts.
Notification backup_failed_notice(InterfaceLanguage language, const BackupProfile& profile,
                                  std::string_view error);
// `days` without a successful backup; `destination_away` when the destination cannot be
// reached now.
Notification lapse_notice(InterfaceLanguage language, const BackupProfile& profile,
                          std::int64_t days, bool destination_away);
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
