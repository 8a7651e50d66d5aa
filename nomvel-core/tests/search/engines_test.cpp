/*
 * Checks how typed text becomes a web address for a search engine. The text is trimmed, passed
 * through a gate that refuses such things as file paths, encoded as a form value and placed in the
 * engine's address or the user's template; search_or_navigate_url also decides whether the text is
 * itself an address. The remaining tests cover suggestion addresses, the rules a template must
 * keep and the recognition of result pages.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "nomvel/core/search/engines.hpp"

namespace search_engines_test {

using namespace nomvel::core::search;

// Turns a missing URL into std::nullopt, so that refusals and addresses fit the same table column,
// and copies the text so that it outlives the Url.
std::optional<std::string> href(const std::optional<nomvel::url::Url>& url) {
  if (!url) return std::nullopt;
  return std::string(url->href());
}

TEST(SearchEngineId, ExactIdTexts) {
  const std::pair<std::string_view, std::optional<SearchEngine>> cases[] = {
      {"google", SearchEngine::Google}, {"duckduckgo", SearchEngine::DuckDuckGo}, {"bing", SearchEngine::Bing},
      {"brave", SearchEngine::Brave},   {"custom", SearchEngine::Custom},         {"Google", std::nullopt},
      {"google ", std::nullopt},        {"", std::nullopt},                       {"yahoo", std::nullopt},
  };
  for (const auto& [text, engine] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_search_engine_id(text), engine);
    if (engine) {
      EXPECT_EQ(search_engine_id(*engine), text);
    }
  }
  // Pins the number behind the enumerator, which a reordering of the enum would change.
  EXPECT_EQ(static_cast<int>(SearchEngine::Brave), 3);
}

TEST(WebSearchUrl, EnginesEncodeTheTrimmedQueryAsAFormValue) {
  struct Case {
    SearchEngine engine;
    std::string_view query;
    std::optional<std::string> url;
  };
  // A typed plus must become %2B, because a bare plus in a form value stands for a space. Custom
  // gives none here, since web_search_url takes no template.
  const Case cases[] = {
      {SearchEngine::Google, "a+b c", "https://www.google.com/search?q=a%2Bb+c"},
      {SearchEngine::DuckDuckGo, "  rust  ", "https://duckduckgo.com/?q=rust"},
      {SearchEngine::Bing, "caf\xC3\xA9 & co", "https://www.bing.com/search?q=caf%C3%A9+%26+co"},
      {SearchEngine::Brave, "100%", "https://search.brave.com/search?q=100%25"},
      {SearchEngine::Custom, "rust", std::nullopt},
      // The search gate: blank text, file paths, embedded URLs that are not public web.
      {SearchEngine::Google, "   ", std::nullopt},
      {SearchEngine::Google, "/etc/passwd", std::nullopt},
      {SearchEngine::Google, "C:\\Users\\me", std::nullopt},
      {SearchEngine::Google, "see ftp://files.example.org now", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.query));
    EXPECT_EQ(href(web_search_url(c.engine, c.query)), c.url);
  }
}

TEST(WebSearchUrl, CustomTemplate) {
  const std::string_view tmpl = "https://find.example.org/s?lang=en&q={searchTerms}#results";
  EXPECT_EQ(href(search_url_for_engine(SearchEngine::Custom, " a+b c ", tmpl)),
            "https://find.example.org/s?lang=en&q=a%2Bb+c#results");
  // A built-in engine ignores the template.
  EXPECT_EQ(href(search_url_for_engine(SearchEngine::Google, "a", tmpl)), "https://www.google.com/search?q=a");
  EXPECT_EQ(href(search_url_for_engine(SearchEngine::Custom, "a", "http://find.example.org/?q={searchTerms}")),
            std::nullopt);
  EXPECT_EQ(href(search_url_for_engine(SearchEngine::Custom, "/etc/passwd", tmpl)), std::nullopt);
  // A query that pushes the filled template past 8,192 bytes gives no URL.
  const std::string long_tmpl = "https://find.example.org/" + std::string(2000, 'p') + "?q={searchTerms}";
  // The address without the query is 25 + 2,000 + 3 = 2,028 bytes, so 6,000 letters give 8,028 and
  // fit, while 6,200 give 8,228. The template itself has 2,041 bytes, within its own limit of
  // 2,048.
  EXPECT_TRUE(search_url_for_engine(SearchEngine::Custom, std::string(6000, 'a'), long_tmpl));
  EXPECT_FALSE(search_url_for_engine(SearchEngine::Custom, std::string(6200, 'a'), long_tmpl));
}

TEST(SearchOrNavigateUrl, SearchesOnlyWhatTheAddressFieldWouldSearch) {
  const std::string_view tmpl = "https://find.example.org/?q={searchTerms}";
  EXPECT_EQ(href(search_or_navigate_url(SearchEngine::Google, "rust parser", tmpl)),
            "https://www.google.com/search?q=rust+parser");
  EXPECT_EQ(href(search_or_navigate_url(SearchEngine::Custom, "rust parser", tmpl)),
            "https://find.example.org/?q=rust+parser");
  EXPECT_EQ(href(search_or_navigate_url(SearchEngine::Google, "example.com/docs", tmpl)), "http://example.com/docs");
  // Blank text opens the empty page here, whereas web_search_url gives no URL for it.
  EXPECT_EQ(href(search_or_navigate_url(SearchEngine::Google, "  ", tmpl)), "about:blank");
  EXPECT_EQ(href(search_or_navigate_url(SearchEngine::Google, "C:\\secret.txt", tmpl)), std::nullopt);
  // Address text over 8,192 bytes is neither loaded nor searched, though its "./" segments would fall away.
  std::string long_text = "https://example.com/";
  while (long_text.size() < 8192) long_text += "./";
  // Twenty bytes plus 4,086 pairs make exactly 8,192, which still loads. One more byte is refused
  // although the parsed address would be short, so the length is taken from the text as typed.
  EXPECT_EQ(href(search_or_navigate_url(SearchEngine::Google, long_text, tmpl)), "https://example.com/");
  EXPECT_EQ(href(search_or_navigate_url(SearchEngine::Google, long_text + ".", tmpl)), std::nullopt);
}

TEST(SearchSuggestionsUrl, EndpointsAndExtraPairs) {
  struct Case {
    SearchEngine engine;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {SearchEngine::Google, "https://www.google.com/complete/search?q=a%2Bb+c&client=firefox&ie=utf-8&oe=utf-8"},
      {SearchEngine::DuckDuckGo, "https://duckduckgo.com/ac/?q=a%2Bb+c&type=list"},
      {SearchEngine::Bing, "https://www.bing.com/osjson.aspx?query=a%2Bb+c"},
      {SearchEngine::Brave, "https://search.brave.com/api/suggest?q=a%2Bb+c"},
      {SearchEngine::Custom, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(search_engine_id(c.engine));
    // The surrounding space and tab are trimmed before encoding, as in the search URLs.
    EXPECT_EQ(href(search_suggestions_url(c.engine, " a+b c\t")), c.url);
  }
}

TEST(SearchUrlTemplate, PlaceholderOnceInTheQueryOfAnHttpsPublicUrl) {
  // base is 46 bytes long, so the last two rows pad it with 2,002 and 2,003 letters to reach
  // exactly 2,048 and 2,049 bytes.
  const std::string base = "https://find.example.org/?q={searchTerms}&pad=";
  struct Case {
    std::string tmpl;
    bool ok;
  };
  // A fragment after the placeholder is allowed here, unlike in shortcut templates, which in turn
  // may carry their placeholder in the path. The placeholder's letter case counts.
  const Case cases[] = {
      {"https://find.example.org/?q={searchTerms}", true},
      {"https://find.example.org/s?q={searchTerms}#top", true},
      {"https://find.example.org/{searchTerms}", false},
      {"https://find.example.org/s?a=1#{searchTerms}", false},
      {"https://find.example.org/?q={searchTerms}&r={searchTerms}", false},
      {"http://find.example.org/?q={searchTerms}", false},
      {"https://find.example.org/?q={searchterms}", false},
      {"https://{searchTerms}.example.org/?q=nomvel-query", false},
      {"https://me@find.example.org/?q={searchTerms}", false},
      {"https://asset.localhost/?q={searchTerms}", false},
      {"find.example.org/?q={searchTerms}", false},
      {"", false},
      {base + std::string(2048 - base.size(), 'x'), true},
      {base + std::string(2049 - base.size(), 'x'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl.substr(0, 80));
    EXPECT_EQ(is_valid_search_url_template(c.tmpl), c.ok);
  }
}

TEST(SearchResultsUrl, BuiltinEngineHostsWithAQPair) {
  // The key is compared after percent-decoding, so %71 counts as q, but its letter case matters.
  // An empty value is enough; a pair in the fragment is not. Hosts must match whole, so google.com
  // without www fails.
  const std::pair<std::string_view, bool> cases[] = {
      {"https://www.google.com/search?q=rust", true},
      {"https://www.google.com/search?hl=en&q=", true},
      {"https://www.google.com/search?%71=rust", true},
      {"https://duckduckgo.com/?t=h&q=cats", true},
      {"https://www.bing.com/search?q=x", true},
      {"https://search.brave.com/search?q=x", true},
      {"https://www.google.com/search?query=rust", false},
      {"https://www.google.com/search?Q=rust", false},
      {"https://www.google.com/search#q=rust", false},
      {"https://google.com/search?q=rust", false},
      {"https://example.com/?q=rust", false},
      {"not a url", false},
  };
  for (const auto& [text, ok] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_search_results_url(text), ok);
  }
}

}  // namespace
