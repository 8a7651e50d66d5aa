#pragma once
// The application's theme: light, dark, or whatever the desktop's colour-scheme setting says. The desktop's choice is
// the settings portal's "color-scheme" (org.freedesktop.appearance) where a portal answers, else GTK's
// "gtk-application-prefer-dark-theme" in the user's GTK 3 settings file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nomvel::platform::host {

enum class Theme : std::uint8_t { Light, Dark };
enum class ThemeSetting : std::uint8_t { Light, Dark, System };

// The portal's "color-scheme": 0 no preference, 1 prefer dark, 2 prefer light.
inline constexpr std::uint32_t kPortalPrefersDark = 1;
inline constexpr std::uint32_t kPortalPrefersLight = 2;

// GTK's dark preference in the text of a settings.ini: the key of the "[Settings]" group, read as GTK reads a
// boolean ("true"/"1"/"yes" and "false"/"0"/"no", case-insensitive). Nothing when the key is absent or unreadable.
std::optional<bool> gtk_prefers_dark(std::string_view settings_ini);

// The system's theme from what the two sources said: a portal answer of dark or light decides; no portal, or one
// without a preference, leaves it to GTK's setting; light when neither says dark.
Theme system_theme(std::optional<std::uint32_t> portal_color_scheme, std::optional<bool> gtk_dark);

// The theme that applies under `setting`.
Theme applied_theme(ThemeSetting setting, Theme system);

// The user's GTK 3 settings file: $XDG_CONFIG_HOME/gtk-3.0/settings.ini, else ~/.config/gtk-3.0/settings.ini.
std::optional<std::string> gtk_settings_path();

// GTK's dark preference in the user's settings file now; nothing when the file or the key is absent.
std::optional<bool> read_gtk_prefers_dark();

// Reads the desktop's theme now from GTK's settings file alone: the portal counts as absent here (the portal is
// asked by `read_desktop_theme`, where the D-Bus client is).
Theme read_system_theme();

}  // namespace nomvel::platform::host
