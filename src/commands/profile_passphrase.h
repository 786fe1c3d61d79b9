// A profile's own encryption passphrase: checking a new one, taking one that opens the
// repository already at a destination, and changing it (the repository key is wrapped again;
// the data stays as it is). The passphrase reaches the engine only in its environment and
// is kept only in the desktop keyring and in this run's memory; no answer, log line or file
// of ours holds it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "profiles/profile.h"
#include "support/result.h"

namespace hk {

struct AppState;

// A passphrase the user may choose: at least kMinimumPassphraseLength characters, not only
// white space.
Result<void> check_new_passphrase(const std::string& passphrase);

// What the profile being added does with the repository at its destination, decided before
// it is listed: a repository there is connected with the password the profile will use. A
// password that does not open it fails, with kWrongPassphrase for an own passphrase and with
// kPassphraseNeeded for the derived one (the repository was made with a passphrase). Blocking.
Result<void> connect_new_profile(AppState& state, const BackupProfile& profile,
                                 const std::optional<std::string>& passphrase);

// The dialog's answer for a profile whose passphrase the keyring cannot give: checked against
// the repository, then kept in the keyring (or, if it refuses, for this run). Blocking.
Result<void> set_profile_passphrase(AppState& state, const std::string& profile_id,
                                    const std::string& passphrase);

// Changes the profile's password: to `passphrase`, or with none back to the derived one. The
// repository, where there is one, is re-keyed first; the keyring and profiles.json follow.
// Blocking.
Result<BackupProfile> change_profile_passphrase(AppState& state, const std::string& profile_id,
                                                const std::optional<std::string>& passphrase);

// The repositories at a local or NAS destination that no listed profile uses: the ids the
// add flow may carry on (`repository_id`).
std::vector<std::string> list_destination_repositories(AppState& state,
                                                       const std::string& target_type,
                                                       const std::string& target_path);

}  // namespace hk
