/*
 * Loads page addresses into web views and, when asked, times the main page's first visible frame.
 * A window that must wait hooks the main view's load signal, and the one-shot callback then goes
 * through the same load function as a direct load. The timing is a chain: an injected script posts
 * a message, the message arms a draw handler, and that draw prints the clock. Each link
 * disconnects itself, so one start gives one report.
 */
#include "shell/gtk/page_load.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace hk {

namespace {

constexpr const char* kFirstPaintHandler = "harborkeepFirstPaint";
// The script starts before the document has content, so it watches the tree until an h1 exists.
// The first animation callback runs before that frame is painted and the second one a frame later,
// so the message follows a frame that held the heading.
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

// Connected after the default handler, so WebKit has drawn the view by the time the clock is read.
// FALSE lets the draw signal go on.
gboolean on_first_draw(GtkWidget* view, cairo_t*, gpointer) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::fprintf(stderr, "harborkeep: first paint at %lld.%09ld\n",
               static_cast<long long>(now.tv_sec), now.tv_nsec);
  std::fflush(stderr);
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_first_draw), nullptr);
  return FALSE;
}

// A page that has stopped changing may not draw again by itself, hence the queued redraw after
// connecting.
void on_first_content(WebKitUserContentManager* content, gpointer, gpointer view) {
  g_signal_handlers_disconnect_by_func(content, reinterpret_cast<gpointer>(on_first_content), view);
  g_signal_connect_after(view, "draw", G_CALLBACK(on_first_draw), nullptr);
  gtk_widget_queue_draw(GTK_WIDGET(view));
}

// WebKit also ends a failed load with the finished event, so a broken main page does not hold this
// window back. Disconnecting keeps later reloads of the main page from reloading this one.
void on_main_page_loaded(WebKitWebView* main, WebKitLoadEvent event, gpointer window) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  g_signal_handlers_disconnect_by_func(main, reinterpret_cast<gpointer>(on_main_page_loaded),
                                       window);
  load_page(*static_cast<PageWindow*>(window));
}

}  // namespace

void load_page(PageWindow& window) {
  webkit_web_view_load_uri(window.view, window.host->page_address(*window.config).c_str());
}

void load_page_after(PageWindow& window, WebKitWebView* main) {
  g_signal_connect(main, "load-changed", G_CALLBACK(on_main_page_loaded), &window);
}

void report_first_paint(WebKitUserContentManager* content, WebKitWebView* view) {
  const char* report = std::getenv("HARBORKEEP_REPORT_FIRST_PAINT");
  // Exactly "1" switches the report on; unset, empty or "true" leaves the page without the script.
  if (report == nullptr || std::string_view(report) != "1") return;
  webkit_user_content_manager_register_script_message_handler(content, kFirstPaintHandler);
  WebKitUserScript* script =
      webkit_user_script_new(kFirstPaintScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  std::string received = fmt::format("script-message-received::{}", kFirstPaintHandler);
  g_signal_connect(content, received.c_str(), G_CALLBACK(on_first_content), view);
}

}  // namespace hk
