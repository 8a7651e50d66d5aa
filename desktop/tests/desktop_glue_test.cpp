// The toolbar anchor check at its edges and limits, the link finder, and the forwarders set-up hands out before their targets exist.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/desktop/desktop_glue.hpp"

namespace desktop_glue_test {

using namespace nomvel::desktop;

TEST(FirstWebLink, TakesTheFirstBareLinkWithinTheLimitThatTheCheckAccepts) {
  const std::string long_link = "https://x.example/" + std::string(3'000 - 18, 'a');
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> link;
  };
  // Surrounding brackets, quotes and stops are trimmed from both ends of a piece, while the "?"
  // and "=" inside "/?q=1" stay. Rows with two links show that a rejected piece does not end the
  // search: the scan goes on to the next one.
  const Case cases[] = {
      {"in parentheses before a full stop", "see (https://x.example/a).", "https://x.example/a"},
      {"quoted and angled", "at <\"'http://y.example/?q=1'\">!?, then", "http://y.example/?q=1"},
      {"the scheme in capitals is no link", "HTTPS://x.example/ and nothing else", std::nullopt},
      {"an overlong link is passed over", long_link + " https://z.example/b", "https://z.example/b"},
      {"a link at the limit", "https://x.example/" + std::string(2'048 - 18, 'a'),
       "https://x.example/" + std::string(2'048 - 18, 'a')},
      {"one the check refuses is passed over", "https://refused.example/ https://x.example/c", "https://x.example/c"},
      {"a scheme alone inside a word", "xhttps://x.example/ ftp://x.example/", std::nullopt},
      {"after a no-break space", "see\u00a0https://x.example/d", "https://x.example/d"},
      {"a byte that is no character stays in its piece", "https://x.example/\xff https://x.example/e",
       "https://x.example/\xff"},
      {"only punctuation", " ((( ... ", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  const WebLinkCheck check = [](std::string_view link) { return !link.starts_with("https://refused.example"); };
  for (const auto& c : cases) EXPECT_EQ(first_web_link(c.text, check), c.link) << c.name;
}

TEST(ToolbarAnchor, ARectangleInsideTheViewportIsAcceptedAndAnyBreachRefused) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double big = std::numeric_limits<double>::max();
  struct Case {
    const char* name;
    // The rows fill these by position, and all six share one type, so a swapped pair would still
    // compile.
    double x, y, width, height, viewport_width, viewport_height;
    bool accepted;
  };
  // The edges are inclusive: 770 + 30 = 800 and 560 + 40 = 600 pass, while 771 + 30 = 801 fails.
  // NaN needs its own row because every ordered comparison with it is false, so a test such as
  // "width <= 0" would not catch it. In the last row big + big overflows to infinity.
  const Case cases[] = {
      {"inside", 10, 20, 30, 40, 800, 600, true},
      {"touching the right and bottom edges", 770, 560, 30, 40, 800, 600, true},
      {"one pixel beyond the right edge", 771, 560, 30, 40, 800, 600, false},
      {"one pixel beyond the bottom edge", 770, 561, 30, 40, 800, 600, false},
      {"a viewport of a million by a million", 0, 0, 1, 1, 1'000'000, 1'000'000, true},
      {"a viewport a half pixel wider", 0, 0, 1, 1, 1'000'000.5, 1'000'000, false},
      {"a viewport a half pixel taller", 0, 0, 1, 1, 1'000'000, 1'000'000.5, false},
      {"a negative x", -1, 0, 1, 1, 800, 600, false},
      {"a negative y", 0, -0.5, 1, 1, 800, 600, false},
      {"a zero width", 0, 0, 0, 1, 800, 600, false},
      {"a negative height", 0, 0, 1, -1, 800, 600, false},
      {"a zero viewport", 0, 0, 1, 1, 0, 600, false},
      {"a width that is not a number", 0, 0, nan, 1, 800, 600, false},
      {"an infinite x", inf, 0, 1, 1, 800, 600, false},
      {"an infinite viewport", 0, 0, 1, 1, inf, 600, false},
      {"a sum beyond the doubles", big, 0, big, 1, 800, 600, false},
  };
  for (const auto& c : cases) {
    const auto checked = check_toolbar_action_anchor(c.x, c.y, c.width, c.height, c.viewport_width,
                                                     c.viewport_height);
    // A mismatch here ends the whole test, so the rows after it are not tried.
    ASSERT_EQ(checked.has_value(), c.accepted) << c.name;
    // An accepted rectangle comes back with its four values unchanged. The parentheses keep the
    // commas inside the braces from splitting the macro's arguments.
    if (checked) EXPECT_EQ(*checked, (AnchorRectangle{c.x, c.y, c.width, c.height})) << c.name;
  }
}

TEST(LateBoundForwarder, ACallBeforeTheTargetOnlySetsTheFlagAndLaterCallsReachTheTarget) {
  // The test and the forwarder share this slot, which is how a target installed later reaches a
  // forwarder that was built earlier.
  auto slot = std::make_shared<LateBoundTarget<int, std::string>>();
  const LateBoundForwarder<int, std::string> forward(slot);
  std::vector<std::pair<int, std::string>> reached;

  forward(1, "early");
  EXPECT_TRUE(slot->missed_call());

  ASSERT_TRUE(slot->install([&](int n, std::string text) { reached.emplace_back(n, std::move(text)); }));
  EXPECT_TRUE(reached.empty());  // the early call was not queued for the target
  forward(2, "late");
  // A second install returns false and leaves the first target in place. Had it replaced that
  // target, the next call would have recorded {0, "second target"} instead of {3, "later"}.
  EXPECT_FALSE(slot->install([&](int, std::string) { reached.emplace_back(0, "second target"); }));
  forward(3, "later");
  EXPECT_EQ(reached, (std::vector<std::pair<int, std::string>>{{2, "late"}, {3, "later"}}));
}

TEST(LateBoundForwarder, NoCallBeforeTheTargetLeavesTheFlagClear) {
  auto slot = std::make_shared<LateBoundTarget<int, int>>();
  const LateBoundForwarder<int, int> forward(slot);
  int sum = 0;
  ASSERT_TRUE(slot->install([&](int a, int b) { sum += a + b; }));
  forward(2, 3);
  EXPECT_EQ(sum, 5);
  // Read after a delivered call, so this also shows that a call which reaches its target does not
  // set the flag.
  EXPECT_FALSE(slot->missed_call());
}

TEST(EngineListForwarder, EachListReachesTheEngineBoxedAndWhole) {
  std::vector<std::vector<std::string>> received;
  // The callback owns the boxed list it is given, so it can move the strings out before the box is
  // destroyed.
  const EngineListForwarder<std::vector<std::string>> forward(
      [&](std::unique_ptr<std::vector<std::string>> list) { received.push_back(std::move(*list)); });
  forward({"||ads.example^", "##.banner"});
  // An empty list is still a call: it must arrive as a second, empty entry rather than be dropped.
  forward({});
  EXPECT_EQ(received, (std::vector<std::vector<std::string>>{{"||ads.example^", "##.banner"}, {}}));
}

}  // namespace desktop_glue_test
