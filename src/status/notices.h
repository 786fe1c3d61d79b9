// Desktop notifications, for what the user must not miss while the windows are closed: a
// scheduled backup that fails, a profile whose protection has lapsed (switched on, and no
// successful backup for more than a week: most often a destination that has been away all
// that time), and a verification that found damage. Routine successes send none. The callers
// announce a lasting condition once, when it sets in. Texts follow the language the main page
// last reported, as its text pairs do.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "profiles/profile.h"
#include "shell/shell.h"
#include "state/app_state.h"

namespace hk {

// The notifications, in `language`. `error` and `detail` are the core's own texts.
Notification backup_failed_notice(InterfaceLanguage language, const BackupProfile& profile,
                                  std::string_view error);
// `days` without a successful backup; `destination_away` when the destination cannot be
// reached now.
Notification lapse_notice(InterfaceLanguage language, const BackupProfile& profile,
                          std::int64_t days, bool destination_away);
Notification verification_failed_notice(InterfaceLanguage language, const BackupProfile& profile,
                                        std::string_view detail);

// For the verification of a profile's versions: announces that it failed (`detail` says why,
// in the core's words: the damage found, or what kept it from checking) in the current
// interface language. Any thread.
void announce_verification_failed(Shell& shell, const AppState& state, const BackupProfile& profile,
                                  std::string_view detail);

// Command set_interface_language: "en" makes the core's desktop texts English, any other
// value Chinese. Answers the language now in force ("en" or "zh-Hant").
std::string set_interface_language(AppState& state, const std::string& language);

}  // namespace hk
