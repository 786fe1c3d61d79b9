#include "platform/conditions.h"

#if defined(HARBORKEEP_HAVE_GIO) && !defined(__APPLE__)
#include <gio/gio.h>

#include <mutex>
#endif

namespace hk::platform {

#if defined(HARBORKEEP_HAVE_GIO) && !defined(__APPLE__)
namespace {

constexpr int kBusTimeoutMs = 2000;

// One property of UPower; none when the bus, the service or the property is missing.
GVariant* upower_property(GDBusConnection* bus, const char* object, const char* interface,
                          const char* name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.UPower", object, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      kBusTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    return nullptr;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

void read_power(HostConditions& facts) {
  GError* error = nullptr;
  // DBUS_SYSTEM_BUS_ADDRESS, when set, names the bus (tests start their own).
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return;
  }
  if (GVariant* value = upower_property(bus, "/org/freedesktop/UPower", "org.freedesktop.UPower",
                                        "OnBattery")) {
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
      facts.on_battery = g_variant_get_boolean(value) != FALSE;
    g_variant_unref(value);
  }
  if (GVariant* value =
          upower_property(bus, "/org/freedesktop/UPower/devices/DisplayDevice",
                          "org.freedesktop.UPower.Device", "Percentage")) {
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_DOUBLE))
      facts.battery_percent = g_variant_get_double(value);
    g_variant_unref(value);
  }
  g_object_unref(bus);
}

// The monitor delivers its changes on the main context current where it was made. Made here
// under a context of our own, that context is run before each reading; made earlier by the
// desktop (the web view uses it), the desktop's main loop keeps it current.
struct Monitor {
  GMainContext* context = g_main_context_new();
  GNetworkMonitor* monitor = nullptr;
  std::mutex mutex;

  Monitor() {
    g_main_context_push_thread_default(context);
    monitor = g_network_monitor_get_default();
    g_main_context_pop_thread_default(context);
  }
};

void read_network(HostConditions& facts) {
  static Monitor* shared = new Monitor();  // lives as long as the process, as the monitor does
  std::lock_guard lock(shared->mutex);
  if (g_main_context_acquire(shared->context)) {
    while (g_main_context_iteration(shared->context, FALSE)) {
    }
    g_main_context_release(shared->context);
  }
  if (shared->monitor != nullptr)
    facts.metered = g_network_monitor_get_network_metered(shared->monitor) != FALSE;
}

}  // namespace

HostConditions read_host_conditions() {
  HostConditions facts;
  read_power(facts);
  read_network(facts);
  return facts;
}
#else
// macOS (IOKit's power sources and NWPathMonitor's "expensive" path would serve) and builds
// without GIO: nothing is known, so nothing waits.
HostConditions read_host_conditions() {
  return {};
}
#endif

}  // namespace hk::platform
