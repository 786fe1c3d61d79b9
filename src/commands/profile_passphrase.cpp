/*
 * Checks, takes and changes the password that opens a profile's repository. The commands given a
 * profile id copy the profile under the profiles lock and then call the engine on that copy, so
 * the list is not held during slow repository work. A password has to get past the repository
 * before it goes to the keyring, and the profile's own_passphrase flag is written after that. What
 * is kept is filed under passphrase_key, worked out from the data directory and the profile.
 */
#include "commands/profile_passphrase.h"

#include <fmt/format.h>

#include "engine/passwords.h"
#include "state/activity_log.h"
#include "state/app_state.h"
#include "state/profiles_store.h"
#include "support/text.h"

namespace hk {

namespace {

constexpr std::string_view kNoSuchProfile = "找不到指定的設定檔";

std::string keyring_label(const BackupProfile& profile) {
  return fmt::format("Harborkeep 加密密碼：{}", profile.name);
}

// Returns a copy, since a pointer into the list would be good only while the lock is held.
Result<BackupProfile> copy_of(AppState& state, const std::string& profile_id) {
  return state.profiles.with([&](std::vector<BackupProfile>& profiles) -> Result<BackupProfile> {
    BackupProfile* profile = find_profile(profiles, profile_id);
    if (profile == nullptr) return fail(std::string(kNoSuchProfile));
    return *profile;
  });
}

}  // namespace

Result<void> check_new_passphrase(const std::string& passphrase) {
  if (trim(passphrase).empty()) return fail("加密密碼不可為空");
  // The passphrase travels in an environment variable, whose value ends at its first NUL, so the
  // rest would be lost.
  if (passphrase.find('\0') != std::string::npos) return fail("加密密碼不可含有 NUL 字元");
  // Characters, not bytes: a Chinese passphrase of eight characters is as long as it looks.
  std::size_t characters = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). "密碼" is six bytes, four of
  // them continuations, and counts as 2.
  for (unsigned char c : passphrase)
    if ((c & 0xC0) != 0x80) ++characters;
  if (characters < kMinimumPassphraseLength)
    return fail(fmt::format("加密密碼至少需要 {} 個字元", kMinimumPassphraseLength));
  return {};
}

Result<void> connect_new_profile(AppState& state, const BackupProfile& profile,
                                 const std::optional<std::string>& passphrase) {
  // The derived password comes from the profile's id, so the caller must set the repository's id
  // on the profile first, as add_profile does.
  std::string password = passphrase ? *passphrase : derived_password(profile.id);
  auto opened = open_profile_repository(state.data_dir, profile, password);
  if (opened) return {};
  if (!passphrase && opened.error() == kWrongPassphrase)
    return fail(fmt::format("{}：此目的地的備份倉庫以自訂加密密碼保護", kPassphraseNeeded));
  return std::unexpected(std::move(opened).error());
}

Result<void> set_profile_passphrase(AppState& state, const std::string& profile_id,
                                    const std::string& passphrase) {
  BackupProfile profile;
  HK_ASSIGN_OR_RETURN(profile, copy_of(state, profile_id));
  if (!profile.own_passphrase) return fail("此設定檔未使用自訂加密密碼");
  // The length rule for new passphrases is not applied: this one has to match what the repository
  // was made with, however short.
  if (passphrase.empty()) return fail("加密密碼不可為空");
  // A passphrase that does not open the repository returns here, before the keyring is touched.
  HK_RETURN_IF_ERROR(open_profile_repository(state.data_dir, profile, passphrase));
  platform::SecretKey key = passphrase_key(state.data_dir, profile);
  // A keyring that refuses is a warning and not a failure, because the passphrase is still
  // remembered for this run.
  if (auto kept = keep_passphrase(key, keyring_label(profile), passphrase); !kept) {
    push_log(state, LogLevel::warn,
             fmt::format("「{}」的加密密碼無法存入系統鑰匙圈，僅在本次執行期間記住（{}）",
                         profile.name, kept.error()));
  } else {
    push_log(state, LogLevel::info, fmt::format("已解鎖「{}」的加密備份倉庫", profile.name));
  }
  return {};
}

Result<BackupProfile> change_profile_passphrase(AppState& state, const std::string& profile_id,
                                                const std::optional<std::string>& passphrase) {
  if (passphrase) HK_RETURN_IF_ERROR(check_new_passphrase(*passphrase));
  BackupProfile profile;
  HK_ASSIGN_OR_RETURN(profile, copy_of(state, profile_id));
  std::string current;
  // Without the current password the repository cannot be re-keyed, so a failure here ends the
  // command with nothing changed.
  HK_ASSIGN_OR_RETURN(current, profile_password(state.data_dir, profile));
  std::string replacement = passphrase ? *passphrase : derived_password(profile.id);

  // The repository first: until it takes the new password, the old one must stay where the
  // application finds it.
  bool has_repository = false;
  HK_ASSIGN_OR_RETURN(has_repository, open_profile_repository(state.data_dir, profile, current));
  if (has_repository) {
    HK_RETURN_IF_ERROR(rekey_profile_repository(state.data_dir, profile, current, replacement));
  }

  platform::SecretKey key = passphrase_key(state.data_dir, profile);
  // Starts out as success, so going back to the derived password, which keeps nothing, logs no
  // keyring warning below.
  Result<void> kept;
  if (passphrase)
    kept = keep_passphrase(key, keyring_label(profile), *passphrase);
  else
    forget_passphrase(key);
  bool before = profile.own_passphrase;
  BackupProfile changed;
  HK_ASSIGN_OR_RETURN(
      changed,
      state.profiles.with([&](std::vector<BackupProfile>& profiles) -> Result<BackupProfile> {
        // Looked up again because the lock was free during the engine's work. Writing just the
        // flag leaves other changes made meanwhile in place.
        BackupProfile* stored = find_profile(profiles, profile_id);
        if (stored == nullptr) return fail(std::string(kNoSuchProfile));
        stored->own_passphrase = passphrase.has_value();
        return *stored;
      }));
  if (auto saved = save_profiles_to_disk(state); !saved) {
    (void)state.profiles.with([&](std::vector<BackupProfile>& profiles) {
      if (BackupProfile* stored = find_profile(profiles, profile_id))
        stored->own_passphrase = before;
    });
    return std::unexpected(std::move(saved).error());
  }
  if (!kept)
    push_log(state, LogLevel::warn,
             fmt::format("「{}」的新加密密碼無法存入系統鑰匙圈，僅在本次執行期間記住（{}）",
                         profile.name, kept.error()));
  push_log(state, LogLevel::info,
           passphrase ? fmt::format("已變更「{}」的加密密碼", profile.name)
                      : fmt::format("「{}」已改回使用內建加密密碼", profile.name));
  return changed;
}

std::vector<std::string> list_destination_repositories(AppState& state,
                                                       const std::string& target_type,
                                                       const std::string& target_path) {
  // Lower-cased to the form in which add_profile and update_profile store the type.
  std::vector<std::string> ids = repositories_at(to_lower_ascii(target_type), target_path);
  state.profiles.with([&](std::vector<BackupProfile>& profiles) {
    // A repository's id is the id of the profile that uses it, so an id found in the list is
    // taken.
    std::erase_if(ids,
                  [&](const std::string& id) { return find_profile(profiles, id) != nullptr; });
  });
  return ids;
}

}  // namespace hk
