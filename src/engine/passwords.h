// Where a profile's repository password comes from: the built-in derivation (the password
// prefix followed by the id) for the profiles that have always used it, or the user's own
// passphrase, kept in the desktop keyring and, once given in this run, in memory. The
// passphrase is only ever handed to the engine in its environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secret_store.h"
#include "state/profiles_store.h"  // BackupProfile, as the store keeps it
#include "support/result.h"

namespace hk {

// The start of the error of a profile whose own passphrase cannot be had now (the keyring
// holds none, is locked or absent): the pages ask the user for it on seeing this.
inline constexpr std::string_view kPassphraseNeeded = "需要此設定檔的加密密碼";

// The error the engine's refusal of a passphrase is shown as.
inline constexpr std::string_view kWrongPassphrase = "加密密碼不正確，無法開啟此目的地的備份倉庫";

// The shortest passphrase the application accepts.
inline constexpr std::size_t kMinimumPassphraseLength = 8;

// The keyring key of a profile's passphrase: its id and its repository's location.
platform::SecretKey passphrase_key(const std::filesystem::path& data_dir,
                                   const BackupProfile& profile);

// The password of the repository of `profile`. Derived: always. Own passphrase: the one
// remembered in this run, else the keyring's; fails with kPassphraseNeeded and the reason.
// Blocking (the keyring is asked over D-Bus); any thread.
Result<std::string> profile_password(const std::filesystem::path& data_dir,
                                     const BackupProfile& profile);

// The same for a profile known by id only, read from profiles.json of `data_dir`; a profile
// that is not there (an engine run of tests, a profile just removed) has the derived one.
Result<std::string> profile_password(const std::filesystem::path& data_dir,
                                     std::string_view profile_id);

// Keeps `passphrase` for this run and in the keyring. The keyring's failure is returned; the
// passphrase stays remembered for this run either way.
Result<void> keep_passphrase(const platform::SecretKey& key, const std::string& label,
                             const std::string& passphrase);

// Remembers `passphrase` for this run only (a keyring that refused it).
void remember_passphrase(const platform::SecretKey& key, const std::string& passphrase);

// Forgets it in memory and in the keyring; the keyring's failure is ignored.
void forget_passphrase(const platform::SecretKey& key);

// The derived password of a profile id (the build's prefix followed by the id).
std::string derived_password(std::string_view profile_id);

// Connects the profile's engine configuration to the repository already at its destination,
// opened with `password`: true when there is one, false when there is none yet or no engine
// program to ask. kWrongPassphrase when `password` does not open it. Blocking.
Result<bool> open_profile_repository(const std::filesystem::path& data_dir,
                                     const BackupProfile& profile, const std::string& password);

// Wraps the key of the profile's repository, opened with `current`, under `replacement`; the
// data is not rewritten. Call after open_profile_repository said there is one. Blocking.
Result<void> rekey_profile_repository(const std::filesystem::path& data_dir,
                                      const BackupProfile& profile, const std::string& current,
                                      const std::string& replacement);

// The ids of the repositories a local or NAS destination holds (its "TidewatchRepo" folder's
// entries that are repositories), sorted; none for a cloud destination or an unreadable folder.
std::vector<std::string> repositories_at(std::string_view target_type,
                                         std::string_view target_path);

// The keyring the functions above use: the host's unless a test set another. Not owned;
// `nullptr` goes back to the host's. Also forgets what this run remembered.
void use_secret_store(platform::SecretStore* store);

}  // namespace hk
