// The approved page styles as the settings store keeps them, on a real store in a folder of the test's own: what a
// listing makes of each stored text, the bounds on sites and time, and what a save writes and refuses.

#include "nomvel/desktop/page_style_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "nomvel/platform/fakes.hpp"
#include "real_store.hpp"

namespace page_style_store_test {

using namespace nomvel;
using namespace nomvel::desktop;
using ipc::page_assist::PageStyleV1;

constexpr std::string_view kProfile = "01HZX3K5Q8M4N7P2R9S6T1V0WY";
constexpr std::string_view kRow = R"({"id":"s1","summary":"Larger text","css":"body{font-size:20px}","enabled":true})";

class PageStyleStoreTest : public ::testing::Test {
 protected:
  void put(std::string_view key, std::string_view value) {
    ASSERT_TRUE(store_.port()->write_application_setting(key, value)) << key;
  }
  void put_sites(std::string_view list) { put(page_style_sites_key(kProfile), list); }
  void put_rows(std::string_view site, std::string_view rows) { put(page_style_rows_key(kProfile, site), rows); }
  PageStyleSettings settings() { return page_style_settings(store_.port()); }
  std::vector<StoredPageStyle> listed() {
    return list_page_styles(settings(), &validate_stored_site_stylesheet, clock_, kProfile);
  }
  // "site:id" of each listed style, in listing order.
  std::vector<std::string> listed_names() {
    std::vector<std::string> names;
    for (const auto& style : listed()) names.push_back(style.site + ":" + style.style.id);
    return names;
  }

  platform::ManualClock clock_;
  real_store::RealStore store_{"nomvel-page-styles", clock_};
};

TEST_F(PageStyleStoreTest, EachStoredTextOnlyTakesAwayWhatItWouldHaveHeld) {
  EXPECT_TRUE(listed().empty()) << "no site list";
  put_rows("a.example", std::string("[") + std::string(kRow) + "]");
  EXPECT_TRUE(listed().empty()) << "rows without a site list";
  put_sites(R"(["a.example",7])");
  EXPECT_TRUE(listed().empty()) << "a site that is not a text";

  struct Site {
    const char* name;
    const char* rows;  // nullptr: no setting
  };
  const Site sites[] = {
      {"empty.example", "[]"},
      {"missing.example", nullptr},
      {"garbage.example", "{not json"},
      {"extra-key.example", R"([{"id":"e","summary":"s","css":"p{color:red}","enabled":false,"later":{"x":[1]}}])"},
      {"array-form.example", R"([["r","s","p{margin:0}",true]])"},
      {"three-elements.example", R"([["r","s","p{margin:0}"]])"},
      {"no-enabled.example", R"([{"id":"n","summary":"s","css":"p{}"}])"},
      {"css-null.example", R"([{"id":"n","summary":"s","css":null,"enabled":true}])"},
      {"summary-twice.example", R"([{"id":"n","summary":"s","summary":"t","css":"p{}","enabled":true}])"},
      // The check refuses the first row's sheet (a backslash) and keeps the second.
      {"checked.example", R"([{"id":"bad","summary":"s","css":"p{content:\"\\\\41\"}","enabled":true},)"
                          R"({"id":"good","summary":"s","css":"p{color:blue}","enabled":true}])"},
      {"a.example", nullptr},
  };
  std::string list = "[";
  for (const Site& site : sites) {
    list += std::string(list.size() > 1 ? "," : "") + "\"" + site.name + "\"";
    if (site.rows) put_rows(site.name, site.rows);
  }
  put_sites(list + "]");
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"extra-key.example:e", "array-form.example:r",
                                                      "checked.example:good", "a.example:s1"}));
  const auto styles = listed();
  ASSERT_EQ(styles.size(), 4u);
  EXPECT_EQ(styles[1].style, (PageStyleV1{"r", "s", "p{margin:0}", true}));
  EXPECT_EQ(styles[3].style, (PageStyleV1{"s1", "Larger text", "body{font-size:20px}", true}));
}

TEST_F(PageStyleStoreTest, AListingReadsTheFirst512SitesWithinOneDeadline) {
  // The settings store keeps 128 keys in all, fewer than the listing's bound: these settings are held in memory.
  std::map<std::string, std::string, std::less<>> held;
  const PageStyleSettings in_memory{[&](std::string_view key) -> std::optional<std::string> {
                                      const auto found = held.find(key);
                                      if (found == held.end()) return std::nullopt;
                                      return found->second;
                                    },
                                    [&](std::string_view key, std::string_view value) {
                                      held.insert_or_assign(std::string(key), std::string(value));
                                      return true;
                                    }};
  std::vector<StoredPageStyle> saved;
  for (int i = 0; i < 600; ++i) {
    saved.push_back(StoredPageStyle{"s" + std::to_string(1000 + i) + ".example", PageStyleV1{"1", "s", "p{}", true}});
  }
  ASSERT_TRUE(save_page_styles(in_memory, kProfile, saved));
  const auto listed = list_page_styles(in_memory, &validate_stored_site_stylesheet, clock_, kProfile);
  ASSERT_EQ(listed.size(), 512u);
  EXPECT_EQ(listed.back().site, "s1511.example");

  // A store that gives no reply within its 2-second bound: the site list came, then every read stalls. The listing
  // gives up at its one deadline instead of waiting 2 seconds for each of 512 sites.
  int reads = 0;
  PageStyleSettings stalled{[&](std::string_view key) -> std::optional<std::string> {
                              ++reads;
                              if (reads == 1) return in_memory.read(key);
                              clock_.advance(std::chrono::seconds(2));
                              return std::nullopt;
                            },
                            [](std::string_view, std::string_view) { return false; }};
  EXPECT_TRUE(list_page_styles(stalled, &validate_stored_site_stylesheet, clock_, kProfile).empty());
  EXPECT_EQ(reads, 2);
}

TEST_F(PageStyleStoreTest, ASaveWritesEachSiteTheEmptiedOnesAndTheSortedList) {
  const auto style = [](std::string site, std::string id, bool enabled) {
    return StoredPageStyle{std::move(site), PageStyleV1{std::move(id), "Summary", "p{color:red}", enabled}};
  };
  ASSERT_TRUE(
      save_page_styles(settings(), kProfile,
                       {style("b.example", "1", true), style("a.example", "2", false), style("b.example", "3", true)}));
  EXPECT_EQ(store_.setting(page_style_sites_key(kProfile)), R"(["a.example","b.example"])");
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"a.example:2", "b.example:1", "b.example:3"}));

  ASSERT_TRUE(save_page_styles(settings(), kProfile, {style("a.example", "2", true)}));
  EXPECT_EQ(store_.setting(page_style_rows_key(kProfile, "b.example")), "[]");
  EXPECT_EQ(store_.setting(page_style_sites_key(kProfile)), R"(["a.example"])");
  ASSERT_EQ(listed().size(), 1u);
  EXPECT_TRUE(listed().front().style.enabled);

  // Too many sites for the list's text: nothing at all is written.
  std::vector<StoredPageStyle> many;
  for (int i = 0; i < 300; ++i)
    many.push_back(style(std::string(200, 'x') + std::to_string(i) + ".example", "1", true));
  EXPECT_FALSE(save_page_styles(settings(), kProfile, many));
  EXPECT_EQ(store_.setting(page_style_sites_key(kProfile)), R"(["a.example"])");
  EXPECT_EQ(store_.setting(page_style_rows_key(kProfile, many.front().site)), std::nullopt);

  // A stored list that does not read would have its sites forgotten rather than emptied: the save refuses.
  put_sites(R"(["a.example",)");
  EXPECT_FALSE(save_page_styles(settings(), kProfile, {style("c.example", "1", true)}));
  EXPECT_EQ(store_.setting(page_style_sites_key(kProfile)), R"(["a.example",)");
  EXPECT_EQ(store_.setting(page_style_rows_key(kProfile, "c.example")), std::nullopt);
}

// One site's array over the bound refuses the whole save, though the site list itself is short and the other sites'
// arrays fit: no site's text is written, not even those sorted before it.
TEST_F(PageStyleStoreTest, OneSiteArrayOverItsBoundRefusesTheWholeSave) {
  const auto style = [](std::string site, std::string css) {
    return StoredPageStyle{std::move(site), PageStyleV1{"1", "Summary", std::move(css), true}};
  };
  ASSERT_TRUE(save_page_styles(settings(), kProfile, {style("z.example", "p{}")}));
  const std::string rule = "p{color:red}";
  const std::string a_row = R"([{"id":"1","summary":"Summary","css":"p{}","enabled":true}])";
  // The refused save comes first: "a.example" has never been written, so any write of it shows.
  const struct {
    const char* name;
    std::size_t rules;
    bool saved;
  } cases[] = {
      {"an array just over the bound", kStoredPageStyleTextBytes / rule.size() + 1, false},
      {"an array just under the bound", (kStoredPageStyleTextBytes - 200) / rule.size(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string css;
    for (std::size_t i = 0; i < c.rules; ++i) css += rule;
    EXPECT_EQ(save_page_styles(settings(), kProfile, {style("a.example", "p{}"), style("b.example", css)}), c.saved);
    EXPECT_EQ(store_.setting(page_style_sites_key(kProfile)),
              c.saved ? R"(["a.example","b.example"])" : R"(["z.example"])");
    EXPECT_EQ(store_.setting(page_style_rows_key(kProfile, "a.example")),
              c.saved ? std::optional<std::string>(a_row) : std::nullopt);
    EXPECT_EQ(store_.setting(page_style_rows_key(kProfile, "z.example")), c.saved ? "[]" : a_row);
  }
}

// A write the store refuses makes the save answer false; what was written before it stays written.
TEST_F(PageStyleStoreTest, AFailedWriteAnswersFalseAndKeepsTheEarlierWrites) {
  PageStyleSettings failing = settings();
  const std::string refused_key = page_style_rows_key(kProfile, "b.example");
  failing.write = [write = failing.write, refused_key](std::string_view key, std::string_view value) {
    return key != refused_key && write(key, value);
  };
  const auto style = [](std::string site) {
    return StoredPageStyle{std::move(site), PageStyleV1{"1", "Summary", "p{}", true}};
  };
  EXPECT_FALSE(save_page_styles(failing, kProfile, {style("a.example"), style("b.example")}));
  EXPECT_EQ(store_.setting(page_style_rows_key(kProfile, "a.example")),
            R"([{"id":"1","summary":"Summary","css":"p{}","enabled":true}])");
  EXPECT_EQ(store_.setting(refused_key), std::nullopt);
}

TEST_F(PageStyleStoreTest, TheHostChangesAStyleThroughTheSettings) {
  struct Pages final : PageStylePages {
    std::optional<PageStyleTab> tab(std::string_view) override {
      return PageStyleTab{std::string(kProfile), "a.example"};
    }
    void apply_site_styles(std::string_view, std::string_view site, std::string sheet) override {
      applied.emplace_back(std::string(site) + "=" + sheet);
    }
    std::vector<std::string> applied;
  };
  put_sites(R"(["a.example"])");
  put_rows("a.example", std::string("[") + std::string(kRow) + "]");
  auto pages = std::make_shared<Pages>();
  PageStyleHost host(std::make_shared<SettingsPageStyleStore>(settings(), &validate_stored_site_stylesheet, clock_),
                     pages, [] { return std::uint64_t{0}; });
  const auto view = host.change_tab_style("t", "s1", PageStyleChange::Disable);
  ASSERT_EQ(view.styles.size(), 1u);
  EXPECT_FALSE(view.styles.front().enabled);
  EXPECT_EQ(pages->applied, (std::vector<std::string>{"a.example="}));
  EXPECT_EQ(store_.setting(page_style_rows_key(kProfile, "a.example")),
            R"([{"id":"s1","summary":"Larger text","css":"body{font-size:20px}","enabled":false}])");
}

TEST(StoredSiteStylesheet, TheCheckRefusesWhatCouldEscapeItsSheet) {
  struct Case {
    std::string css;
    bool kept;
  };
  const Case cases[] = {
      {"p{color:red}", true},
      {"p{\tcolor:red}\r\n", true},
      {"", false},
      {"p{content:\"\\41\"}", false},
      {std::string("p{}") + '\x01', false},
      {std::string("p{}") + '\x7f', false},
      {"p{}\xC2\x85", false},
      {"p{content:\"\xC2\xA0\"}", true},
      {std::string(20'480, ' '), true},
      {std::string(20'481, ' '), false},
      {std::string(24'577, ' '), false},
  };
  for (const Case& c : cases) {
    const auto checked = check_stored_site_stylesheet(c.css);
    EXPECT_EQ(checked.has_value(), c.kept) << c.css.substr(0, 40) << " (" << c.css.size() << " bytes)";
    if (checked) EXPECT_EQ(*checked, c.css);
  }
}

}  // namespace page_style_store_test
