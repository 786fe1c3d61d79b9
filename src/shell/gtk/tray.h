// The tray item on a Linux desktop. Our own StatusNotifierItem on the session bus (pixel icon,
// tooltip, the title as the Ayatana label beside the icon, a menu served by libdbusmenu-glib,
// Activate as the left click), registered with whatever StatusNotifierWatcher is running and
// again whenever one appears. Where no watcher runs, a GtkStatusIcon stands in for it in an
// XEmbed system tray; with neither, the item stays invisible and says so once on stderr.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.h"
#include "support/result.h"

namespace hk {

struct TrayHandlers {
  std::function<void(std::string_view item_id)> on_menu_item;
  std::function<void()> on_click;  // primary activation: the left button on the icon
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Main thread only; a bad image fails and leaves the icon as it was.
  virtual Result<void> set_icon(const TrayImage& icon) = 0;
  virtual void set_title(std::optional<std::string> title) = 0;
  virtual void set_tooltip(std::string tooltip) = 0;
};

// Main thread only. Fails when the menu cannot be built or the image is not a valid RGBA
// image; having no tray host is no failure. The handlers run on the main loop.
Result<std::unique_ptr<Tray>> create_tray(const TraySpec& tray_spec, TrayHandlers handlers);

}  // namespace hk
