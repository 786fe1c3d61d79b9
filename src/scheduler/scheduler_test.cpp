/*
 * Exercises the scheduler one look at a time: a test sets up profiles, a clock and a fake backup,
 * calls tick(), then compares the exact log lines, backup requests, tray and notch calls and
 * stored dates. The fixture's fields feed the scheduler through the lambdas in options(), so
 * changing the clock, the host facts or the planned error between two ticks changes what the next
 * look sees. A Scheduler remembers waits, retry delays and announced failures between looks, which
 * makes the order of steps inside a test significant. The plain TEST cases cover the pure time
 * rules and the handshake between a look and the closing shell. One test runs the real thread
 * instead of calling tick() itself.
 */
#include "scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/passwords.h"
#include "operations/scan.h"
#include "operations/verify.h"
#include "state/activity_log.h"
#include "state/app_state.h"
#include "state/backup_conditions.h"
#include "status/notch.h"
#include "status/notices.h"
#include "testing/recording_shell.h"
#include "testing/temp_dir.h"
#include "testing/time_point.h"
#include "versions/index.h"

namespace hk {
namespace {

using namespace std::chrono_literals;
using testing::at;
using testing::RecordingShell;
using testing::ShellCall;
using testing::TempDir;
using testing::write_text;

// Checks the rule as a pure function of profile and time. The rows come in pairs one second either
// side of a limit, so a change from "at least" to "more than" would fail here.
TEST(IsDue, FollowsTheModeTable) {
  const Clock::time_point now = at("2026-03-01T12:00:00+08:00");
  struct Case {
    const char* what;
    std::string mode;
    // In interval mode 0 is treated as 1, and a value above kMaxIntervalMinutes is never due, not
    // even without a date. Smart mode ignores the field and uses a fixed 3600 s.
    std::uint64_t interval_minutes;
    bool enabled;
    // Kept as text so that rows can hold dates that do not parse. In interval mode such a date
    // counts as no date, which means due at once. Offsets are honoured: 23:45:01-04:00 on 28
    // February is 11:45:01+08:00 on 1 March, 14 min 59 s before now, so not yet due.
    std::optional<std::string> last;
    bool due;
  } cases[] = {
      {"interval 14 min 59 s ago", "interval", 15, true, "2026-03-01T11:45:01+08:00", false},
      {"interval 15 min exactly", "interval", 15, true, "2026-03-01T11:45:00+08:00", true},
      {"interval long ago", "interval", 15, true, "2025-01-01T00:00:00+08:00", true},
      {"interval, half a second short", "interval", 15, true, "2026-03-01T11:45:00.5+08:00", false},
      {"interval, another offset, due", "interval", 15, true, "2026-03-01T03:45:00Z", true},
      {"interval, another offset, 1 s short", "interval", 15, true, "2026-02-28T23:45:01-04:00",
       false},
      {"0 minutes is 1 minute: 59 s", "interval", 0, true, "2026-03-01T11:59:01+08:00", false},
      {"0 minutes is 1 minute: 60 s", "interval", 0, true, "2026-03-01T11:59:00+08:00", true},
      {"1 minute: 59 s", "interval", 1, true, "2026-03-01T11:59:01+08:00", false},
      {"1 minute: 60 s", "interval", 1, true, "2026-03-01T11:59:00+08:00", true},
      {"any other mode text is an interval", "weekly", 15, true, "2026-03-01T11:45:00+08:00", true},
      {"smart 3599 s", "smart", 1, true, "2026-03-01T11:00:01+08:00", false},
      {"smart 3600 s", "smart", 1, true, "2026-03-01T11:00:00+08:00", true},
      {"smart ignores interval_minutes", "smart", 600, true, "2026-03-01T11:00:00+08:00", true},
      {"smart without a date", "smart", 1, true, std::nullopt, true},
      {"manual without a date", "manual", 1, true, std::nullopt, false},
      {"manual long ago", "manual", 1, true, "2000-01-01T00:00:00Z", false},
      {"disabled without a date", "interval", 15, false, std::nullopt, false},
      {"disabled smart long ago", "smart", 1, false, "2000-01-01T00:00:00Z", false},
      {"no date: due at once", "interval", 15, true, std::nullopt, true},
      {"a date in words: due at once", "interval", 15, true, "2026年3月1日 上午11點", true},
      {"a date without offset: due at once", "interval", 15, true, "2026-03-01T12:00:00", true},
      {"an empty date: due at once", "interval", 15, true, "", true},
      {"a date in the future", "interval", 15, true, "2026-03-01T12:30:00+08:00", false},
      {"far in the future", "interval", 15, true, "9999-12-31T23:59:59Z", false},
      {"far in the past", "interval", 15, true, "0001-01-01T00:00:00Z", true},
      {"largest interval", "interval", kMaxIntervalMinutes, true, std::nullopt, true},
      {"too large an interval", "interval", kMaxIntervalMinutes + 1, true, std::nullopt, false},
      {"too large is ignored by smart", "smart", kMaxIntervalMinutes + 1, true, std::nullopt, true},
  };
  for (const Case& c : cases) {
    BackupProfile profile{.id = "prof-1",
                          .schedule_mode = c.mode,
                          .interval_minutes = c.interval_minutes,
                          .enabled = c.enabled,
                          .last_snapshot_at = c.last};
    EXPECT_EQ(is_due(profile, now), c.due) << c.what;
  }
  // The fraction of the current time counts too.
  BackupProfile half{.schedule_mode = "interval",
                     .interval_minutes = 15,
                     .last_snapshot_at = "2026-03-01T11:45:00.5+08:00"};
  // 11:45:00.5 plus 15 minutes is 12:00:00.5, so this look is one millisecond early and the next
  // one is exactly on time. Cutting either time to whole seconds would break one of the two
  // checks.
  EXPECT_FALSE(is_due(half, at("2026-03-01T12:00:00.499+08:00")));
  EXPECT_TRUE(is_due(half, at("2026-03-01T12:00:00.5+08:00")));
}

// busy_or_close() is more than a question: the call that answers false also closes the activity
// for good. Because asking and closing are one step, no look can slip in between the shell hearing
// "idle" and its exit.
TEST(SchedulerActivity, OnceTheShellHeardIdleNoLookStarts) {
  SchedulerActivity activity;
  ASSERT_TRUE(activity.begin());
  EXPECT_TRUE(activity.busy_or_close());  // a look runs: the shell keeps waiting
  activity.end();
  EXPECT_FALSE(activity.busy_or_close());  // idle: the shell may end
  // The refusal is permanent, and a refused begin() leaves nothing to end(): the activity still
  // reports idle afterwards.
  EXPECT_FALSE(activity.begin());
  EXPECT_FALSE(activity.busy_or_close());
}

// One profile "相片" backing up tmp/src to tmp/drive/Backups; "unplugging" removes tmp/drive,
// so the destination's parent is gone and the real availability rule says it is away.
struct SchedulerFixture : ::testing::Test {
  // Declared before state, which builds its data directory from it. Members are destroyed in
  // reverse order, so the directory also outlives the state.
  TempDir tmp;
  RecordingShell shell;
  AppState state{tmp / "data", {}};
  // The scheduler's clock. It stands still until a test assigns to it, so two ticks in a row
  // happen at the same instant.
  Clock::time_point now = at("2026-03-01T12:00:00+08:00");
  // Gets an entry for each backup attempted through options(), failed ones included, since the
  // request is stored before the planned error is returned.
  std::vector<SnapshotRequest> requests;
  std::vector<bool> animating_during;  // tray_animating as each backup saw it
  // While set, each backup fails with this text; while empty, backups succeed.
  std::optional<std::string> backup_error;
  // Moves on only when a backup succeeds, so the first success after any number of failures is
  // still snap-1.
  int next_snapshot = 1;
  platform::HostConditions facts;  // unknown unless a test says otherwise

  // The lambdas capture this and read the fields when called, so a test can change now, facts or
  // backup_error after the Scheduler was built. The two 1 ms times keep the real thread's looks
  // and the delayed notch hide from slowing the tests.
  SchedulerOptions options() {
    return {.backup = [this](const SnapshotRequest& request) -> Result<SnapshotRecord> {
              requests.push_back(request);
              animating_during.push_back(state.tray_animating->load());
              if (backup_error) return fail(*backup_error);
              return SnapshotRecord{.id = "snap-" + std::to_string(next_snapshot++),
                                    .profile_id = request.profile_id,
                                    .created_at = rfc3339_local(now),
                                    .engine = "local-fallback",
                                    .file_count = 3};
            },
            .now = [this] { return now; },
            .period = 1ms,
            .notch_hide_after = 1ms,
            .conditions = [this] { return facts; }};
  }

  // Creates the drive but not its Backups folder. The destination still counts as reachable,
  // because its parent exists.
  void SetUp() override {
    std::filesystem::create_directories(tmp / "drive");
    write_text(tmp / "src" / "a.txt", "a");
  }

  // Without a last date an interval or smart profile is due at the first look, while a manual one
  // is not. The id is fixed, so tests with several profiles must change it themselves.
  BackupProfile profile(std::string mode, std::optional<std::string> last = std::nullopt) {
    return {.id = "prof-1",
            .name = "相片",
            .source_path = (tmp / "src").string(),
            .target_type = "local",
            .target_path = (tmp / "drive" / "Backups").string(),
            .schedule_mode = std::move(mode),
            .interval_minutes = 15,
            .last_snapshot_at = std::move(last),
            .max_snapshots = 7};
  }
  // Replaces the whole list, dates included, so a date the scheduler has stored is lost and the
  // profile starts from the values given here.
  void set_profiles(std::vector<BackupProfile> profiles) {
    state.profiles.with([&](auto& list) { list = std::move(profiles); });
  }
  // Returns a copy of the first profile as it is now, so it must be called again after each tick
  // to see a moved date.
  BackupProfile stored() { return state.profiles.copy().at(0); }

  void plug(bool plugged) {
    if (plugged)
      std::filesystem::create_directories(tmp / "drive");
    else
      std::filesystem::remove_all(tmp / "drive");
  }

  // The log lines added since the last call, as "LEVEL message".
  std::size_t seen = 0;
  std::vector<std::string> new_logs() {
    std::vector<LogEntry> logs = get_logs(state);
    std::vector<std::string> out;
    for (std::size_t i = seen; i < logs.size(); ++i)
      out.push_back(logs[i].level + " " + logs[i].message);
    seen = logs.size();
    return out;
  }

  // A version whose file list is the source as it is now, so the change check says unchanged.
  void record_source_as_version() {
    std::vector<ScannedFile> files;
    std::vector<std::string> skipped;
    // A failed ASSERT in a helper leaves only the helper, not the test that called it, so the test
    // goes on with no version recorded.
    ASSERT_TRUE(scan_source_files(tmp / "src", tmp / "src", {}, files, skipped));
    // Brings the list into relative-path order before it is stored as the version's file list.
    sort_by_relative_path(files);
    SnapshotRecord record{.id = "snap-old",
                          .profile_id = "prof-1",
                          .created_at = "2026-03-01T10:00:00+08:00",
                          .engine = "local-fallback",
                          .file_count = files.size()};
    for (const ScannedFile& f : files) record.files.push_back(f.entry);
    ASSERT_TRUE(save_snapshot_index(state.data_dir, "prof-1", {record}));
  }

  // Waits until the delayed notch hide of a finished backup has reset the tray, so that no
  // thread uses the shell once the test ends.
  void wait_for_hide() {
    // The hide ends with two calls, the tooltip reset and then the title reset. Looking for the
    // tooltip in the last place but one therefore means that the title call has been recorded too.
    // The size check comes first because size() - 2 would wrap round on a shorter list.
    ASSERT_TRUE(shell.wait_for([](const std::vector<ShellCall>& calls) {
      return calls.size() >= 2 && calls[calls.size() - 2].call == "set_tray_tooltip" &&
             calls[calls.size() - 2].text == "Harborkeep · 自動保護中";
    }));
  }
};

const std::string kWaiting =
    "INFO 「相片」的目標硬碟／NAS 目前未連接，已進入安靜待命模式（插上後將自動補備份）";
const std::string kReconnected = "INFO 偵測到「相片」的目標硬碟已重新連接，立即執行自動補備份！";
// The version and the file count come from the fake backup, so this matches only the first success
// since next_snapshot was 1.
const std::vector<std::string> kDueBackup = {
    "INFO 背景靜默排程備份：「相片」",
    "SUCCESS 背景靜默排程備份完成：「相片」→ 版本 snap-1（3 個檔案）"};
// The reconnect line comes before the backup's own two lines, and the label differs from that of a
// scheduled backup.
const std::vector<std::string> kCatchUp = {
    kReconnected, "INFO 外接硬碟重連自動補備份：「相片」",
    "SUCCESS 外接硬碟重連自動補備份完成：「相片」→ 版本 snap-1（3 個檔案）"};

// Runs each case as a series of looks on one Scheduler, because the interesting decisions depend
// on what the previous look found. The clock never moves here: whatever changes between looks
// comes from the drive, the stored date or the scheduler's memory.
TEST_F(SchedulerFixture, DecidesEachLookFromAvailabilityWaitingAndTheSchedule) {
  struct Step {
    // Applied before the look. The logs must match exactly, so an empty list states that the look
    // was silent.
    bool plugged;
    std::vector<std::string> logs;
  };
  struct Case {
    const char* what;
    BackupProfile profile;
    std::optional<std::string> backup_error;
    std::vector<Step> steps;
  };
  set_notch_mode(state, "off");  // the texts are the other tests' business
  BackupProfile disabled = profile("interval");
  disabled.enabled = false;
  BackupProfile cloud = profile("interval");
  // The target path stays the local one. When the drive is removed the profile still backs up,
  // which shows that the type alone exempts it from the availability rule.
  cloud.target_type = "cloud";
  const Case cases[] = {
      {"manual: never, except once right after a reconnect",
       profile("manual"),
       std::nullopt,
       {{true, {}}, {false, {kWaiting}}, {false, {}}, {true, kCatchUp}, {true, {}}}},
      {"disabled: backed up once on reconnect, with the catch-up label",
       disabled,
       std::nullopt,
       {{true, {}}, {false, {kWaiting}}, {true, kCatchUp}, {true, {}}}},
      {"due without a date; not again once the record moved last_snapshot_at",
       profile("interval"),
       std::nullopt,
       {{true, kDueBackup}, {true, {}}}},
      {"due while away: waits quietly, then catches up",
       profile("interval"),
       std::nullopt,
       {{false, {kWaiting}}, {false, {}}, {true, kCatchUp}, {true, {}}}},
      {"a failed backup stays due but waits before it is tried again",
       profile("interval"),
       "磁碟已滿",
       {{true,
         {"INFO 背景靜默排程備份：「相片」", "ERROR 背景靜默排程備份失敗：「相片」— 磁碟已滿"}},
        {true, {}}}},
      {"a cloud destination is always reachable: it never waits",
       cloud,
       std::nullopt,
       {{false, kDueBackup}, {false, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_profiles({c.profile});
    backup_error = c.backup_error;
    // Lets each case expect snap-1 whatever the earlier cases produced.
    next_snapshot = 1;
    new_logs();
    // Built anew for each case, so that a wait or a retry delay from one case cannot affect the
    // next.
    Scheduler scheduler(state, shell, options());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      plug(c.steps[i].plugged);
      // The backup runs inside tick(), so its closing log line is already there when the call
      // returns.
      scheduler.tick();
      EXPECT_EQ(new_logs(), c.steps[i].logs) << "look " << i + 1;
    }
    if (c.profile.target_type == "cloud") {
      EXPECT_TRUE(scheduler.waiting().empty());
    }
    plug(true);
  }
}

TEST_F(SchedulerFixture, ASuccessfulBackupAsksForTheProfileAndReportsEverywhere) {
  set_notch_mode(state, "always");
  // The flags of manual backups are not the scheduler's business.
  state.operation_control->paused = true;
  // Both flags are set before the look. The backup must run in spite of them, and the checks
  // further down show that they are still set afterwards, so a paused manual backup stays paused.
  state.operation_control->cancel_requested = true;
  set_profiles({profile("interval")});
  Scheduler scheduler(state, shell, options());
  scheduler.tick();

  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].data_dir, state.data_dir);
  EXPECT_EQ(requests[0].profile_id, "prof-1");
  EXPECT_EQ(requests[0].source_path, (tmp / "src").string());
  EXPECT_EQ(requests[0].target_type, "local");
  EXPECT_EQ(requests[0].target_path, (tmp / "drive" / "Backups").string());
  EXPECT_EQ(requests[0].max_snapshots, 7u);
  // One element, true: the flag was up while the backup ran. The next check shows that it is down
  // again once the look is over.
  EXPECT_EQ(animating_during, std::vector<bool>{true});
  EXPECT_FALSE(state.tray_animating->load());
  // The date is taken from the record's created_at, which the fake backup fills from the same
  // clock.
  EXPECT_EQ(stored().last_snapshot_at, rfc3339_local(now));
  EXPECT_TRUE(state.operation_control->paused);
  EXPECT_TRUE(state.operation_control->cancel_requested);

  // The last three calls of the expected list come from the delayed hide, after tick() has
  // returned. Without the wait the list could be read too early.
  wait_for_hide();
  std::vector<std::string> seen_calls;
  // Turns each call into one line made of the parts that matter for it: the text for the tray,
  // label and payload for an emit, the label for the rest. A title call without text, which clears
  // the title, is shown as "(none)".
  for (const ShellCall& c : shell.calls()) {
    if (c.call == "set_tray_title" || c.call == "set_tray_tooltip")
      seen_calls.push_back(c.call + " " + c.text.value_or("(none)"));
    else if (c.call == "emit")
      seen_calls.push_back(c.label + " " + dump_compact(c.payload));
    else
      seen_calls.push_back(c.call + " " + c.label);
  }
  EXPECT_EQ(
      seen_calls,
      (std::vector<std::string>{
          "set_tray_tooltip Harborkeep · 正在背景靜默排程備份「相片」",
          "set_tray_title 備份中",
          "move_window notch",
          "show_window notch",
          R"(notch-update {"status":"working","title":"背景靜默排程備份：相片","subtitle":"背景保護進行中","percent":null})",
          "set_tray_tooltip Harborkeep · 上次備份完成：相片",
          "set_tray_title (none)",
          "move_window notch",
          "show_window notch",
          R"(notch-update {"status":"done","title":"相片 備份完成","subtitle":"已保護 3 個檔案","percent":100})",
          "hide_window notch",
          "set_tray_tooltip Harborkeep · 自動保護中",
          "set_tray_title (none)",
      }));
}

// Leaves the notch mode at its default. A manual profile never comes due by schedule, so
// unplugging and replugging the drive is what starts this backup.
TEST_F(SchedulerFixture, AFailedCatchUpShowsTheErrorEvenInSmartNotchMode) {
  backup_error = "目標資料夾無法寫入";
  set_profiles({profile("manual")});
  Scheduler scheduler(state, shell, options());
  plug(false);
  scheduler.tick();
  plug(true);
  scheduler.tick();
  EXPECT_EQ(new_logs(), (std::vector<std::string>{
                            kWaiting, kReconnected, "INFO 外接硬碟重連自動補備份：「相片」",
                            "ERROR 外接硬碟重連自動補備份失敗：「相片」— 目標資料夾無法寫入"}));
  EXPECT_FALSE(state.tray_animating->load());
  // A failure leaves the date alone; moving it would make the profile look protected.
  EXPECT_EQ(stored().last_snapshot_at, std::nullopt);

  wait_for_hide();
  std::vector<ShellCall> calls = shell.calls();
  // The calls are two tray texts for the start, the notification, two tray texts for the error,
  // three notch calls, then the hide and its two tray resets: 2 + 1 + 2 + 3 + 3 = 11. A notch
  // shown at the start would add three more and shift the indexes below.
  ASSERT_EQ(calls.size(), 11u);
  EXPECT_EQ(calls[0].text, "Harborkeep · 正在外接硬碟重連自動補備份「相片」");
  EXPECT_EQ(calls[1].text, "備份中");
  // The first failure is a desktop notification too.
  EXPECT_EQ(calls[2].call, "notify");
  EXPECT_EQ(calls[2].label, "backup-failed-prof-1");
  // The start is not shown in smart mode; the error is.
  EXPECT_EQ(calls[3].text, "Harborkeep · 備份異常：目標資料夾無法寫入");
  EXPECT_EQ(calls[4].text, "!");
  EXPECT_EQ(calls[6].call, "show_window");
  EXPECT_EQ(
      dump_compact(calls[7].payload),
      R"({"status":"error","title":"相片 備份需要留意","subtitle":"目標資料夾無法寫入","percent":null})");
}

// A streak runs from the first failure to the next success. In "FSF" look 1 is announced, look 2
// ends the streak and look 3 is announced as #3. In "fF" the second error has a new text but
// belongs to the same streak, so it is not notified.
TEST_F(SchedulerFixture, AFailureStreakIsAnnouncedOnceAndASuccessEndsIt) {
  set_notch_mode(state, "off");
  // One letter per look: 'F' the backup fails with an error of its own, 'f' with the same
  // error as always, 'S' it succeeds. Each look is due: the clock moves past the interval and
  // any retry delay before it.
  struct Case {
    const char* looks;
    std::vector<std::string> notified;  // the notifications' bodies, in order
  } cases[] = {
      {"F", {"目標資料夾無法寫入 #1"}},
      {"FFF", {"目標資料夾無法寫入 #1"}},
      {"FSF", {"目標資料夾無法寫入 #1", "目標資料夾無法寫入 #3"}},
      {"SSF", {"目標資料夾無法寫入 #3"}},
      {"FFSFF", {"目標資料夾無法寫入 #1", "目標資料夾無法寫入 #4"}},
      {"SS", {}},
      {"fff", {"目標資料夾無法寫入"}},
      {"ffSf", {"目標資料夾無法寫入", "目標資料夾無法寫入"}},
      {"fF", {"目標資料夾無法寫入"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.looks);
    // A new recorder for each case keeps its notifications apart from the others. Declared before
    // the scheduler that refers to it, it is also destroyed after it.
    RecordingShell quiet;
    set_profiles({profile("interval")});
    Scheduler scheduler(state, quiet, options());
    int look = 0;
    for (const char* outcome = c.looks; *outcome != '\0'; ++outcome) {
      ++look;
      if (*outcome == 'F')
        backup_error = fmt::format("目標資料夾無法寫入 #{}", look);
      else if (*outcome == 'f')
        backup_error = "目標資料夾無法寫入";
      else
        backup_error = std::nullopt;
      // Sixteen minutes exceed the 15-minute interval, so a look after a success is due again.
      now += 16min;
      scheduler.tick();
    }
    std::vector<std::string> notified;
    for (const ShellCall& call : quiet.calls()) {
      if (call.call != "notify") continue;
      EXPECT_EQ(call.label, "backup-failed-prof-1");
      EXPECT_EQ(call.payload["title"], "「相片」的排程備份失敗");
      notified.push_back(call.payload["body"]);
    }
    EXPECT_EQ(notified, c.notified);
  }
}

TEST_F(SchedulerFixture, ALapseIsNotifiedOnceSayingWhetherTheDestinationIsAway) {
  set_interface_language(state, "en");
  // Manual, so that no backup ends the lapses; the second one's disk is unplugged.
  BackupProfile here = profile("manual", "2026-02-20T11:00:00+08:00");
  BackupProfile away = here;
  away.id = "prof-2";
  away.name = "文件";
  // The folder "unplugged" is never created, so the destination's parent is missing and the
  // message gives the unreachable path instead of the general advice.
  away.target_path = (tmp / "unplugged" / "Backups").string();
  BackupProfile off = here;
  off.id = "prof-3";
  off.enabled = false;  // switched off: no lapse
  set_profiles({here, away, off});
  Scheduler scheduler(state, shell, options());
  scheduler.tick();
  // The second look must add nothing: the list below is collected after both and holds one entry
  // for each lapsed profile.
  scheduler.tick();
  std::vector<std::string> notified;
  for (const ShellCall& call : shell.calls())
    if (call.call == "notify")
      notified.push_back(call.label + " | " + call.payload["title"].get<std::string>() + " | " +
                         call.payload["body"].get<std::string>());
  EXPECT_EQ(
      notified,
      (std::vector<std::string>{
          "lapse-prof-1 | \"相片\" has gone 9 days without a successful backup | Check the "
          "destination and back up once by hand.",
          "lapse-prof-2 | \"文件\" has gone 9 days without a successful backup | Its "
          "destination " +
              away.target_path + " cannot be reached; Harborkeep backs up as soon as it is back.",
      }));
}

// An unchanged source counts as a completed check. The stored date moves to now without a backup,
// which is what keeps the next check an hour away instead of repeating it at each look.
TEST_F(SchedulerFixture, SmartUnchangedMovesTheDateSoTheNextLookIsAnHourLater) {
  record_source_as_version();
  // Two hours before the fixture's clock, so the first look is past the 3600 s limit.
  set_profiles({profile("smart", "2026-03-01T10:00:00+08:00")});
  Scheduler scheduler(state, shell, options());
  const std::string skipped = "INFO 智慧自動巡檢：「相片」無檔案變動，已靜默略過";

  scheduler.tick();
  EXPECT_EQ(new_logs(), std::vector<std::string>{skipped});
  EXPECT_EQ(stored().last_snapshot_at, rfc3339_local(now));
  // The moved date is also written to the profiles file, so it does not live only in memory.
  EXPECT_NE(testing::read_text(state.data_dir / "profiles.json").find(rfc3339_local(now)),
            std::string::npos);

  now += 59min + 59s;
  scheduler.tick();
  EXPECT_EQ(new_logs(), std::vector<std::string>{});
  // This makes exactly 3600 s since the first check, the first moment at which the next one is
  // due.
  now += 1s;
  scheduler.tick();
  EXPECT_EQ(new_logs(), std::vector<std::string>{skipped});

  // A file missing from the recorded list makes the source differ, so the next due look backs up
  // instead of skipping.
  write_text(tmp / "src" / "b.txt", "b");
  now += 1h;
  scheduler.tick();
  EXPECT_EQ(new_logs(), kDueBackup);
  // Four calls are the tooltip and title at the start and again at the end.
  EXPECT_TRUE(requests.size() == 1 && shell.calls().size() == 4);  // no notch in smart mode
}

TEST_F(SchedulerFixture, SmartCheckErrorsWarnAndRetryAndReconnectsAreCheckedToo) {
  record_source_as_version();
  set_profiles({profile("smart", "2026-03-01T10:00:00+08:00")});
  // Remembered because writing the file again gives it a new modification time, and the change
  // check would then no longer find the recorded file.
  const auto recorded_time = std::filesystem::last_write_time(tmp / "src" / "a.txt");
  std::filesystem::remove_all(tmp / "src");
  Scheduler scheduler(state, shell, options());
  const std::string warning =
      "WARN 智慧自動檢查略過：「相片」— 來源資料夾不存在或無法存取：" + (tmp / "src").string();
  scheduler.tick();
  now += 20s;
  scheduler.tick();
  EXPECT_EQ(new_logs(), (std::vector<std::string>{warning})) << "said once, then quiet";
  // A check that could not be made must not move the date, or the profile would go unchecked for
  // the next hour.
  EXPECT_EQ(stored().last_snapshot_at, "2026-03-01T10:00:00+08:00");

  // A smart profile's catch-up still asks whether anything changed.
  // The same file as recorded, also when the clock has passed a second since.
  write_text(tmp / "src" / "a.txt", "a");
  std::filesystem::last_write_time(tmp / "src" / "a.txt", recorded_time);
  plug(false);
  scheduler.tick();
  plug(true);
  scheduler.tick();
  // The reconnect is announced, yet no backup line follows: the check found the source unchanged
  // and took the place of the catch-up.
  EXPECT_EQ(new_logs(),
            (std::vector<std::string>{kWaiting, kReconnected,
                                      "INFO 智慧自動巡檢：「相片」無檔案變動，已靜默略過"}));
  EXPECT_TRUE(requests.empty());
}

TEST_F(SchedulerFixture, ALapseIsLoggedAndHandedOnOnceAcrossLooks) {
  std::vector<std::string> handed;
  SchedulerOptions with_hook = options();
  // Runs during the tick and captures the local list by reference, so the list is declared before
  // the scheduler.
  with_hook.on_lapse_started = [&](const Lapse& lapse) {
    handed.push_back(lapse.name + " " + std::to_string(lapse.days));
  };
  // Manual, so that no backup ends the lapse.
  set_profiles({profile("manual", "2026-02-20T11:00:00+08:00")});
  Scheduler scheduler(state, shell, with_hook);
  new_logs();
  scheduler.tick();
  scheduler.tick();
  EXPECT_EQ(handed, std::vector<std::string>{"相片 9"});
  // The whole log of both looks: one warning, and nothing else, since a manual profile with its
  // drive present has nothing to do.
  EXPECT_EQ(new_logs(), std::vector<std::string>{
                            "WARN 「相片」已超過 9 天未成功備份，請確認目的地並手動備份一次"});
}

TEST_F(SchedulerFixture, LowBatteryAndMeteredWaitsAreLoggedOnceAtEachEndAndShownInTheTray) {
  // An hour old against a 15-minute interval, so both profiles are due and only the host
  // conditions hold them back.
  BackupProfile disk = profile("interval", "2026-03-01T11:00:00+08:00");
  BackupProfile cloud = disk;
  cloud.id = "prof-2";
  cloud.name = "雲端";
  cloud.target_type = "cloud";
  cloud.target_path = "gdrive:Backups";
  set_profiles({disk, cloud});
  Scheduler scheduler(state, shell, options());
  new_logs();
  // Reads the recorder afresh at each call, so an index into the result stays valid as later looks
  // add entries.
  auto tooltips = [&] {
    std::vector<std::string> out;
    for (const ShellCall& c : shell.calls())
      if (c.call == "set_tray_tooltip") out.push_back(c.text.value_or(""));
    return out;
  };

  // Both reasons to wait hold for the cloud profile, but only the power wait is logged for it. The
  // two waiting profiles share a single tooltip.
  facts = {.on_battery = true, .battery_percent = 15.0, .metered = true};
  scheduler.tick();
  scheduler.tick();
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(new_logs(),
            (std::vector<std::string>{
                "INFO 「相片」的自動備份等待接上電源（使用電池，電量 15%，低於 20%）",
                "INFO 「雲端」的自動備份等待接上電源（使用電池，電量 15%，低於 20%）"}));
  EXPECT_EQ(tooltips(), std::vector<std::string>{"Harborkeep · 等待接上電源"});

  // Plugged in on a metered network: the disk backs up, the cloud waits for the network.
  facts.on_battery = false;
  scheduler.tick();
  scheduler.tick();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].profile_id, "prof-1");
  std::vector<std::string> logs = new_logs();
  ASSERT_GE(logs.size(), 3u);
  // The end of one wait and the start of the other are both logged ahead of the backup's own
  // lines.
  EXPECT_EQ(logs[0], "INFO 「相片」已接上電源或電量回升，繼續自動備份");
  EXPECT_EQ(logs[1], "INFO 「雲端」的雲端備份等待非計量網路（目前為計量連線）");
  EXPECT_EQ(std::count(logs.begin(), logs.end(), logs[1]), 1);
  EXPECT_EQ(tooltips()[1], "Harborkeep · 等待非計量網路");

  // The switch turned off: the cloud backup goes, and its wait ends with a line.
  ASSERT_TRUE(save_backup_conditions(state.data_dir, {.wait_on_metered = false}));
  // The number of tooltips so far is the index of the first one the next look adds.
  const size_t shown = tooltips().size();
  scheduler.tick();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].profile_id, "prof-2");
  EXPECT_EQ(new_logs().at(0), "INFO 「雲端」已回到非計量網路，繼續自動備份");
  EXPECT_EQ(tooltips().at(shown), "Harborkeep · 自動保護中") << "before the backup's own texts";
}

TEST_F(SchedulerFixture, ABackupWhosePassphraseCannotBeHadWaitsAndSaysSoOnce) {
  platform::MemorySecretStore keyring;
  // Installs the store by pointer for the code under test, so it has to be taken out again before
  // this local object ends.
  use_secret_store(&keyring);
  BackupProfile own = profile("interval", "2026-03-01T11:00:00+08:00");
  own.own_passphrase = true;
  set_profiles({own});
  // A success shows the notch in this mode, and its delayed hide gives the tray reset that
  // wait_for_hide() looks for.
  set_notch_mode(state, "always");
  Scheduler scheduler(state, shell, options());
  new_logs();

  keyring.set_available(false);
  scheduler.tick();
  scheduler.tick();
  // No backup is attempted at all: the missing passphrase is found before the backup function is
  // called, and two looks give one warning.
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(new_logs(),
            (std::vector<std::string>{"WARN 「相片」的自動備份等待加密密碼：需要此設定檔的加密密碼"
                                      "（無法使用系統鑰匙圈：鑰匙圈已鎖定）"}));

  // Unlocked, with the passphrase in it: the waiting backup runs at the next look.
  keyring.set_available(true);
  // Stored under the key worked out from the data directory and the profile, which is where the
  // look-up for this profile finds it.
  ASSERT_TRUE(keyring.store(passphrase_key(state.data_dir, own), "label", "own passphrase"));
  scheduler.tick();
  EXPECT_EQ(requests.size(), 1u);
  wait_for_hide();
  use_secret_store(nullptr);
}

// The catch-up is owed because of the reconnect alone; a manual profile would never become due
// later. If the scheduler dropped it during the battery wait, nothing would bring it back.
TEST_F(SchedulerFixture, AHeldCatchUpStillRunsWhenTheWaitEnds) {
  set_profiles({profile("manual", "2026-03-01T11:00:00+08:00")});
  Scheduler scheduler(state, shell, options());
  plug(false);
  scheduler.tick();
  plug(true);
  facts = {.on_battery = true, .battery_percent = 3.0};
  scheduler.tick();
  scheduler.tick();
  EXPECT_TRUE(requests.empty());
  // Back to unknown facts, which hold nothing back.
  facts = {};
  scheduler.tick();
  EXPECT_EQ(requests.size(), 1u) << "the catch-up was not lost while it waited";
  // The debt is settled by one backup, so a further look starts none.
  scheduler.tick();
  EXPECT_EQ(requests.size(), 1u);
}

// A lasting failure (the source folder gone, say) is reported once, with its notch; then the
// profile is tried less and less often, quietly, until the outcome changes or the profile does.
TEST_F(SchedulerFixture, ALastingFailureIsReportedOnceThenTriedLessAndLessOften) {
  const std::string gone = "來源資料夾不存在或無法存取：/x";
  const std::vector<std::string> loud = {"INFO 背景靜默排程備份：「相片」",
                                         "ERROR 背景靜默排程備份失敗：「相片」— " + gone};
  set_notch_mode(state, "off");  // the tray says the same as the notch would
  set_profiles({profile("interval")});
  Scheduler scheduler(state, shell, options());
  struct Look {
    // Waits add up over looks that try nothing: 19 s and then 1 s make the 20 s after the first
    // failure, 14 min and 1 min make the 15 min step.
    std::chrono::seconds after;  // since the previous look
    std::optional<std::string> error;
    // False where the retry delay still runs; the request count must then stay as it was.
    bool tried;
    std::vector<std::string> logs;
  };
  // The delays grow from 20 s to 1 min, 5 min, 15 min and 1 h, then stay at an hour. A new error
  // text is logged at once and starts the delays over, which is why the last look is tried after
  // only 20 s. Retries leave out the start line, so a changed outcome shows just its ERROR or
  // SUCCESS line.
  const Look looks[] = {
      {0s, gone, true, loud},
      {19s, gone, false, {}},
      {1s, gone, true, {}},  // 20 s after the first failure
      {59s, gone, false, {}},
      {1s, gone, true, {}},  // 1 min after the second
      {5min, gone, true, {}},
      {14min, gone, false, {}},
      {1min, gone, true, {}},  // 15 min
      {1h, gone, true, {}},
      {1h, gone, true, {}},  // an hour at most
      {1h, "磁碟已滿", true, {"ERROR 背景靜默排程備份失敗：「相片」— 磁碟已滿"}},
      {20s,
       std::nullopt,
       true,
       {"SUCCESS 背景靜默排程備份完成：「相片」→ 版本 snap-1（3 個檔案）"}},
  };
  std::size_t tries = 0;
  for (std::size_t i = 0; i < std::size(looks); ++i) {
    now += looks[i].after;
    backup_error = looks[i].error;
    scheduler.tick();
    // The running total is compared after each look, so a try that comes too early or too late
    // fails at its own row.
    tries += looks[i].tried ? 1 : 0;
    EXPECT_EQ(requests.size(), tries) << "look " << i + 1;
    EXPECT_EQ(new_logs(), looks[i].logs) << "look " << i + 1;
  }
  std::size_t announced = 0;
  for (const ShellCall& c : shell.calls())
    if (c.call == "set_tray_tooltip" && c.text->starts_with("Harborkeep · 備份異常：")) ++announced;
  EXPECT_EQ(announced, 2u) << "the first failure and the new error";

  // A changed profile is looked at afresh, and loudly.
  BackupProfile changed = profile("interval");
  // Puts back a profile without a date, making it due again right after the success in the table.
  // That success also ended the quiet retries, so the failure is reported in full.
  set_profiles({changed});
  backup_error = gone;
  scheduler.tick();
  EXPECT_EQ(new_logs(), loud);
  // The clock has not moved, so the 20 s delay from the failure just above would still hold this
  // profile back. The new target path is what clears it.
  changed.target_path = (tmp / "drive" / "Other").string();
  set_profiles({changed});
  scheduler.tick();
  EXPECT_EQ(new_logs(), loud);
}

// A backup that ends in a throw is a failure like any other: it has its ERROR line.
TEST_F(SchedulerFixture, ABackupThatThrowsIsLoggedAsAFailure) {
  set_notch_mode(state, "off");
  set_profiles({profile("interval")});
  SchedulerOptions opts = options();
  // The return type is spelled out because the body only throws; left to deduction it would be
  // void.
  opts.backup = [](const SnapshotRequest&) -> Result<SnapshotRecord> {
    throw std::runtime_error("bad_alloc in the engine");
  };
  Scheduler scheduler(state, shell, opts);
  scheduler.tick();
  EXPECT_EQ(new_logs(),
            (std::vector<std::string>{
                "INFO 背景靜默排程備份：「相片」",
                "ERROR 背景靜默排程備份失敗：「相片」— 背景備份執行緒錯誤：bad_alloc in "
                "the engine"}));
  // The flag is cleared on the path through the exception too, so the tray does not go on
  // animating.
  EXPECT_FALSE(state.tray_animating->load());
}

TEST_F(SchedulerFixture, AStopRequestEndsTheLookBetweenBackups) {
  BackupProfile second = profile("interval");
  second.id = "prof-2";
  set_profiles({profile("interval"), second});
  std::stop_source stop;
  SchedulerOptions opts = options();
  // A separate copy of the fixture's backup. Calling opts.backup from its own replacement would
  // recurse without end.
  BackupFunction inner = opts.backup;
  opts.backup = [&](const SnapshotRequest& request) {
    // The request arrives while the first backup runs. That backup still completes, and the token
    // is looked at before the second profile, which is due as well, gets its turn.
    stop.request_stop();
    return inner(request);
  };
  Scheduler scheduler(state, shell, opts);
  scheduler.tick(stop.get_token());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].profile_id, "prof-1");
}

TEST_F(SchedulerFixture, TheThreadLogsItsStartLooksAgainAndAgainAndEndsWhenTheShellCloses) {
  set_profiles({profile("interval")});
  SchedulerActivity activity;
  std::jthread thread = start_scheduler(shell, state, activity, options());
  // The backup's start and end on the tray; the clock stands still, so later looks find
  // nothing due.
  ASSERT_TRUE(
      shell.wait_for([](const std::vector<ShellCall>& calls) { return calls.size() >= 4; }));
  while (activity.busy_or_close()) std::this_thread::yield();
  thread.join();  // ends on its own: no look starts after the shell heard "idle"

  // Read after the join, when the thread can no longer write to the log or to requests.
  std::vector<LogEntry> logs = get_logs(state);
  ASSERT_GE(logs.size(), 3u);
  EXPECT_EQ(logs[0].message, "背景靜默排程器已啟動（支援外接硬碟插拔自動偵測與智慧增量補備份）");
  EXPECT_EQ(logs[1].message, "背景靜默排程備份：「相片」");
  EXPECT_EQ(requests.size(), 1u);
}

TEST(IsVerificationDue, ThirtyDaysAfterTheLastVerificationElseAfterTheFirstVersion) {
  const Clock::time_point now = at("2026-03-31T12:00:00+08:00");
  // Exactly 30 days before now, so due; the next constant is one second later and not due. The
  // first version's age counts only when there has been no verification, and a verification dated
  // after now counts as due.
  const Clock::time_point month = at("2026-03-01T12:00:00+08:00");
  const Clock::time_point recent = at("2026-03-01T12:00:01+08:00");
  struct Case {
    const char* what;
    std::optional<Clock::time_point> verified, first;
    bool due;
  } cases[] = {
      {"verified 30 days ago", month, recent, true},
      {"verified a second less", recent, month, false},
      {"never verified, first version 30 days old", std::nullopt, month, true},
      {"never verified, first version newer", std::nullopt, recent, false},
      {"nothing known", std::nullopt, std::nullopt, true},
      {"verified in the future (a clock set back)", at("2026-04-01T00:00:00+08:00"), month, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_verification_due(c.verified, c.first, now), c.due) << c.what;
}

// The scheduler verifies quietly: a pass is one log line, a failure a log line and a tray and
// notch alert; the time is remembered in the data directory, so a new scheduler (a restart)
// waits the same 30 days.
TEST_F(SchedulerFixture, VerifiesTheNewestVersionOnceEveryThirtyDays) {
  set_notch_mode(state, "smart");
  // Dated 59 days before the first step. With no verification on record, the age of the first
  // version makes the profile due.
  SnapshotRecord record{.id = "snap-old",
                        .profile_id = "prof-1",
                        .created_at = "2026-01-01T10:00:00+08:00",
                        .engine = "local-fallback"};
  ASSERT_TRUE(save_snapshot_index(state.data_dir, "prof-1", {record}));
  BackupProfile disabled = profile("manual");
  disabled.id = "prof-2";
  disabled.enabled = false;
  // Has a version just as old as that of prof-1, so only being disabled can keep it from being
  // verified.
  ASSERT_TRUE(save_snapshot_index(state.data_dir, "prof-2", {record}));
  BackupProfile empty = profile("manual");
  // Gets no version index: there is nothing to verify, although the time rule on its own would
  // call it due.
  empty.id = "prof-3";
  set_profiles({profile("manual"), disabled, empty});

  std::vector<VerifyRequest> asked;
  std::optional<std::string> verify_error;
  SchedulerOptions opts = options();
  // Stands in for the real verification and records each request before the planned error is
  // returned, so failed attempts count too.
  opts.verify = [&](const VerifyRequest& request) -> Result<VerifyResult> {
    asked.push_back(request);
    if (verify_error) return fail(*verify_error);
    return VerifyResult{true, "snap-old", "未發現損壞"};
  };
  const std::string kPassed = "SUCCESS 定期版本驗證通過：「相片」版本 snap-old — 未發現損壞";
  struct Step {
    std::string now;
    std::optional<std::string> error;
    std::vector<std::string> logs;
  } steps[] = {
      {"2026-03-01T12:00:00+08:00", std::nullopt, {kPassed}},
      {"2026-03-01T12:05:00+08:00", std::nullopt, {}},
      {"2026-03-31T11:59:59+08:00", std::nullopt, {}},
      {"2026-03-31T12:00:00+08:00",
       "Kopia 驗證發現問題：corrupt blob p1",
       {"ERROR 定期版本驗證失敗：「相片」— Kopia 驗證發現問題：corrupt blob p1"}},
      {"2026-04-01T12:00:00+08:00", std::nullopt, {}},
  };
  new_logs();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.now);
    now = at(step.now);
    verify_error = step.error;
    // Built for each step, so the 30 days can only come from what was stored on disk.
    Scheduler scheduler(state, shell, opts);
    scheduler.tick();
    EXPECT_EQ(new_logs(), step.logs);
  }
  ASSERT_EQ(asked.size(), 2u);
  for (const VerifyRequest& request : asked) {
    EXPECT_EQ(request.profile_id, "prof-1");
    EXPECT_EQ(request.snapshot_id, std::nullopt);  // the newest
  }
  // The time of the failed run, not that of the pass 30 days earlier.
  EXPECT_EQ(last_verification(state.data_dir, "prof-1"), at("2026-03-31T12:00:00+08:00"));

  wait_for_hide();
  std::vector<std::string> alerts;
  // Only tray texts and notch updates are kept. The pass in the first step leaves no entry, so the
  // list starts with the failure.
  for (const ShellCall& c : shell.calls())
    if (c.call == "set_tray_tooltip" || c.call == "emit")
      alerts.push_back(c.call == "emit" ? dump_compact(c.payload) : *c.text);
  EXPECT_EQ(
      alerts,
      (std::vector<std::string>{
          "Harborkeep · 版本驗證發現問題：Kopia 驗證發現問題：corrupt blob p1",
          R"({"status":"error","title":"相片 版本驗證發現問題","subtitle":"Kopia 驗證發現問題：corrupt blob p1","percent":null})",
          "Harborkeep · 自動保護中"}));
}

}  // namespace
}  // namespace hk
