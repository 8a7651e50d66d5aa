/*
 * Checks how the light or dark theme is settled, one layer at a time. gtk_prefers_dark reads a
 * preference from the text of a settings file, system_theme weighs it against the portal's answer,
 * and applied_theme lets an explicit setting override the result. The last test runs
 * read_system_theme against a settings file under a temporary XDG_CONFIG_HOME.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/host/theme.hpp"

namespace nomvel::platform::host {
namespace host_theme_test {

TEST(HostTheme, GtksDarkPreferenceIsReadFromItsSettingsGroup) {
  struct IniCase {
    const char* what;
    const char* ini;
    // Empty means the text states no usable preference, as opposed to a stated false.
    std::optional<bool> dark;
  };
  static const IniCase kCases[] = {
      {"true", "[Settings]\ngtk-application-prefer-dark-theme=true\n", true},
      {"one, spaced, CRLF", "[Settings]\r\ngtk-application-prefer-dark-theme = 1\r\n", true},
      {"upper-case yes", "[Settings]\ngtk-application-prefer-dark-theme=YES", true},
      {"false", "[Settings]\ngtk-application-prefer-dark-theme=false\n", false},
      {"the last assignment counts", "[Settings]\ngtk-application-prefer-dark-theme=1\ngtk-application-prefer-dark-theme=0\n",
       false},
      {"another group", "[Other]\ngtk-application-prefer-dark-theme=true\n", std::nullopt},
      {"a comment", "[Settings]\n# gtk-application-prefer-dark-theme=true\n", std::nullopt},
      {"an unreadable value", "[Settings]\ngtk-application-prefer-dark-theme=maybe\n", std::nullopt},
      {"absent", "[Settings]\ngtk-theme-name=Adwaita\n", std::nullopt},
  };
  for (const IniCase& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(gtk_prefers_dark(c.ini), c.dark);
  }
}

TEST(HostTheme, ThePortalDecidesWhereItAnswersAndGtkOtherwise) {
  struct SourceCase {
    std::optional<std::uint32_t> portal;
    std::optional<bool> gtk_dark;
    Theme theme;
  };
  // A portal value of 0 states no preference, so GTK decides as if the portal had not answered.
  // With neither source the theme is light.
  static const SourceCase kCases[] = {
      {kPortalPrefersDark, false, Theme::Dark},  {kPortalPrefersLight, true, Theme::Light},
      {0u, true, Theme::Dark},                   {std::nullopt, true, Theme::Dark},
      {std::nullopt, std::nullopt, Theme::Light}, {std::nullopt, false, Theme::Light},
  };
  for (const SourceCase& c : kCases) EXPECT_EQ(system_theme(c.portal, c.gtk_dark), c.theme);
  EXPECT_EQ(applied_theme(ThemeSetting::Light, Theme::Dark), Theme::Light);
  EXPECT_EQ(applied_theme(ThemeSetting::Dark, Theme::Light), Theme::Dark);
  EXPECT_EQ(applied_theme(ThemeSetting::System, Theme::Dark), Theme::Dark);
}

TEST(HostTheme, FollowingTheSystemWithoutAPortalAndGtksDarkPreferenceIsDark) {
  ScratchDirectory scratch;
  const std::filesystem::path folder = std::filesystem::path(scratch.path()) / "gtk-3.0";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "settings.ini") << "[Settings]\ngtk-application-prefer-dark-theme=true\n";
  const char* before = std::getenv("XDG_CONFIG_HOME");
  // Copied because the pointer from getenv may not outlive the setenv below; an empty optional
  // records that the variable was unset.
  const std::optional<std::string> saved = before != nullptr ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", scratch.path().c_str(), 1);
  const Theme dark = read_system_theme();
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next read. The second result shows that a later call picks up the changed file.
  std::ofstream(folder / "settings.ini") << "[Settings]\ngtk-application-prefer-dark-theme=false\n";
  const Theme light = read_system_theme();
  // The environment belongs to the whole process, so it is put back before the results are
  // checked.
  if (saved) {
    ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  EXPECT_EQ(dark, Theme::Dark);
  EXPECT_EQ(light, Theme::Light);
}

}  // namespace host_theme_test
}  // namespace nomvel::platform::host
