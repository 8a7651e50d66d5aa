/*
 * Checks how stored appearance settings in older forms are rewritten to the current ones, against
 * a settings store held in memory. One call computes an ordered list of key and value pairs
 * without writing, and a second applies that list and returns how many writes succeeded. Each
 * table case runs both calls on the same store and then computes the list again, which must be
 * empty. The last test refuses one write halfway and shows that the remaining rewrites can still
 * be worked out from what was stored before it.
 */
#include "nomvel/app/shell/appearance_migration.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/core/search/shortcuts.hpp"
#include "nomvel/core/themes.hpp"

namespace appearance_migration_test {

using namespace nomvel;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using Settings = std::map<std::string, std::string>;

// Settings in memory that keep what is written, so a second start-up sees the first one's writes.
class MemorySettings final : public app::AppStorePort {
 public:
  explicit MemorySettings(Settings initial) : values(std::move(initial)) {}
  std::optional<std::string> read_application_setting(std::string_view key) override {
    const auto it = values.find(std::string(key));
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  bool write_application_setting(std::string_view key, std::string_view value) override {
    // A refused key returns before the map is touched, so its older value stays and the next
    // computation finds it again.
    if (key == refused) return false;
    values.insert_or_assign(std::string(key), std::string(value));
    return true;
  }
  Settings values;
  std::string refused;
};

// The expected text comes from the core's own writer, so the cases keep holding when the built-in
// shortcuts change.
std::string canonical_builtin_shortcuts() {
  return core::search::shortcuts::search_shortcuts_to_json(core::search::shortcuts::builtin_search_shortcuts()).value();
}

// Gives the theme text expected when the accent "sky" is folded into a theme. A case with no
// stored theme expects the result for "nomvel".
std::string sky_on(std::string_view theme) {
  return core::resolve_theme_by_id(theme, std::nullopt, core::accent_color_by_name("sky").value()).value();
}

TEST(AppearanceSettingRewrites, EachOlderFormBecomesItsCurrentOneInOrder) {
  const std::string canonical = canonical_builtin_shortcuts();
  const struct {
    const char* name;
    Settings stored;
    Pairs rewrites;
  } cases[] = {
      {"nothing stored", {}, {}},
      {"large text without a font size",
       {{"ui.text-size", "large"}},
       {{"ui.font-size", "15"}, {"ui.text-size", "default"}}},
      {"large text keeps a chosen font size",
       {{"ui.text-size", "large"}, {"ui.font-size", "18"}},
       {{"ui.text-size", "default"}}},
      {"small text", {{"ui.text-size", "small"}}, {{"ui.text-size", "default"}}},
      {"small text leaves the font size",
       {{"ui.text-size", "small"}, {"ui.font-size", "12"}},
       {{"ui.text-size", "default"}}},
      {"text size compared exactly", {{"ui.text-size", "Large"}}, {}},
      {"current text size", {{"ui.text-size", "default"}}, {}},
      {"older accent against the default theme",
       {{"ui.accent", "sky"}},
       {{"ui.theme", "custom"}, {"ui.theme-custom", sky_on("nomvel")}, {"ui.accent", "graphite"}}},
      {"older accent whose theme does not resolve",
       {{"ui.accent", "sky"}, {"ui.theme", "no-such-theme"}},
       {{"ui.accent", "graphite"}}},
      {"current accent", {{"ui.accent", "graphite"}}, {}},
      {"accent that is no name", {{"ui.accent", "Sky"}}, {}},
      {"canonical shortcuts", {{"search.shortcuts", canonical}}, {}},
      {"empty shortcuts", {{"search.shortcuts", ""}}, {}},
      {"shortcuts that do not parse", {{"search.shortcuts", "[{\"key\":"}}, {}},
      {"shortcuts in another text", {{"search.shortcuts", "  " + canonical + "\n"}}, {{"search.shortcuts", canonical}}},
      {"sky background", {{"ui.newtab-background", "sky"}}, {{"ui.newtab-background", "plain"}}},
      {"other background", {{"ui.newtab-background", "Sky"}}, {}},
      {"every step, in its order",
       {{"ui.newtab-background", "sky"},
        {"ui.accent", "sky"},
        {"ui.text-size", "small"},
        {"search.shortcuts", " " + canonical}},
       {{"search.shortcuts", canonical},
        {"ui.text-size", "default"},
        {"ui.theme", "custom"},
        {"ui.theme-custom", sky_on("nomvel")},
        {"ui.accent", "graphite"},
        {"ui.newtab-background", "plain"}}},
  };
  // The order of the checks matters: the stored values are compared before the migration changes
  // them, and the final check needs the migrated store. The pairs are compared as a vector, so a
  // right set of rewrites in the wrong order fails.
  for (const auto& c : cases) {
    MemorySettings settings(c.stored);
    EXPECT_EQ(app::appearance_setting_rewrites(settings), c.rewrites) << c.name;
    EXPECT_EQ(settings.values, c.stored) << c.name << ": computing the rewrites writes nothing";
    EXPECT_EQ(app::migrate_appearance_settings(settings), c.rewrites.size()) << c.name;
    EXPECT_EQ(app::appearance_setting_rewrites(settings), Pairs{}) << c.name << ": a second start-up";
  }
}

// Three rewrites are due: font size 15, text size "default", background "plain". The second is
// refused, so the count is 1 and the background is not reached. On the next run the stored 15
// counts as a chosen font size, which leaves two rewrites. Writing the font size before resetting
// the text size is what keeps "large" from being lost here.
TEST(AppearanceSettingRewrites, ARefusedWriteStopsTheMigrationAndTheNextStartUpFinishesIt) {
  MemorySettings settings({{"ui.text-size", "large"}, {"ui.newtab-background", "sky"}});
  settings.refused = "ui.text-size";
  EXPECT_EQ(app::migrate_appearance_settings(settings), 1u);
  EXPECT_EQ(settings.values.at("ui.font-size"), "15");
  EXPECT_EQ(settings.values.at("ui.newtab-background"), "sky");
  settings.refused.clear();
  EXPECT_EQ(app::appearance_setting_rewrites(settings),
            (Pairs{{"ui.text-size", "default"}, {"ui.newtab-background", "plain"}}));
}

}  // namespace appearance_migration_test
