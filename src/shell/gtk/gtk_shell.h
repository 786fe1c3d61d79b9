// The desktop shell on Linux: GTK 3 windows holding WebKitGTK views of the built-in pages. This
// file's shell owns the windows by label, the page bridge and its answers, events into the
// pages, the tray item, notifications and the main loop; beside it live the window with its
// view (page_window), the shared web context and app:// scheme (web_context), page loading
// (page_load), the folder dialog (folder_dialog), the tray (tray) and the application's place
// on the desktop: its identity, single instance and notifications (desktop_app).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace hk {

// What the desktop shell takes of the launch options.
struct DesktopOptions {
  bool minimized = false;   // "--minimized": a hand-over leaves the running window as it is
  bool automation = false;  // "--automation": web views controllable by WebDriver
  // "--dev-server=URL": pages from the front end's development server on loopback (checked).
  std::optional<std::string> dev_server;
  // The configured online services ("https://host[:port]"): the pages' content policy admits
  // requests to these and nowhere else, and cross-origin checks are lifted for their hosts.
  std::vector<std::string> service_origins;
  // Test runs only: a PEM certificate file the views accept for the services' hosts.
  std::optional<std::string> trusted_certificate;
};

// What starting the desktop shell came to: the shell, or none when another instance of the
// application runs in this session and this launch has handed over to it (then `status` is
// the process's exit status: 0 once the running instance took the request).
struct DesktopStart {
  std::unique_ptr<Shell> shell;
  int status = 0;
};

// Call on the thread that will run the main loop, before anything takes the data directory:
// this registers the application on the session bus, and a second launch hands over to the
// running instance here (asking it to show its main window, unless `minimized`). A missing
// display is not reported here but by run(), as a failed start-up. The web views keep their
// local storage under the data directory ("webview") and their caches under the XDG cache
// folder.
DesktopStart start_gtk_shell(int argc, char** argv, const DesktopOptions& options);

}  // namespace hk
