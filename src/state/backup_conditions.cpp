/*
 * Loads and saves the backup conditions as a small JSON file in the data directory. Loading never
 * reports an error: an unreadable, malformed or non-object file gives the default conditions.
 */
#include "state/backup_conditions.h"

#include "support/files.h"

namespace hk {

namespace {

// Only an explicit false turns a flag off; a missing key or a value such as 0 counts as on.
bool flag_or_on(const Json& json, const char* key) {
  auto it = json.find(key);
  return it == json.end() || !it->is_boolean() || it->get<bool>();
}

}  // namespace

void to_json(Json& json, const BackupConditions& conditions) {
  json = Json::object();
  json["wait_on_low_battery"] = conditions.wait_on_low_battery;
  json["wait_on_metered"] = conditions.wait_on_metered;
}

BackupConditions load_backup_conditions(const std::filesystem::path& data_dir) {
  auto text = read_file(data_dir / kBackupConditionsFileName);
  if (!text) return {};
  Result<Json> json = parse_json_strict(*text);
  if (!json || !json->is_object()) return {};
  return {.wait_on_low_battery = flag_or_on(*json, "wait_on_low_battery"),
          .wait_on_metered = flag_or_on(*json, "wait_on_metered")};
}

Result<void> save_backup_conditions(const std::filesystem::path& data_dir,
                                    const BackupConditions& conditions) {
  // Passing error keeps create_directories from throwing; the outcome of the write alone decides
  // the result.
  std::error_code error;
  std::filesystem::create_directories(data_dir, error);
  if (auto written = write_file_atomically(data_dir / kBackupConditionsFileName,
                                           dump_pretty(Json(conditions))))
    return fail("寫入備份條件設定失敗：" + written.message());
  return {};
}

}  // namespace hk
