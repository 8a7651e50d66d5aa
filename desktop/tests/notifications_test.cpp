// The texts of the focus rounds' notifications and the rules every title and body passes before it reaches the bus.
// What the notification server receives is a case of the X session's binary, which runs a bus of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nomvel/desktop/notifications.hpp"

namespace nomvel::desktop {
namespace notifications_test {

TEST(FocusAlerts, KindsChooseTheirTextsAndOnlyAnUnfocusedProgramShowsThem) {
  struct Case {
    std::string kind;
    std::optional<std::pair<std::string, std::string>> text;
  };
  const std::vector<Case> cases = {
      {"finished", {{"Focus complete", "Your round is done. Shut sites are open again."}}},
      {"break", {{"Time for a break", "Shut sites are open until the next round."}}},
      {"focus", {{"Back to focus", "A new round has started."}}},
      {"Finished", std::nullopt},
      {"round", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const auto text = focus_alert_text(c.kind);
    ASSERT_EQ(text.has_value(), c.text.has_value());
    if (text) {
      EXPECT_EQ(text->title, c.text->first);
      EXPECT_EQ(text->body, c.text->second);
    }
  }
  // No toast thread starts for a focused program, an unknown kind, or a cell without the program's identity; the
  // last says nothing at all.
  auto cell = std::make_shared<ToastCell>();
  std::vector<std::string> reported;
  cell->set_failure_report([&](std::string_view line) { reported.emplace_back(line); });
  EXPECT_FALSE(show_focus_alert(true, "finished", cell));
  EXPECT_FALSE(show_focus_alert(false, "finished", cell));
  EXPECT_TRUE(cell->set_identity("app.nomvel"));
  EXPECT_FALSE(cell->set_identity("other"));
  EXPECT_EQ(cell->identity(), "app.nomvel");
  EXPECT_FALSE(show_focus_alert(true, "break", cell));
  EXPECT_FALSE(show_focus_alert(false, "pause", cell));
  EXPECT_TRUE(reported.empty());
}

TEST(FocusAlerts, TheTagIsTheKeysFnvHashInSixteenDigits) {
  EXPECT_EQ(toast_tag(kFocusToastTagKey), "7dbfae1de0cace09");
  EXPECT_EQ(toast_tag(""), "cbf29ce484222325");
  EXPECT_EQ(toast_tag("a"), "af63dc4c8601ec8c");
}

TEST(ToastText, ControlCharactersGoAndOnlyMarkupBodiesCarryEntities) {
  struct Case {
    std::string in;
    std::string plain;
    std::string markup;
  };
  const std::vector<Case> cases = {
      {"a\tb\nc\rd", "a\tb\nc\rd", "a\tb\nc\rd"},
      {"x\x07y", "xy", "xy"},
      {"x\x7fy\xc2\x85z", "xyz", "xyz"},
      {"x\xef\xbf\xbey\xef\xbf\xbfz", "xyz", "xyz"},
      {"a<b & c", "a<b & c", "a&lt;b &amp; c"},
      {"\"q\" 'a' >", "\"q\" 'a' >", "&quot;q&quot; &apos;a&apos; &gt;"},
      {"bad\xff" "byte", "bad\xef\xbf\xbd" "byte", "bad\xef\xbf\xbd" "byte"},
      {"caf\xc3\xa9 \xf0\x9f\x8d\x85", "caf\xc3\xa9 \xf0\x9f\x8d\x85", "caf\xc3\xa9 \xf0\x9f\x8d\x85"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(toast_text(c.in, false), c.plain);
    EXPECT_EQ(toast_text(c.in, true), c.markup);
  }
}

}  // namespace notifications_test
}  // namespace nomvel::desktop
