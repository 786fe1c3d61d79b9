#include "status/notch.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <thread>

#include "shell/window_config.h"
#include "state/app_state.h"
#include "status/moments.h"
#include "status/tray.h"

namespace hk {

namespace {

int notch_logical_width() {
  auto it = std::find_if(kWindows.begin(), kWindows.end(),
                         [](const WindowConfig& w) { return w.label == kNotchLabel; });
  return it->width;
}

// Runs on the main loop, where the window's show requests are applied too: an update shown
// after the generation was read here has its show queued behind this hide, so the window
// never stays hidden under a newer update.
void hide_if_still_current(Shell& shell, AppState& state, std::uint64_t generation) {
  if (state.notch_generation.load() != generation) return;
  (void)shell.hide_window(kNotchLabel);
  // Another backup or restore still runs: the tray keeps saying so.
  if (state.running.any()) return;
  TrayTexts idle = tray_texts(StatusMoment::notch_hidden, {});
  update_tray_status(shell, std::move(idle.title), std::move(idle.tooltip));
}

}  // namespace

void to_json(Json& json, const NotchPayload& payload) {
  json = Json::object();
  json["status"] = payload.status;
  json["title"] = payload.title;
  json["subtitle"] = payload.subtitle;
  json["percent"] = payload.percent ? Json(*payload.percent) : Json(nullptr);
}

bool notch_shows(std::string_view mode, bool background, std::string_view status) {
  if (mode == "off") return false;
  if (mode == "smart" && background && status != "error") return false;
  return true;
}

std::pair<int, int> notch_position(const MonitorInfo& monitor) {
  const int width = static_cast<int>(std::trunc(monitor.scale_factor * notch_logical_width()));
  return {monitor.x + (monitor.width - width) / 2, monitor.y};
}

void emit_notch(Shell& shell, AppState& state, const NotchPayload& payload, bool background,
                std::chrono::milliseconds hide_after) {
  const std::string mode = state.notch_mode.copy();
  if (!notch_shows(mode, background, payload.status)) return;
  const std::uint64_t generation = state.notch_generation.fetch_add(1) + 1;

  if (shell.has_window(kNotchLabel)) {
    if (std::optional<MonitorInfo> monitor = shell.primary_monitor()) {
      auto [x, y] = notch_position(*monitor);
      (void)shell.move_window(kNotchLabel, x, y);
    }
    (void)shell.show_window(kNotchLabel);
  }
  shell.emit(kNotchEvent, Json(payload));

  if (payload.status != "done" && payload.status != "error") return;
  try {
    std::thread([&shell, &state, generation, hide_after] {
      std::this_thread::sleep_for(hide_after);
      try {
        shell.run_on_main(
            [&shell, &state, generation] { hide_if_still_current(shell, state, generation); });
      } catch (const std::exception&) {
        // The window stays up until the next update; nothing else depends on it.
      }
    }).detach();
  } catch (const std::exception&) {
    // No thread to be had: the window stays up until the next update or hide_notch_window.
  }
}

std::string set_notch_mode(AppState& state, const std::string& mode) {
  std::string stored = mode == "off" || mode == "always" ? mode : "smart";
  state.notch_mode.with([&](std::string& current) { current = stored; });
  return stored;
}

std::string get_notch_mode(AppState& state) {
  return state.notch_mode.copy();
}

void hide_notch_window(Shell& shell) {
  if (shell.has_window(kNotchLabel)) (void)shell.hide_window(kNotchLabel);
}

}  // namespace hk
