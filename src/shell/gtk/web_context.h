// The web context both views are made in: one persistent website data manager, so that the two
// windows share local storage and see each other's "storage" events; the app:// scheme that
// serves the asset table with exact types and the pages' Content-Security-Policy; the views'
// settings; and, in test runs, WebDriver control and the test certificate.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hk {

struct WebContextOptions {
  std::filesystem::path data_dir;  // local storage goes to data_dir/webview
  // The online services' origins: the content policy admits them, and in a test run the
  // certificate below is accepted for their hosts.
  std::vector<std::string> service_origins;
  std::optional<std::string> trusted_certificate;  // a PEM file, test runs only
  bool automation = false;                         // controllable by WebKitWebDriver
  bool development = false;  // pages from a development server: inspector and console
};

struct WebContext {
  WebKitWebContext* context = nullptr;
  WebKitSettings* settings = nullptr;
  WebKitSettings* transparent_settings = nullptr;  // for see-through windows (the status pill)
};

// What the context asks of the shell, on the main thread.
struct WebContextHandlers {
  // Answers WebDriver when it asks for a view to drive.
  std::function<WebKitWebView*()> main_view;
  // A page fetched app://localhost/bridge/<command> (see kFetchPathPrefix); the handler
  // finishes `request`, now or later (finish_scheme_request).
  std::function<void(WebKitURISchemeRequest* request, std::string_view command)> fetch_command;
};

// Main thread, once. Both live until the process ends.
WebContext create_web_context(const WebContextOptions& options, WebContextHandlers handlers);

// Whether the views composite with OpenGL. Without a GPU (no render node: a virtual display, a
// machine without graphics) that OpenGL is Mesa's software one, and the accelerated path costs
// far more than WebKit's own software painting: under a virtual display the web process held
// 120-250 MB more, kept three to five cores busy where it now keeps one, and the timeline's
// first rows came a second later. `asked`: HARBORKEEP_HARDWARE_ACCELERATION, "never" or
// "always" to decide regardless.
bool accelerate(const char* asked, bool render_node);

// Answers a scheme request with `body`, which the response owns from then on. Main thread.
void finish_scheme_request(WebKitURISchemeRequest* request, int status, std::string_view type,
                           std::string body);

}  // namespace hk
