/*
 * Takes the application from its command line to its event loop. The launch arguments become
 * options, start_core loads the profiles into the shared state, and run_application registers the
 * commands and hands control to the shell. From then on the shell calls back through the hooks for
 * setup, window closing, menu items and tray clicks.
 */
#include "core/app.h"

#include <system_error>

#include <fmt/format.h>

#include "core/app_state.h"
#include "core/blocking_pool.h"
#include "core/commands.h"
#include "core/dispatcher.h"
#include "kopia_bridge/preview_cache.h"
#include "profiles/store.h"
#include "shell/page_bridge.h"

namespace hk {

namespace {

constexpr std::string_view kTrayId = "main-tray";
constexpr std::string_view kIdleTooltip = "Harborkeep · 自動保護中";

// The idle menu-bar icon until the drawn frames exist: a transparent 44 × 44 image.
TrayImage idle_tray_icon() {
  // Four bytes per pixel, 44 × 44 × 4 = 7744 in all, and all zero, which makes each pixel fully
  // transparent.
  return {44, 44, std::vector<std::uint8_t>(44 * 44 * 4, 0)};
}

// A window that cannot be hidden is tolerated, but a tray that cannot be created fails the setup.
Result<void> run_setup(AppState& /*state*/, Shell& shell, const LaunchOptions& options) {
  if (options.minimized) (void)shell.hide_window("main");
  TraySpec tray{
      .id = std::string(kTrayId),
      .icon = idle_tray_icon(),
      .tooltip = std::string(kIdleTooltip),
      .menu = {{"show_main", "打開 Harborkeep"}, {"quit_app", "結束 Harborkeep"}},
  };
  HK_RETURN_IF_ERROR(shell.create_tray(tray));
  return {};
}

}  // namespace

// Arguments that match no branch are ignored, while a bad value for a known one fails the whole
// parse. When an option is repeated, the last one counts.
Result<LaunchOptions> parse_launch_options(const std::vector<std::string>& arguments) {
  LaunchOptions options;
  for (const std::string& argument : arguments) {
    if (argument == "--headless") {
      options.headless = true;
    } else if (argument == "--minimized") {
      options.minimized = true;
    } else if (argument == "--no-scheduler") {
      options.scheduler = false;
    } else if (argument == "--automation") {
      options.automation = true;
    } else if (argument.starts_with("--dev-server=")) {
      std::string url = argument.substr(std::string_view("--dev-server=").size());
      // Checked before it is stored, so a refused address never reaches the options.
      HK_RETURN_IF_ERROR(loopback_dev_origin(url));
      options.dev_server = url;
    } else if (argument.starts_with("--monitor=")) {
      MonitorInfo m{};
      // All three numbers have to be read before they are compared: "--monitor=1440x900@2" gives
      // 1440, 900 and 2.0, while "--monitor=1440x900" stops after two and is refused.
      if (std::sscanf(argument.c_str(), "--monitor=%dx%d@%lf", &m.width, &m.height,
                      &m.scale_factor) != 3 ||
          m.width <= 0 || m.height <= 0 || m.scale_factor <= 0)
        return fail(fmt::format("{}: expected --monitor=WIDTHxHEIGHT@SCALE", argument));
      options.headless_monitor = m;
    }
  }
  return options;
}

std::shared_ptr<AppState> start_core(const std::filesystem::path& data_dir) {
  std::error_code ignored;
  // A failure here does not stop the start; loading the profiles is still tried.
  std::filesystem::create_directories(data_dir, ignored);
  LoadedProfiles loaded = load_profiles(data_dir);
  auto state = std::make_shared<AppState>(data_dir, std::move(loaded.profiles));
  state->profiles_file_unreadable = loaded.file_unreadable;
  push_log(*state, LogLevel::info, "Harborkeep 已啟動，已載入本機保護設定");
  return state;
}

void show_main_window(Shell& shell) {
  // Without a main window, a tray click or the menu item does nothing.
  if (!shell.has_window("main")) return;
  (void)shell.unminimize_window("main");
  (void)shell.show_window("main");
  (void)shell.focus_window("main");
}

ShellHooks make_shell_hooks(AppState& state, Shell& shell, const LaunchOptions& options) {
  ShellHooks hooks;
  // `options` is copied into the hook, but the state and the shell are held by reference and have
  // to outlive the hooks.
  hooks.setup = [&state, &shell, options] { return run_setup(state, shell, options); };
  hooks.on_close_request = [&shell](std::string_view label) {
    // Closing the main window only hides it, so the tray can bring it back; other windows are left
    // alone.
    if (label != "main") return false;
    (void)shell.hide_window("main");
    return true;
  };
  hooks.on_menu_item = [&shell](std::string_view item) {
    if (item == "quit_app") {
      // Done before the exit is requested, since code after that call cannot be relied on to run.
      cleanup_preview_cache();
      shell.exit(0);
    }
    if (item == "show_main") show_main_window(shell);
  };
  hooks.on_tray_click = [&shell] { show_main_window(shell); };
  hooks.background_busy = [] { return false; };
  return hooks;
}

int run_application(std::shared_ptr<AppState> state, Shell& shell, const LaunchOptions& options) {
  // Locals are destroyed in reverse order, so the dispatcher goes before the pool it refers to.
  // The `state` parameter shares ownership, which keeps the state alive while the hooks and the
  // dispatcher hold references to it.
  BlockingPool pool;
  Dispatcher commands(*state, shell, pool);
  register_commands(commands);
  return shell.run(make_shell_hooks(*state, shell, options), commands);
}

}  // namespace hk
