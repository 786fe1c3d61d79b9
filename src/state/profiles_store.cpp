/*
 * Reads the profile list from profiles.json and writes it back whole. A file that cannot be read
 * loads as an empty list with a flag; while that flag is set in the state, a save first renames
 * the file aside and only then writes the new one.
 */
#include "state/profiles_store.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "state/app_state.h"
#include "support/files.h"
#include "support/time.h"

namespace hk {

namespace fs = std::filesystem;

LoadedProfiles load_profiles(const fs::path& data_dir) {
  fs::path file = data_dir / kProfilesFileName;
  std::error_code error;
  // symlink_status does not follow links, so a dangling link counts as an unreadable file and not
  // as a first start.
  if (!fs::exists(fs::symlink_status(file, error))) return {};
  auto text = read_file(file);
  if (!text) return {.file_unreadable = true};
  auto profiles = profiles_from_text(*text);
  if (!profiles) return {.file_unreadable = true};
  return {.profiles = std::move(*profiles)};
}

namespace {

// Moves the unreadable original aside so that the save about to replace it loses nothing.
std::error_code keep_unreadable_original(const fs::path& file) {
  fs::path kept = file;
  kept += ".unreadable-" + format_local(Clock::now(), "%Y%m%d_%H%M%S");
  // rename() would silently replace an earlier kept file. A second one within the same second
  // becomes, for example, ".unreadable-20260304_050607-2".
  for (int n = 2; fs::exists(fs::symlink_status(kept)); ++n) {
    kept = file;
    kept += fmt::format(".unreadable-{}-{}", format_local(Clock::now(), "%Y%m%d_%H%M%S"), n);
  }
  // ENOENT passes, because an original that is already gone needs no keeping.
  if (std::rename(file.c_str(), kept.c_str()) != 0 && errno != ENOENT)
    return {errno, std::generic_category()};
  return {};
}

}  // namespace

Result<void> save_profiles_to_disk(AppState& state) {
  std::error_code error;
  fs::create_directories(state.data_dir, error);
  if (error) return fail("建立資料目錄失敗：" + error.message());
  // Serializing and writing share one hold of the lock, so a slower save cannot put an older list
  // over a newer one.
  return state.profiles.with([&](const std::vector<BackupProfile>& profiles) -> Result<void> {
    std::string text;
    try {
      text = profiles_to_text(profiles);
    } catch (const std::exception& e) {
      return fail(std::string("序列化設定檔失敗：") + e.what());
    }
    fs::path file = state.data_dir / kProfilesFileName;
    if (state.profiles_file_unreadable.load()) {
      if (auto kept = keep_unreadable_original(file))
        return fail("寫入 profiles.json 失敗：" + kept.message());
      // Cleared only after the rename worked; a failed one ends the save with the original in
      // place, and the next save tries again.
      state.profiles_file_unreadable = false;
    }
    if (auto written = write_file_atomically(file, text))
      return fail("寫入 profiles.json 失敗：" + written.message());
    return {};
  });
}

// The pointer leads into the vector, so adding or removing profiles can invalidate it.
BackupProfile* find_profile(std::vector<BackupProfile>& profiles, std::string_view id) {
  auto it = std::find_if(profiles.begin(), profiles.end(),
                         [&](const BackupProfile& p) { return p.id == id; });
  return it == profiles.end() ? nullptr : &*it;
}

void update_profile_last_checked(AppState& state, std::string_view profile_id,
                                 std::string_view time) {
  // The save takes the profiles lock itself, so it follows after this block has ended.
  state.profiles.with([&](std::vector<BackupProfile>& profiles) {
    if (BackupProfile* profile = find_profile(profiles, profile_id))
      profile->last_snapshot_at = std::string(time);
  });
  (void)save_profiles_to_disk(state);
}

}  // namespace hk
