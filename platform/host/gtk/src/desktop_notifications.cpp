#include "nomvel/platform/host/desktop_notifications.hpp"

#include "nomvel/platform/host/session_bus.hpp"

// Last: GLib's TRUE and FALSE are macros.
#include <gio/gio.h>

namespace nomvel::platform::host {

namespace desktop_notifications {

constexpr const char* kNotificationsName = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";

std::string error_text(GError* error, std::string_view fallback) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : std::string(fallback);
  if (error != nullptr) g_error_free(error);
  return text;
}

// Whether the server says it reads markup in bodies; a server that does not answer the question shows plain text.
bool server_reads_body_markup(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(bus, kNotificationsName, kNotificationsPath, kNotificationsName,
                                                "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                                                G_DBUS_CALL_FLAGS_NONE, kNotificationCallTimeoutMs, nullptr, nullptr);
  if (reply == nullptr) return false;
  bool markup = false;
  GVariantIter* capabilities = nullptr;
  g_variant_get(reply, "(as)", &capabilities);
  const gchar* capability = nullptr;
  while (g_variant_iter_next(capabilities, "&s", &capability)) {
    if (std::string_view(capability) == "body-markup") markup = true;
  }
  g_variant_iter_free(capabilities);
  g_variant_unref(reply);
  return markup;
}

}  // namespace desktop_notifications

std::expected<std::uint32_t, std::string> send_desktop_notification(const DesktopNotification& notification,
                                                                    const std::string& bus_address) {
  using namespace desktop_notifications;
  const std::optional<std::string> named = bus_address.empty() ? session_bus_address() : std::optional(bus_address);
  if (!named) return std::unexpected(std::string("no session bus"));
  GError* error = nullptr;
  // A private connection: the shared one would tie the program's exit to the bus, and it outlives a test's bus.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      named->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) return std::unexpected(error_text(error, "cannot connect to the session bus"));
  g_dbus_connection_set_exit_on_close(bus, FALSE);

  const std::string& body = server_reads_body_markup(bus) ? notification.body_markup : notification.body;
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(notification.desktop_entry.c_str()));
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kNotificationsName, kNotificationsPath, kNotificationsName, "Notify",
      g_variant_new("(susssasa{sv}i)", notification.app_name.c_str(), notification.replaces_id, "",
                    notification.summary.c_str(), body.c_str(), nullptr, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kNotificationCallTimeoutMs, nullptr, &error);
  std::expected<std::uint32_t, std::string> shown = std::unexpected(std::string());
  if (reply == nullptr) {
    shown = std::unexpected(error_text(error, "the notification server did not answer"));
  } else {
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    shown = id;
  }
  (void)g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return shown;
}

}  // namespace nomvel::platform::host
