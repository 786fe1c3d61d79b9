#include "shell/gtk/desktop_app.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "shell/window_config.h"

namespace hk {

namespace {

namespace fs = std::filesystem;

constexpr const char* kShowMainAction = "show-main";

// The object the running instance exports, as the desktop entry format derives it from the
// application id: "/" + the id with its dots turned into slashes.
std::string object_path() {
  std::string path = "/" + std::string(kApplicationId);
  for (char& c : path)
    if (c == '.') c = '/';
  return path;
}

}  // namespace

// WM_CLASS is (program name, program class); both are the application id, which is also the
// desktop entry's StartupWMClass.
void set_desktop_identity() {
  g_set_prgname(kApplicationId.data());
  g_set_application_name(kProductName.data());
}

void use_application_identity() {
  // gtk_init sets the class to the capitalised program name, over any set before it.
  gdk_set_program_class(kApplicationId.data());
  std::error_code error;
  fs::path icons = fs::read_symlink("/proc/self/exe", error).parent_path() / "icons";
  if (!error && fs::is_directory(icons, error))
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icons.c_str());
  gtk_window_set_default_icon_name(kApplicationId.data());
}

LaunchTokens launch_tokens() {
  const auto read = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value != nullptr ? value : "");
  };
  return {read("DESKTOP_STARTUP_ID"), read("XDG_ACTIVATION_TOKEN")};
}

DesktopApplication::DesktopApplication() {
  app_ = gtk_application_new(kApplicationId.data(), G_APPLICATION_DEFAULT_FLAGS);
  // Exported before registering: the bus may deliver calls from then on.
  GSimpleAction* show_main = g_simple_action_new(kShowMainAction, nullptr);
  g_signal_connect(show_main, "activate", G_CALLBACK(on_show_main), this);
  g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(show_main));
  g_object_unref(show_main);
  g_signal_connect(app_, "activate", G_CALLBACK(on_activate_signal), this);

  GError* error = nullptr;
  registered_ = g_application_register(G_APPLICATION(app_), nullptr, &error);
  if (!registered_) {
    std::fprintf(stderr,
                 "harborkeep: no session bus (%s); a second launch will not find this one, and "
                 "there are no desktop notifications\n",
                 error != nullptr ? error->message : "unknown error");
    g_clear_error(&error);
  }
}

DesktopApplication::~DesktopApplication() {
  g_object_unref(app_);
}

bool DesktopApplication::is_remote() const {
  return registered_ && g_application_get_is_remote(G_APPLICATION(app_));
}

Result<void> DesktopApplication::hand_over(const LaunchTokens& tokens) {
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_));
  if (bus == nullptr) return fail("no session bus");
  GVariantBuilder platform;
  g_variant_builder_init(&platform, G_VARIANT_TYPE_VARDICT);
  if (!tokens.startup_id.empty())
    g_variant_builder_add(&platform, "{sv}", "desktop-startup-id",
                          g_variant_new_string(tokens.startup_id.c_str()));
  if (!tokens.activation_token.empty())
    g_variant_builder_add(&platform, "{sv}", "activation-token",
                          g_variant_new_string(tokens.activation_token.c_str()));
  // Synchronous, so that the exit status says whether the running instance took it.
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kApplicationId.data(), object_path().c_str(), "org.freedesktop.Application", "Activate",
      g_variant_new("(a{sv})", &platform), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) {
    std::string message = error->message;
    g_error_free(error);
    return fail(message);
  }
  g_variant_unref(reply);
  return {};
}

void DesktopApplication::on_activate(std::function<void()> handler) {
  handler_ = std::move(handler);
  if (pending_ && handler_) {
    pending_ = false;
    handler_();
  }
}

void DesktopApplication::add_window(GtkWindow* window) {
  if (registered_) gtk_window_set_application(window, app_);
}

void DesktopApplication::notify(const Notification& notification) {
  if (!registered_ || is_remote()) return;
  GNotification* shown = g_notification_new(notification.title.c_str());
  g_notification_set_body(shown, notification.body.c_str());
  GIcon* icon = g_themed_icon_new(kApplicationId.data());
  g_notification_set_icon(shown, icon);
  g_object_unref(icon);
  // Only what the user must not miss is notified at all: a desktop may show these above
  // routine ones.
  g_notification_set_priority(shown, G_NOTIFICATION_PRIORITY_HIGH);
  std::string action = std::string("app.") + kShowMainAction;
  g_notification_set_default_action(shown, action.c_str());
  g_application_send_notification(G_APPLICATION(app_), notification.id.c_str(), shown);
  g_object_unref(shown);
}

void DesktopApplication::on_activate_signal(GApplication*, gpointer self) {
  static_cast<DesktopApplication*>(self)->activated();
}

void DesktopApplication::on_show_main(GSimpleAction*, GVariant*, gpointer self) {
  static_cast<DesktopApplication*>(self)->activated();
}

void DesktopApplication::activated() {
  if (handler_)
    handler_();
  else
    pending_ = true;
}

}  // namespace hk
