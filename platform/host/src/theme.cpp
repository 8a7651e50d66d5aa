/*
 * Works out whether the host draws light or dark. The desktop's answer is built in steps: find the
 * GTK settings file from the environment, read its start, parse the dark preference out of it,
 * then weigh that against a portal value if the caller has one. A failure at any step becomes an
 * empty optional, which ends as Light. No state is kept, so each reading goes back to the file.
 */
#include "nomvel/platform/host/theme.hpp"

#include <cstdlib>
#include <fstream>

#include "ascii_text.hpp"

namespace nomvel::platform::host {
namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

}  // namespace

// Empty means no usable assignment was found, which callers can tell apart from an explicit false.
std::optional<bool> gtk_prefers_dark(std::string_view settings_ini) {
  bool in_settings = false;
  std::optional<bool> found;
  while (!settings_ini.empty()) {
    const std::size_t end = settings_ini.find('\n');
    const std::string_view line = trimmed(settings_ini.substr(0, end));
    // A last line without a newline empties the view, which ends the loop.
    settings_ini = end == std::string_view::npos ? std::string_view{} : settings_ini.substr(end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      in_settings = line == "[Settings]";
      continue;
    }
    if (!in_settings) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    if (trimmed(line.substr(0, equals)) != "gtk-application-prefer-dark-theme") continue;
    // An unrecognised value changes nothing: "1" followed by "maybe" still yields true.
    const std::string_view value = trimmed(line.substr(equals + 1));
    // The last assignment counts, as in a key file read whole.
    if (ascii_iequals(value, "true") || value == "1" || ascii_iequals(value, "yes")) {
      found = true;
    } else if (ascii_iequals(value, "false") || value == "0" || ascii_iequals(value, "no")) {
      found = false;
    }
  }
  return found;
}

// The portal wins when it names a theme; an empty or any other value falls through to the GTK
// preference.
Theme system_theme(std::optional<std::uint32_t> portal_color_scheme, std::optional<bool> gtk_dark) {
  if (portal_color_scheme == kPortalPrefersDark) return Theme::Dark;
  if (portal_color_scheme == kPortalPrefersLight) return Theme::Light;
  return gtk_dark.value_or(false) ? Theme::Dark : Theme::Light;
}

Theme applied_theme(ThemeSetting setting, Theme system) {
  switch (setting) {
    case ThemeSetting::Light: return Theme::Light;
    case ThemeSetting::Dark: return Theme::Dark;
    case ThemeSetting::System: return system;
  }
  // Reached only by a value outside the enumerators, which is treated like System.
  return system;
}

std::optional<std::string> gtk_settings_path() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // An empty or relative value is passed over in favour of HOME.
  if (config != nullptr && config[0] == '/') return std::string(config) + "/gtk-3.0/settings.ini";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.config/gtk-3.0/settings.ini";
  return std::nullopt;
}

std::optional<bool> read_gtk_prefers_dark() {
  const auto path = gtk_settings_path();
  if (!path) return std::nullopt;
  std::ifstream file(*path);
  if (!file) return std::nullopt;
  // A settings file is a few hundred bytes; more than 64 KiB is not read.
  std::string text(65'536, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Cuts off the unread NULs, which would otherwise stick to a last line lacking a newline and
  // spoil its value.
  text.resize(static_cast<std::size_t>(file.gcount()));
  return gtk_prefers_dark(text);
}

// The host's windows read the theme without the portal: this layer carries no D-Bus client.
Theme read_system_theme() { return system_theme(std::nullopt, read_gtk_prefers_dark()); }

}  // namespace nomvel::platform::host
