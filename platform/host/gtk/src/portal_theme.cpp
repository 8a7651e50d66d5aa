#include "nomvel/platform/host/portal_theme.hpp"

#include <string>

// Last: GLib's TRUE and FALSE are macros.
#include <gio/gio.h>

namespace nomvel::platform::host {

namespace portal_theme {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
// The theme is read on the UI thread: a portal that does not answer quickly counts as absent.
constexpr int kPortalTimeoutMs = 500;

// Read answers the value wrapped in a second variant (ReadOne, newer, answers it once); both are unwrapped.
std::optional<std::uint32_t> color_scheme_of(GVariant* reply) {
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  while (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  std::optional<std::uint32_t> scheme;
  if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) scheme = g_variant_get_uint32(value);
  if (value != nullptr) g_variant_unref(value);
  return scheme;
}

}  // namespace portal_theme

std::optional<std::uint32_t> read_portal_color_scheme(const std::string& bus_address) {
  using namespace portal_theme;
  gchar* address = bus_address.empty() ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)
                                       : g_strdup(bus_address.c_str());
  if (address == nullptr) return std::nullopt;
  // A private connection: the shared session connection would tie the program's exit to the bus.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  if (bus == nullptr) return std::nullopt;
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  // No activation: starting a portal for one setting would keep the UI thread waiting for far longer.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kPortalName, kPortalPath, kSettingsInterface, "Read",
      g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kPortalTimeoutMs, nullptr, nullptr);
  std::optional<std::uint32_t> scheme;
  if (reply != nullptr) {
    scheme = color_scheme_of(reply);
    g_variant_unref(reply);
  }
  (void)g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return scheme;
}

Theme read_desktop_theme(const std::string& bus_address) {
  return system_theme(read_portal_color_scheme(bus_address), read_gtk_prefers_dark());
}

}  // namespace nomvel::platform::host
