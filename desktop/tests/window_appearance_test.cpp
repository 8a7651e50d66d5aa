// The appearance setting resolved against a system theme that answers light, dark, or not at all (the fault
// injected by the query).

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "nomvel/desktop/window_appearance.hpp"

namespace nomvel::desktop {
namespace window_appearance_test {

using platform::host::Theme;

TEST(AppearanceIsDark, OnlyTheExactTextsDecideAndAFailedQueryIsDark) {
  struct Case {
    std::string appearance;
    std::optional<Theme> system;
    bool dark;
    bool asked;
  };
  const Case cases[] = {
      {"light", Theme::Dark, false, false},     {"dark", Theme::Light, true, false},
      {"Dark", Theme::Light, false, true},      {"Dark", Theme::Dark, true, true},
      {"LIGHT", Theme::Dark, true, true},       {"system", Theme::Light, false, true},
      {"", Theme::Dark, true, true},            {"system", std::nullopt, true, true},
      {"sepia", std::nullopt, true, true},      {"light", std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.appearance);
    int asked = 0;
    std::vector<std::string> logged;
    const bool dark = appearance_is_dark(
        c.appearance, [&] { return ++asked, c.system; }, [&](std::string_view line) { logged.emplace_back(line); });
    EXPECT_EQ(dark, c.dark);
    EXPECT_EQ(asked, c.asked ? 1 : 0);
    EXPECT_EQ(logged.size(), c.asked && !c.system ? 1U : 0U);
  }
}

}  // namespace window_appearance_test
}  // namespace nomvel::desktop
