// The display's power state as the program reads it from the session's X server: forced off, the display counts as
// off; on, or only dimmed to standby, it does not.

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <gtest/gtest.h>

#include <optional>

#include "nomvel/desktop/display_power.hpp"

namespace display_power_x11_test {

TEST(RealDisplayPower, TheServersPowerLevelIsWhatTheReaderTells) {
  ::Display* display = ::XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  int event_base = 0;
  int error_base = 0;
  if (!::DPMSQueryExtension(display, &event_base, &error_base) || !::DPMSCapable(display)) {
    ::XCloseDisplay(display);
    GTEST_SKIP() << "the X server has no display power management";
  }
  const auto reader = nomvel::desktop::x11_display_off_reader();
  ASSERT_TRUE(::DPMSEnable(display));
  const struct {
    CARD16 level;
    bool off;
  } levels[] = {{DPMSModeOff, true}, {DPMSModeStandby, false}, {DPMSModeOn, false}, {DPMSModeOff, true}};
  for (const auto& level : levels) {
    SCOPED_TRACE(level.level);
    ASSERT_TRUE(::DPMSForceLevel(display, level.level));
    ::XSync(display, False);
    EXPECT_EQ(reader(), std::optional<bool>(level.off));
  }
  (void)::DPMSForceLevel(display, DPMSModeOn);
  ASSERT_TRUE(::DPMSDisable(display));
  ::XSync(display, False);
  EXPECT_EQ(reader(), std::optional<bool>(false));
  ::XCloseDisplay(display);
}

}  // namespace display_power_x11_test
