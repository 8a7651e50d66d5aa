#pragma once
// The application and interface commands' own rules: whether the person's clock counts to 24 and the system's name
// as the About page shows it, with the wrappers of the dispatch table that use them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/desktop/command_frame.hpp"

namespace nomvel::desktop {

// ---- Clock ------------------------------------------------------------------------------------------------------

// Whether a short-time pattern counts the hours to 24: an "H" or a "k" outside single-quoted literals. The pattern is
// split at every "'" and only the pieces outside quotes (the first, third, fifth...) are looked at.
bool uses_24_hour_clock(std::string_view pattern);

// The short-time pattern of the person's default locale, as UTF-8; none when it cannot be read, is shorter than two
// units, or is not valid UTF-16.
std::optional<std::string> read_short_time_pattern();

// ---- About ------------------------------------------------------------------------------------------------------

// The system's name from its build number and display version: "<product> <display> (build <build>)",
// "<product> (build <build>)" without a display version, the product alone without a build. The product is the
// newer one for a build number (optional "+", digits only, within 32 bits) of at least 22,000.
std::string system_version_text(std::optional<std::string_view> build, std::optional<std::string_view> display);

// ---- Wrappers ---------------------------------------------------------------------------------------------------

void haptic_command(const CommandCall& call);
void system_clock_24h_command(const CommandCall& call);

}  // namespace nomvel::desktop
