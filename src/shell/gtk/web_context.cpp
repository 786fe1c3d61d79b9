#include "shell/gtk/web_context.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "shell/assets.h"
#include "shell/page_bridge.h"
#include "shell/window_config.h"

namespace hk {

namespace {

namespace fs = std::filesystem;

// A relative XDG_CACHE_HOME is ignored, as the XDG base directory rules ask, and an empty HOME
// counts as unset. With XDG_CACHE_HOME=cache and HOME=/home/u the result is /home/u/.cache/ plus
// kProductName.
fs::path cache_root() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/')
    return fs::path(xdg) / kProductName;
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0')
    return fs::path(home) / ".cache" / kProductName;
  return fs::temp_directory_path() / kProductName;
}

using Header = std::pair<const char*, const char*>;

// Finishes `request` with the `size` bytes of `stream`, typed `type`, with the headers every
// answer carries and then `extra`.
void respond(WebKitURISchemeRequest* request, GInputStream* stream, gsize size, int status,
             std::string_view type, std::initializer_list<Header> extra) {
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  // A string_view need not end in a NUL, which the C calls below rely on.
  std::string content_type(type);
  // fetch() sees no type unless the headers carry it too.
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  for (const auto& [name, value] : extra) soup_message_headers_append(headers, name, value);
  // This call takes over `headers`, so only `response` is released here; `stream` stays the
  // caller's to release.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Made once in create_web_context and only read by serve, which gets it back as its user data for
// each request.
struct Scheme {
  std::string policy;  // the Content-Security-Policy every page carries
  WebContextHandlers handlers;
};

// Answers one app:// request: a command fetched by a page, or a file of the asset table.
void serve(WebKitURISchemeRequest* request, gpointer scheme) {
  const auto& served = *static_cast<const Scheme*>(scheme);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string_view asked = path != nullptr ? path : "";
  // Only the app's own origin reaches the commands. The handler gets the path with the prefix cut
  // off and must finish the request itself, since nothing is answered here.
  if (origin_of(uri != nullptr ? uri : "") == kAppOrigin && asked.starts_with(kFetchPathPrefix))
    return served.handlers.fetch_command(request, asked.substr(kFetchPathPrefix.size()));
  // A foreign origin is treated like an unknown path: no asset, hence the 404 with the plain text
  // below. That answer carries the same policy headers as a page.
  const Asset* asset = origin_of(uri != nullptr ? uri : "") == kAppOrigin
                           ? find_asset(page_assets(), path != nullptr ? path : "")
                           : nullptr;
  static constexpr std::string_view kMissing = "not found";
  std::string_view mime =
      asset != nullptr ? mime_type_for(asset->path) : "text/plain; charset=utf-8";
  const void* data =
      asset != nullptr ? static_cast<const void*>(asset->bytes.data()) : kMissing.data();
  gsize size = asset != nullptr ? asset->bytes.size() : kMissing.size();

  // The bytes are the program's own and live until exit: no copy.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), nullptr);
  respond(request, stream, size, asset != nullptr ? 200 : 404, mime,
          {{"Content-Security-Policy", served.policy.c_str()},
           {"Referrer-Policy", "no-referrer"},
           {"Cache-Control", "no-cache"}});
  // The response took its own reference to the stream, so ours can go although WebKit may still be
  // reading.
  g_object_unref(stream);
}

using MainView = std::function<WebKitWebView*()>;

// The view is looked up when WebDriver asks, not when the context is made, so it may be created
// after the context.
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer main_view) {
  return (*static_cast<MainView*>(main_view))();
}

// Each session borrows the MainView owned by the context's "automation-started" connection; it
// must not be deleted from here.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                           gpointer main_view) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, kProductName.data());
  unsigned major = 0, minor = 0, micro = 0;
  // Parts that do not parse keep their 0: "1.4" gives 1, 4, 0, and in "1.4.2-rc1" the suffix is
  // ignored.
  std::sscanf(HARBORKEEP_VERSION, "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view),
                   main_view);
}

// An unusable file is reported and otherwise ignored: the context is still made, with normal
// certificate checks. The exemption covers this one certificate on the listed hosts.
void trust_test_certificate(WebKitWebContext* context, const std::string& file,
                            const std::vector<std::string>& origins) {
  GError* error = nullptr;
  GTlsCertificate* certificate = g_tls_certificate_new_from_file(file.c_str(), &error);
  if (certificate == nullptr) {
    std::fprintf(stderr, "harborkeep: the test certificate %s is not usable: %s\n", file.c_str(),
                 error->message);
    g_error_free(error);
    return;
  }
  for (const std::string& origin : origins)
    webkit_web_context_allow_tls_certificate_for_host(context, certificate,
                                                      origin_host(origin).c_str());
  g_object_unref(certificate);
}

// Whether a GPU can be rendered with: a DRM render node is what Mesa opens for one.
bool has_render_node() {
  // With the error_code overload a missing /dev/dri gives an empty range instead of an exception,
  // so the answer is false. An entry named card0 does not count, renderD128 does.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/dev/dri", error))
    if (entry.path().filename().string().starts_with("renderD")) return true;
  return false;
}

// A version's list is read and turned into text on the pool's threads, and glibc gives an
// arena's freed pages back to the system only from its top; main() bounds how many arenas there
// are, this gives back the free pages inside them once the answers pause. Main thread.
void give_back_freed_memory_soon() {
  // Each call replaces the waiting timer, so a burst costs one trim: answers at 0, 300 and 600 ms
  // lead to a single one at about 1600 ms. The static id has no lock, hence the main thread rule.
  static guint pending = 0;
  if (pending != 0) g_source_remove(pending);
  pending = g_timeout_add(
      1000,
      [](gpointer) -> gboolean {
        malloc_trim(0);
        // Cleared because the source ends with this return; the next call would otherwise remove
        // an id that no longer exists.
        pending = 0;
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

WebKitSettings* new_settings(const WebContextOptions& options, bool software) {
  WebKitSettings* settings = webkit_settings_new();
  // Without `software` the policy is left at WebKit's default; acceleration is not forced.
  if (software)
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, options.development);
  // Only the first character counts, so "1" and "10" both turn the output on, while "true" does
  // not.
  const char* console = std::getenv("HARBORKEEP_PAGE_CONSOLE");
  webkit_settings_set_enable_write_console_messages_to_stdout(
      settings, options.development || (console != nullptr && console[0] == '1'));
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  return settings;
}

}  // namespace

bool accelerate(const char* asked, bool render_node) {
  // Null, an empty string and unknown words, including "Always" with a capital, leave the decision
  // to `render_node`.
  std::string_view wanted = asked != nullptr ? asked : "";
  if (wanted == "never") return false;
  if (wanted == "always") return true;
  return render_node;
}

void finish_scheme_request(WebKitURISchemeRequest* request, int status, std::string_view type,
                           std::string body) {
  // The text moves to the heap so that the GBytes can point into it without a copy; the string is
  // deleted when the last reference to the bytes goes.
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer text) { delete static_cast<std::string*>(text); },
      owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  respond(request, stream, g_bytes_get_size(bytes), status, type, {{"Cache-Control", "no-store"}});
  // The response still holds the stream, and the stream the bytes, so the body outlives these two
  // releases until WebKit has read it.
  g_object_unref(stream);
  g_bytes_unref(bytes);
  give_back_freed_memory_soon();
}

WebContext create_web_context(const WebContextOptions& options, WebContextHandlers handlers) {
  WebContext made;
  fs::path data = options.data_dir / "webview";
  fs::path cache = cache_root() / "webview";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  made.context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(made.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Copied before `handlers` is moved into the Scheme below; the automation block needs it
  // afterwards.
  MainView main_view = handlers.main_view;
  webkit_web_context_register_uri_scheme(
      made.context, "app", serve,
      new Scheme{content_security_policy(options.service_origins), std::move(handlers)},
      [](gpointer scheme) { delete static_cast<Scheme*>(scheme); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(made.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  if (options.trusted_certificate)
    trust_test_certificate(made.context, *options.trusted_certificate, options.service_origins);
  if (options.automation) {
    webkit_web_context_set_automation_allowed(made.context, TRUE);
    // The connection owns this MainView, and its destroy callback frees it when the context drops
    // the handler.
    g_signal_connect_data(
        made.context, "automation-started", G_CALLBACK(on_automation_started),
        new MainView(std::move(main_view)),
        [](gpointer view, GClosure*) { delete static_cast<MainView*>(view); }, GConnectFlags{});
  }

  // With the variable unset and no render node, accelerate gives false, so `software` is true and
  // the ordinary settings get the NEVER policy.
  bool software = !accelerate(std::getenv("HARBORKEEP_HARDWARE_ACCELERATION"), has_render_node());
  made.settings = new_settings(options, software);
  // A see-through window's page is drawn over the desktop by WebKit's compositor; painted in
  // software it never gave a picture of itself (the status window's snapshots hung).
  made.transparent_settings = new_settings(options, false);
  return made;
}

}  // namespace hk
