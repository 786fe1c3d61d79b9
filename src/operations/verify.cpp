/*
 * Verifies a stored version by handing it to the engine its record names, and keeps the time of
 * each profile's last verification in a JSON file. verify_snapshot does not store that time
 * itself; record_verification is a separate call. last_verification reads the time back, and
 * verification_due compares it with the present without touching the disk.
 */
#include "operations/verify.h"

#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "engine/engine.h"
#include "operations/restore.h"
#include "support/files.h"
#include "versions/index.h"

namespace hk {

namespace fs = std::filesystem;

namespace {

// One read-modify-write of verifications.json at a time: the scheduler and a command may
// both finish a verification at once.
std::mutex& verifications_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Call with verifications_mutex held. A missing, unparsable or non-object file gives an empty
// object, so the next record_verification replaces a broken file.
Json read_verifications(const fs::path& data_dir) {
  auto text = read_file(verifications_path(data_dir));
  if (!text) return Json::object();
  auto parsed = parse_json_strict(*text);
  if (!parsed || !parsed->is_object()) return Json::object();
  return std::move(*parsed);
}

}  // namespace

void to_json(Json& json, const VerifyResult& result) {
  json = Json::object();
  json["ok"] = result.ok;
  json["snapshotId"] = result.snapshot_id;
  json["message"] = result.message;
}

Result<VerifyResult> verify_snapshot(const VerifyRequest& request, const BinaryFinder& find) {
  HK_RETURN_IF_ERROR(check_profile_id(request.profile_id));
  SnapshotRecord record;
  if (request.snapshot_id) {
    HK_ASSIGN_OR_RETURN(record,
                        find_version(request.data_dir, request.profile_id, *request.snapshot_id));
  } else {
    std::optional<SnapshotRecord> newest;
    HK_ASSIGN_OR_RETURN(newest, newest_snapshot(request.data_dir, request.profile_id));
    // An empty result is a lookup that worked but found no version; a lookup that failed has
    // already returned its own error above.
    if (!newest) return fail("此設定檔尚無任何版本");
    record = std::move(*newest);
  }
  std::string message;
  HK_ASSIGN_OR_RETURN(message, engine_for(record).verify_version(
                                   {request.data_dir, request.profile_id, record, find}));
  return VerifyResult{true, record.id, std::move(message)};
}

fs::path verifications_path(const fs::path& data_dir) {
  return data_dir / "verifications.json";
}

std::optional<Clock::time_point> last_verification(const fs::path& data_dir,
                                                   std::string_view profile_id) {
  std::lock_guard lock(verifications_mutex());
  Json all = read_verifications(data_dir);
  auto found = all.find(std::string(profile_id));
  if (found == all.end() || !found->is_string()) return std::nullopt;
  std::optional<ParsedTime> parsed = parse_rfc3339(found->get<std::string>());
  if (!parsed) return std::nullopt;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      parsed->seconds.time_since_epoch() + parsed->subsecond));
}

Result<void> record_verification(const fs::path& data_dir, std::string_view profile_id,
                                 Clock::time_point when) {
  // Held from the read to the write: otherwise two threads could start from the same contents and
  // the later write would drop the other's entry.
  std::lock_guard lock(verifications_mutex());
  Json all = read_verifications(data_dir);
  all[std::string(profile_id)] = rfc3339_local(when);
  if (std::error_code error = write_file_atomically(verifications_path(data_dir), all.dump(2)))
    return fail(fmt::format("寫入驗證紀錄失敗：{}", error.message()));
  return {};
}

bool verification_due(std::optional<Clock::time_point> last, Clock::time_point now) {
  if (!last) return true;
  // Tested before the subtraction: a future time gives a negative age, which would stay below the
  // interval until the clock caught up.
  if (*last > now) return true;
  // The bound is inclusive: an age of exactly 30 days is due, 29 days and 23 hours is not.
  return now - *last >= kVerifyInterval;
}

}  // namespace hk
