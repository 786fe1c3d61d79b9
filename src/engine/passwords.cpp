/*
 * Supplies the password that opens a profile's repository: one derived from the id, or the user's
 * own passphrase, sought first in this process's memory and then in the keyring. The functions
 * that handle passphrases share one Remembered object, whose mutex is held only while the map or
 * the store pointer is used and is released before the keyring is called. The others hand a
 * password to the engine to connect or rekey a repository, or list the repositories at a
 * destination.
 */
#include "engine/passwords.h"

#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "engine/kopia/commands.h"
#include "engine/kopia/repository.h"
#include "state/profiles_store.h"
#include "support/text.h"
#include "targets/binaries.h"

namespace hk {

namespace fs = std::filesystem;

namespace {

// What this run was given: a keyring that is locked later, or refused to keep a passphrase,
// must not stop the backups the user just unlocked.
struct Remembered {
  std::mutex mutex;
  std::map<platform::SecretKey, std::string> passphrases;  // guarded by mutex
  platform::SecretStore* store = nullptr;                  // guarded by mutex; null: the host's
};

// One instance for the whole process, created on first use; C++ makes that initialisation
// thread-safe.
Remembered& remembered() {
  static Remembered instance;
  return instance;
}

// The caller must hold r.mutex, as r.store is read here. The reference is then used after the lock
// is released, so a store that was set must outlive the calls using it.
platform::SecretStore& store_locked(Remembered& r) {
  return r.store != nullptr ? *r.store : platform::host_secret_store();
}

}  // namespace

// Saving and looking up must both build the key here: any change in the location text gives
// another key, and a passphrase kept under the old one is no longer found.
platform::SecretKey passphrase_key(const fs::path& data_dir, const BackupProfile& profile) {
  std::string location = profile.target_type == "cloud"
                             ? cloud_repository_text(profile.target_path, profile.id)
                             : path_text(local_repository_folder(
                                   data_dir, profile.id, profile.target_type, profile.target_path));
  return {profile.id, std::move(location)};
}

Result<std::string> profile_password(const fs::path& data_dir, const BackupProfile& profile) {
  // A derived password needs neither the lock nor the keyring.
  if (!profile.own_passphrase) return repository_password(profile.id);
  platform::SecretKey key = passphrase_key(data_dir, profile);
  Remembered& r = remembered();
  platform::SecretStore* store = nullptr;
  {
    std::lock_guard lock(r.mutex);
    if (auto found = r.passphrases.find(key); found != r.passphrases.end()) return found->second;
    store = &store_locked(r);
  }
  // The keyring is asked without the lock: it may take a while over D-Bus.
  auto secret = store->lookup(key);
  // A lookup that fails and one that finds nothing are separate cases, but both errors begin with
  // kPassphraseNeeded because callers test for that prefix.
  if (!secret) return fail(fmt::format("{}（{}）", kPassphraseNeeded, secret.error()));
  if (!*secret) return fail(fmt::format("{}（系統鑰匙圈中沒有此設定檔的密碼）", kPassphraseNeeded));
  // Only a success is remembered. After a failure the next call asks the keyring again, so
  // unlocking it later is enough.
  std::lock_guard lock(r.mutex);
  r.passphrases[key] = **secret;
  return **secret;
}

Result<std::string> profile_password(const fs::path& data_dir, std::string_view profile_id) {
  LoadedProfiles loaded = load_profiles(data_dir);
  for (const BackupProfile& profile : loaded.profiles)
    if (profile.id == profile_id) return profile_password(data_dir, profile);
  return repository_password(profile_id);
}

Result<void> keep_passphrase(const platform::SecretKey& key, const std::string& label,
                             const std::string& passphrase) {
  Remembered& r = remembered();
  platform::SecretStore* store = nullptr;
  {
    std::lock_guard lock(r.mutex);
    // Stored before the keyring is asked, so a refusal there cannot lose it for this run.
    r.passphrases[key] = passphrase;
    store = &store_locked(r);
  }
  return store->store(key, label, passphrase);
}

void remember_passphrase(const platform::SecretKey& key, const std::string& passphrase) {
  Remembered& r = remembered();
  std::lock_guard lock(r.mutex);
  r.passphrases[key] = passphrase;
}

void forget_passphrase(const platform::SecretKey& key) {
  Remembered& r = remembered();
  platform::SecretStore* store = nullptr;
  {
    std::lock_guard lock(r.mutex);
    r.passphrases.erase(key);
    store = &store_locked(r);
  }
  (void)store->remove(key);
}

std::string derived_password(std::string_view profile_id) {
  return repository_password(profile_id);
}

Result<bool> open_profile_repository(const fs::path& data_dir, const BackupProfile& profile,
                                     const std::string& password) {
  std::optional<fs::path> kopia = find_binary("kopia");
  // No program counts as "no repository", not as an error, unlike in rekey_profile_repository.
  if (!kopia) return false;
  return connect_existing_repository(*kopia, data_dir, profile.id, profile.target_type,
                                     profile.target_path, password);
}

// This function itself updates neither the remembered passphrase nor the keyring; the caller has
// to keep `replacement` under the profile's key after success.
Result<void> rekey_profile_repository(const fs::path& data_dir, const BackupProfile& profile,
                                      const std::string& current, const std::string& replacement) {
  std::optional<fs::path> kopia = find_binary("kopia");
  if (!kopia) return fail("找不到 Kopia 執行檔，無法變更加密密碼");
  return change_repository_password(*kopia, data_dir, profile.id, current, replacement);
}

std::vector<std::string> repositories_at(std::string_view target_type,
                                         std::string_view target_path) {
  std::vector<std::string> ids;
  if (target_type != "local" && target_type != "nas") return ids;
  if (trim(target_path).empty()) return ids;
  // parent_path() cuts off the part made from the id, so any id would do; what remains is the
  // folder holding the repositories.
  fs::path folder = local_repository_folder("", "x", target_type, target_path).parent_path();
  std::error_code error;
  // The error_code overloads do not throw: a missing or unreadable folder just ends the loop with
  // what was gathered so far.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::string name = path_text(it->path().filename());
    // Kept apart from `error`, which the loop condition tests: a failed check on one entry skips
    // that entry instead of ending the listing.
    std::error_code ignored;
    if (name.starts_with("prof-") && fs::exists(it->path() / "kopia.repository.f", ignored))
      ids.push_back(std::move(name));
  }
  // Directory iteration has no specified order.
  std::sort(ids.begin(), ids.end());
  return ids;
}

void use_secret_store(platform::SecretStore* store) {
  Remembered& r = remembered();
  std::lock_guard lock(r.mutex);
  r.store = store;
  // Passphrases read through the previous store must not answer for the new one.
  r.passphrases.clear();
}

}  // namespace hk
