// The automatic scheduler: one background thread that wakes every period, backs up the
// profiles that are due one after the other, keeps quiet while a destination is unplugged and
// catches up the moment it is back, and skips "smart" profiles whose source did not change.
// It reports to the activity log, the tray and the notch window, never through progress
// events, and never reads the pause and cancel flags of manual backups. Desktop notifications
// go out for the first failure of a streak and for each lapse of a profile's protection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "operations/backup.h"
#include "operations/verify.h"
#include "platform/conditions.h"
#include "profiles/profile.h"
#include "scheduler/hold.h"
#include "scheduler/lapse.h"
#include "status/notch.h"
#include "status/notices.h"
#include "support/result.h"
#include "support/time.h"

namespace hk {

struct AppState;
class Shell;

inline constexpr std::chrono::seconds kSchedulerPeriod{20};
// How long a profile whose look failed waits before the next try, by the number of failures in
// a row; the last one repeats.
inline constexpr std::chrono::seconds kRetryDelays[] = {
    std::chrono::seconds(20), std::chrono::minutes(1), std::chrono::minutes(5),
    std::chrono::minutes(15), std::chrono::hours(1)};
inline constexpr std::chrono::seconds kSmartInterval{3600};
// Longer intervals cannot be held as a duration; such a profile is never due.
inline constexpr std::uint64_t kMaxIntervalMinutes = 153'722'867'280'912;

// Whether the schedule alone asks for a backup at `now`: never when disabled or "manual";
// at once without a readable `last_snapshot_at`; otherwise when at least the mode's interval
// has passed since it ("smart": an hour; any other mode: interval_minutes, 0 counting as 1).
bool is_due(const BackupProfile& profile, Clock::time_point now);

using BackupFunction = std::function<Result<SnapshotRecord>(const SnapshotRequest&)>;
using VerifyFunction = std::function<Result<VerifyResult>(const VerifyRequest&)>;

// Whether the newest version of a profile whose versions began at `first_version` and that
// was last verified at `last_verified` is due for a verification at `now`: kVerifyInterval
// after the last verification, or, never verified, after its first version (a version the
// engine has just written needs no reading back yet).
bool is_verification_due(std::optional<Clock::time_point> last_verified,
                         std::optional<Clock::time_point> first_version, Clock::time_point now);

struct SchedulerOptions {
  BackupFunction backup = create_snapshot;  // blocking, on the scheduler thread
  VerifyFunction verify = [](const VerifyRequest& request) { return verify_snapshot(request); };
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::chrono::milliseconds period = kSchedulerPeriod;  // sleep before each look
  std::chrono::milliseconds notch_hide_after = kNotchHideDelay;
  // Called once for each lapse of a profile's protection (see lapse.h), after its log line and
  // its desktop notification.
  std::function<void(const Lapse&)> on_lapse_started;
  // The machine's power and network, read once in a look that has a backup to start.
  std::function<platform::HostConditions()> conditions = platform::read_host_conditions;
};

// Whether a look at the profiles is under way, shared by the scheduler thread and a shell
// that ends on its own. Once the shell has been told "idle" it leaves its loop, so no look
// may start after that: its tray calls would wait for a loop that no longer runs.
class SchedulerActivity {
 public:
  // Marks a look as started; false once the shell has closed.
  bool begin();
  void end();
  // For ShellHooks::background_busy: true while a look runs; otherwise closes for good and
  // answers false. Any thread.
  bool busy_or_close();

 private:
  enum State : int { kIdle, kRunning, kClosed };
  std::atomic<int> state_{kIdle};
};

// The scheduler's own state and one look at the profiles. Used by one thread at a time. A look
// that fails (the smart check or the backup) is reported once; while it keeps failing the same
// way the profile is tried again only after kRetryDelays, quietly, and a new error, a success,
// a reconnected destination or a change of the profile ends that.
class Scheduler {
 public:
  Scheduler(AppState& state, Shell& shell, SchedulerOptions options);

  // Looks at every profile in list order (availability, waiting set, due), then runs this
  // look's backups one after the other on the calling thread, with their log lines, tray
  // texts and notch updates; then verifies, quietly, the newest version of each enabled
  // profile whose destination is there and whose verification is due (a failure is logged
  // and announced on the tray and the notch). A stop request is honoured between runs.
  void tick(std::stop_token stop = {});

  // Ids whose destination was away at an earlier look and has not come back.
  const std::set<std::string>& waiting() const { return waiting_; }

 private:
  struct Planned {
    BackupProfile profile;
    bool reconnect;
  };
  // A profile whose last look failed, as it then was.
  struct Failing {
    BackupProfile profile;
    std::string error;
    std::size_t failures = 1;  // in a row
    Clock::time_point next_try;
  };
  std::vector<Planned> plan(const std::vector<BackupProfile>& profiles, Clock::time_point now);
  void back_up(const Planned& planned, const std::stop_token& stop, Clock::time_point now);
  // Whether the failure is news (first of its kind in a row); records it either way.
  bool record_failure(const BackupProfile& profile, const std::string& error,
                      Clock::time_point now);
  void verify_if_due(const BackupProfile& profile, Clock::time_point now,
                     const std::stop_token& stop);
  // Takes out of `planned` the backups that wait for better conditions, logging each wait
  // when it starts and when it ends, and keeps the tray's tooltip saying why.
  void hold_back(std::vector<Planned>& planned);
  // A profile's protection has just lapsed: logged once, notified on the desktop, then
  // `on_lapse_started`.
  void lapse_started(const Lapse& lapse, const BackupProfile& profile);

  AppState& state_;
  Shell& shell_;
  SchedulerOptions options_;
  std::set<std::string> waiting_;
  LapseWatch lapses_;
  struct Held {
    Hold hold;
    bool reconnect;  // a catch-up, which must still run once the wait ends
  };
  std::map<std::string, Held> held_;
  std::string hold_tooltip_;                // what the tray says about waits, empty for none
  std::map<std::string, Failing> failing_;  // by profile id
};

// Runs the scheduler on a new thread, which first logs its start line, until stop is requested on
// the returned jthread (its destructor does so and joins; a running backup is finished first).
// Every look is bracketed by `activity`; when it refuses to begin, the thread ends. `state`,
// `shell` and `activity` must outlive the thread. When no thread can be had the application
// stops with "failed to spawn thread".
std::jthread start_scheduler(Shell& shell, AppState& state, SchedulerActivity& activity,
                             SchedulerOptions options = {});

}  // namespace hk
