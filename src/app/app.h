// Start-up and the desktop's own events: the core is built before any shell exists, then a
// shell runs it with the hooks made here.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "scheduler/scheduler.h"
#include "shell/shell.h"

namespace hk {

struct AppState;

struct LaunchOptions {
  bool headless = false;   // the scripting interface instead of the desktop
  bool minimized = false;  // "--minimized": start in the menu bar only
  bool scheduler = true;   // "--no-scheduler" turns automatic backups off
  std::chrono::seconds scheduler_period = kSchedulerPeriod;  // "--scheduler-period=S" (tests)
  bool automation = false;  // "--automation": web views controllable by WebDriver
  // "--dev-server=URL": pages from the front end's development server on loopback.
  std::optional<std::string> dev_server;
  MonitorInfo headless_monitor{0, 0, 2880, 1800, 2.0};  // "--monitor=WxH@S"
  bool help = false;                                    // "--help": print launch_help() and exit
  bool version = false;  // "--version": print version_line() and exit
};

// Reads the flags. An argument that is none of them fails, with a hint at --help, so that a
// mistyped flag never starts the application as if it had not been given. A toolkit's own
// flags must have been taken out before.
Result<LaunchOptions> parse_launch_options(const std::vector<std::string>& arguments);

// The text of "--help": usage and every flag, one line each.
std::string launch_help();

// "harborkeep <version>", the version of the build.
std::string version_line();

// Start-up up to the shell: creates the data directory (a failure is left to the writers),
// loads the profiles, builds the state and logs the start line. `sole_user`: this process holds
// the data directory's instance lock, so the temporary files of state writes found there were
// left by processes that died, and are removed.
std::shared_ptr<AppState> start_core(const std::filesystem::path& data_dir, bool sole_user = false);

// The threads the setup hook starts. They run until the shell's run ends; whoever holds this
// stops and joins them by destroying it, which must happen before the shell is destroyed.
struct BackgroundThreads {
  SchedulerActivity scheduler_activity;  // declared first: outlives the scheduler thread
  std::jthread tray_animator;
  std::jthread scheduler;
};

// The hooks every shell runs: the setup (hide when minimized, menu and tray, background
// threads put into `threads`), close of "main" turned into hide, the menu items, the tray
// click and the desktop's activation (both show the main window), and "busy" while a
// scheduled backup runs.
ShellHooks make_shell_hooks(AppState& state, Shell& shell, const LaunchOptions& options,
                            BackgroundThreads& threads);

// Unminimize, show and focus "main", each failure ignored; nothing when there is no "main".
void show_main_window(Shell& shell);

// What a desktop shell needs to know of the online services: their origins, and in a test run
// the certificate its web views should accept for them.
struct PageNetwork {
  std::vector<std::string> service_origins;
  std::optional<std::string> trusted_certificate;
};
PageNetwork page_network();

// Builds the command table and runs `shell` to the end; returns the process's exit status.
int run_application(std::shared_ptr<AppState> state, Shell& shell, const LaunchOptions& options);

}  // namespace hk
