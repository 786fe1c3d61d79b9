/*
 * Imports the versions a backup repository already holds into a profile's index, then brings the
 * profile's totals and the activity log in line with the outcome. The profile is copied out of the
 * store first, and the import works on that copy. The counts of the outcome decide which follow-up
 * steps run.
 */
#include "commands/carry_on.h"

#include <fmt/format.h>

#include "operations/import_versions.h"
#include "state/activity_log.h"
#include "state/app_state.h"
#include "state/profiles_store.h"
#include "versions/profile_totals.h"

namespace hk {

void to_json(Json& json, const ImportAnswer& answer) {
  json = Json::object();
  json["imported"] = answer.imported;
  json["known"] = answer.known;
  json["unlisted"] = answer.unlisted;
}

Result<ImportAnswer> import_repository_versions_command(AppState& state,
                                                        const std::string& profile_id) {
  auto profile =
      state.profiles.with([&](std::vector<BackupProfile>& profiles) -> Result<BackupProfile> {
        BackupProfile* found = find_profile(profiles, profile_id);
        if (found == nullptr) return fail("找不到指定的設定檔");
        return *found;
      });
  if (!profile) return std::unexpected(std::move(profile).error());

  auto outcome = import_repository_versions(state.data_dir, *profile);
  if (!outcome) {
    push_log(state, LogLevel::warn,
             fmt::format("無法匯入「{}」備份倉庫中的既有版本：{}", profile->name, outcome.error()));
    return std::unexpected(std::move(outcome).error());
  }
  // A repeated run that adds nothing leaves the profile untouched and logs no import line. This
  // check also guards the next line, which dereferences newest without testing it.
  if (outcome->imported > 0) {
    update_profile_after_snapshot(state, profile->id, *outcome->newest);
    push_log(
        state, LogLevel::info,
        fmt::format("已自備份倉庫匯入「{}」的 {} 個既有版本", profile->name, outcome->imported));
  }
  // Checked separately from the import count, so one run can log both the INFO line and this
  // warning.
  if (outcome->unlisted > 0) {
    push_log(state, LogLevel::warn,
             fmt::format("「{}」有 {} 個匯入的版本無法讀取檔案清單，只能整份還原至新資料夾",
                         profile->name, outcome->unlisted));
  }
  return ImportAnswer{outcome->imported, outcome->known, outcome->unlisted};
}

}  // namespace hk
