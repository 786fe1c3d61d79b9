/*
 * Looks a profile up by id, takes a private copy, and passes its paths and settings to the restore
 * operations, leaving the outcome in the activity log. A whole-version restore runs inside
 * reported_run, which is given the log texts and the tray setting, while a single-file restore
 * writes its own log lines. Both make the copy before anything else, so an unknown profile fails
 * without a log line. The preview skips that lookup and passes the id straight on.
 */
#include "commands/restore.h"

#include <fmt/format.h>

#include "operations/preview.h"
#include "operations/single_file.h"
#include "platform/platform.h"
#include "state/app_state.h"
#include "state/profiles_store.h"
#include "status/reported_run.h"

namespace hk {

// The pointer from find_profile stays inside the lambda, because it points into the shared vector,
// which may change once `with` returns. Only the copied value, or nullopt for an unknown id,
// leaves it.
Result<BackupProfile> copy_of_profile(AppState& state, std::string_view profile_id) {
  auto profile = state.profiles.with([&](std::vector<BackupProfile>& profiles) {
    BackupProfile* found = find_profile(profiles, profile_id);
    return found ? std::optional<BackupProfile>(*found) : std::nullopt;
  });
  if (!profile) return fail(fmt::format("找不到設定檔：{}", profile_id));
  return std::move(*profile);
}

Result<RestoreResult> restore_snapshot(AppState& state, Shell& shell, const std::string& profile_id,
                                       const std::string& snapshot_id, const std::string& mode,
                                       const std::optional<std::string>& custom_destination) {
  BackupProfile profile;
  HK_ASSIGN_OR_RETURN(profile, copy_of_profile(state, profile_id));
  RunSteps<RestoreResult> steps{
      .start_line =
          fmt::format("開始還原快照：「{}」版本 {}（模式：{}）", profile.name, snapshot_id, mode),
      .spin_tray = true,
      .on_progress = [](ProgressEvent) {},
      // A page that cannot be told never stops the restore.
      .events_may_fail = true,
      .crash_text = "背景還原執行緒錯誤：",
      .unknown_crash_text = "背景還原執行緒錯誤：未知的例外",
      .failure_line = [](const std::string& error) { return "還原失敗：" + error; },
      .on_success = [](const RestoreResult& result, StatusFacts&) { return result.message; },
  };
  // The fields are filled by position and several are strings, so two swapped ones would still
  // compile. The lambda below borrows `request`, which therefore has to live until reported_run
  // returns.
  RestoreRequest request{
      state.data_dir,     profile.id,          snapshot_id,         profile.source_path, mode,
      custom_destination, profile.target_type, profile.target_path, profile.exclusions};
  return reported_run(state, shell, std::move(steps), [&](const ProgressSink& sink) {
    return restore_snapshot_with_progress(request, sink);
  });
}

Result<RestoreResult> restore_single_file_command(
    AppState& state, const std::string& profile_id, const std::string& snapshot_id,
    const std::string& relative_path, const std::string& mode,
    const std::optional<std::string>& custom_destination,
    const std::optional<std::string>& path_bytes) {
  BackupProfile profile;
  HK_ASSIGN_OR_RETURN(profile, copy_of_profile(state, profile_id));
  push_log(state, LogLevel::info,
           fmt::format("開始還原單一檔案：「{}」（版本 {}，模式：{}）", relative_path, snapshot_id,
                       mode));
  auto result = restore_single_file({state.data_dir, profile.id, snapshot_id, relative_path,
                                     profile.source_path, mode, custom_destination, path_bytes});
  if (!result) {
    // The prefix goes to the log only; the caller gets the operation's bare error.
    push_log(state, LogLevel::error, "單檔還原失敗：" + result.error());
    return result;
  }
  push_log(state, LogLevel::success, result->message);
  return result;
}

Result<std::string> preview_snapshot_file_command(AppState& state, const std::string& profile_id,
                                                  const std::string& snapshot_id,
                                                  const std::string& relative_path) {
  // The operation receives the log store itself, not the whole state.
  return preview_snapshot_file(state.logs, state.data_dir, platform::host_platform(),
                               platform::process_environment(), profile_id, snapshot_id,
                               relative_path);
}

}  // namespace hk
