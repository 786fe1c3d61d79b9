// The notch window's logic: the "notch-update" payload, the mode that decides when the window
// appears, its place at the top centre of the primary screen, and the delayed hide after a
// finished backup. The window itself belongs to the shell; every change goes through it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shell/shell.h"
#include "support/json.h"

namespace hk {

struct AppState;

inline constexpr std::string_view kNotchLabel = "notch";
inline constexpr std::string_view kNotchEvent = "notch-update";
inline constexpr std::chrono::milliseconds kNotchHideDelay{3500};

struct NotchPayload {
  std::string status;  // "working", "paused", "done" or "error"
  std::string title;
  std::string subtitle;
  std::optional<std::uint8_t> percent;  // 0 … 100; none when unknown
};
void to_json(Json& json, const NotchPayload& payload);

// Whether an update is shown: never in "off"; in "smart" only for user-started backups and
// for errors; in "always" for every update.
bool notch_shows(std::string_view mode, bool background, std::string_view status);

// Where the notch window goes on `monitor`, in physical pixels: centred on its top edge.
std::pair<int, int> notch_position(const MonitorInfo& monitor);

// Shows an update when the mode allows it: raises the generation, places and shows the window
// (without focus), sends "notch-update" to every window, and for "done" and "error" starts a
// thread that, after `hide_after`, hides the window and resets the tray tooltip unless a newer
// update was shown meanwhile (the tooltip also stays while another operation runs). Runs on the
// caller's thread without waiting for the main loop; reports nothing. `shell` and `state` must
// outlive the delayed hide.
void emit_notch(Shell& shell, AppState& state, const NotchPayload& payload, bool background,
                std::chrono::milliseconds hide_after = kNotchHideDelay);

// Commands. set_notch_mode stores "off" or "always" when `mode` is exactly that, else "smart",
// and returns what it stored.
std::string set_notch_mode(AppState& state, const std::string& mode);
std::string get_notch_mode(AppState& state);
void hide_notch_window(Shell& shell);

}  // namespace hk
