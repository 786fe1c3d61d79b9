// Shell: everything the core needs from a desktop, and the only way it reaches one. The GTK
// shell and the headless shell implement it; a Cocoa shell could sit beside them. Calls may
// come from any thread: implementations marshal them onto their main loop. Positions and
// sizes are physical pixels.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace hk {

struct MenuItem {
  std::string id;
  std::string text;
};

// Straight (not premultiplied) RGBA, row by row.
struct TrayImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct TraySpec {
  std::string id;
  TrayImage icon;
  std::string tooltip;
  std::vector<MenuItem> menu;
};

// A desktop notification, for what the user must not miss while the windows are closed.
struct Notification {
  std::string id;  // a later notification with the same id takes this one's place on screen
  std::string title;
  std::string body;
};

struct MonitorInfo {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  double scale_factor = 1.0;
};

// What the core registers with a shell before it runs: the handlers of the desktop's own
// events. Every handler runs on the shell's main loop.
struct ShellHooks {
  // Once, after the windows exist. A failure (already reported by the hook) makes start-up
  // fail: the shell returns a non-zero status without entering its loop.
  std::function<Result<void>()> setup;
  std::function<bool(std::string_view label)> on_close_request;  // true: prevent the close
  std::function<void(std::string_view item_id)> on_menu_item;
  std::function<void()> on_tray_click;  // left button released on the icon
  // The desktop asks for the application: a second launch handed over to this one, or the
  // user clicked one of its notifications.
  std::function<void()> on_activate;
  // True while background work that must not be cut short runs (a scheduled backup); a
  // shell that ends on its own, such as the headless one at end of input, waits for false.
  std::function<bool()> background_busy;
};

// The narrow way from a shell to the core: a command by name with its JSON arguments, answered
// exactly once through `reply` (at once, or later from another thread).
using CommandReply = std::function<void(Result<Json>)>;
using CommandCallback =
    std::function<void(std::string_view name, const Json& args, CommandReply reply)>;

// The sentence a failed start-up is reported with, before the shell's own error.
inline constexpr std::string_view kStartupFailure = "啟動 Harborkeep 應用程式時發生錯誤";

class Shell {
 public:
  virtual ~Shell() = default;

  // Windows by label ("main", "notch"). Each request fails when the window does not exist.
  virtual bool has_window(std::string_view label) = 0;
  virtual Result<void> show_window(std::string_view label) = 0;
  virtual Result<void> hide_window(std::string_view label) = 0;
  virtual Result<void> unminimize_window(std::string_view label) = 0;
  virtual Result<void> focus_window(std::string_view label) = 0;
  virtual Result<void> move_window(std::string_view label, int x, int y) = 0;

  // Sends a named event with a JSON payload to every window.
  virtual void emit(std::string_view event, const Json& payload) = 0;

  // The menu-bar item. create_tray fails when the menu cannot be built.
  virtual Result<void> create_tray(const TraySpec& tray_spec) = 0;
  virtual Result<void> set_tray_icon(const TrayImage& icon) = 0;
  virtual Result<void> set_tray_title(std::optional<std::string> title) = 0;
  virtual Result<void> set_tray_tooltip(std::string tooltip) = 0;

  virtual std::optional<MonitorInfo> primary_monitor() = 0;

  // Shows a desktop notification; a click on it comes back as ShellHooks::on_activate. Any
  // thread; never waits for the desktop, and a desktop without a notification service drops
  // it silently.
  virtual void notify(const Notification& notification) = 0;

  // Runs `fn` on the main loop (at once when called there).
  virtual void run_on_main(std::function<void()> fn) = 0;

  // Ends the process with `code` at once, without waiting for other threads.
  [[noreturn]] virtual void exit(int code) = 0;

  // Creates the windows, runs `hooks.setup`, then the main loop; returns the exit status.
  // Commands from the pages go to `commands`.
  virtual int run(const ShellHooks& hooks, const CommandCallback& commands) = 0;
};

}  // namespace hk
