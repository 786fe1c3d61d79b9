// The engine run of a backup: the repository made ready, the engine's snapshot command
// started and polled (its progress is not measured, so the shown percent advances with time),
// pause and cancel honoured between polls, and its answer read. A snapshot that fails against
// a connection taken on trust is followed by one check of it, and by one more snapshot when
// the connection was what failed.
#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "engine/kopia/commands.h"
#include "engine/kopia/kopia_engine.h"
#include "engine/kopia/repository.h"
#include "support/process.h"
#include "support/text.h"

namespace hk {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kRunningPoll{250};
constexpr std::chrono::milliseconds kPausedPoll{200};
// Time a cancelled engine gets to remove the packs of its unfinished run before it is killed;
// killed at once, it would leave them taking space on the destination.
constexpr std::chrono::seconds kCancelGrace{5};
// How often a running engine is asked whether it has exited, between two reports: an
// unchanged backup takes a fraction of a second, and waiting out a whole poll interval
// would add up to a quarter of a second to it.
constexpr std::chrono::milliseconds kExitCheck{10};

// Waits one interval, or less when the engine exits first; true when it has exited.
bool exits_within(Child& child, std::chrono::milliseconds interval) {
  auto until = std::chrono::steady_clock::now() + interval;
  while (!child.try_wait()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kExitCheck, until - now));
  }
  return true;
}

ProgressEvent engine_progress(const ScanTotals& totals, std::string text, std::uint8_t percent,
                              bool paused) {
  return progress(totals, std::move(text), percent, share_of(totals.files, percent),
                  share_of(totals.bytes, percent), paused);
}

// Starts the snapshot and polls it until it exits; `percent` goes on from where it stands. An
// error only for a start failure or a cancel: the engine's own failure is in the output.
Result<Output> run_snapshot(const EngineInput& in, const EngineProfile& engine,
                            std::uint8_t& percent) {
  auto started = Child::spawn(kopia_snapshot_create_cmd(engine, in.request.source_path));
  if (!started) return fail("啟動 Kopia 快照引擎失敗：" + started.error().message());
  Child& child = *started;

  const OperationControl& control = in.control;
  while (true) {
    if (control.cancel_requested.load()) {
      child.stop(kCancelGrace);
      (void)child.wait();
      return fail("已取消本次 Kopia 備份作業");
    }
    if (control.paused.load()) {
      in.sink(engine_progress(in.totals, "已暫停備份（點擊繼續恢復）", percent, true));
      std::this_thread::sleep_for(kPausedPoll);
      continue;
    }
    if (child.try_wait()) break;
    percent = next_engine_percent(percent);
    in.sink(engine_progress(in.totals, "區塊去重與 AES-256 加密寫入中...", percent, false));
    if (exits_within(child, kRunningPoll)) break;
  }
  return child.wait();
}

}  // namespace

Result<EngineRun> make_kopia_version(const EngineInput& in) {
  const fs::path& kopia = in.program;
  const SnapshotRequest& request = in.request;
  in.sink(progress(in.totals, "正在連線加密備份倉庫...", 15, 0, 0));
  RepositorySetup setup;
  HK_ASSIGN_OR_RETURN(
      setup, ensure_kopia_repository(kopia, request.data_dir, request.profile_id,
                                     request.source_path, request.target_type, request.target_path,
                                     find_binary, request.exclusions));
  auto engine = [&] {
    return EngineProfile{kopia, request.data_dir, setup.config,
                         repository_password(request.profile_id)};
  };

  std::uint8_t percent = kEngineStartPercent;
  Output output;
  HK_ASSIGN_OR_RETURN(output, run_snapshot(in, engine(), percent));
  if (!output.success() && !setup.connected_now) {
    // The configuration was taken without asking the engine; if it is what failed, the
    // repository is connected afresh and the snapshot tried once more.
    std::optional<RepositorySetup> fresh;
    HK_ASSIGN_OR_RETURN(
        fresh, reconnect_stale_kopia_repository(
                   kopia, request.data_dir, request.profile_id, request.source_path,
                   request.target_type, request.target_path, find_binary, request.exclusions));
    if (fresh) {
      setup = std::move(*fresh);
      HK_ASSIGN_OR_RETURN(output, run_snapshot(in, engine(), percent));
    }
  }
  if (!output.success()) {
    std::string detail = lossy_utf8(trim(output.err));
    return fail("Kopia 建立快照失敗：" +
                (detail.empty() ? std::string("請檢查目標路徑權限") : detail));
  }
  std::string_view answer = trim(output.out);
  if (auto parsed = parse_json_strict(answer); !parsed)
    return fail("解析 Kopia 快照回傳資料失敗：" + parsed.error());
  KopiaSnapshotOutput snapshot = parse_snapshot_output(answer);
  SkippedShare unstored =
      drop_skipped_files(in.scanned, fs::path(request.source_path), snapshot.skipped);

  SnapshotRecord record{
      .id = in.name.id,
      .profile_id = request.profile_id,
      .created_at = in.name.created_at,
      .engine = std::string(kKopiaEngineName),
      .file_count = in.totals.files - unstored.files,
      .total_bytes = in.totals.bytes - unstored.bytes,
      .storage_dir = setup.location,
      .note = engine_note_base(setup.location),
      .kopia_snapshot_id = std::move(snapshot.id),
      .kopia_root_oid = std::move(snapshot.root_object),
  };
  record.files.reserve(in.scanned.size());
  for (ScannedFile& file : in.scanned) record.files.push_back(std::move(file.entry));
  in.sink(progress(in.totals, "增量加密快照完成！", 100, in.totals.files, in.totals.bytes));
  EngineRun run{std::move(record), std::nullopt};
  // A folder the scan could not list is already counted in the note as the scan's own skip.
  for (const KopiaSkippedItem& item : snapshot.skipped) {
    std::string full = lossy_utf8((fs::path(request.source_path) / item.path_bytes).native());
    if (std::find(in.skipped.begin(), in.skipped.end(), full) == in.skipped.end())
      ++run.unreadable;
  }
  run.warnings = skipped_log_lines(snapshot.skipped);
  for (std::string& line : repair_log_lines(snapshot.repairs))
    run.warnings.push_back(std::move(line));
  return run;
}

}  // namespace hk
