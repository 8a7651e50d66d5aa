#pragma once
// The desktop's colour scheme as the settings portal tells it over the session bus, and the system theme read from
// the portal first and GTK's settings file second.

#include <cstdint>
#include <optional>
#include <string>

#include "nomvel/platform/host/theme.hpp"

namespace nomvel::platform::host {

// What the portal answers for "color-scheme" of "org.freedesktop.appearance" (0, 1 or 2), asked on a private
// connection to the session bus (DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus; or `bus_address` when one
// is given). None when there is no bus, no portal,
// no such setting, an answer of another type, or no answer within half a second: the theme then comes from GTK.
std::optional<std::uint32_t> read_portal_color_scheme(const std::string& bus_address = {});

// The system theme now: the portal's preference when it states one, else GTK's settings file, else light.
Theme read_desktop_theme(const std::string& bus_address = {});

}  // namespace nomvel::platform::host
