/*
 * Builds a GTK window around a WebKit view and turns what happens in them into calls on the
 * PageHost. The view is made first, because the window's configuration also sizes and colours it;
 * then the signals are connected, the view is put in the window and its page starts to load. Every
 * callback that needs the window gets the PageWindow's address as user data, so that object has to
 * stay in place while the widgets live.
 */
#include "shell/gtk/page_window.h"

#include <fmt/format.h>

#include "shell/gtk/page_load.h"
#include "shell/page_bridge.h"

namespace hk {

namespace {

// TRUE tells WebKit that the message is handled and that `reply` will be answered, which is the
// host's duty from here on.
gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer window) {
  auto* w = static_cast<PageWindow*>(window);
  w->host->bridge_message(*w, value, reply);
  return TRUE;
}

// TRUE means the decision was made here, FALSE leaves it to WebKit's default, which lets an
// admitted address load.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer window) {
  // A response decision is not a navigation decision, so the cast below would not fit it.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The views show our pages and nothing else: a link elsewhere would hand that page the
  // window (and a new window would escape the bridge's origin check altogether).
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
      !static_cast<PageWindow*>(window)->host->may_show(uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  return TRUE;  // no "Reload" or "Back": they would throw away the page's state
}

// TRUE stops GTK's default handling, which destroys the window. A host that wants to hide the
// window instead of losing it therefore returns true.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer window) {
  auto* w = static_cast<PageWindow*>(window);
  return w->host->close_requested(*w) ? TRUE : FALSE;
}

// The PageWindow outlives its widget, so the null is how other code can tell that the window is
// gone.
void on_destroy(GtkWidget*, gpointer window) {
  static_cast<PageWindow*>(window)->window = nullptr;
}

// With `related` the new view joins that view's web process. `w.config` must be set before this
// call, since both the choice of settings and the "main" check read it.
WebKitWebView* create_view(PageWindow& w, const ViewSetup& setup, WebKitWebView* related) {
  // One content manager per view, so that a message tells which window sent it.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, kBridgeHandlerName.data(), nullptr);
  std::string signal = fmt::format("script-message-with-reply-received::{}", kBridgeHandlerName);
  // The signal's detail has to equal the handler name registered above, otherwise messages arrive
  // without reaching the callback.
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_bridge_message), &w);

  gboolean automation = setup.automation ? TRUE : FALSE;
  // A transparent window falls back to the common settings when no separate ones were supplied.
  WebKitSettings* settings = w.config->transparent && setup.transparent_settings != nullptr
                                 ? setup.transparent_settings
                                 : setup.settings;
  // These properties are given at construction because the related view, content manager and
  // automation flag cannot be changed on a finished view. A related view brings its own web
  // context, so that branch passes none.
  GObject* view = related != nullptr
                      ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                              "settings", settings, "user-content-manager", content,
                                              "is-controlled-by-automation", automation, nullptr))
                      : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", setup.context,
                                              "settings", settings, "user-content-manager", content,
                                              "is-controlled-by-automation", automation, nullptr));
  if (w.config->label == "main") report_first_paint(content, WEBKIT_WEB_VIEW(view));
  // The view holds its own reference to the content manager by now, so this drops only the one
  // from its creation.
  g_object_unref(content);
  if (!setup.cors_allowlist.empty()) {
    std::vector<const char*> list;
    for (const std::string& pattern : setup.cors_allowlist) list.push_back(pattern.c_str());
    // WebKit expects a null-terminated array: two patterns make three entries. The pointers borrow
    // the strings in `setup` for the duration of the call.
    list.push_back(nullptr);
    webkit_web_view_set_cors_allowlist(WEBKIT_WEB_VIEW(view), list.data());
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
  if (!setup.context_menu) g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), &w);
  return WEBKIT_WEB_VIEW(view);
}

// Runs before the window is realized, as the visual chosen for a transparent window must be in
// place by then.
void configure(GtkWindow* window, const WindowConfig& config, WebKitWebView* view) {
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
    // The flag makes GTK read only the minimum fields, so the zeroes left in the rest of
    // `geometry` set no limits.
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_keep_above(window, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, config.skip_taskbar);
  gtk_window_set_accept_focus(window, config.takes_focus);
  gtk_window_set_focus_on_map(window, config.takes_focus);
  // A window that must not take the focus is also declared a notification, so that window managers
  // treat it as passing information and not as an application window.
  if (!config.takes_focus) gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  if (config.transparent) {
    // Without an RGBA visual the window keeps its default one. The view's background needs alpha 0
    // as well, or WebKit would paint an opaque page over the transparent window.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(window))))
      gtk_widget_set_visual(GTK_WIDGET(window), rgba);
    gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
}

}  // namespace

// `host` and `config` are kept as pointers and must outlive the result. Returning the unique_ptr
// moves only the pointer, so the address given to the callbacks stays valid.
std::unique_ptr<PageWindow> create_page_window(PageHost& host, const WindowConfig& config,
                                               const ViewSetup& setup, WebKitWebView* related) {
  auto w = std::make_unique<PageWindow>();
  w->host = &host;
  w->config = &config;
  w->wanted_visible = config.visible_at_start;
  w->view = create_view(*w, setup, related);

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  w->window = GTK_WIDGET(window);
  configure(window, config, w->view);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), w.get());
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), w.get());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w->view));
  // Only the view is shown here; the top-level window stays hidden until the shell presents it,
  // while the page can already load.
  gtk_widget_show(GTK_WIDGET(w->view));
  if (related != nullptr)
    load_page_after(*w, related);
  else
    load_page(*w);
  return w;
}

}  // namespace hk
