// The settings portal's colour scheme against a real message bus (a dbus-daemon of the test's own) on which the
// test plays the portal.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "nomvel/platform/host/login_manager_bus.hpp"
#include "nomvel/platform/host/portal_theme.hpp"

namespace portal_theme_x11_test {

using login_manager_bus::PlayedSettingsPortal;
using login_manager_bus::PrivateBus;
using nomvel::platform::host::read_desktop_theme;
using nomvel::platform::host::read_portal_color_scheme;
using nomvel::platform::host::Theme;

TEST(PortalTheme, TheColourSchemeIsReadFromThePortalAndAnythingElseLeavesItToGtk) {
  PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started";
  const struct {
    const char* what;
    std::optional<std::uint32_t> answer;
    bool as_text;
    std::optional<std::uint32_t> read;
  } cases[] = {
      {"prefers dark", 1, false, 1},
      {"prefers light", 2, false, 2},
      {"no preference", 0, false, 0},
      {"a setting the portal does not have", std::nullopt, false, std::nullopt},
      {"an answer of another type", 1, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PlayedSettingsPortal portal(bus.address(), c.answer, c.as_text);
    EXPECT_EQ(read_portal_color_scheme(bus.address()), c.read);
    const auto asked = portal.asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], (std::pair<std::string, std::string>{"org.freedesktop.appearance", "color-scheme"}));
  }
  // The portal's own preference decides over GTK's settings file whatever that says.
  {
    PlayedSettingsPortal dark(bus.address(), 1);
    EXPECT_EQ(read_desktop_theme(bus.address()), Theme::Dark);
  }
  {
    PlayedSettingsPortal light(bus.address(), 2);
    EXPECT_EQ(read_desktop_theme(bus.address()), Theme::Light);
  }
  // No portal on the bus, and no bus at all, count as no answer.
  EXPECT_EQ(read_portal_color_scheme(bus.address()), std::nullopt);
  EXPECT_EQ(read_portal_color_scheme("unix:path=/nonexistent/bus"), std::nullopt);
}

}  // namespace portal_theme_x11_test
