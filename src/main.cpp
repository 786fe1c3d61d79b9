// Entry point: reads the flags, builds the core, picks the shell and runs it.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app/app.h"
#include "shell/headless.h"
#include "state/app_state.h"
#include "state/data_dir.h"
#include "state/instance_lock.h"
#if HARBORKEEP_HAS_GTK
#include "shell/gtk/gtk_shell.h"
#endif

namespace {

// Ends the process once the shell has run: every state file is written synchronously by then,
// and a pending notch hide timer (a detached thread) may still refer to the shell, so nothing
// is torn down behind it.
[[noreturn]] void leave(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // glibc gives each thread that allocates its own arena, up to eight per core, and gives an
  // arena's freed pages back only from its top. The worker pool reads a long history's versions
  // on many threads, and with an arena each the process stayed at 150-250 MB after a walk
  // through the timeline; with two, at about 115 MB, for some 50 ms more on a backup of 78,000
  // unchanged plain copies (its scan allocates on eight threads). Set before any thread starts.
  mallopt(M_ARENA_MAX, 2);
#endif
  std::vector<std::string> arguments(argv + 1, argv + argc);
  auto options = hk::parse_launch_options(arguments);
  if (!options) {
    std::fprintf(stderr, "harborkeep: %s\n", options.error().c_str());
    return 2;
  }
  // Answered before anything needs a display, a bus or the data directory.
  if (options->help) {
    std::fputs(hk::launch_help().c_str(), stdout);
    return 0;
  }
  if (options->version) {
    std::puts(hk::version_line().c_str());
    return 0;
  }
#if HARBORKEEP_HAS_GTK
  // The desktop shell comes first: it registers the application on the session bus, and a
  // second launch hands over to the running instance there and ends, before it would meet
  // the lock of the data directory that instance holds.
  hk::DesktopStart desktop;
  if (!options->headless) {
    hk::PageNetwork network = hk::page_network();
    desktop = hk::start_gtk_shell(
        argc, argv,
        hk::DesktopOptions{.minimized = options->minimized,
                           .automation = options->automation,
                           .dev_server = options->dev_server,
                           .service_origins = std::move(network.service_origins),
                           .trusted_certificate = std::move(network.trusted_certificate)});
    if (!desktop.shell) leave(desktop.status);
  }
#else
  if (!options->headless) {
    std::fprintf(stderr, "harborkeep: this build has no desktop shell; run it with --headless\n");
    return 2;
  }
#endif
  const std::filesystem::path data_dir = hk::resolve_data_dir();
  // The lock is kept until the process ends: leave() never returns.
  auto lock = hk::InstanceLock::acquire(data_dir);
  if (!lock) {
    std::fprintf(stderr, "%s：%s\n", hk::kStartupFailure.data(), lock.error().c_str());
    return 1;
  }
  auto state = hk::start_core(data_dir, lock->held());
  if (options->headless) {
    auto shell = hk::make_headless_shell(std::cin, stdout, options->headless_monitor);
    leave(hk::run_application(state, *shell, *options));
  }
#if HARBORKEEP_HAS_GTK
  leave(hk::run_application(state, *desktop.shell, *options));
#endif
}
