// The menu-bar item: its drawn icon frames (an open ring with a centre dot, grey and still
// while idle, blue and spinning while a backup runs), the thread that spins it, and the
// changes of its title and tooltip. Every desktop call goes through the Shell, which carries
// it out on its main loop.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "shell/shell.h"

namespace hk {

inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr int kTrayIconSize = 44;  // pixels per side; 4 bytes a pixel
inline constexpr int kTrayActiveFrames = 8;

// Draws one 44 × 44 straight-RGBA frame. `active` picks the colour and the brightness along
// the arc (rising from dim to full for active, a steady 0.85 for idle); `start_angle` is
// where the arc begins, in radians, growing clockwise from 3 o'clock.
TrayImage render_tray_icon_frame(bool active, float start_angle);

struct TrayFrames {
  TrayImage idle;                                   // start angle 0
  std::array<TrayImage, kTrayActiveFrames> active;  // frame i starts at −i × π/4
};

// The nine frames, drawn on first use (thread-safe) and kept for the life of the process.
const TrayFrames& tray_frames();

// The tray item created at start-up: "main-tray", the idle frame, the idle tooltip, no title,
// and the two menu entries.
TraySpec startup_tray_spec();

struct AnimatorTiming {
  std::chrono::milliseconds frame_interval{120};  // one turn is 8 frames
  std::chrono::milliseconds idle_poll{260};       // how often a still icon re-reads the switch
};

// Starts the thread that spins the icon while `*tray_animating` is true and returns at once.
// The thread only calls shell.set_tray_icon (errors ignored: a missing item is a no-op that
// keeps the timing). The frame index survives pauses; after an active pass the idle frame is
// set once, and never before the first one. The thread ends only when stop is requested on
// the returned jthread (its destructor does so and joins), so `shell` must outlive it.
std::jthread start_tray_animator(Shell& shell, std::shared_ptr<std::atomic<bool>> tray_animating,
                                 AnimatorTiming timing = {});

// Sets the tooltip, then the title (none removes it), on the shell's main loop, and returns
// once both are applied. Errors of either change are ignored. Callable from any thread, but
// from a thread other than the main loop only while that loop runs.
void update_tray_status(Shell& shell, std::optional<std::string> title, std::string tooltip);

}  // namespace hk
