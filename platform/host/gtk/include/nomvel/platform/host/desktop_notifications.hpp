#pragma once
// One desktop notification through the notification server of the session bus (org.freedesktop.Notifications),
// asked on a private connection so that a test's own bus serves it as readily as the session's.

#include <cstdint>
#include <expected>
#include <string>

namespace nomvel::platform::host {

// Each call to the server is given this long before the notification counts as not shown.
inline constexpr int kNotificationCallTimeoutMs = 5'000;

struct DesktopNotification {
  std::string app_name;
  std::string summary;
  // The body as plain text, and as the server's markup for a server that advertises "body-markup". Both valid
  // UTF-8 (the bus refuses anything else).
  std::string body;
  std::string body_markup;
  // The desktop entry id the server groups the notification under (the "desktop-entry" hint).
  std::string desktop_entry;
  // The server's id of the notification this one replaces; 0 for a new one.
  std::uint32_t replaces_id = 0;
};

// Blocking, for a thread of its own: the server's capabilities, then Notify with no actions and the server's default
// timeout. The id the server gave the notification, or the error text (no bus, no server, a call that failed or did
// not answer in time).
std::expected<std::uint32_t, std::string> send_desktop_notification(const DesktopNotification& notification,
                                                                    const std::string& bus_address = {});

}  // namespace nomvel::platform::host
