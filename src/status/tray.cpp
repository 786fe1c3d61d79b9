/*
 * Draws the tray icon's frames pixel by pixel, keeps them in one shared set, and plays them from a
 * background thread. That thread follows a shared flag: while it is true the active frames go to
 * the Shell in turn, and when it turns false the idle frame is set once and the thread only polls.
 * Title and tooltip changes take another route, as a task on the main loop that the caller waits
 * for.
 */
#include "status/tray.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <future>
#include <mutex>
#include <numbers>
#include <stop_token>

#include "status/moments.h"

namespace hk {

namespace {

struct Rgb {
  std::uint8_t red, green, blue;
};
constexpr Rgb kActiveColour{56, 189, 248};
constexpr Rgb kIdleColour{148, 163, 184};

constexpr double kArcSpan = 4.775221;  // 76 % of the circle: the rest is the gap
constexpr double kRingRadius = 14.96;
constexpr double kRingHalfWidth = 4.092;  // full within 2.692 px of the radius, fading over 1.4
constexpr double kRingFade = 1.4;
constexpr double kDotOuter = 3.4;  // full up to radius 2.2, fading over 1.2
constexpr double kDotFade = 1.2;
constexpr double kIdleBrightness = 0.85;

double clamp01(double v) {
  return std::clamp(v, 0.0, 1.0);
}

// Sleeps for `duration` unless stop is requested first; false when it was.
bool sleep_unless_stopped(std::stop_token stop, std::chrono::milliseconds duration) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // Nothing notifies this condition and the mutex guards no shared data. The predicate is
  // constantly false, so a spurious wake goes back to waiting and only the timeout or a stop
  // request ends the sleep.
  woken.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

void run_animator(std::stop_token stop, Shell& shell, std::shared_ptr<std::atomic<bool>> animating,
                  AnimatorTiming timing) {
  const TrayFrames& frames = tray_frames();
  std::size_t index = 0;
  bool spun_since_idle = false;
  while (!stop.stop_requested()) {
    if (!animating->load()) {
      // Without this flag the idle frame would also be set at start-up, before any spin had
      // replaced the icon.
      if (spun_since_idle) (void)shell.set_tray_icon(frames.idle);
      spun_since_idle = false;
      while (!animating->load())
        if (!sleep_unless_stopped(stop, timing.idle_poll)) return;
    }
    (void)shell.set_tray_icon(frames.active[index]);
    spun_since_idle = true;
    // The index is not reset by a pause: a spin that stopped after frame 4 resumes with frame 5.
    index = (index + 1) % frames.active.size();
    if (!sleep_unless_stopped(stop, timing.frame_interval)) return;
  }
}

}  // namespace

TrayImage render_tray_icon_frame(bool active, float start_angle) {
  constexpr int n = kTrayIconSize;
  constexpr double centre = n / 2.0;
  constexpr double two_pi = 2 * std::numbers::pi;
  const Rgb colour = active ? kActiveColour : kIdleColour;
  TrayImage image{n, n, std::vector<std::uint8_t>(n * n * 4, 0)};
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) {
      // Distances are taken from pixel centres, so columns 21 and 22 lie at -0.5 and 0.5 and the
      // drawing is symmetrical about the middle.
      const double x = c + 0.5 - centre;
      const double y = r + 0.5 - centre;  // downwards, so angles grow clockwise on screen
      const double d = std::sqrt(x * x + y * y);
      // The angle is measured from the start of the arc and brought into [0, 2π), so that one
      // comparison with the span decides between arc and gap. With a start of -π/4, a pixel at 3
      // o'clock gets π/4.
      double a = std::atan2(y, x) - static_cast<double>(start_angle);
      while (a < 0) a += two_pi;
      while (a >= two_pi) a -= two_pi;

      double ring = 0;
      if (a <= kArcSpan) {
        const double brightness = active ? 0.35 + 0.65 * a / kArcSpan : kIdleBrightness;
        // The edge is smoothed by distance: 3.392 px off the radius gives (4.092 - 3.392) / 1.4 =
        // 0.5, half the brightness.
        ring = clamp01((kRingHalfWidth - std::abs(d - kRingRadius)) / kRingFade) * brightness;
      }
      const double dot = clamp01((kDotOuter - d) / kDotFade);
      // The ring begins about 10.87 px from the centre and the dot ends at 3.4, so at most one of
      // the two is above zero.
      const double alpha = std::max(ring, dot);
      if (alpha <= 0.01) continue;
      std::uint8_t* pixel = &image.rgba[(static_cast<std::size_t>(r) * n + c) * 4];
      pixel[0] = colour.red;
      pixel[1] = colour.green;
      pixel[2] = colour.blue;
      // The fraction is cut off, not rounded: the idle ring's 0.85 × 255 = 216.75 is stored as
      // 216.
      pixel[3] = static_cast<std::uint8_t>(std::min(alpha * 255.0, 255.0));
    }
  }
  return image;
}

const TrayFrames& tray_frames() {
  static const TrayFrames frames = [] {
    TrayFrames f;
    f.idle = render_tray_icon_frame(false, 0.0f);
    // Negative angles step anticlockwise, and eight steps of π/4 close the circle, so frame 7
    // leads back to frame 0 without a jump.
    for (int i = 0; i < kTrayActiveFrames; ++i)
      f.active[i] = render_tray_icon_frame(true, static_cast<float>(-i * std::numbers::pi / 4.0));
    return f;
  }();
  return frames;
}

TraySpec startup_tray_spec() {
  return TraySpec{
      .id = std::string(kTrayId),
      .icon = tray_frames().idle,
      .tooltip = tray_texts(StatusMoment::created, {}).tooltip,
      .menu = {{"show_main", "打開 Harborkeep"}, {"quit_app", "結束 Harborkeep"}},
  };
}

std::jthread start_tray_animator(Shell& shell, std::shared_ptr<std::atomic<bool>> tray_animating,
                                 AnimatorTiming timing) {
  return std::jthread(
      [&shell, animating = std::move(tray_animating), timing](std::stop_token stop) {
        // An exception leaving a thread's function would terminate the whole process.
        try {
          run_animator(stop, shell, animating, timing);
        } catch (const std::exception&) {
          // A still icon is all that is lost; the process carries on.
        }
      });
}

void update_tray_status(Shell& shell, std::optional<std::string> title, std::string tooltip) {
  std::promise<void> applied;
  std::future<void> done = applied.get_future();
  // The task uses this function's locals by reference, which is valid because the function does
  // not return before the task has signalled.
  shell.run_on_main([&] {
    try {
      (void)shell.set_tray_tooltip(std::move(tooltip));
      (void)shell.set_tray_title(std::move(title));
    } catch (const std::exception&) {
      // Ignored like any failed change; the caller must not wait forever for it.
    }
    // Outside the try block, so the caller is released even when a change threw.
    applied.set_value();
  });
  done.wait();
}

}  // namespace hk
