// The two windows every shell creates at start, with their properties. Sizes are logical
// points; the notch window is placed by the notch logic before it is shown.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace hk {

struct WindowConfig {
  std::string_view label;
  std::string_view document;
  std::string_view title;
  int width;
  int height;
  std::optional<std::pair<int, int>> minimum_size;
  bool resizable;
  bool visible_at_start;
  bool takes_focus;
  bool decorations;
  bool transparent;
  bool always_on_top;
  bool skip_taskbar;
  bool shadow;
};

inline constexpr std::array<WindowConfig, 2> kWindows = {{
    {"main", "index.html", "Harborkeep", 1280, 820, std::pair{800, 600}, true, true, true, true,
     false, false, false, true},
    {"notch", "index.html?mode=notch", "Harborkeep Status", 340, 76, std::nullopt, false, false,
     false, false, true, true, true, false},
}};

inline constexpr std::string_view kProductName = "Harborkeep";
inline constexpr std::string_view kBundleIdentifier = "com.harborkeep.desktop";
// The desktop's name for the application: its desktop entry and icon are named so, the running
// instance owns it on the session bus, and its windows carry it as their class.
inline constexpr std::string_view kApplicationId = "com.harborkeep.app";

}  // namespace hk
