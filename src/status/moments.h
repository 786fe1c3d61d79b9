// The status texts: for each moment of a backup, what the tray's title and tooltip say and
// which update the notch window gets. One table holds them all, so the manual backup, the
// scheduler and the notch's own reset word things the same way.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "status/notch.h"

namespace hk {

struct AppState;
class Shell;

enum class StatusMoment {
  created,         // the tray item at start-up
  manual_started,  // a backup the user started
  manual_running,  // its progress reports while running
  manual_paused,   // its progress reports while paused
  manual_succeeded,
  manual_failed,      // failed or cancelled
  scheduled_started,  // a backup the scheduler started
  scheduled_succeeded,
  scheduled_failed,
  notch_hidden,  // the notch window went away after a finished backup
  verification_failed,  // the scheduler's verification of a version found a problem
};

// The two kinds of scheduled backup, as the texts name them.
inline constexpr std::string_view kScheduledDue = "背景靜默排程備份";
inline constexpr std::string_view kScheduledCatchUp = "外接硬碟重連自動補備份";

// What the texts are filled with; each moment uses only some of these.
struct StatusFacts {
  std::string name;          // the profile's name
  std::uint8_t percent = 0;  // the progress report's percent
  std::string current_file;  // the progress report's status line
  std::uint64_t files = 0;   // file count of the new version
  std::string kind;          // kScheduledDue or kScheduledCatchUp
  std::string error;         // the error text
};

struct TrayTexts {
  std::optional<std::string> title;  // none removes the title
  std::string tooltip;
};

struct NotchUpdate {
  NotchPayload payload;
  bool background;  // the scheduler's backup, not the user's
};

TrayTexts tray_texts(StatusMoment moment, const StatusFacts& facts);

// None for the moments that send the notch window nothing (created, notch_hidden).
std::optional<NotchUpdate> notch_update(StatusMoment moment, const StatusFacts& facts);

// update_tray_status with the moment's texts, then emit_notch with its update (if any). Runs
// on the caller's thread and waits for the tray change as update_tray_status does.
// `hide_after` is emit_notch's delay before hiding a finished update.
void announce_status(Shell& shell, AppState& state, StatusMoment moment, const StatusFacts& facts,
                     std::chrono::milliseconds hide_after = kNotchHideDelay);

}  // namespace hk
