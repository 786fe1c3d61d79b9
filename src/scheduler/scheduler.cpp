#include "scheduler/scheduler.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "operations/scan.h"
#include "profiles/destination_rules.h"
#include "shell/shell.h"
#include "state/activity_log.h"
#include "state/app_state.h"
#include "state/profiles_store.h"
#include "status/moments.h"
#include "status/reported_run.h"
#include "versions/profile_totals.h"

namespace hk {

namespace {

constexpr std::string_view kStartedMessage =
    "背景靜默排程器已啟動（支援外接硬碟插拔自動偵測與智慧增量補備份）";

std::chrono::seconds interval_of(const BackupProfile& profile) {
  if (profile.schedule_mode == "smart") return kSmartInterval;
  const std::uint64_t minutes = profile.interval_minutes <= 1 ? 1 : profile.interval_minutes;
  return std::chrono::seconds(static_cast<std::int64_t>(minutes) * 60);
}

}  // namespace

bool is_due(const BackupProfile& profile, Clock::time_point now) {
  using namespace std::chrono;
  if (!profile.enabled || profile.schedule_mode == "manual") return false;
  if (profile.schedule_mode != "smart" && profile.interval_minutes > kMaxIntervalMinutes)
    return false;
  if (!profile.last_snapshot_at) return true;
  std::optional<ParsedTime> last = parse_rfc3339(*profile.last_snapshot_at);
  if (!last) return true;

  // elapsed >= interval, worked out in whole seconds plus the two fractions so that dates
  // beyond the clock's nanosecond range compare without overflow.
  const auto now_seconds = floor<seconds>(now);
  const nanoseconds now_fraction = now - now_seconds;
  const seconds whole = sys_seconds(now_seconds) - last->seconds;
  const seconds interval = interval_of(profile);
  if (whole != interval) return whole > interval;
  return now_fraction >= last->subsecond;
}

bool SchedulerActivity::begin() {
  int expected = kIdle;
  return state_.compare_exchange_strong(expected, kRunning);
}

void SchedulerActivity::end() {
  int expected = kRunning;
  state_.compare_exchange_strong(expected, kIdle);
}

bool SchedulerActivity::busy_or_close() {
  int expected = kIdle;
  if (state_.compare_exchange_strong(expected, kClosed)) return false;
  return expected == kRunning;
}

Scheduler::Scheduler(AppState& state, Shell& shell, SchedulerOptions options)
    : state_(state), shell_(shell), options_(std::move(options)) {}

std::vector<Scheduler::Planned> Scheduler::plan(const std::vector<BackupProfile>& profiles,
                                                Clock::time_point now) {
  std::vector<Planned> planned;
  for (const BackupProfile& profile : profiles) {
    if (is_target_available(profile.target_type, profile.target_path)) {
      if (waiting_.erase(profile.id) > 0) {
        push_log(
            state_, LogLevel::info,
            fmt::format("偵測到「{}」的目標硬碟已重新連接，立即執行自動補備份！", profile.name));
        planned.push_back({profile, true});
      } else if (is_due(profile, now)) {
        planned.push_back({profile, false});
      }
    } else if (waiting_.insert(profile.id).second) {
      push_log(
          state_, LogLevel::info,
          fmt::format("「{}」的目標硬碟／NAS 目前未連接，已進入安靜待命模式（插上後將自動補備份）",
                      profile.name));
    }
  }
  return planned;
}

void Scheduler::tick(std::stop_token stop) {
  const Clock::time_point now = options_.now();
  const std::vector<BackupProfile> profiles = state_.profiles.copy();
  for (const Planned& planned : plan(profiles, now)) {
    if (stop.stop_requested()) return;
    back_up(planned, stop);
  }
}

void Scheduler::back_up(const Planned& planned, const std::stop_token& stop) {
  const BackupProfile& profile = planned.profile;
  if (profile.schedule_mode == "smart") {
    Result<bool> changed =
        has_source_changed(state_.data_dir, profile.id, std::filesystem::path(profile.source_path));
    if (!changed) {
      push_log(state_, LogLevel::warn,
               fmt::format("智慧自動檢查略過：「{}」— {}", profile.name, changed.error()));
      return;
    }
    if (!*changed) {
      update_profile_last_checked(state_, profile.id, rfc3339_local(options_.now()));
      push_log(state_, LogLevel::info,
               fmt::format("智慧自動巡檢：「{}」無檔案變動，已靜默略過", profile.name));
      return;
    }
  }

  const std::string label(planned.reconnect ? kScheduledCatchUp : kScheduledDue);
  RunSteps<SnapshotRecord> steps{
      .start_line = fmt::format("{}：「{}」", label, profile.name),
      .spin_tray = true,
      .facts = StatusFacts{.name = profile.name, .kind = label},
      .started = StatusMoment::scheduled_started,
      .failed = StatusMoment::scheduled_failed,
      .succeeded = StatusMoment::scheduled_succeeded,
      .hide_after = options_.notch_hide_after,
      .failure_line =
          [&](const std::string& error) {
            return fmt::format("{}失敗：「{}」— {}", label, profile.name, error);
          },
      .on_success =
          [&](const SnapshotRecord& record, StatusFacts& facts) {
            update_profile_after_snapshot(state_, profile.id, record.created_at);
            facts.files = record.file_count;
            return fmt::format("{}完成：「{}」→ 版本 {}（{} 個檔案）", label, profile.name,
                               record.id, record.file_count);
          },
      // A stop comes when the shell is going away; its tray calls would wait for a loop that
      // may no longer run.
      .may_announce_outcome = [&] { return !stop.stop_requested(); },
  };
  (void)reported_run(state_, shell_, std::move(steps), [&](const ProgressSink&) {
    return options_.backup(SnapshotRequest{state_.data_dir, profile.id, profile.source_path,
                                           profile.target_type, profile.target_path,
                                           profile.max_snapshots, &state_.logs});
  });
}

std::jthread start_scheduler(Shell& shell, AppState& state, SchedulerActivity& activity,
                             SchedulerOptions options) {
  auto body = [&shell, &state, &activity, options = std::move(options)](std::stop_token stop) {
    push_log(state, LogLevel::info, std::string(kStartedMessage));
    Scheduler scheduler(state, shell, options);
    std::mutex mutex;
    std::condition_variable_any wake;  // only a stop request wakes it early
    while (true) {
      {
        std::unique_lock lock(mutex);
        wake.wait_for(lock, stop, options.period, [] { return false; });
      }
      if (stop.stop_requested() || !activity.begin()) return;
      try {
        scheduler.tick(stop);
      } catch (const std::exception& e) {
        // Nothing of one look may end the thread; the next look starts afresh.
        std::fprintf(stderr, "harborkeep: scheduler: %s\n", e.what());
      }
      activity.end();
    }
  };
  try {
    return std::jthread(std::move(body));
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    std::abort();
  }
}

}  // namespace hk
