// The application's place on a Linux desktop: the name and class its windows report, which
// docks and task switchers match to the desktop entry; the icon of its windows; one running
// instance per session, through GApplication on the session bus; and its notifications, which
// GNotification hands to whatever the desktop runs (org.freedesktop.Notifications on most).
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "shell/shell.h"

namespace hk {

// Before gtk_init: the program name, the first half of every window's WM_CLASS.
void set_desktop_identity();

// After gtk_init: the second half of WM_CLASS, and the icon every window shows, by the name
// the desktop entry gives it. A development run finds the icon in icons/ beside the
// executable, where the build renders it.
void use_application_identity();

// What the launcher handed this process to finish its start-up feedback with, read before
// gtk_init takes it out of the environment. A launch that hands over passes it on, so that the
// running instance may take the focus.
struct LaunchTokens {
  std::string startup_id;        // DESKTOP_STARTUP_ID (X11)
  std::string activation_token;  // XDG_ACTIVATION_TOKEN (Wayland)
};
LaunchTokens launch_tokens();

// Main thread only; create after gtk_init has succeeded.
class DesktopApplication {
 public:
  // Registers on the session bus. When another instance holds the name, this one is remote;
  // when there is no bus, it runs on its own (without hand-over and notifications) and says
  // so on stderr.
  DesktopApplication();
  ~DesktopApplication();
  DesktopApplication(const DesktopApplication&) = delete;
  DesktopApplication& operator=(const DesktopApplication&) = delete;

  bool is_remote() const;

  // From a remote: asks the running instance to show its main window, and returns once it
  // has answered. Fails with the bus's error.
  Result<void> hand_over(const LaunchTokens& tokens);

  // In the running instance: what another launch or a click on a notification does. A request
  // that came before the handler was set is passed on at once.
  void on_activate(std::function<void()> handler);

  // Makes `window` one of the application's, as the desktop sees it.
  void add_window(GtkWindow* window);

  // Shows a notification; clicking it activates the application. Nothing without a bus.
  void notify(const Notification& notification);

 private:
  static void on_activate_signal(GApplication*, gpointer self);
  static void on_show_main(GSimpleAction*, GVariant*, gpointer self);
  void activated();

  GtkApplication* app_ = nullptr;
  bool registered_ = false;
  bool pending_ = false;  // activated before a handler was set
  std::function<void()> handler_;
};

}  // namespace hk
