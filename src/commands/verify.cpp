/*
 * Verifies one version of a profile, or the newest when no id is given, and logs the start and the
 * outcome. The profile is copied first, so an unknown id ends the command before any log line.
 */
#include "commands/verify.h"

#include <fmt/format.h>

#include "commands/restore.h"
#include "state/activity_log.h"
#include "state/app_state.h"

namespace hk {

Result<VerifyResult> verify_snapshot_command(AppState& state, const std::string& profile_id,
                                             const std::optional<std::string>& snapshot_id) {
  BackupProfile profile;
  HK_ASSIGN_OR_RETURN(profile, copy_of_profile(state, profile_id));
  push_log(state, LogLevel::info,
           fmt::format("開始驗證版本：「{}」{}", profile.name,
                       snapshot_id ? "版本 " + *snapshot_id : std::string("最新版本")));
  Result<VerifyResult> verified = verify_snapshot({state.data_dir, profile.id, snapshot_id});
  // Returning here keeps a failed check from being recorded as a verification.
  if (!verified) {
    push_log(state, LogLevel::error,
             fmt::format("版本驗證失敗：「{}」— {}", profile.name, verified.error()));
    return verified;
  }
  // The newest version checked here need not be checked again by the scheduler this period.
  if (!snapshot_id) (void)record_verification(state.data_dir, profile.id, Clock::now());
  // The id is taken from the result because, without a requested id, only the result tells which
  // version was checked.
  push_log(state, LogLevel::success,
           fmt::format("版本驗證通過：「{}」版本 {} — {}", profile.name, verified->snapshot_id,
                       verified->message));
  return verified;
}

}  // namespace hk
