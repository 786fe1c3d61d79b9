#include "shell/gtk/gtk_shell.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/assets.h"
#include "shell/gtk/tray.h"
#include "shell/page_bridge.h"
#include "shell/window_config.h"
#include "state/data_dir.h"
#include "support/text.h"

namespace hk {

namespace {

namespace fs = std::filesystem;

class GtkShell;

// One window of the window table with its web view. Lives as long as the shell.
struct PageWindow {
  GtkShell* shell = nullptr;
  const WindowConfig* config = nullptr;
  GtkWidget* window = nullptr;  // null once destroyed
  WebKitWebView* view = nullptr;
  bool wanted_visible = false;  // before the windows are first presented
};

fs::path cache_root() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/')
    return fs::path(xdg) / kProductName;
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0')
    return fs::path(home) / ".cache" / kProductName;
  return fs::temp_directory_path() / kProductName;
}

class GtkShell final : public Shell {
 public:
  GtkShell(DesktopOptions options, std::string init_error, fs::path data_dir)
      : options_(std::move(options)),
        init_error_(std::move(init_error)),
        data_dir_(std::move(data_dir)),
        policy_(content_security_policy(options_.service_origins)) {
    if (options_.dev_server) {
      // parse_launch_options has checked the address already.
      if (auto origin = loopback_dev_origin(*options_.dev_server)) dev_origin_ = *origin;
    }
  }

  bool has_window(std::string_view label) override {
    return on_main([&] { return find(label) != nullptr; });
  }

  Result<void> show_window(std::string_view label) override {
    return window_request(label, [this](PageWindow& w) {
      if (!presented_) {
        w.wanted_visible = true;
      } else {
        // Showing never moves the focus: focus_window does that.
        gtk_widget_show(w.window);
      }
    });
  }
  Result<void> hide_window(std::string_view label) override {
    return window_request(label, [this](PageWindow& w) {
      if (!presented_)
        w.wanted_visible = false;
      else
        gtk_widget_hide(w.window);
    });
  }
  Result<void> unminimize_window(std::string_view label) override {
    return window_request(label, [](PageWindow& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
  }
  Result<void> focus_window(std::string_view label) override {
    return window_request(label, [this](PageWindow& w) {
      if (!presented_) return;
      gtk_window_present_with_time(GTK_WINDOW(w.window), gtk_get_current_event_time());
    });
  }
  Result<void> move_window(std::string_view label, int x, int y) override {
    return window_request(label, [x, y](PageWindow& w) {
      // GTK positions in logical pixels; the core speaks physical ones.
      int scale = std::max(1, gtk_widget_get_scale_factor(w.window));
      if (auto monitor = primary_gdk_monitor())
        scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
      gtk_window_move(GTK_WINDOW(w.window), x / scale, y / scale);
    });
  }

  void emit(std::string_view event, const Json& payload) override {
    std::string name(event);
    std::string json = dump_compact(payload);
    run_on_main([this, name, json] {
      for (auto& w : windows_) {
        if (w->window == nullptr) continue;
        const char* uri = webkit_web_view_get_uri(w->view);
        if (uri == nullptr || !is_trusted_page(uri, dev_origin())) continue;
        // Plain GVariant text, no JavaScript value: WebKit builds the page's values in the
        // page itself. The call borrows the arguments, so the floating reference is ours.
        GVariantDict dict;
        g_variant_dict_init(&dict, nullptr);
        g_variant_dict_insert(&dict, "name", "s", name.c_str());
        g_variant_dict_insert(&dict, "payload", "s", json.c_str());
        GVariant* args = g_variant_ref_sink(g_variant_dict_end(&dict));
        webkit_web_view_call_async_javascript_function(w->view, event_dispatch_script().data(), -1,
                                                       args, nullptr, nullptr, nullptr, nullptr,
                                                       nullptr);
        g_variant_unref(args);
      }
    });
  }

  Result<void> create_tray(const TraySpec& tray_spec) override {
    return on_main([&]() -> Result<void> {
      TrayHandlers handlers{
          .on_menu_item = [this](std::string_view id) { hooks_->on_menu_item(id); },
          .on_click = [this] { hooks_->on_tray_click(); },
      };
      HK_ASSIGN_OR_RETURN(tray_, hk::create_tray(tray_spec, std::move(handlers)));
      return {};
    });
  }
  Result<void> set_tray_icon(const TrayImage& icon) override {
    return on_main([&]() -> Result<void> {
      if (!tray_) return fail("系統匣圖示尚未建立");
      return tray_->set_icon(icon);
    });
  }
  Result<void> set_tray_title(std::optional<std::string> title) override {
    return on_main([&]() -> Result<void> {
      if (!tray_) return fail("系統匣圖示尚未建立");
      tray_->set_title(std::move(title));
      return {};
    });
  }
  Result<void> set_tray_tooltip(std::string tooltip) override {
    return on_main([&]() -> Result<void> {
      if (!tray_) return fail("系統匣圖示尚未建立");
      tray_->set_tooltip(std::move(tooltip));
      return {};
    });
  }

  std::optional<MonitorInfo> primary_monitor() override {
    return on_main([]() -> std::optional<MonitorInfo> {
      GdkMonitor* monitor = primary_gdk_monitor();
      if (monitor == nullptr) return std::nullopt;
      GdkRectangle area;
      gdk_monitor_get_geometry(monitor, &area);
      int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
      return MonitorInfo{area.x * scale, area.y * scale, area.width * scale, area.height * scale,
                         static_cast<double>(scale)};
    });
  }

  void run_on_main(std::function<void()> fn) override {
    if (std::this_thread::get_id() == main_thread_) return fn();
    post(std::move(fn));
  }

  [[noreturn]] void exit(int code) override {
    std::fflush(nullptr);
    std::_Exit(code);
  }

  int run(const ShellHooks& hooks, const CommandCallback& commands) override;

  // --- called from the GLib callbacks below, on the main thread ---
  void serve(WebKitURISchemeRequest* request);
  void handle_bridge_message(PageWindow& w, JSCValue* value, WebKitScriptMessageReply* reply);
  bool allow_navigation(const char* uri) const {
    return uri != nullptr && is_trusted_page(uri, dev_origin());
  }
  bool close_requested(PageWindow& w) { return hooks_->on_close_request(w.config->label); }
  void load_page(PageWindow& window);
  // With `as_text` the page gets the answer's JSON text itself (see BridgeRequest).
  void answer(WebKitScriptMessageReply* reply, const Result<Json>& result, JSCContext* context,
              bool as_text = false);
  void answer_later(PageWindow& w, WebKitScriptMessageReply* reply, Result<Json> result,
                    bool as_text = false);
  WebKitWebView* main_view() {
    PageWindow* w = find("main");
    return w != nullptr ? w->view : nullptr;
  }

 private:
  static GdkMonitor* primary_gdk_monitor() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return nullptr;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
      monitor = gdk_display_get_monitor(display, 0);
    return monitor;
  }

  const std::optional<std::string>& dev_origin() const { return dev_origin_; }

  // Runs `fn` on the main loop and waits for its result; at once when already there.
  template <class Fn>
  std::invoke_result_t<Fn&> on_main(Fn fn) {
    using R = std::invoke_result_t<Fn&>;
    if (std::this_thread::get_id() == main_thread_) return fn();
    std::promise<R> done;
    auto future = done.get_future();
    post([&] {
      if constexpr (std::is_void_v<R>) {
        fn();
        done.set_value();
      } else {
        done.set_value(fn());
      }
    });
    return future.get();
  }

  static void post(std::function<void()> fn) {
    // Always through the queue: g_main_context_invoke would run `fn` on the calling thread
    // whenever the main loop is not iterating at that moment.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  template <class Fn>
  Result<void> window_request(std::string_view label, Fn fn) {
    return on_main([&]() -> Result<void> {
      PageWindow* w = find(label);
      if (w == nullptr) return fail(fmt::format("window {} does not exist", label));
      fn(*w);
      return {};
    });
  }

  PageWindow* find(std::string_view label) {
    for (auto& w : windows_)
      if (w->config->label == label && w->window != nullptr) return w.get();
    return nullptr;
  }

  void create_context();
  void create_window(const WindowConfig& config, WebKitWebView* related);
  void trust_test_certificate(const std::string& file);
  void open_folder_dialog(PageWindow& w, const Json& args, WebKitScriptMessageReply* reply);
  // A reading command fetched by a page (see kFetchPathPrefix); answers when the command does.
  void serve_command(WebKitURISchemeRequest* request, std::string_view command);
  std::string page_address(const WindowConfig& config) const {
    std::string base = dev_origin_.value_or(std::string(kAppOrigin));
    return base + "/" + std::string(config.document);
  }

  DesktopOptions options_;
  std::string init_error_;
  fs::path data_dir_;
  std::optional<std::string> dev_origin_;  // the development server, in a development run
  std::string policy_;                     // the Content-Security-Policy of every answer
  std::thread::id main_thread_ = std::this_thread::get_id();

  // Main thread only from here on.
  const ShellHooks* hooks_ = nullptr;
  const CommandCallback* commands_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitSettings* settings_ = nullptr;
  std::vector<std::unique_ptr<PageWindow>> windows_;
  std::unique_ptr<Tray> tray_;
  bool presented_ = false;
};

// --- GLib callbacks ---

void on_scheme_request(WebKitURISchemeRequest* request, gpointer shell) {
  static_cast<GtkShell*>(shell)->serve(request);
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer window) {
  auto* w = static_cast<PageWindow*>(window);
  w->shell->handle_bridge_message(*w, value, reply);
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer window) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The views show our pages and nothing else: a link elsewhere would hand that page the
  // window (and a new window would escape the bridge's origin check altogether).
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
      !static_cast<PageWindow*>(window)->shell->allow_navigation(uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  return TRUE;  // no "Reload" or "Back": they would throw away the page's state
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer window) {
  auto* w = static_cast<PageWindow*>(window);
  return w->shell->close_requested(*w) ? TRUE : FALSE;
}

// The start-up measurement (bench/desktop_startup.sh): with HARBORKEEP_REPORT_FIRST_PAINT=1 the
// main page says when its first content frame is out, and the next draw of its view prints
// "harborkeep: first paint at <CLOCK_MONOTONIC seconds>" on standard error, so that a caller
// holding the time of its exec can take the difference.
constexpr const char* kFirstPaintHandler = "harborkeepFirstPaint";
constexpr const char* kFirstPaintScript = R"js((() => {
  const painted = () => requestAnimationFrame(() => requestAnimationFrame(
      () => window.webkit.messageHandlers.harborkeepFirstPaint.postMessage(0)));
  const ready = () => document.querySelector('h1') !== null;
  if (ready()) return painted();
  const watch = new MutationObserver(() => {
    if (ready()) { watch.disconnect(); painted(); }
  });
  watch.observe(document, {childList: true, subtree: true});
})();)js";

bool first_paint_wanted() {
  const char* report = std::getenv("HARBORKEEP_REPORT_FIRST_PAINT");
  return report != nullptr && std::string_view(report) == "1";
}

gboolean on_first_draw(GtkWidget* view, cairo_t*, gpointer) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::fprintf(stderr, "harborkeep: first paint at %lld.%09ld\n",
               static_cast<long long>(now.tv_sec), now.tv_nsec);
  std::fflush(stderr);
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_first_draw), nullptr);
  return FALSE;
}

void on_first_content(WebKitUserContentManager* content, gpointer, gpointer view) {
  g_signal_handlers_disconnect_by_func(content, reinterpret_cast<gpointer>(on_first_content), view);
  g_signal_connect_after(view, "draw", G_CALLBACK(on_first_draw), nullptr);
  gtk_widget_queue_draw(GTK_WIDGET(view));
}

void on_main_page_loaded(WebKitWebView* main, WebKitLoadEvent event, gpointer window) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  g_signal_handlers_disconnect_by_func(main, reinterpret_cast<gpointer>(on_main_page_loaded),
                                       window);
  auto* w = static_cast<PageWindow*>(window);
  w->shell->load_page(*w);
}

void on_destroy(GtkWidget*, gpointer window) {
  auto* w = static_cast<PageWindow*>(window);
  w->window = nullptr;
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer shell) {
  return static_cast<GtkShell*>(shell)->main_view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer shell) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, kProductName.data());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(HARBORKEEP_VERSION, "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), shell);
}

struct FolderDialogRequest {
  PageWindow* window;
  WebKitScriptMessageReply* reply;  // one reference, handed on with the answer
};

void on_folder_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<FolderDialogRequest> request(static_cast<FolderDialogRequest*>(data));
  Json chosen = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)); file != nullptr) {
      chosen = lossy_utf8(file);
      g_free(file);
    }
  }
  request->window->shell->answer_later(*request->window, request->reply, std::move(chosen));
  g_object_unref(dialog);
}

// A late answer waiting for a value of WebKit's current JavaScript context (see answer_later).
struct LateAnswer {
  GtkShell* shell;
  WebKitScriptMessageReply* reply;  // one reference, released once answered
  Result<Json> result;
  bool as_text = false;
};

void on_late_answer_context(GObject* view, GAsyncResult* async, gpointer data) {
  std::unique_ptr<LateAnswer> late(static_cast<LateAnswer*>(data));
  GError* error = nullptr;
  JSCValue* fresh =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), async, &error);
  if (fresh == nullptr) {
    // The page went away or is being replaced: nobody waits for this answer any more, and an
    // error text is the one answer that needs no JavaScript value.
    std::string why = error != nullptr ? error->message : "";
    if (error != nullptr) g_error_free(error);
    late->shell->answer(late->reply, fail("無法將結果送回頁面：" + why), nullptr);
  } else {
    late->shell->answer(late->reply, late->result, jsc_value_get_context(fresh), late->as_text);
    g_object_unref(fresh);
  }
  webkit_script_message_reply_unref(late->reply);
}

// --- GtkShell ---

void GtkShell::create_context() {
  fs::path data = data_dir_ / "webview";
  fs::path cache = cache_root() / "webview";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context_, "app", on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  if (options_.trusted_certificate) trust_test_certificate(*options_.trusted_certificate);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  settings_ = webkit_settings_new();
  // Without a GPU (a virtual display, a test run) the accelerated path only costs start-up
  // time and memory.
  const char* acceleration = std::getenv("HARBORKEEP_HARDWARE_ACCELERATION");
  bool never = acceleration != nullptr && std::string_view(acceleration) == "never";
  if (never)
    webkit_settings_set_hardware_acceleration_policy(settings_,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings_, dev_origin_.has_value());
  const char* console = std::getenv("HARBORKEEP_PAGE_CONSOLE");
  webkit_settings_set_enable_write_console_messages_to_stdout(
      settings_, dev_origin_.has_value() || (console != nullptr && console[0] == '1'));
  webkit_settings_set_javascript_can_open_windows_automatically(settings_, FALSE);
}

void GtkShell::trust_test_certificate(const std::string& file) {
  GError* error = nullptr;
  GTlsCertificate* certificate = g_tls_certificate_new_from_file(file.c_str(), &error);
  if (certificate == nullptr) {
    std::fprintf(stderr, "harborkeep: the test certificate %s is not usable: %s\n", file.c_str(),
                 error->message);
    g_error_free(error);
    return;
  }
  for (const std::string& origin : options_.service_origins)
    webkit_web_context_allow_tls_certificate_for_host(context_, certificate,
                                                      origin_host(origin).c_str());
  g_object_unref(certificate);
}

void GtkShell::create_window(const WindowConfig& config, WebKitWebView* related) {
  auto owned = std::make_unique<PageWindow>();
  PageWindow* w = owned.get();
  w->shell = this;
  w->config = &config;
  w->wanted_visible = config.visible_at_start;
  windows_.push_back(std::move(owned));

  // One content manager per view, so that a message tells which window sent it.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, kBridgeHandlerName.data(), nullptr);
  std::string signal = fmt::format("script-message-with-reply-received::{}", kBridgeHandlerName);
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_bridge_message), w);

  gboolean automation = options_.automation ? TRUE : FALSE;
  GObject* view =
      related != nullptr
          ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings",
                                  settings_, "user-content-manager", content,
                                  "is-controlled-by-automation", automation, nullptr))
          : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings",
                                  settings_, "user-content-manager", content,
                                  "is-controlled-by-automation", automation, nullptr));
  g_object_unref(content);
  w->view = WEBKIT_WEB_VIEW(view);
  if (!options_.service_origins.empty()) {
    // The servers need not answer cross-origin requests from app://localhost: the view lifts
    // the check for their hosts only (the content policy still names their exact origins).
    std::vector<std::string> patterns = cors_allowlist(options_.service_origins);
    std::vector<const char*> list;
    for (const std::string& pattern : patterns) list.push_back(pattern.c_str());
    list.push_back(nullptr);
    webkit_web_view_set_cors_allowlist(w->view, list.data());
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  if (!dev_origin_) g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), w);
  if (config.label == "main" && first_paint_wanted()) {
    webkit_user_content_manager_register_script_message_handler(content, kFirstPaintHandler);
    WebKitUserScript* script =
        webkit_user_script_new(kFirstPaintScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    std::string received = fmt::format("script-message-received::{}", kFirstPaintHandler);
    g_signal_connect(content, received.c_str(), G_CALLBACK(on_first_content), view);
  }

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  w->window = GTK_WIDGET(window);
  gtk_window_set_title(window, config.title.data());
  gtk_window_set_role(window, config.label.data());
  gtk_window_set_default_size(window, config.width, config.height);
  gtk_window_set_resizable(window, config.resizable);
  if (!config.resizable) {
    // A window that cannot be resized ignores its default size: the view sets it.
    gtk_widget_set_size_request(GTK_WIDGET(view), config.width, config.height);
  }
  if (config.minimum_size) {
    GdkGeometry geometry{};
    geometry.min_width = config.minimum_size->first;
    geometry.min_height = config.minimum_size->second;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_keep_above(window, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, config.skip_taskbar);
  gtk_window_set_accept_focus(window, config.takes_focus);
  gtk_window_set_focus_on_map(window, config.takes_focus);
  if (!config.takes_focus) gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  if (config.transparent) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(window))))
      gtk_widget_set_visual(GTK_WIDGET(window), rgba);
    gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  }
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), w);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), w);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  if (related != nullptr) {
    // The related view shares the main view's web process: it loads once the main page has,
    // so that the two do not compete while the main window paints for the first time.
    g_signal_connect(related, "load-changed", G_CALLBACK(on_main_page_loaded), w);
  } else {
    webkit_web_view_load_uri(w->view, page_address(config).c_str());
  }
}

void GtkShell::load_page(PageWindow& window) {
  webkit_web_view_load_uri(window.view, page_address(*window.config).c_str());
}

namespace {

// Answers a scheme request with `body`, which the response owns from here.
void finish_with(WebKitURISchemeRequest* request, int status, std::string_view type,
                 std::string body) {
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer text) { delete static_cast<std::string*>(text); },
      owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  std::string content_type(type);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void GtkShell::serve_command(WebKitURISchemeRequest* request, std::string_view command) {
  std::string args;
  const char* address = webkit_uri_scheme_request_get_uri(request);
  if (GUri* uri = g_uri_parse(address, G_URI_FLAGS_ENCODED, nullptr)) {
    if (const char* query = g_uri_get_query(uri)) {
      if (GHashTable* params = g_uri_parse_params(query, -1, "&", G_URI_PARAMS_NONE, nullptr)) {
        if (auto* value = static_cast<const char*>(g_hash_table_lookup(params, "args")))
          args = value;
        g_hash_table_unref(params);
      }
    }
    g_uri_unref(uri);
  }
  auto parsed = parse_fetch_request(command, args);
  if (!parsed) return finish_with(request, 422, "text/plain; charset=utf-8", parsed.error());
  g_object_ref(request);
  (*commands_)(parsed->cmd, parsed->args, [this, request](Result<Json> result) {
    // The text is made on the thread that answers (the pool's, for the reading commands), and
    // no JavaScript value is involved: the body is plain bytes.
    auto body = std::make_shared<std::string>(result ? dump_compact(*result) : result.error());
    bool ok = result.has_value();
    run_on_main([request, body, ok] {
      finish_with(request, ok ? 200 : 422, ok ? "application/json" : "text/plain; charset=utf-8",
                  std::move(*body));
      g_object_unref(request);
    });
  });
}

void GtkShell::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string_view asked = path != nullptr ? path : "";
  if (origin_of(uri != nullptr ? uri : "") == kAppOrigin && asked.starts_with(kFetchPathPrefix))
    return serve_command(request, asked.substr(kFetchPathPrefix.size()));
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
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, asset != nullptr ? 200 : 404, nullptr);
  std::string type(mime);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", policy_.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Referrer-Policy", "no-referrer");
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// WebKit turns an answer's JSCValue into the page's value with its own shared JavaScript
// context (the one it made the message's value in), whichever context the answer belongs to.
// A value of another context is walked with the wrong VM: its strings enter that VM's atom
// table while their own VM owns them, and once their owner frees them the table points at
// freed memory (the crashes in libjavascriptcoregtk and libpas). So every value is built in
// WebKit's context as it is at the moment of the answer, passed in as `context`. WebKit
// replaces that context after 10 s without use, even while we hold a reference to it: a late
// answer first asks the page's view for a fresh value (answer_later). Error answers carry
// text only, and need no context.
void GtkShell::answer(WebKitScriptMessageReply* reply, const Result<Json>& result,
                      JSCContext* context, bool as_text) {
  if (!result) {
    webkit_script_message_reply_return_error_message(reply, result.error().c_str());
    return;
  }
  std::string json = dump_compact(*result);
  JSCValue* value = as_text ? jsc_value_new_string(context, json.c_str())
                            : jsc_value_new_from_json(context, json.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// Takes over one reference to `reply`. Main thread only.
void GtkShell::answer_later(PageWindow& w, WebKitScriptMessageReply* reply, Result<Json> result,
                            bool as_text) {
  // Error answers carry text only. A destroyed window's page waits for nothing any more: the
  // error reaches nobody.
  if (!result || w.window == nullptr) {
    answer(reply, result ? Result<Json>(fail("頁面已關閉")) : result, nullptr);
    webkit_script_message_reply_unref(reply);
    return;
  }
  auto* late = new LateAnswer{this, reply, std::move(result), as_text};
  webkit_web_view_evaluate_javascript(w.view, "undefined", -1, nullptr, nullptr, nullptr,
                                      on_late_answer_context, late);
}

void GtkShell::handle_bridge_message(PageWindow& w, JSCValue* value,
                                     WebKitScriptMessageReply* reply) {
  // WebKit's current context for as long as this handler runs; answers given later must not
  // use it (see answer()).
  JSCContext* context = jsc_value_get_context(value);
  const char* uri = webkit_web_view_get_uri(w.view);
  if (uri == nullptr || !is_trusted_page(uri, dev_origin()))
    return answer(reply, fail("此頁面不得呼叫 Harborkeep 的指令"), context);
  char* text = jsc_value_to_json(value, 0);
  auto message = parse_json_strict(text != nullptr ? text : "null");
  g_free(text);
  if (!message) return answer(reply, fail("無法解析的橋接呼叫：" + message.error()), context);
  auto request = parse_bridge_request(*message);
  if (!request) return answer(reply, fail(request.error()), context);
  if (request->cmd == kFolderDialogCommand) return open_folder_dialog(w, request->args, reply);

  // Plain commands answer inside dispatch(), while the handler runs; asynchronous ones from a
  // pool thread later. `during` tells the two apart, on the main thread only.
  auto during = std::make_shared<bool>(true);
  PageWindow* window = &w;
  bool as_text = request->answer_as_text;
  webkit_script_message_reply_ref(reply);
  (*commands_)(request->cmd, request->args,
               [this, window, reply, context, during, as_text](Result<Json> result) {
                 auto shared = std::make_shared<Result<Json>>(std::move(result));
                 // The reply belongs to the main loop.
                 run_on_main([this, window, reply, context, during, shared, as_text] {
                   if (*during) {
                     answer(reply, *shared, context, as_text);
                     webkit_script_message_reply_unref(reply);
                   } else {
                     answer_later(*window, reply, std::move(*shared), as_text);
                   }
                 });
               });
  *during = false;
}

void GtkShell::open_folder_dialog(PageWindow& w, const Json& args,
                                  WebKitScriptMessageReply* reply) {
  auto title = folder_dialog_title(args);
  if (!title) return answer(reply, fail(title.error()), nullptr);
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title->empty() ? "選擇資料夾" : title->c_str(), GTK_WINDOW(w.window),
      GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "選擇", "取消");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
  webkit_script_message_reply_ref(reply);
  auto* request = new FolderDialogRequest{&w, reply};
  g_signal_connect(dialog, "response", G_CALLBACK(on_folder_dialog_response), request);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

int GtkShell::run(const ShellHooks& hooks, const CommandCallback& commands) {
  main_thread_ = std::this_thread::get_id();
  if (!init_error_.empty()) {
    std::fprintf(stderr, "%s：%s\n", kStartupFailure.data(), init_error_.c_str());
    return 1;
  }
  hooks_ = &hooks;
  commands_ = &commands;
  create_context();
  WebKitWebView* first = nullptr;
  for (const WindowConfig& config : kWindows) {
    create_window(config, first);
    if (first == nullptr) first = windows_.back()->view;
  }
  if (auto setup = hooks.setup(); !setup) {
    std::fprintf(stderr, "%s：%s\n", kStartupFailure.data(), setup.error().c_str());
    return 1;
  }
  // Windows appear only now, so that "--minimized" never flashes the main window.
  presented_ = true;
  for (auto& w : windows_) {
    if (w->window == nullptr || !w->wanted_visible) continue;
    if (w->config->takes_focus)
      gtk_window_present(GTK_WINDOW(w->window));
    else
      gtk_widget_show(w->window);
  }
  gtk_main();
  return 0;
}

}  // namespace

std::unique_ptr<Shell> make_gtk_shell(int argc, char** argv, const DesktopOptions& options) {
  g_set_prgname("harborkeep");
  g_set_application_name(kProductName.data());
  std::string init_error;
  if (!gtk_init_check(&argc, &argv)) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    init_error =
        fmt::format("cannot open the display (DISPLAY={}, WAYLAND_DISPLAY={})",
                    display != nullptr ? display : "unset", wayland != nullptr ? wayland : "unset");
  }
  return std::make_unique<GtkShell>(options, std::move(init_error), resolve_data_dir());
}

}  // namespace hk
