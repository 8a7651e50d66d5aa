#pragma once
// Where the session bus is, for the private connections the host makes to it.

#include <optional>
#include <string>

namespace nomvel::platform::host {

// The session bus the environment names (DBUS_SESSION_BUS_ADDRESS), else the user's bus socket in
// $XDG_RUNTIME_DIR; none without either. Never GIO's own fallback, which would launch a bus daemon for the display.
std::optional<std::string> session_bus_address();

}  // namespace nomvel::platform::host
