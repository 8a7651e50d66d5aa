// A search engine's result page read from its semantic snapshot: the organic results in order, advertisements and
// second links to one page passed over, and what the page is when it shows none.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/decision/result_links.hpp"
#include "observation/snapshot_builder.hpp"

namespace result_page_test {

using namespace nomvel::agentic::provider_transport;
using namespace snapshot_testing;

// The row has no parent, so it stands at the top of its frame. Tests that put it first can name it
// as parent 0.
NodeRow main_landmark() {
  NodeRow row;
  row.role = SemanticRole::Landmark;
  row.landmark = LandmarkKind::Main;
  return row;
}
NodeRow landmark(LandmarkKind kind) {
  NodeRow row = main_landmark();
  row.landmark = kind;
  return row;
}
// The parent is a position in the row vector, counted from 0, whereas the refs in the expected
// groups count from 1. A link in row 1 is therefore ref 2.
NodeRow link(std::optional<std::uint16_t> parent, std::string name, std::string destination) {
  NodeRow row;
  row.role = SemanticRole::Link;
  row.parent = parent;
  row.name = std::move(name);
  row.destination = std::move(destination);
  return row;
}
// The words are stored even when they are empty, which is not the same as a node without text; a
// caller that needs the latter resets the field.
NodeRow text(std::optional<std::uint16_t> parent, std::string words, SemanticRole role = SemanticRole::Paragraph) {
  NodeRow row;
  row.role = role;
  row.parent = parent;
  row.text = std::move(words);
  return row;
}

// The snapshot is local and gone when the tests look at the page, so the returned page must not
// refer into it.
SearchResultPage read(const std::vector<NodeRow>& rows, SearchEngineContext engine = {}) {
  const SemanticSnapshot snapshot = snapshot_of({frame_of(page_identity(), 1, rows)});
  return read_search_result_page(engine, &snapshot);
}

TEST(SearchResultPage, OrganicResultsAreReadInOrderWithTheirSnippets) {
  // 0 main; each result a group (its link and a snippet paragraph), node indexes below it.
  std::vector<NodeRow> rows{main_landmark()};
  // Twelve results are offered and eight are expected back, which pins the limit on results per
  // page.
  for (int i = 0; i < 12; ++i) {
    // The size before the push is the index the group is about to get, and its link and snippet
    // name it as their parent.
    const auto group = static_cast<std::uint16_t>(rows.size());
    rows.push_back(text(0, "", SemanticRole::Group));
    // text() has stored an empty string; the reset turns the row into a pure container with no
    // text of its own.
    rows.back().text.reset();
    rows.push_back(link(group, "Result " + std::to_string(i), "https://r" + std::to_string(i) + ".example/"));
    // The double space and the tab must come back as single spaces in the snippet.
    rows.push_back(text(group, "Snippet  of\tresult " + std::to_string(i)));
  }
  const SearchResultPage page = read(rows);
  ASSERT_EQ(page.results.size(), 8u);
  // A status is set when a page has no results, so here it must be absent.
  EXPECT_EQ(page.status, std::nullopt);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(page.results[i],
              (SearchResultRecord{"Result " + std::to_string(i), "https://r" + std::to_string(i) + ".example/",
                                  "Snippet of result " + std::to_string(i)}));
    // The main landmark is ref 1 and the first group ref 2, so result 0 has its link at 3 and its
    // snippet at 4. Every result takes three rows, which puts result 1 at 6 and 7.
    const auto link_ref = static_cast<std::uint16_t>(3 * i + 3);  // refs are 1-based
    // The refs are those of the nodes the record was read from, link first; the enclosing group is
    // not among them.
    EXPECT_EQ(page.groups[i], (std::vector<std::uint16_t>{link_ref, static_cast<std::uint16_t>(link_ref + 1)}));
  }
}

TEST(SearchResultPage, AdvertisementsChromeAndSecondLinksArePassedOver) {
  // Both texts exceed their limits, 310 over 300 for a title and 1,030 over 1,024 for a snippet,
  // so the cut shows in the expected record.
  const std::string long_title(310, 't');
  const std::string long_snippet(1'030, 's');
  struct Case {
    const char* what;
    std::vector<NodeRow> rows;
    std::vector<SearchResultRecord> results;
  };
  const Case cases[] = {
      {"a result under a sponsored label",
       {main_landmark(), text(0, "  SPONSORED ", SemanticRole::Group), link(1, "Buy mugs", "https://ad.example/"),
        link(0, "Mugs history", "https://organic.example/")},
       {{"Mugs history", "https://organic.example/", ""}}},
      {"a label among the four nodes after the link",
       {main_landmark(), link(0, "Buy mugs", "https://ad.example/"), text(0, "x"), text(0, "y"), text(0, "Ad \u00b7"),
        link(0, "Mugs history", "https://organic.example/")},
       {{"Mugs history", "https://organic.example/", ""}}},
      {"a label word in a short link text",
       {main_landmark(), link(0, "Ad \u00b7 Buy mugs today", "https://ad.example/"),
        link(0, "Mugs history", "https://organic.example/")},
       {{"Mugs history", "https://organic.example/", ""}}},
      {"one page linked twice",
       {main_landmark(), link(0, "A", "https://www.a.example/x/"), link(0, "A again", "https://a.example/x#top")},
       {{"A", "https://www.a.example/x/", ""}}},
      {"the query tells pages apart",
       {main_landmark(), link(0, "A", "https://a.example/x?p=1"), link(0, "B", "https://a.example/x?p=2")},
       {{"A", "https://a.example/x?p=1", ""}, {"B", "https://a.example/x?p=2", ""}}},
      {"navigation and links outside the main landmark",
       {landmark(LandmarkKind::Navigation), link(0, "Images", "https://images.example/"), main_landmark(),
        link(2, "Kept", "https://kept.example/"), text(std::nullopt, "footer"), link(4, "Out", "https://out.example/")},
       {{"Kept", "https://kept.example/", ""}}},
      {"without a main landmark only the chrome is left out",
       {landmark(LandmarkKind::Contentinfo), link(0, "Terms", "https://terms.example/"),
        link(std::nullopt, "Kept", "https://kept.example/")},
       {{"Kept", "https://kept.example/", ""}}},
      {"a link inside a taken link",
       {main_landmark(), link(0, "Outer", "https://outer.example/"), link(1, "Inner", "https://inner.example/")},
       {{"Outer", "https://outer.example/", ""}}},
      {"display address words and crumbs before the title, a long title and snippet cut",
       {main_landmark(), link(0, "https://a.example a.example \u203a docs \u203a " + long_title, "https://a.example/"),
        text(0, "a.example"), text(0, long_snippet)},
       {{std::string(300, 't'), "https://a.example/", std::string(1'024, 's')}}},
      {"the heading inside the link titles it",
       {main_landmark(), link(0, "a.example Mugs", "https://a.example/"),
        text(1, "Mugs  for all", SemanticRole::Heading), text(0, "Mugs for all"), text(0, "Real snippet")},
       {{"Mugs for all", "https://a.example/", "Real snippet"}}},
      {"an engine redirect gives its target and an advertising link nothing",
       {main_landmark(), link(0, "Ad", "https://duckduckgo.com/y.js?u=https://ad.example/"),
        link(0, "Target", "https://duckduckgo.com/l/?uddg=https%3A%2F%2Ft.example%2F")},
       {{"Target", "https://t.example/", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Engine 1 serves all the cases because the last one needs DuckDuckGo's redirect paths; the
    // other cases use hosts that are ordinary under it.
    const SearchResultPage page = read(c.rows, SearchEngineContext{1, std::nullopt});
    EXPECT_EQ(page.results, c.results);
    // Groups run parallel to results, so a link that is passed over must not leave a group behind.
    EXPECT_EQ(page.groups.size(), c.results.size());
  }
}

TEST(SearchResultPage, APageWithoutResultsIsClassifiedByItsFirstPhrase) {
  struct Case {
    const char* what;
    std::vector<NodeRow> rows;
    std::uint8_t status;
    // The refs of the text that decided the status, or of the first text with any words when no
    // phrase matched.
    std::vector<std::vector<std::uint16_t>> groups;
  };
  // The kinds of phrase have an order that outranks the order on the page: the challenge in ref 2
  // wins over the no-results line in ref 1. Matching ignores case. For an unmatched page the blank
  // first node is skipped and ref 2 is cited. When no node has words there is still one group, an
  // empty one. An advertisement is no result, so a page holding nothing else is classified as
  // well.
  const Case cases[] = {
      {"a consent wall",
       {text(std::nullopt, "Hello"), text(std::nullopt, "We use COOKIES to...")},
       kResultPageConsent,
       {{2}}},
      {"a challenge before a no-results line",
       {text(std::nullopt, "No results found"), text(std::nullopt, "CAPTCHA")},
       kResultPageChallenge,
       {{2}}},
      {"no results", {text(std::nullopt, "Your search did not match any documents.")}, kResultPageNoResults, {{1}}},
      {"none of these", {text(std::nullopt, ""), text(std::nullopt, "Welcome")}, kResultPageOther, {{2}}},
      {"no text at all", {text(std::nullopt, " ")}, kResultPageOther, {{}}},
      {"only an advertisement",
       {text(std::nullopt, "Sponsored"), link(0, "Shop", "https://ad.example/")},
       kResultPageOther,
       {{1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SearchResultPage page = read(c.rows);
    EXPECT_TRUE(page.results.empty());
    EXPECT_EQ(page.status, c.status);
    EXPECT_EQ(page.groups, c.groups);
  }
  // Without a snapshot there is no group at all, unlike a page without text, which has one empty
  // group.
  const SearchResultPage none = read_search_result_page({}, nullptr);
  EXPECT_EQ(none.status, kResultPageOther);
  EXPECT_TRUE(none.groups.empty());
}

}  // namespace result_page_test
