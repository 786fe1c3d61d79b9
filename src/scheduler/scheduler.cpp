/*
 * Runs automatic backups from a thread that sleeps for a period and then takes one look at the
 * profiles. A look copies the profile list, reports new lapses, plans which backups to run,
 * removes those that must wait for power or network, runs the rest in turn and finally verifies
 * versions that are due. Between looks the Scheduler remembers which destinations are away, which
 * backups are held and which profiles keep failing, and these decide what the next look starts and
 * what it logs. SchedulerActivity brackets each look, so that a shell about to leave its loop can
 * shut out further ones.
 */
#include "scheduler/scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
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
#include "state/backup_conditions.h"
#include "state/profiles_store.h"
#include "state/run_marker.h"
#include "status/moments.h"
#include "status/reported_run.h"
#include "status/tray.h"
#include "versions/index.h"
#include "versions/profile_totals.h"

namespace hk {

namespace {

constexpr std::string_view kStartedMessage =
    "背景靜默排程器已啟動（支援外接硬碟插拔自動偵測與智慧增量補備份）";

// What a user changes in a profile; a failing profile changed in any of them starts afresh.
bool same_settings(const BackupProfile& a, const BackupProfile& b) {
  // Results of a run, such as last_snapshot_at, are left out: a change there must not count as an
  // edit and wipe the failure streak.
  return a.name == b.name && a.source_path == b.source_path && a.target_type == b.target_type &&
         a.target_path == b.target_path && a.schedule_mode == b.schedule_mode &&
         a.interval_minutes == b.interval_minutes && a.enabled == b.enabled &&
         a.max_snapshots == b.max_snapshots;
}

// An interval of 0 minutes becomes 1, so it gives 60 seconds; 15 minutes gives 900. Callers rule
// out intervals above kMaxIntervalMinutes first, which keeps the multiplication in range.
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
  // With no last backup, or one whose date cannot be read, there is nothing to count from, so the
  // profile is due at once.
  if (!profile.last_snapshot_at) return true;
  std::optional<ParsedTime> last = parse_rfc3339(*profile.last_snapshot_at);
  if (!last) return true;

  // elapsed >= interval, worked out in whole seconds plus the two fractions so that dates
  // beyond the clock's nanosecond range compare without overflow.
  const auto now_seconds = floor<seconds>(now);
  // floor rounds down, so this fraction is never negative and can be compared with the stored one.
  const nanoseconds now_fraction = now - now_seconds;
  const seconds whole = sys_seconds(now_seconds) - last->seconds;
  const seconds interval = interval_of(profile);
  // The fractions matter only when the whole seconds tie. With a 60 minute interval and a last
  // backup at 10:00:00.7, a look at 11:00:00.5 ties at 3600 and is not yet due, since .5 is less
  // than .7. A last backup in the future gives a negative difference and is not due either.
  if (whole != interval) return whole > interval;
  return now_fraction >= last->subsecond;
}

bool is_verification_due(std::optional<Clock::time_point> last_verified,
                         std::optional<Clock::time_point> first_version, Clock::time_point now) {
  // The first version counts only while no verification is on record; after that its date no
  // longer matters.
  if (last_verified) return verification_due(last_verified, now);
  return verification_due(first_version, now);
}

// Succeeds only from idle, in one atomic step, so a look cannot start once busy_or_close has
// closed the state.
bool SchedulerActivity::begin() {
  int expected = kIdle;
  return state_.compare_exchange_strong(expected, kRunning);
}

// Exchanges only running for idle, so a call in the closed state leaves it closed.
void SchedulerActivity::end() {
  int expected = kRunning;
  state_.compare_exchange_strong(expected, kIdle);
}

// Testing for idle and closing are one exchange, so no look can slip in between them. On failure
// `expected` holds the state found: running answers true, and already closed answers false again.
bool SchedulerActivity::busy_or_close() {
  int expected = kIdle;
  if (state_.compare_exchange_strong(expected, kClosed)) return false;
  return expected == kRunning;
}

Scheduler::Scheduler(AppState& state, Shell& shell, SchedulerOptions options)
    : state_(state), shell_(shell), options_(std::move(options)) {}

// Decides what this look would run and updates waiting_ and failing_ on the way. A returned
// destination or a held catch-up is planned whatever the schedule says; otherwise the profile must
// be due and past any retry delay.
std::vector<Scheduler::Planned> Scheduler::plan(const std::vector<BackupProfile>& profiles,
                                                Clock::time_point now) {
  std::vector<Planned> planned;
  for (const BackupProfile& profile : profiles) {
    auto failing = failing_.find(profile.id);
    // Edited settings may have cured the failure, so the retry delay is dropped and the next
    // failure counts as the first of a new streak.
    if (failing != failing_.end() && !same_settings(failing->second.profile, profile)) {
      failing_.erase(failing);
      failing = failing_.end();
    }
    if (is_target_available(profile.target_type, profile.target_path)) {
      auto held = held_.find(profile.id);
      // erase tells whether the profile had been waiting and ends the wait in the same step, so a
      // reconnection is noticed by one look only.
      if (waiting_.erase(profile.id) > 0) {
        if (failing != failing_.end()) failing_.erase(failing);
        push_log(
            state_, LogLevel::info,
            fmt::format("偵測到「{}」的目標硬碟已重新連接，立即執行自動補備份！", profile.name));
        planned.push_back({profile, true});
      } else if (held != held_.end() && held->second.reconnect) {
        // The waiting_ entry went when the destination came back, so a catch-up that was then held
        // survives only through this flag. Without it the backup would fall back to its normal
        // schedule.
        planned.push_back({profile, true});
      } else if (is_due(profile, now) &&
                 (failing == failing_.end() || now >= failing->second.next_try)) {
        planned.push_back({profile, false});
      }
    } else if (waiting_.insert(profile.id).second) {
      // Reached only when insert added the id, so one absence gives one log line however many
      // looks it lasts.
      push_log(
          state_, LogLevel::info,
          fmt::format("「{}」的目標硬碟／NAS 目前未連接，已進入安靜待命模式（插上後將自動補備份）",
                      profile.name));
    }
  }
  return planned;
}

// The order matters: plan must run first, as hold_back filters its result and the verification
// loop relies on the waiting_ set it has just updated. `now` is read once, so every decision and
// retry delay in a look counts from its start, even after a long backup.
void Scheduler::tick(std::stop_token stop) {
  const Clock::time_point now = options_.now();
  const std::vector<BackupProfile> profiles = state_.profiles.copy();
  // Lapses are judged on the list as copied, before this look's backups, so one is reported even
  // if a backup that follows would end it.
  for (const Lapse& lapse : lapses_.started(profiles, now)) {
    auto profile = std::ranges::find(profiles, lapse.profile_id, &BackupProfile::id);
    if (profile != profiles.end()) lapse_started(lapse, *profile);
  }
  std::vector<Planned> going = plan(profiles, now);
  hold_back(going);
  for (const Planned& planned : going) {
    if (stop.stop_requested()) return;
    back_up(planned, stop, now);
  }
  for (const BackupProfile& profile : profiles) {
    if (stop.stop_requested()) return;
    if (profile.enabled && !waiting_.contains(profile.id)) verify_if_due(profile, now, stop);
  }
}

// Reads the versions from the data directory, not from the look's copy of the profiles, so a
// backup made earlier in the same look is taken into account. A profile without versions is left
// alone.
void Scheduler::verify_if_due(const BackupProfile& profile, Clock::time_point now,
                              const std::stop_token& stop) {
  auto versions = list_snapshot_summaries(state_.data_dir, profile.id);
  if (!versions || versions->empty()) return;
  std::optional<Clock::time_point> first;
  if (std::optional<ParsedTime> created = parse_rfc3339(versions->front().created_at))
    first = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        created->seconds.time_since_epoch() + created->subsecond));
  if (!is_verification_due(last_verification(state_.data_dir, profile.id), first, now)) return;

  Result<VerifyResult> verified = options_.verify(VerifyRequest{state_.data_dir, profile.id, {}});
  // Recorded whatever the outcome: a damaged repository is announced once a period, not at
  // every look.
  if (auto recorded = record_verification(state_.data_dir, profile.id, now); !recorded)
    push_log(state_, LogLevel::warn, recorded.error());
  if (verified) {
    push_log(state_, LogLevel::success,
             fmt::format("定期版本驗證通過：「{}」版本 {} — {}", profile.name,
                         verified->snapshot_id, verified->message));
    return;
  }
  push_log(state_, LogLevel::error,
           fmt::format("定期版本驗證失敗：「{}」— {}", profile.name, verified.error()));
  if (stop.stop_requested()) return;  // the shell is going away (see back_up)
  StatusFacts facts{.name = profile.name, .error = verified.error()};
  announce_status(shell_, state_, StatusMoment::verification_failed, facts,
                  options_.notch_hide_after);
  announce_verification_failed(shell_, state_, profile, verified.error());
}

// Replaces `planned` with the backups that may go now, and rebuilds held_ from the rest. Comparing
// the old held_ with the new result shows which waits begin, change their reason or end, and only
// those are logged.
void Scheduler::hold_back(std::vector<Planned>& planned) {
  // With nothing planned but old waits on record the work must go on, so that those waits and
  // their tooltip are cleared.
  if (planned.empty() && held_.empty()) return;
  std::optional<platform::HostConditions> facts;
  const BackupConditions switches = load_backup_conditions(state_.data_dir);
  std::vector<Planned> going;
  std::map<std::string, Held> still;
  for (Planned& p : planned) {
    // Read for the first planned backup and reused for the others, so all of them are judged on
    // the same conditions.
    if (!facts) facts = options_.conditions();
    const Hold hold = backup_hold(*facts, switches, p.profile.target_type);
    auto was = held_.find(p.profile.id);
    const BackupProfile& profile = p.profile;
    if (hold == Hold::none) {
      if (was != held_.end())
        push_log(state_, LogLevel::info,
                 was->second.hold == Hold::low_battery
                     ? fmt::format("「{}」已接上電源或電量回升，繼續自動備份", profile.name)
                     : fmt::format("「{}」已回到非計量網路，繼續自動備份", profile.name));
      going.push_back(std::move(p));
      continue;
    }
    if (was == held_.end() || was->second.hold != hold)
      push_log(
          state_, LogLevel::info,
          hold == Hold::low_battery
              ? fmt::format("「{}」的自動備份等待接上電源（使用電池，電量 {:.0f}%，低於 {:.0f}%）",
                            profile.name, facts->battery_percent.value_or(0), kLowBatteryPercent)
              : fmt::format("「{}」的雲端備份等待非計量網路（目前為計量連線）", profile.name));
    // Keeps the reconnect flag, which plan needs at the next look to offer the catch-up again.
    still[profile.id] = Held{hold, p.reconnect};
  }
  // A wait whose backup is no longer planned (switched off, removed, destination away) ends
  // without a line: nothing waits any more.
  held_ = std::move(still);
  planned = std::move(going);

  std::string tooltip;
  // The tray has room for one reason: with several waits it is that of the lowest profile id, as
  // held_ is ordered by id.
  if (!held_.empty())
    tooltip = fmt::format("Harborkeep · {}", hold_tray_text(held_.begin()->second.hold));
  // The tray is updated only when the text changes; an empty text, once the last wait is over,
  // brings back the usual tooltip.
  if (tooltip != hold_tooltip_) {
    update_tray_status(shell_, std::nullopt,
                       tooltip.empty() ? tray_texts(StatusMoment::created, {}).tooltip : tooltip);
    hold_tooltip_ = std::move(tooltip);
  }
}

void Scheduler::lapse_started(const Lapse& lapse, const BackupProfile& profile) {
  push_log(state_, LogLevel::warn,
           fmt::format("「{}」已超過 {} 天未成功備份，請確認目的地並手動備份一次", lapse.name,
                       lapse.days));
  // The usual cause is a destination that has been away all along: the notification says so
  // when it still is.
  const bool away = !is_target_available(profile.target_type, profile.target_path);
  shell_.notify(lapse_notice(state_.interface_language.load(), profile, lapse.days, away));
  // The callback is optional, and calling an empty std::function would throw.
  if (options_.on_lapse_started) options_.on_lapse_started(lapse);
}

// The same error again raises the count, while a different one sets it back to 1 and so to the
// shortest delay.
bool Scheduler::record_failure(const BackupProfile& profile, const std::string& error,
                               Clock::time_point now) {
  auto [it, first] = failing_.try_emplace(profile.id, Failing{profile, error});
  Failing& failing = it->second;
  bool news = first || failing.error != error;
  failing.failures = news ? 1 : failing.failures + 1;
  failing.error = error;
  failing.profile = profile;
  constexpr std::size_t kSteps = std::size(kRetryDelays);
  // The first failure waits 20 seconds, the second a minute and the fifth an hour. From the sixth
  // on, min keeps the index at 4, so the hour repeats.
  failing.next_try = now + kRetryDelays[std::min(failing.failures, kSteps) - 1];
  return news;
}

// Runs one planned backup to its end. A smart profile is checked for changes first, even for a
// catch-up, and an unchanged source ends the call without a backup.
void Scheduler::back_up(const Planned& planned, const std::stop_token& stop,
                        Clock::time_point now) {
  const BackupProfile& profile = planned.profile;
  // A try after a failure says nothing unless its outcome is new.
  const bool retry = failing_.contains(profile.id);
  if (profile.schedule_mode == "smart") {
    Result<bool> changed =
        has_source_changed(state_.data_dir, profile.id, std::filesystem::path(profile.source_path),
                           profile.exclusions);
    if (!changed) {
      if (record_failure(profile, changed.error(), now))
        push_log(state_, LogLevel::warn,
                 fmt::format("智慧自動檢查略過：「{}」— {}", profile.name, changed.error()));
      return;
    }
    if (!*changed) {
      // A check that worked ends the failure streak even though no backup follows.
      failing_.erase(profile.id);
      update_profile_last_checked(state_, profile.id, rfc3339_local(options_.now()));
      push_log(state_, LogLevel::info,
               fmt::format("智慧自動巡檢：「{}」無檔案變動，已靜默略過", profile.name));
      return;
    }
  }

  const std::string label(planned.reconnect ? kScheduledCatchUp : kScheduledDue);
  // Created after the smart check, so a skipped profile leaves no marker; as a local it lasts
  // until the run below has been reported.
  const MarkedBackup marked(state_.data_dir, profile.id, profile.name);
  RunSteps<SnapshotRecord> steps{
      .start_line = retry ? std::string() : fmt::format("{}：「{}」", label, profile.name),
      .spin_tray = true,
      .facts = StatusFacts{.name = profile.name, .kind = label},
      .started = retry ? std::nullopt : std::optional(StatusMoment::scheduled_started),
      .failed = StatusMoment::scheduled_failed,
      .succeeded = StatusMoment::scheduled_succeeded,
      .hide_after = options_.notch_hide_after,
      .crash_text = "背景備份執行緒錯誤：",
      .unknown_crash_text = "背景備份執行緒錯誤：未知的例外",
      .failure_line =
          [&](const std::string& error) {
            return fmt::format("{}失敗：「{}」— {}", label, profile.name, error);
          },
      .failure_is_news =
          [&](const std::string& error) { return record_failure(profile, error, now); },
      // Only the first failure after a success reaches the desktop: the retries that follow,
      // failing as before or otherwise, belong to the same streak.
      .on_failure =
          [&](const std::string& error) {
            // `retry` was read before record_failure could add an entry for this very run, so the
            // first failure still counts as one.
            if (!retry && !stop.stop_requested())
              shell_.notify(backup_failed_notice(state_.interface_language.load(), profile, error));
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
  auto done = reported_run(state_, shell_, std::move(steps), [&](const ProgressSink&) {
    return options_.backup(SnapshotRequest{
        state_.data_dir, profile.id, profile.source_path, profile.target_type, profile.target_path,
        profile.max_snapshots, profile.exclusions, &state_.logs});
  });
  // Ends the streak, so a later failure is announced and notified as a first one again.
  if (done) failing_.erase(profile.id);
}

std::jthread start_scheduler(Shell& shell, AppState& state, SchedulerActivity& activity,
                             SchedulerOptions options) {
  auto body = [&shell, &state, &activity, options = std::move(options)](std::stop_token stop) {
    push_log(state, LogLevel::info, std::string(kStartedMessage));
    // Built on the new thread and used only there, so its maps need no lock.
    Scheduler scheduler(state, shell, options);
    std::mutex mutex;
    std::condition_variable_any wake;  // only a stop request wakes it early
    while (true) {
      {
        std::unique_lock lock(mutex);
        // The predicate stays false, so the wait ends only after the full period or on a stop
        // request. The first look therefore comes one period after the start.
        wake.wait_for(lock, stop, options.period, [] { return false; });
      }
      // The stop is tested first, so begin is not called, and the activity not left running, when
      // the thread is about to end.
      if (stop.stop_requested() || !activity.begin()) return;
      try {
        scheduler.tick(stop);
      } catch (const std::exception& e) {
        // Nothing of one look may end the thread; the next look starts afresh.
        std::fprintf(stderr, "harborkeep: scheduler: %s\n", e.what());
      }
      // Reached after a caught exception too; otherwise the activity would stay running and the
      // shell would be told it is busy for good.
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
