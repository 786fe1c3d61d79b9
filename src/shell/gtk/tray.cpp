/*
 * Puts an icon with a menu on the desktop panel, over D-Bus as a StatusNotifierItem where a
 * watcher runs and as a GtkStatusIcon otherwise. Icon and menus are prepared first, then the item
 * is exported and the watcher's name is watched; its coming and going switches between the two
 * forms for as long as the tray lives. Both forms draw on the same stored icon and tooltip and
 * report to the same handlers. Setters store the new value before they announce it, because panel
 * hosts answer a change signal by reading the property again.
 */
#include "shell/gtk/tray.h"

#include <unistd.h>

#include <cstdio>
#include <vector>

#include <fmt/format.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include "shell/page_bridge.h"
#include "shell/window_config.h"

namespace hk {

namespace {

// The watcher is told only a bus name, and hosts then look for the item at this conventional path.
constexpr const char* kItemPath = "/StatusNotifierItem";
// The menu server is exported here and the "Menu" property hands out the same path, so both have
// to use this constant.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// How long a GtkStatusIcon gets to be embedded before we say that nothing shows the icon.
constexpr guint kEmbedGraceSeconds = 3;

// GDBus checks incoming calls against this description before the callbacks see them. A property
// added here needs a branch in on_get_property, and a method with output arguments would need more
// than the empty reply of on_method_call. Of the signals, the setters send NewIcon, NewToolTip and
// XAyatanaNewLabel.
constexpr const char* kItemXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <property name="XAyatanaLabel" type="s" access="read"/>
  <property name="XAyatanaLabelGuide" type="s" access="read"/>
  <property name="XAyatanaOrderingIndex" type="u" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <method name="XAyatanaSecondaryActivate"><arg name="timestamp" type="u" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
  <signal name="XAyatanaNewLabel"><arg name="label" type="s"/><arg name="guide" type="s"/></signal>
 </interface>
</node>)xml";

// Hands its own address to GLib, GTK and D-Bus callbacks, so it must not be moved; create_tray
// keeps it on the heap. Members start out null or zero, which lets the destructor run after a
// build that stopped halfway.
class LinuxTray final : public Tray {
 public:
  LinuxTray(const TraySpec& tray_spec, TrayHandlers handlers)
      : id_(tray_spec.id), tooltip_(tray_spec.tooltip), handlers_(std::move(handlers)) {}

  ~LinuxTray() override {
    // The name watch and the timer hold a bare pointer to this object and go first. The connection
    // is released last, since unregistering the item still needs it.
    if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
    if (embed_check_id_ != 0) g_source_remove(embed_check_id_);
    if (bus_ != nullptr && object_id_ != 0) g_dbus_connection_unregister_object(bus_, object_id_);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (status_icon_ != nullptr) g_object_unref(status_icon_);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (popup_ != nullptr) gtk_widget_destroy(popup_);
    if (menu_server_ != nullptr) g_object_unref(menu_server_);
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  // The order matters: once the item is exported, a host may ask for the pixmap and the menu, and
  // the fallback icon needs its image and popup. A missing session bus is no error here, as the
  // fallback takes over.
  Result<void> build(const TraySpec& tray_spec) {
    HK_RETURN_IF_ERROR(set_icon(tray_spec.icon));
    HK_RETURN_IF_ERROR(build_menus(tray_spec.menu));
    start_status_notifier_item();
    return {};
  }

  // The conversion comes first, so an image that fails it returns before `icon_` is replaced. On
  // the call from build there is neither a bus nor a status icon yet, and the image is merely
  // stored.
  Result<void> set_icon(const TrayImage& icon) override {
    HK_ASSIGN_OR_RETURN(argb_, argb32_network_order(icon));
    icon_ = icon;
    emit_item_signal("NewIcon", nullptr);
    if (status_icon_ != nullptr) update_status_icon_image();
    return {};
  }

  // An absent title becomes an empty label. The signal carries the text twice, as label and as
  // guide, matching what the two properties return; the GtkStatusIcon does not show it.
  void set_title(std::optional<std::string> title) override {
    title_ = title.value_or("");
    emit_item_signal("XAyatanaNewLabel", g_variant_new("(ss)", title_.c_str(), title_.c_str()));
  }

  // NewToolTip carries no text, so hosts fetch the property afterwards. The status icon is updated
  // directly, even while hidden, so it is current if it has to step in again.
  void set_tooltip(std::string tooltip) override {
    tooltip_ = std::move(tooltip);
    emit_item_signal("NewToolTip", nullptr);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (status_icon_ != nullptr) gtk_status_icon_set_tooltip_text(status_icon_, tooltip_.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

 private:
  // Builds the same entries twice: a dbusmenu tree that the panel host draws itself, and a GTK
  // menu for the status icon. Neither can serve the other form, so a change to the entries has to
  // reach both.
  Result<void> build_menus(const std::vector<MenuItem>& items) {
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    popup_ = gtk_menu_new();
    if (root == nullptr || popup_ == nullptr) return fail("無法建立系統匣選單");
    g_object_ref_sink(popup_);
    for (const MenuItem& item : items) {
      DbusmenuMenuitem* entry = dbusmenu_menuitem_new();
      if (entry == nullptr) {
        g_object_unref(root);
        return fail(fmt::format("無法建立系統匣選單項目「{}」", item.text));
      }
      dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, item.text.c_str());
      // The entry owns this copy of the id and frees it with itself, so activation does not depend
      // on the TraySpec still existing.
      g_object_set_data_full(G_OBJECT(entry), "hk-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                       G_CALLBACK(on_dbusmenu_activated), this);
      dbusmenu_menuitem_child_append(root, entry);
      // The root took its own reference when the child was appended.
      g_object_unref(entry);

      GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
      g_object_set_data_full(G_OBJECT(widget), "hk-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(widget, "activate", G_CALLBACK(on_gtk_menu_activated), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(popup_), widget);
      // GTK creates widgets hidden; an item not shown here would be left out of the popup.
      gtk_widget_show(widget);
    }
    menu_server_ = dbusmenu_server_new(kMenuPath);
    dbusmenu_server_set_root(menu_server_, root);
    g_object_unref(root);
    return {};
  }

  // Runs on the calling thread and blocks for the bus connection and the name request. Without a
  // bus or an exported object there is no use in watching for a watcher, so both failures go
  // straight to the status icon.
  void start_status_notifier_item() {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus_ == nullptr) {
      g_clear_error(&error);
      use_status_icon();
      return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    // The null entry is the property setter: the description above declares read access only.
    static const GDBusInterfaceVTable vtable = {on_method_call, on_get_property, nullptr, {}};
    // The object is exported before the watch begins, because a watcher may query the item as soon
    // as it hears of it. GDBus keeps its own reference to the interface description, so the node
    // can be released right after.
    object_id_ = g_dbus_connection_register_object(bus_, kItemPath, node->interfaces[0], &vtable,
                                                   this, nullptr, &error);
    g_dbus_node_info_unref(node);
    if (object_id_ == 0) {
      g_clear_error(&error);
      use_status_icon();
      return;
    }
    // The process id keeps two running programs apart: process 4242 asks for
    // "org.kde.StatusNotifierItem-4242-1".
    bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", bus_name_.c_str(), 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    // The answer is not examined, and the watch starts whatever the outcome.
    if (reply != nullptr) g_variant_unref(reply);
    g_clear_error(&error);
    // Called at once with "vanished" when no watcher runs: that starts the stand-in.
    watch_id_ =
        g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       on_watcher_appeared, on_watcher_vanished, this, nullptr);
  }

  // Runs again whenever a watcher returns, for example after a panel restart, so the item
  // registers anew each time. The call is asynchronous and on_registered decides which form is
  // shown.
  static void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer self) {
    auto* tray = static_cast<LinuxTray*>(self);
    g_dbus_connection_call(bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                           "RegisterStatusNotifierItem",
                           g_variant_new("(s)", tray->bus_name_.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_registered, self);
  }

  static void on_registered(GObject* bus, GAsyncResult* result, gpointer self) {
    auto* tray = static_cast<LinuxTray*>(self);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    // A watcher that refuses the item counts like an absent one: the status icon is shown.
    if (reply == nullptr) {
      g_clear_error(&error);
      tray->use_status_icon();
      return;
    }
    g_variant_unref(reply);
    tray->registered_ = true;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (tray->status_icon_ != nullptr) gtk_status_icon_set_visible(tray->status_icon_, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  // Clearing `registered_` before the fallback matters for the delayed check, which stays silent
  // while the item counts as registered.
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
    auto* tray = static_cast<LinuxTray*>(self);
    tray->registered_ = false;
    tray->use_status_icon();
  }

  // The XEmbed stand-in. GtkStatusIcon embeds itself whenever a system tray appears.
  void use_status_icon() {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (status_icon_ == nullptr) {
      status_icon_ = gtk_status_icon_new();
      gtk_status_icon_set_title(status_icon_, kProductName.data());
      gtk_status_icon_set_tooltip_text(status_icon_, tooltip_.c_str());
      g_signal_connect(status_icon_, "activate", G_CALLBACK(on_status_icon_activate), this);
      g_signal_connect(status_icon_, "popup-menu", G_CALLBACK(on_status_icon_popup), this);
      update_status_icon_image();
    }
    gtk_status_icon_set_visible(status_icon_, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!warned_ && embed_check_id_ == 0)
      embed_check_id_ = g_timeout_add_seconds(kEmbedGraceSeconds, on_embed_check, this);
  }

  // Judges the state when the timer ends, not when it began. If a watcher accepted the item after
  // one second, `registered_` is true by the third and nothing is printed.
  static gboolean on_embed_check(gpointer self) {
    auto* tray = static_cast<LinuxTray*>(self);
    // Returning G_SOURCE_REMOVE ends the timer, so its id is cleared; otherwise the destructor
    // would try to remove a source that no longer exists.
    tray->embed_check_id_ = 0;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    bool embedded =
        tray->status_icon_ != nullptr && gtk_status_icon_is_embedded(tray->status_icon_);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!tray->registered_ && !embedded && !tray->warned_) {
      tray->warned_ = true;
      std::fprintf(stderr,
                   "harborkeep: no tray host (StatusNotifierWatcher or XEmbed system tray); "
                   "running without a tray icon\n");
    }
    return G_SOURCE_REMOVE;
  }

  // Requires `status_icon_` to exist; both callers see to that.
  void update_status_icon_image() {
    // g_bytes_new copies the pixels, so a later set_icon can replace `icon_` while the old image
    // is still in use.
    GBytes* bytes = g_bytes_new(icon_.rgba.data(), icon_.rgba.size());
    // Four channels of 8 bits make the row length width * 4: an icon 22 pixels wide has rows of 88
    // bytes, and 22 such rows need 1936 bytes in `rgba`.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon_.width,
                                                  icon_.height, icon_.width * 4);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_from_pixbuf(status_icon_, pixbuf);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
  }

  static void on_status_icon_activate(GtkStatusIcon*, gpointer self) {
    static_cast<LinuxTray*>(self)->handlers_.on_click();
  }
  // The null event makes GTK use the one being handled, which is why the button and time arguments
  // can be ignored.
  static void on_status_icon_popup(GtkStatusIcon*, guint, guint, gpointer self) {
    gtk_menu_popup_at_pointer(GTK_MENU(static_cast<LinuxTray*>(self)->popup_), nullptr);
  }
  static void on_gtk_menu_activated(GtkMenuItem* item, gpointer self) {
    auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "hk-id"));
    static_cast<LinuxTray*>(self)->handlers_.on_menu_item(id);
  }
  // Leads to the same handler with the same id as the GTK menu, so the receiver cannot tell which
  // form was used.
  static void on_dbusmenu_activated(DbusmenuMenuitem* item, guint, gpointer self) {
    auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "hk-id"));
    static_cast<LinuxTray*>(self)->handlers_.on_menu_item(id);
  }

  // Takes over `parameters`, which may be null for a signal without arguments. With nothing
  // exported, the floating variant is sunk and released here, since no call would consume it;
  // callers can therefore build it without checking the bus.
  void emit_item_signal(const char* name, GVariant* parameters) {
    if (bus_ == nullptr || object_id_ == 0) {
      if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
      return;
    }
    g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, name, parameters,
                                  nullptr);
  }

  // A list with a single size in it. The bytes are the converted `argb_`, not `icon_.rgba`, and
  // set_icon has to keep them in step with the width and height sent beside them.
  GVariant* pixmaps() const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    g_variant_builder_add_value(
        &builder, g_variant_new("(ii@ay)", icon_.width, icon_.height,
                                g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb_.data(),
                                                          argb_.size(), 1)));
    return g_variant_builder_end(&builder);
  }

  static GVariant* empty_pixmaps() {
    // With no children to infer it from, GVariant has to be told the element type.
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
  }

  // Each branch must return the type declared in the description. The values are new floating
  // variants, which GDBus takes over.
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError** error, gpointer self) {
    auto* tray = static_cast<LinuxTray*>(self);
    std::string_view name = property;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(tray->id_.c_str());
    if (name == "Title") return g_variant_new_string(kProductName.data());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return tray->pixmaps();
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return empty_pixmaps();
    if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" ||
        name == "AttentionIconName" || name == "AttentionMovieName")
      return g_variant_new_string("");
    if (name == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", kApplicationId.data(), empty_pixmaps(),
                           tray->tooltip_.c_str(), "");
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    if (name == "XAyatanaLabel" || name == "XAyatanaLabelGuide")
      return g_variant_new_string(tray->title_.c_str());
    if (name == "XAyatanaOrderingIndex") return g_variant_new_uint32(0);
    // GDBus expects an error to be set whenever null is returned.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                             gpointer self) {
    auto* tray = static_cast<LinuxTray*>(self);
    std::string_view name = method;
    // None of the declared methods returns anything, so one empty reply fits them all. It is sent
    // before the click handler runs, so the host does not wait for the window to open.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Only the primary activation shows the window; the menu is the host's, from "Menu".
    if (name == "Activate") tray->handlers_.on_click();
  }

  std::string id_;
  std::string tooltip_;
  std::string title_;
  // RGBA pixels for the status icon; `argb_` holds the same image in the byte order the D-Bus
  // property uses.
  TrayImage icon_;
  std::vector<std::uint8_t> argb_;
  TrayHandlers handlers_;

  GDBusConnection* bus_ = nullptr;
  guint object_id_ = 0;
  guint watch_id_ = 0;
  std::string bus_name_;
  // True from the watcher's acceptance until it vanishes.
  bool registered_ = false;
  DbusmenuServer* menu_server_ = nullptr;
  GtkWidget* popup_ = nullptr;
  GtkStatusIcon* status_icon_ = nullptr;
  guint embed_check_id_ = 0;
  // Never reset, so the missing tray is reported at most once per tray object.
  bool warned_ = false;
};

}  // namespace

// Errors come from the icon or the menus alone. On such an error the unfinished tray is destroyed
// on return, and the caller gets no object.
Result<std::unique_ptr<Tray>> create_tray(const TraySpec& tray_spec, TrayHandlers handlers) {
  auto tray = std::make_unique<LinuxTray>(tray_spec, std::move(handlers));
  HK_RETURN_IF_ERROR(tray->build(tray_spec));
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace hk
