#include "nomvel/platform/host/portal_theme.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "nomvel/platform/host/session_bus.hpp"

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

std::optional<std::string> session_bus_address() {
  if (const char* named = std::getenv("DBUS_SESSION_BUS_ADDRESS"); named != nullptr && named[0] != '\0') {
    return std::string(named);
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return std::nullopt;
  const std::string socket = std::string(runtime) + "/bus";
  struct stat info{};
  if (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
  return "unix:path=" + socket;
}

std::optional<std::uint32_t> read_portal_color_scheme(const std::string& bus_address) {
  using namespace portal_theme;
  const std::optional<std::string> named = bus_address.empty() ? session_bus_address() : std::optional(bus_address);
  if (!named) return std::nullopt;
  gchar* address = g_strdup(named->c_str());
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
