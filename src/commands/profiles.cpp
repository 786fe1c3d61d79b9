#include "commands/profiles.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "commands/profile_passphrase.h"
#include "engine/passwords.h"
#include "profiles/destination_rules.h"
#include "profiles/exclusions.h"
#include "state/activity_log.h"
#include "state/app_state.h"
#include "state/profiles_store.h"
#include "support/files.h"
#include "support/text.h"

namespace hk {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoSuchProfile = "找不到指定的設定檔";
constexpr std::string_view kEmptyTarget = "備份目的地路徑不可為空";

std::uint64_t at_least_one(std::uint64_t minutes) {
  return minutes == 0 ? 1 : minutes;
}

void refresh_destination_facts(BackupProfile& profile) {
  profile.target_online = is_target_available(profile.target_type, profile.target_path);
  profile.is_system_disk = is_system_disk_target(profile.target_type, profile.target_path);
}

// Runs `change` on the profile with `id` under the lock and returns a copy of the result, or
// "找不到指定的設定檔".
template <class Change>
Result<BackupProfile> change_profile(AppState& state, std::string_view id, Change change) {
  return state.profiles.with([&](std::vector<BackupProfile>& profiles) -> Result<BackupProfile> {
    BackupProfile* profile = find_profile(profiles, id);
    if (profile == nullptr) return fail(std::string(kNoSuchProfile));
    change(*profile);
    return *profile;
  });
}

// A plain-copy version keeps its folders' modes, read-only ones too, and may be deeper than
// a path can name: removed through folder handles.
void remove_ignoring_errors(const fs::path& path) {
  remove_tree(path);
}

void purge_profile_data(const AppState& state, const BackupProfile& profile) {
  // The id names folders: one that is not a single plain name (a hand-edited file could hold
  // "..") would aim the removal at the data directory itself or beyond it.
  if (!is_single_path_component(profile.id)) return;
  remove_ignoring_errors(state.data_dir / "snapshots" / profile.id);
  remove_ignoring_errors(state.data_dir / "kopia-configs" / (profile.id + ".config"));
  remove_ignoring_errors(state.data_dir / "kopia-repos" / profile.id);
  std::string_view target = trim(profile.target_path);
  if ((profile.target_type == "local" || profile.target_type == "nas") && !target.empty()) {
    remove_ignoring_errors(fs::path(target) / "TidewatchRepo" / profile.id);
    remove_ignoring_errors(fs::path(target) / "Shorewatch" / profile.id);
  }
}

}  // namespace

std::string default_profile_name(std::string_view source_path) {
  fs::path path = platform::lexically_clean(fs::path(source_path));
  if (!path.has_relative_path()) return "未命名資料夾";
  fs::path last = path.filename();
  if (last.empty() || last == "..") return "未命名資料夾";
  return path_text(last);
}

std::string profile_id_for(Clock::time_point when) {
  return fmt::format("prof-{}{:03}", format_local(when, "%Y%m%d%H%M%S"), millisecond_of(when));
}

std::vector<BackupProfile> get_profiles(AppState& state) {
  return state.profiles.with([](const std::vector<BackupProfile>& profiles) {
    std::vector<BackupProfile> copies = profiles;
    for (auto& copy : copies) refresh_destination_facts(copy);
    return copies;
  });
}

Result<BackupProfile> add_profile(AppState& state, const NewProfileInput& input) {
  std::string source(trim(input.source_path));
  std::string target(trim(input.target_path));
  if (source.empty()) return fail("來源資料夾路徑不可為空");
  if (target.empty()) return fail(std::string(kEmptyTarget));
  std::vector<std::string> exclusions;
  HK_ASSIGN_OR_RETURN(exclusions, clean_exclusions(input.exclusions));
  if (input.passphrase) HK_RETURN_IF_ERROR(check_new_passphrase(*input.passphrase));
  // The id names the repository's folder: only an id of our own form may be carried on.
  if (input.repository_id && (!input.repository_id->starts_with("prof-") ||
                              !is_single_path_component(*input.repository_id)))
    return fail("備份倉庫識別碼無效");

  Clock::time_point now = Clock::now();
  std::string_view given_name = trim(input.name);
  BackupProfile profile{
      .id = profile_id_for(now),
      .name = given_name.empty() ? default_profile_name(source) : std::string(given_name),
      .source_path = source,
      .target_type = to_lower_ascii(input.target_type),
      .target_path = target,
      .schedule_mode = to_lower_ascii(input.schedule_mode),
      .interval_minutes = at_least_one(input.interval_minutes),
      .enabled = input.enabled,
      .created_at = rfc3339_local(now),
      .exclusions = std::move(exclusions),
      .own_passphrase = input.passphrase.has_value(),
  };
  if (input.repository_id) {
    profile.id = *input.repository_id;
    // A repository already there must open with the password the profile will use, or the
    // profile's backups would fail one by one.
    HK_RETURN_IF_ERROR(connect_new_profile(state, profile, input.passphrase));
  }
  refresh_destination_facts(profile);

  bool id_taken = false;
  bool added = state.profiles.with([&](std::vector<BackupProfile>& profiles) {
    for (const auto& existing : profiles)
      if (existing.source_path == profile.source_path) return false;
    if (input.repository_id && find_profile(profiles, profile.id) != nullptr) {
      id_taken = true;
      return false;
    }
    // Two profiles added within one millisecond would share an id, and then a delete with
    // purge of one would remove the other's backups: step the id past any that is taken.
    for (Clock::time_point next = now; find_profile(profiles, profile.id) != nullptr;) {
      next += std::chrono::milliseconds(1);
      profile.id = profile_id_for(next);
    }
    profiles.push_back(profile);
    return true;
  });
  if (id_taken) return fail("這個備份倉庫已屬於保護清單中的設定檔");
  if (!added) return fail("這個路徑已經在保護清單中了，不需要重複加入");

  auto take_back = [&] {
    state.profiles.with([&](std::vector<BackupProfile>& profiles) {
      std::erase_if(profiles, [&](const BackupProfile& p) { return p.id == profile.id; });
    });
  };
  // Into the keyring before the profile is saved: a profile whose passphrase is nowhere
  // could never back up on its own.
  if (input.passphrase) {
    auto kept =
        keep_passphrase(passphrase_key(state.data_dir, profile),
                        fmt::format("Harborkeep 加密密碼：{}", profile.name), *input.passphrase);
    if (!kept) {
      forget_passphrase(passphrase_key(state.data_dir, profile));
      take_back();
      return fail(fmt::format("無法將加密密碼存入系統鑰匙圈：{}", kept.error()));
    }
  }
  if (auto saved = save_profiles_to_disk(state); !saved) {
    if (input.passphrase) forget_passphrase(passphrase_key(state.data_dir, profile));
    take_back();
    return std::unexpected(std::move(saved).error());
  }
  push_log(state, LogLevel::info,
           fmt::format("已新增保護資料夾：「{}」（來源：{} → 目標：[{}] {}）", profile.name,
                       profile.source_path, profile.target_type, profile.target_path));
  return profile;
}

Result<BackupProfile> update_profile(AppState& state, const UpdateProfileInput& input) {
  if (trim(input.target_path).empty()) return fail(std::string(kEmptyTarget));
  std::optional<std::vector<std::string>> exclusions;
  if (input.exclusions) HK_ASSIGN_OR_RETURN(exclusions, clean_exclusions(*input.exclusions));
  BackupProfile before, changed;
  HK_ASSIGN_OR_RETURN(changed, change_profile(state, input.profile_id, [&](BackupProfile& p) {
                        before = p;
                        if (std::string_view name = trim(input.name); !name.empty())
                          p.name = std::string(name);
                        p.target_type = to_lower_ascii(input.target_type);
                        p.target_path = std::string(trim(input.target_path));
                        p.schedule_mode = to_lower_ascii(input.schedule_mode);
                        p.interval_minutes = at_least_one(input.interval_minutes);
                        p.max_snapshots = input.max_snapshots;
                        if (exclusions) p.exclusions = std::move(*exclusions);
                        refresh_destination_facts(p);
                      }));
  if (auto saved = save_profiles_to_disk(state); !saved) {
    // Only what this command changed goes back: a backup may have written its totals since.
    (void)change_profile(state, input.profile_id, [&](BackupProfile& p) {
      p.name = before.name;
      p.target_type = before.target_type;
      p.target_path = before.target_path;
      p.schedule_mode = before.schedule_mode;
      p.interval_minutes = before.interval_minutes;
      p.max_snapshots = before.max_snapshots;
      p.exclusions = before.exclusions;
      refresh_destination_facts(p);
    });
    return std::unexpected(std::move(saved).error());
  }
  if (changed.own_passphrase) {
    // The passphrase follows the profile to its new destination; one the keyring cannot give
    // now is asked for at the next backup.
    platform::SecretKey old_key = passphrase_key(state.data_dir, before);
    platform::SecretKey new_key = passphrase_key(state.data_dir, changed);
    if (old_key != new_key) {
      if (auto secret = profile_password(state.data_dir, before)) {
        if (keep_passphrase(new_key, fmt::format("Harborkeep 加密密碼：{}", changed.name), *secret))
          forget_passphrase(old_key);
      }
    }
  }
  push_log(state, LogLevel::info,
           fmt::format("已更新保護設定：「{}」（模式：{}，間隔：{} 分鐘）", changed.name,
                       changed.schedule_mode, changed.interval_minutes));
  return changed;
}

Result<BackupProfile> toggle_profile(AppState& state, const std::string& profile_id) {
  BackupProfile changed;
  HK_ASSIGN_OR_RETURN(
      changed, change_profile(state, profile_id, [](BackupProfile& p) { p.enabled = !p.enabled; }));
  if (auto saved = save_profiles_to_disk(state); !saved) {
    (void)change_profile(state, profile_id,
                         [&](BackupProfile& p) { p.enabled = !changed.enabled; });
    return std::unexpected(std::move(saved).error());
  }
  push_log(state, LogLevel::info,
           fmt::format("已{}自動排程：「{}」", changed.enabled ? "啟用" : "暫停", changed.name));
  return changed;
}

Result<void> delete_profile(AppState& state, const std::string& profile_id,
                            std::optional<bool> purge_backups) {
  std::size_t position = 0;
  auto removed = state.profiles.with(
      [&](std::vector<BackupProfile>& profiles) -> std::optional<BackupProfile> {
        BackupProfile* profile = find_profile(profiles, profile_id);
        if (profile == nullptr) return std::nullopt;
        BackupProfile copy = std::move(*profile);
        position = static_cast<std::size_t>(profile - profiles.data());
        profiles.erase(profiles.begin() + static_cast<std::ptrdiff_t>(position));
        return copy;
      });
  if (!removed) return fail(std::string(kNoSuchProfile));
  if (auto saved = save_profiles_to_disk(state); !saved) {
    state.profiles.with([&](std::vector<BackupProfile>& profiles) {
      position = std::min(position, profiles.size());
      profiles.insert(profiles.begin() + static_cast<std::ptrdiff_t>(position), *removed);
    });
    return std::unexpected(std::move(saved).error());
  }
  if (purge_backups.value_or(false)) {
    purge_profile_data(state, *removed);
    // Kept otherwise: the versions left at the destination open with nothing else.
    if (removed->own_passphrase) forget_passphrase(passphrase_key(state.data_dir, *removed));
    push_log(state, LogLevel::warn,
             fmt::format("已移除「{}」並徹底清除其所有歷史備份檔以釋放硬碟空間", removed->name));
  } else {
    push_log(state, LogLevel::warn,
             fmt::format("已停止保護「{}」（已備份的歷史檔案仍安全保留）", removed->name));
  }
  return {};
}

}  // namespace hk
