/*
 * Runs a backup started by hand and lists a profile's stored versions. The run copies the profile,
 * describes its log lines and status moments as a set of steps, and hands these with the actual
 * work to reported_run, which receives the progress sink and the callbacks. On success the
 * profile's totals are updated before the closing log line is built. The command wrapper only
 * changes the form of the answer.
 */
#include "commands/backup.h"

#include <optional>

#include <fmt/format.h>

#include "engine/engine.h"
#include "operations/backup.h"
#include "state/app_state.h"
#include "state/run_marker.h"
#include "status/reported_run.h"
#include "versions/index.h"
#include "versions/profile_totals.h"

namespace hk {

Result<SnapshotRecord> trigger_snapshot(AppState& state, Shell& shell,
                                        const std::string& profile_id) {
  // Returns a copy, so the whole run uses the settings as they were at its start, even if the
  // profile list changes meanwhile. An unknown id ends the call before anything is marked or
  // reported.
  std::optional<BackupProfile> found = state.profiles.with(
      [&](const std::vector<BackupProfile>& profiles) -> std::optional<BackupProfile> {
        for (const BackupProfile& profile : profiles)
          if (profile.id == profile_id) return profile;
        return std::nullopt;
      });
  if (!found) return fail("找不到設定檔：" + profile_id);
  const BackupProfile& profile = *found;
  const std::string& name = profile.name;
  // A named local, not a temporary, so it lives until the function returns and spans the whole
  // run, including the reporting of its outcome.
  const MarkedBackup marked(state.data_dir, profile.id, name);

  // The callbacks capture name, profile, state and shell by reference, so they must not be kept or
  // called after this function returns.
  RunSteps<SnapshotRecord> steps{
      .start_line = fmt::format("開始建立手動快照：「{}」（{}）", name, profile.source_path),
      .spin_tray = true,
      .facts = StatusFacts{.name = name},
      .started = StatusMoment::manual_started,
      .failed = StatusMoment::manual_failed,
      .succeeded = StatusMoment::manual_succeeded,
      .on_progress =
          [&](ProgressEvent event) {
            // Each event builds fresh facts; its paused flag alone decides which of the two
            // moments is announced.
            StatusFacts facts{
                .name = name, .percent = event.percent, .current_file = event.current_file};
            announce_status(
                shell, state,
                event.paused ? StatusMoment::manual_paused : StatusMoment::manual_running, facts);
          },
      // This handler already runs on a pool thread, so the work runs here; a throw inside it
      // is what an abnormal end of the worker means.
      .crash_text = "背景備份執行緒錯誤：",
      .unknown_crash_text = "背景備份執行緒錯誤：未知的例外",
      .failure_line =
          [&](const std::string& error) {
            return fmt::format("快照建立失敗：「{}」— {}", name, error);
          },
      .on_success =
          [&](const SnapshotRecord& record, StatusFacts& facts) {
            update_profile_after_snapshot(state, profile.id, record.created_at);
            // The file count is known only now, so it is added to the facts here, through the
            // reference the callback was given.
            facts.files = record.file_count;
            return fmt::format("快照建立成功：「{}」→ {}（{} 個檔案，共 {} bytes，引擎：{}）", name,
                               record.id, record.file_count, record.total_bytes,
                               engine_for(record).name());
          },
  };
  SnapshotRequest request{
      .data_dir = state.data_dir,
      .profile_id = profile.id,
      .source_path = profile.source_path,
      .target_type = profile.target_type,
      .target_path = profile.target_path,
      .max_snapshots = profile.max_snapshots,
      .exclusions = profile.exclusions,
      .log = &state.logs,
  };
  return reported_run(state, shell, std::move(steps), [&](const ProgressSink& sink) {
    OperationControl& control = *state.operation_control;
    // The control belongs to the shared state and outlives a single run. Without this reset, a
    // pause or cancel left from an earlier run would apply to the new one.
    control.paused.store(false);
    control.cancel_requested.store(false);
    return create_snapshot_with_progress(request, control, sink);
  });
}

// Answers ready-made Json, so the dispatcher's generic conversion never sees the SnapshotRecord
// itself; an error is passed on unchanged.
Result<Json> trigger_snapshot_command(AppState& state, Shell& shell,
                                      const std::string& profile_id) {
  Result<SnapshotRecord> record = trigger_snapshot(state, shell, profile_id);
  if (!record) return std::unexpected(std::move(record).error());
  return json_text(snapshot_record_compact_text(*record));
}

Result<std::vector<SnapshotRecord>> list_snapshots_command(AppState& state,
                                                           const std::string& profile_id) {
  return list_snapshots(state.data_dir, profile_id);
}

}  // namespace hk
