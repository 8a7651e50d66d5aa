/*
 * Checks the functions behind the popup menus: the style sheet built from a palette and a scale,
 * the split of label and shortcut, and the choice made by a typed letter. The style is tested as
 * text, with rule_of picking one rule out of the sheet and the cases looking for declarations
 * inside it. The letter tests go from the marked letter of one label to a choice among several
 * items.
 */
#include "nomvel/platform/host/menu_style.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace host_menu_style_test {

using namespace nomvel::platform::host;
using Kind = MnemonicChoice::Kind;

// The declarations of the rule whose selector list begins with `selector` ("a, b" or "a {").
std::string rule_of(const std::string& css, std::string_view selector) {
  std::size_t at = std::string::npos;
  for (std::size_t line = 0; line < css.size(); line = css.find('\n', line) + 1) {
    // The head runs from the line's start to the next brace. A selector without a trailing comma
    // has to match it whole, so "menu menuitem" does not pick up "menu menuitem:hover"; one ending
    // in a comma matches as the start of a longer list.
    const std::string_view head = std::string_view(css).substr(line, css.find('{', line) - line);
    if (head == std::string(selector) + " " || (selector.ends_with(",") && head.starts_with(selector))) {
      at = line;
      break;
    }
    // Without this stop, npos + 1 would wrap to 0 and the scan would start over at the first line.
    if (css.find('\n', line) == std::string::npos) break;
  }
  // An empty result contains none of the expected declarations, so a missing rule fails its case.
  if (at == std::string::npos) return {};
  const auto open = css.find('{', at);
  return css.substr(open + 1, css.find('}', open) - open - 1);
}

TEST(HostMenuStyle, ThePaletteAndTheScaledGeometryBecomeThePopupsStyle) {
  struct Case {
    bool dark;
    double scale;
    std::vector<std::pair<std::string_view, std::string_view>> declarations;  // selector, text it must hold
  };
  // At scale 1.5 the side margin 5 becomes 7.5, rounded to 8. The separator's lower margin is 7,
  // not 4 x 1.5 = 6: of its 14 px the margins 6 and 7 leave 1 for the line, as 4 and 4 do of 9.
  const std::vector<Case> cases = {
      {false,
       1.0,
       {{"menu, .menu", "background-color: #FFFFFF"},
        {"menu, .menu", "border: 1px solid #DCDCDC"},
        {"menu, .menu", "border-radius: 8px"},
        {"menu menuitem:hover", "background-color: #EDEDED"},
        {"menu menuitem", "margin: 2px 5px"},
        {"menu menuitem", "min-height: 16px"},
        {"menu menuitem", "padding: 6px 15px 6px 5px"},
        {"menu separator", "background-color: #E8E8E8"},
        {"menu separator", "margin: 4px 12px 4px 12px"},
        {"menu menuitem label,", "color: #171717"},
        {"menu menuitem:disabled,", "color: #A0A0A0"},
        {"menu menuitem accelerator,", "color: #707070"},
        {"menu menuitem:disabled image", "opacity: 0.431373"}}},
      {true,
       1.5,
       {{"menu, .menu", "background-color: #303030"},
        {"menu, .menu", "border: 1px solid #484848"},
        {"menu menuitem:hover", "background-color: #464646"},
        {"menu menuitem", "margin: 3px 8px"},
        {"menu menuitem", "min-height: 24px"},
        {"menu separator", "background-color: #444444"},
        {"menu separator", "margin: 6px 18px 7px 18px"},
        {"menu menuitem label,", "color: #EDEDED"},
        {"menu menuitem:disabled,", "color: #7A7A7A"},
        {"menu menuitem accelerator,", "color: #A8A8A8"}}},
      // Below 96 DPI the lengths stay those of 96.
      {true, 0.5, {{"menu menuitem", "margin: 2px 5px"}, {"menu separator", "margin: 4px 12px 4px 12px"}}},
  };
  for (const Case& c : cases) {
    const std::string css = native_menu_css(c.dark, c.scale);
    for (const auto& [selector, text] : c.declarations) {
      EXPECT_NE(rule_of(css, selector).find(text), std::string::npos)
          << (c.dark ? "dark " : "light ") << c.scale << ": " << selector << " lacks " << text << "\n" << css;
    }
  }
  // The item's height is its margins, padding and least content: at least 32 px at 96 DPI, 48 at 144; a
  // separator 9 and 14 (13.5 rounded away from zero).
  EXPECT_EQ(scaled_menu_length(32, 1.5), 48);
  EXPECT_EQ(scaled_menu_length(9, 1.5), 14);
  EXPECT_EQ(scaled_menu_length(5, 0.5), 5);
}

TEST(HostMenuStyle, AShortcutFollowsTheLabelAfterATab) {
  // The first tab splits and later ones stay in the shortcut. Without a tab the shortcut is
  // absent, not empty.
  EXPECT_EQ(split_menu_label("Copy\tCtrl+C"), (MenuLabelParts{"Copy", "Ctrl+C"}));
  EXPECT_EQ(split_menu_label("Copy"), (MenuLabelParts{"Copy", std::nullopt}));
  EXPECT_EQ(split_menu_label("A\tB\tC"), (MenuLabelParts{"A", "B\tC"}));
}

TEST(HostMenuStyle, ATypedLetterSelectsOrActivatesTheEnabledItemsThatMarkIt) {
  // Expected letters are lower case and whole code points. In "R&&&D" the first two ampersands
  // stand for a literal one and the third marks D; a trailing ampersand marks nothing. The literal
  // is split before "ber" to keep b and e out of the hex escape.
  const std::vector<std::pair<std::string_view, std::optional<char32_t>>> mnemonics = {
      {"&Open", U'o'}, {"Save &As", U'a'}, {"R&&D", std::nullopt}, {"R&&&D", U'd'}, {"End&", std::nullopt},
      {"&\xC3\x9C" "ber", U'\u00FC'}, {"plain", std::nullopt},
  };
  for (const auto& [label, mnemonic] : mnemonics) EXPECT_EQ(menu_mnemonic(label), mnemonic) << label;

  struct Case {
    std::string_view name;
    std::vector<MnemonicItem> items;
    char32_t typed;
    MnemonicChoice choice;
  };
  // Indexes count the whole list, separators included: with Copy at 0 highlighted, the next c is
  // Cut at 2. A single enabled match is activated; several are just selected, starting from the
  // first when the highlighted item does not match. Disabling Copy leaves Cut alone, so Cut is
  // activated.
  const std::vector<Case> cases = {
      {"a unique letter activates", {{"&Open"}, {"&Save"}}, U'S', {Kind::Activate, 1}},
      {"a shared letter selects the first", {{"&Copy"}, {"-"}, {"&Cut"}}, U'c', {Kind::Select, 0}},
      {"then the one after the highlighted", {{"&Copy", true, true}, {"-"}, {"&Cut"}}, U'c', {Kind::Select, 2}},
      {"wrapping", {{"&Copy"}, {"&Cut", true, true}}, U'c', {Kind::Select, 0}},
      {"a highlighted item that is no match", {{"&Copy"}, {"&Paste", true, true}, {"&Cut"}}, U'c', {Kind::Select, 0}},
      {"disabled items are never candidates", {{"&Copy", false}, {"&Cut"}}, U'c', {Kind::Activate, 1}},
      {"a literal ampersand marks nothing", {{"R&&D"}}, U'd', {}},
      {"no match", {{"&Copy"}}, U'x', {}},
      {"a surrogate half", {{"&Copy"}}, char32_t{0xD83D}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_menu_mnemonic(c.items, c.typed), c.choice) << c.name;
}

}  // namespace host_menu_style_test
