// The desktop shell on Linux: GTK 3 windows holding WebKitGTK views of the built-in pages,
// the page bridge, events into the pages, the tray item, the folder dialog and the main loop.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace hk {

// What the desktop shell takes of the launch options.
struct DesktopOptions {
  bool automation = false;  // "--automation": web views controllable by WebDriver
  // "--dev-server=URL": pages from the front end's development server on loopback (checked).
  std::optional<std::string> dev_server;
  // The configured online services ("https://host[:port]"): the pages' content policy admits
  // requests to these and nowhere else, and cross-origin checks are lifted for their hosts.
  std::vector<std::string> service_origins;
  // Test runs only: a PEM certificate file the views accept for the services' hosts.
  std::optional<std::string> trusted_certificate;
};

// Call on the thread that will run the main loop. A missing display is not reported here but
// by run(), as a failed start-up. The web views keep their local storage under the data
// directory ("webview") and their caches under the XDG cache folder.
std::unique_ptr<Shell> make_gtk_shell(int argc, char** argv, const DesktopOptions& options);

}  // namespace hk
