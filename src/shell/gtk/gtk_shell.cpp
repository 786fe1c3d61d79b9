#include "shell/gtk/gtk_shell.h"

#include <cstdio>
#include <cstdlib>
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

#include "shell/gtk/desktop_app.h"
#include "shell/gtk/folder_dialog.h"
#include "shell/gtk/page_window.h"
#include "shell/gtk/tray.h"
#include "shell/gtk/web_context.h"
#include "shell/page_bridge.h"
#include "shell/window_config.h"
#include "state/data_dir.h"

namespace hk {

namespace {

namespace fs = std::filesystem;

class GtkShell final : public Shell, public PageHost {
 public:
  GtkShell(DesktopOptions options, std::string init_error, fs::path data_dir,
           std::unique_ptr<DesktopApplication> application)
      : options_(std::move(options)),
        init_error_(std::move(init_error)),
        data_dir_(std::move(data_dir)),
        application_(std::move(application)) {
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

  void notify(const Notification& notification) override {
    run_on_main([this, notification] {
      if (application_) application_->notify(notification);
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

  // PageHost, on the main thread.
  void bridge_message(PageWindow& w, JSCValue* value, WebKitScriptMessageReply* reply) override;
  bool may_show(const char* uri) const override {
    return uri != nullptr && is_trusted_page(uri, dev_origin());
  }
  bool close_requested(PageWindow& w) override { return hooks_->on_close_request(w.config->label); }
  std::string page_address(const WindowConfig& config) const override {
    std::string base = dev_origin_.value_or(std::string(kAppOrigin));
    return base + "/" + std::string(config.document);
  }

  // The bridge's answers, on the main thread. With `as_text` the page gets the answer's JSON
  // text itself (see BridgeRequest).
  void answer(WebKitScriptMessageReply* reply, const Result<Json>& result, JSCContext* context,
              bool as_text = false);
  void answer_later(PageWindow& w, WebKitScriptMessageReply* reply, Result<Json> result,
                    bool as_text = false);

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

  void create_windows();
  void open_folder_dialog(PageWindow& w, const Json& args, WebKitScriptMessageReply* reply);
  // A reading command fetched by a page (see kFetchPathPrefix); answers when the command does.
  void serve_command(WebKitURISchemeRequest* request, std::string_view command);

  DesktopOptions options_;
  std::string init_error_;
  fs::path data_dir_;
  std::unique_ptr<DesktopApplication> application_;  // none without a display
  std::optional<std::string> dev_origin_;            // the development server, in a development run
  std::thread::id main_thread_ = std::this_thread::get_id();

  // Main thread only from here on.
  const ShellHooks* hooks_ = nullptr;
  const CommandCallback* commands_ = nullptr;
  std::vector<std::unique_ptr<PageWindow>> windows_;
  std::unique_ptr<Tray> tray_;
  bool presented_ = false;
};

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

void GtkShell::create_windows() {
  WebContext web = create_web_context(
      WebContextOptions{.data_dir = data_dir_,
                        .service_origins = options_.service_origins,
                        .trusted_certificate = options_.trusted_certificate,
                        .automation = options_.automation,
                        .development = dev_origin_.has_value()},
      WebContextHandlers{
          .main_view = [this]() -> WebKitWebView* {
            PageWindow* w = find("main");
            return w != nullptr ? w->view : nullptr;
          },
          .fetch_command = [this](WebKitURISchemeRequest* request,
                                  std::string_view command) { serve_command(request, command); },
      });
  ViewSetup setup{.context = web.context,
                  .settings = web.settings,
                  .transparent_settings = web.transparent_settings,
                  .automation = options_.automation,
                  .context_menu = dev_origin_.has_value(),
                  // The servers need not answer cross-origin requests from app://localhost: the
                  // views lift the check for their hosts only (the content policy still names
                  // their exact origins).
                  .cors_allowlist = cors_allowlist(options_.service_origins)};
  WebKitWebView* first = nullptr;
  for (const WindowConfig& config : kWindows) {
    windows_.push_back(create_page_window(*this, config, setup, first));
    application_->add_window(GTK_WINDOW(windows_.back()->window));
    if (first == nullptr) first = windows_.back()->view;
  }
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

void GtkShell::bridge_message(PageWindow& w, JSCValue* value, WebKitScriptMessageReply* reply) {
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
  auto request = parse_bridge_request(std::move(*message));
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
  if (!parsed)
    return finish_scheme_request(request, 422, "text/plain; charset=utf-8", parsed.error());
  g_object_ref(request);
  (*commands_)(parsed->cmd, parsed->args, [this, request](Result<Json> result) {
    // The text is made on the thread that answers (the pool's, for the reading commands), and
    // no JavaScript value is involved: the body is plain bytes.
    auto body = std::make_shared<std::string>(result ? dump_compact(*result) : result.error());
    bool ok = result.has_value();
    run_on_main([request, body, ok] {
      finish_scheme_request(request, ok ? 200 : 422,
                            ok ? "application/json" : "text/plain; charset=utf-8",
                            std::move(*body));
      g_object_unref(request);
    });
  });
}

void GtkShell::open_folder_dialog(PageWindow& w, const Json& args,
                                  WebKitScriptMessageReply* reply) {
  auto texts = folder_dialog_texts(args);
  if (!texts) return answer(reply, fail(texts.error()), nullptr);
  webkit_script_message_reply_ref(reply);
  PageWindow* window = &w;
  hk::open_folder_dialog(GTK_WINDOW(w.window), *texts, [this, window, reply](Json chosen) {
    answer_later(*window, reply, std::move(chosen));
  });
}

int GtkShell::run(const ShellHooks& hooks, const CommandCallback& commands) {
  main_thread_ = std::this_thread::get_id();
  if (!init_error_.empty()) {
    std::fprintf(stderr, "%s：%s\n", kStartupFailure.data(), init_error_.c_str());
    return 1;
  }
  hooks_ = &hooks;
  commands_ = &commands;
  create_windows();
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
  // A launch that handed over during start-up is answered now, with the windows in place.
  application_->on_activate([this] { hooks_->on_activate(); });
  gtk_main();
  return 0;
}

}  // namespace

DesktopStart start_gtk_shell(int argc, char** argv, const DesktopOptions& options) {
  set_desktop_identity();
  const LaunchTokens tokens = launch_tokens();
  if (!gtk_init_check(&argc, &argv)) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    std::string init_error =
        fmt::format("cannot open the display (DISPLAY={}, WAYLAND_DISPLAY={})",
                    display != nullptr ? display : "unset", wayland != nullptr ? wayland : "unset");
    return {
        std::make_unique<GtkShell>(options, std::move(init_error), resolve_data_dir(), nullptr)};
  }
  use_application_identity();
  auto application = std::make_unique<DesktopApplication>();
  if (application->is_remote()) {
    // Started at login while already running: the running instance stays as it is.
    if (options.minimized) return {nullptr, 0};
    if (auto handed = application->hand_over(tokens); !handed) {
      std::fprintf(stderr, "harborkeep: Harborkeep is running but did not answer: %s\n",
                   handed.error().c_str());
      return {nullptr, 1};
    }
    return {nullptr, 0};
  }
  return {std::make_unique<GtkShell>(options, std::string(), resolve_data_dir(),
                                     std::move(application))};
}

}  // namespace hk
