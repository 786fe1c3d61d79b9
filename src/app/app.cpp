/*
 * Turns the command line into options, builds the application's state and runs it under a shell.
 * The state comes first, from start_core, and run_application then joins it to the command table,
 * the task pool and the shell. Further start-up happens inside the shell's run, when the setup
 * hook makes the tray and starts the background threads. The hooks and those threads work on the
 * same AppState and Shell by reference, so both must outlive the run. A run begun in start_core is
 * ended either by the quit menu item or after the shell returns.
 */
#include "app/app.h"

#include <charconv>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "app/blocking_pool.h"
#include "app/command_table.h"
#include "app/dispatcher.h"
#include "operations/preview_cache.h"
#include "shell/page_bridge.h"
#include "state/app_state.h"
#include "state/profiles_store.h"
#include "state/run_marker.h"
#include "status/tray.h"
#include "support/files.h"
#include "system/online_services.h"
#include "versions/index.h"

namespace hk {

namespace {

// The order matters: the window is hidden first, and the threads start after the tray exists. If
// the tray cannot be created, setup fails with no thread started. A failed hide is ignored.
Result<void> run_setup(AppState& state, Shell& shell, const LaunchOptions& options,
                       BackgroundThreads& threads) {
  if (options.minimized) (void)shell.hide_window("main");
  HK_RETURN_IF_ERROR(shell.create_tray(startup_tray_spec()));
  threads.tray_animator = start_tray_animator(shell, state.tray_animating);
  // With --no-scheduler the scheduler member stays an empty std::jthread, which has nothing to
  // stop or join when it is destroyed.
  if (options.scheduler)
    threads.scheduler = start_scheduler(shell, state, threads.scheduler_activity,
                                        SchedulerOptions{.period = options.scheduler_period});
  return {};
}

}  // namespace

// Arguments are read from left to right and the first bad one ends the parse. A flag given twice
// is accepted, and for one with a value the last value wins.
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
      // Checked before it is stored, so a refused address fails the whole parse. The origin the
      // check returns is not used here; the option keeps the URL as typed.
      HK_RETURN_IF_ERROR(loopback_dev_origin(url));
      options.dev_server = url;
    } else if (argument.starts_with("--scheduler-period=")) {
      const std::string_view text = std::string_view(argument).substr(19);
      int seconds = 0;
      // std::from_chars skips no leading blanks and reports overflow as an error. It stops at the
      // first character that is not part of the number, so "2s" yields 2 with end at the "s";
      // comparing end with the end of the text refuses that.
      auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
      if (error != std::errc() || end != text.data() + text.size() || seconds < 1 ||
          seconds > 86400)
        return fail(fmt::format("{}: expected --scheduler-period=SECONDS (1 to 86400)", argument));
      options.scheduler_period = std::chrono::seconds(seconds);
    } else if (argument.starts_with("--monitor=")) {
      MonitorInfo m{};
      char rest = 0;
      if (std::sscanf(argument.c_str(), "--monitor=%dx%d@%lf%c", &m.width, &m.height,
                      &m.scale_factor, &rest) != 3 ||
          m.width <= 0 || m.height <= 0 || m.scale_factor <= 0)
        return fail(fmt::format("{}: expected --monitor=WIDTHxHEIGHT@SCALE", argument));
      options.headless_monitor = m;
    } else if (argument == "--help" || argument == "-h") {
      // Merely recorded here: parsing goes on, so a bad argument after --help still fails.
      options.help = true;
    } else if (argument == "--version") {
      options.version = true;
    } else {
      return fail(
          fmt::format("unknown option \"{}\" (harborkeep --help lists the options)", argument));
    }
  }
  return options;
}

std::string launch_help() {
  // HelpNamesEveryFlag in app_test.cpp searches this text for the flags as spelled here,
  // placeholders included, so a changed spelling must change there too.
  return "Usage: harborkeep [OPTION]...\n"
         "Keeps versions of the folders you name; lives in the system tray.\n"
         "\n"
         "  --minimized              start in the tray, with the main window hidden\n"
         "  --headless               the scripting interface: JSON lines on standard input and\n"
         "                           output instead of the windows\n"
         "  --no-scheduler           no automatic backups\n"
         "  --scheduler-period=S     look for due backups every S seconds (default 20)\n"
         "  --monitor=WxH@S          with --headless: the primary monitor the shell reports\n"
         "                           (physical pixels and scale, default 2880x1800@2)\n"
         "  --automation             let WebKitWebDriver control the windows (tests)\n"
         "  --dev-server=URL         pages from the front end's development server on loopback\n"
         "  --help                   print this help and exit\n"
         "  --version                print the version and exit\n"
         "\n"
         "A second start of the desktop application shows the running one's main window.\n";
}

std::string version_line() {
  return fmt::format("harborkeep {}", HARBORKEEP_VERSION);
}

std::shared_ptr<AppState> start_core(const std::filesystem::path& data_dir, bool sole_user) {
  std::error_code ignored;
  std::filesystem::create_directories(data_dir, ignored);
  // Without the lock another process may be in the middle of a write, and its temporary files must
  // stay.
  if (sole_user) {
    remove_abandoned_replacements(data_dir / kProfilesFileName);
    remove_abandoned_index_writes(data_dir);
  }
  LoadedProfiles loaded = load_profiles(data_dir);
  auto state = std::make_shared<AppState>(data_dir, std::move(loaded.profiles));
  // An unreadable profiles file does not stop the start; the flag carries the fact on in the
  // state.
  state->profiles_file_unreadable = loaded.file_unreadable;
  push_log(*state, LogLevel::info, "Harborkeep 已啟動，已載入本機保護設定");
  // Comes after the start line, so the warnings begin_run returns follow it in the log. end_run is
  // the counterpart, called when the application ends.
  for (std::string& line : begin_run(data_dir)) push_log(*state, LogLevel::warn, std::move(line));
  return state;
}

void show_main_window(Shell& shell) {
  if (!shell.has_window("main")) return;
  (void)shell.unminimize_window("main");
  (void)shell.show_window("main");
  (void)shell.focus_window("main");
}

// The hooks capture the state, shell, options and threads by reference, so those four must live
// until the shell's run is over.
ShellHooks make_shell_hooks(AppState& state, Shell& shell, const LaunchOptions& options,
                            BackgroundThreads& threads) {
  ShellHooks hooks;
  hooks.setup = [&state, &shell, options, &threads]() -> Result<void> {
    auto done = run_setup(state, shell, options, threads);
    // Printed here as well as returned, so the reason reaches standard error whatever the shell
    // does with the result.
    if (!done) std::fprintf(stderr, "%s：%s\n", kStartupFailure.data(), done.error().c_str());
    return done;
  };
  hooks.on_close_request = [&shell](std::string_view label) {
    if (label != "main") return false;
    (void)shell.hide_window("main");
    return true;
  };
  hooks.on_menu_item = [&state, &shell](std::string_view item) {
    if (item == "quit_app") {
      // The cache cleanup and the end of the run come before the exit, because code after it
      // cannot be counted on to run, including the end_run in run_application.
      cleanup_preview_cache();
      end_run(state.data_dir);
      shell.exit(0);
    }
    if (item == "show_main") show_main_window(shell);
  };
  hooks.on_tray_click = [&shell] { show_main_window(shell); };
  hooks.on_activate = [&shell] { show_main_window(shell); };
  // Answering "idle" lets a shell end, so from then on no scheduled look may start.
  hooks.background_busy = [&threads] { return threads.scheduler_activity.busy_or_close(); };
  return hooks;
}

PageNetwork page_network() {
  // Taken from the same online_services() that the get_online_services command gives the pages, so
  // both start from one set of services.
  return PageNetwork{.service_origins = service_origins(online_services()),
                     .trusted_certificate = test_trusted_certificate()};
}

int run_application(std::shared_ptr<AppState> state, Shell& shell, const LaunchOptions& options) {
  // Declared first, so destroyed last of the locals. Its destructor waits for running tasks, and
  // the state, a parameter, is still alive then.
  BlockingPool pool;
  Dispatcher dispatcher(*state, shell, pool);
  // Done before the shell runs, so that the first call already finds its command.
  register_commands(dispatcher);
  BackgroundThreads threads;  // stopped and joined here, before the shell they call goes away
  CommandCallback commands = [&dispatcher](std::string_view name, const Json& args,
                                           CommandReply reply) {
    dispatcher.dispatch(name, args, std::move(reply));
  };
  int status = shell.run(make_shell_hooks(*state, shell, options, threads), commands);
  end_run(state->data_dir);
  return status;
}

}  // namespace hk
