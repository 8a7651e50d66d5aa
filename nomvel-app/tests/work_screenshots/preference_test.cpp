#include "nomvel/app/work/screenshots_switch.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <thread>

namespace nomvel::app {
namespace {

TEST(WorkScreenshotsSwitch, ABeginWhileTheShellHoldsThePreferenceAnswersNothingAtOnce) {
  work_page::WorkScreenshotsSwitch toggle(false);
  const auto held = toggle.request_change(true);
  ASSERT_TRUE(held);
  std::optional<work_page::WorkScreenshotsChange> during;
  // The shell holds the preference for its whole write, flush and read-back; a begin from another thread meanwhile
  // must come back at once rather than wait for it.
  EXPECT_FALSE(toggle.settle_change(*held, [&](bool) {
    std::thread other([&] { during = toggle.request_change(true); });
    other.join();
    return true;
  }));
  EXPECT_FALSE(during);
  EXPECT_FALSE(toggle.value());
  EXPECT_FALSE(toggle.change_pending());
}

TEST(WorkScreenshotsSwitch, TheStoredValueAppliesOnceAtStartUp) {
  struct Case {
    const char* name;
    std::optional<std::string_view> stored;
    bool read_failed;
    bool on;
  };
  const Case cases[] = {
      {"nothing stored", std::nullopt, false, true},
      {"stored false", "false", false, false},
      {"stored true", "true", false, true},
      {"capitalised", "True", false, false},
      {"a digit", "1", false, false},
      {"read failure", std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    work_page::WorkScreenshotsSwitch toggle;
    EXPECT_FALSE(toggle.value());
    toggle.apply_at_start(c.stored, c.read_failed);
    EXPECT_EQ(toggle.value(), c.on);
    EXPECT_EQ(work_screenshots::switch_is_on(*toggle.access_switch()), c.on);
    // Once only.
    toggle.apply_at_start("true");
    EXPECT_EQ(toggle.value(), c.on);
  }
  // A change asked for first wins over the older stored value, even when it never settles.
  work_page::WorkScreenshotsSwitch toggle;
  ASSERT_TRUE(toggle.request_change(false));
  toggle.apply_at_start(std::nullopt);
  EXPECT_FALSE(toggle.value());
}

}  // namespace
}  // namespace nomvel::app
