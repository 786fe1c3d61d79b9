// One window of the window table with its web view: the GTK window built from its
// configuration, the view with the bridge's message handler, and the rules every view keeps
// (our pages only, no new windows, no context menu outside a development run). What the
// window's page asks for goes to its PageHost.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "shell/window_config.h"

namespace hk {

struct PageWindow;

// The shell, as a window sees it. Called on the main thread.
class PageHost {
 public:
  virtual ~PageHost() = default;
  // A message of the window's page to the bridge; the host answers `reply`.
  virtual void bridge_message(PageWindow& window, JSCValue* message,
                              WebKitScriptMessageReply* reply) = 0;
  // Whether a view may show `uri` (null: no).
  virtual bool may_show(const char* uri) const = 0;
  // The user asks to close the window: true keeps it open.
  virtual bool close_requested(PageWindow& window) = 0;
  // The address the window's document is loaded from.
  virtual std::string page_address(const WindowConfig& config) const = 0;
};

// Lives as long as the shell.
struct PageWindow {
  PageHost* host = nullptr;
  const WindowConfig* config = nullptr;
  GtkWidget* window = nullptr;  // null once destroyed
  WebKitWebView* view = nullptr;
  bool wanted_visible = false;  // before the windows are first presented
};

// How the views are made.
struct ViewSetup {
  WebKitWebContext* context = nullptr;
  WebKitSettings* settings = nullptr;
  WebKitSettings* transparent_settings = nullptr;  // for a window whose config is transparent
  bool automation = false;                         // views controllable by WebKitWebDriver
  bool context_menu = false;                       // a development run keeps WebKit's menu
  std::vector<std::string> cors_allowlist;         // see cors_allowlist() in page_bridge.h
};

// Builds the window, hidden, and starts loading its page. With `related`, the view shares
// that view's web process and loads once that view's page has. Main thread.
std::unique_ptr<PageWindow> create_page_window(PageHost& host, const WindowConfig& config,
                                               const ViewSetup& setup, WebKitWebView* related);

}  // namespace hk
