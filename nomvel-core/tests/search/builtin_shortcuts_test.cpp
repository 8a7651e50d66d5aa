/*
 * Holds the built-in search shortcuts, and the JSON form of a single shortcut, to values written
 * out here. The list that an empty setting yields is compared with the table in rows() by
 * position, and other checks rely on positions as well, so adding, removing or moving a built-in
 * entry touches several tests. The rest covers how a shortcut is written, read and described in
 * the type registry, and what happens when the built-in text itself does not read.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "nomvel/core/search/shortcuts.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/json/registry.hpp"

namespace search_builtin_shortcuts_test {

using namespace nomvel::core::search;
using namespace nomvel::core::search::shortcuts;

// The built-in list, row by row. `search_host` is set where the search runs on another host than the shortcut's own.
struct Row {
  std::string id;
  std::string name;
  std::vector<std::string> keywords;
  // The search URL from the slash after the host onwards; {query} marks where the typed text goes.
  std::string path;
  std::optional<SearchEngine> suggestions;
  std::string search_host;
};

// The table is built on the first call and lives until the program ends, so references to its rows
// stay valid. It holds no domain: the URLs are checked against the domain of the parsed entry
// instead.
const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"google", "Google", {"g", "google"}, "/search?q={query}", SearchEngine::Google, ""},
      {"duckduckgo", "DuckDuckGo", {"d", "ddg", "duckduckgo"}, "/?q={query}", SearchEngine::DuckDuckGo, ""},
      {"bing", "Bing", {"b", "bing"}, "/search?q={query}", SearchEngine::Bing, ""},
      {"brave", "Brave", {"br", "brave"}, "/search?q={query}", SearchEngine::Brave, ""},
      {"kagi", "Kagi", {"k", "kagi"}, "/search?q={query}", std::nullopt, ""},
      {"perplexity", "Perplexity", {"pplx", "perplexity"}, "/search?q={query}", std::nullopt, ""},
      {"chatgpt", "ChatGPT", {"gpt", "chatgpt"}, "/?q={query}", std::nullopt, ""},
      {"claude", "Claude", {"cl", "claude"}, "/new?q={query}", std::nullopt, ""},
      {"wikipedia", "Wikipedia", {"w", "wiki", "wikipedia"}, "/w/index.php?search={query}", std::nullopt, ""},
      {"youtube", "YouTube", {"yt", "youtube"}, "/results?search_query={query}", std::nullopt, ""},
      {"google-images", "Google Images", {"gi", "images"}, "/search?tbm=isch&q={query}", std::nullopt,
       "www.google.com"},
      {"google-maps", "Google Maps", {"gm", "maps"}, "/maps/search/{query}", std::nullopt, "www.google.com"},
      {"github", "GitHub", {"gh", "github"}, "/search?q={query}", std::nullopt, ""},
      {"reddit", "Reddit", {"r", "reddit"}, "/search/?q={query}", std::nullopt, ""},
      {"x", "X", {"x", "twitter"}, "/search?q={query}", std::nullopt, ""},
      {"amazon", "Amazon", {"a", "amazon"}, "/s?k={query}", std::nullopt, ""},
      {"mdn", "MDN", {"mdn"}, "/en-US/search?q={query}", std::nullopt, ""},
      {"stackoverflow", "Stack Overflow", {"so", "stackoverflow"}, "/search?q={query}", std::nullopt, ""},
      {"hackernews", "Hacker News", {"hn", "hackernews"}, "/?q={query}", std::nullopt, "hn.algolia.com"},
      {"translate", "Translate", {"tr", "translate"}, "/?sl=auto&tl=en&text={query}", std::nullopt, ""},
      {"ebay", "eBay", {"e", "ebay"}, "/sch/i.html?_nkw={query}", std::nullopt, ""},
      {"wolframalpha", "Wolfram Alpha", {"wa", "wolfram"}, "/input?i={query}", std::nullopt, ""},
      {"archwiki", "ArchWiki", {"aw", "archwiki"}, "/index.php?search={query}", std::nullopt, ""},
      {"docs-rs", "docs.rs", {"docsrs"}, "/releases/search?query={query}", std::nullopt, ""},
      {"twitch", "Twitch", {"tw", "twitch"}, "/search?term={query}", std::nullopt, ""},
      {"spotify", "Spotify", {"sp", "spotify"}, "/search/{query}", std::nullopt, ""},
      {"startpage", "Startpage", {"startpage"}, "/sp/search?query={query}", std::nullopt, ""},
      {"internet-archive", "Internet Archive", {"ia", "archive"}, "/search?query={query}", std::nullopt, ""},
  };
  return table;
}

TEST(BuiltinShortcuts, NothingStoredGivesTheTableInOrder) {
  const auto list = parse_search_shortcuts("");
  ASSERT_TRUE(list);
  // The loop indexes both lists with the same i, so a length mismatch has to stop the test here.
  ASSERT_EQ(list->size(), rows().size());
  for (std::size_t i = 0; i < rows().size(); ++i) {
    const Row& row = rows()[i];
    const SearchShortcut& s = (*list)[i];
    SCOPED_TRACE(row.id);
    EXPECT_EQ(s.id, row.id);
    EXPECT_EQ(s.name, row.name);
    EXPECT_EQ(s.keywords, row.keywords);
    EXPECT_EQ(s.suggestions, row.suggestions);
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.home_url, "https://" + s.domain + "/");
    // The hackernews row names a search host, which then stands in the search URL while the home
    // page keeps the domain; an empty one means that both use the domain.
    EXPECT_EQ(s.search_url, "https://" + (row.search_host.empty() ? s.domain : row.search_host) + row.path);
    if (!row.search_host.empty()) {
      EXPECT_NE(s.domain, row.search_host);
    }
  }
  // The package documentation site is named after its own host.
  EXPECT_EQ((*list)[23].domain, "docs.rs");
}

TEST(BuiltinShortcuts, OnlyTheFirstFourWriteSuggestions) {
  const SearchShortcutList list = builtin_search_shortcuts();
  ASSERT_EQ(list.size(), 28u);
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(list[i].id);
    const std::string text = nomvel::json::write(list[i]);
    // Both sides are booleans: at i = 4, kagi, the key is missing and 4 < 4 is false. An absent
    // value leaves the key out instead of writing null, and the next check shows that such text
    // reads back equal.
    EXPECT_EQ(text.find("\"suggestions\":") != std::string::npos, i < 4);
    EXPECT_EQ(nomvel::json::read<SearchShortcut>(text, nomvel::json::persisted), list[i]);
  }
  EXPECT_EQ(nomvel::json::write(list[2]),
            R"({"id":"bing","name":"Bing","keywords":["b","bing"],"search_url":"https://www.bing.com/search?q={query}",)"
            R"("home_url":"https://www.bing.com/","domain":"www.bing.com","suggestions":"bing","enabled":true})");
}

TEST(BuiltinShortcuts, SuggestionsReadOnlyAsLowerCaseEngineNames) {
  const std::string head =
      R"({"id":"custom:f","name":"F","keywords":["f"],"search_url":"https://f.example/?q={query}",)"
      R"("home_url":"https://f.example/","domain":"f.example")";
  struct Case {
    std::string suggestions;  // the key and value, or empty for none
    // The outer optional tells whether the text reads, the inner one what it holds. An outer value
    // around an empty inner one is a shortcut without suggestions, as with a missing key or null.
    std::optional<std::optional<SearchEngine>> read;  // none: refused
  };
  // The head has a custom: id. The list reader refuses suggestions on such an entry, but reading
  // one SearchShortcut by itself does not apply that rule.
  const Case cases[] = {
      {"", std::optional<SearchEngine>()},
      {R"("suggestions":null,)", std::optional<SearchEngine>()},
      {R"("suggestions":"google",)", std::optional<SearchEngine>(SearchEngine::Google)},
      {R"("suggestions":"duckduckgo",)", std::optional<SearchEngine>(SearchEngine::DuckDuckGo)},
      {R"("suggestions":"custom",)", std::optional<SearchEngine>(SearchEngine::Custom)},
      {R"("suggestions":"Google",)", std::nullopt},
      {R"("suggestions":"DuckDuckGo",)", std::nullopt},
      {R"("suggestions":"duck_duck_go",)", std::nullopt},
      {R"("suggestions":"yahoo",)", std::nullopt},
      {R"("suggestions":1,)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suggestions);
    // Each piece in the table ends with its own comma, so the text is sound JSON with the empty
    // piece too.
    const auto read =
        nomvel::json::read<SearchShortcut>(head + "," + c.suggestions + R"("enabled":false})", nomvel::json::persisted);
    ASSERT_EQ(read.has_value(), c.read.has_value());
    if (read) {
      EXPECT_EQ(read->suggestions, *c.read);
    }
  }
}

TEST(BuiltinShortcuts, RegistryEntryListsTheEightFieldsInOrder) {
  nomvel::json::Registry r;
  // Adding the shortcut type alone brings in what its fields refer to: the dump also lists the
  // generic list and SearchEngine.
  r.add<SearchShortcut>();
  EXPECT_EQ(r.dump(),
            "type generic::List\n"
            "  generic <T> list<T>\n"
            "type nomvel_core::search::SearchEngine\n"
            "  attr rename_write=\"lowercase\"\n"
            "  attr rename_read=\"lowercase\"\n"
            "  enumeration\n"
            "  variant Google\n"
            "  variant DuckDuckGo\n"
            "  variant Bing\n"
            "  variant Brave\n"
            "  variant Custom\n"
            "type nomvel_core::search::shortcuts::SearchShortcut\n"
            "  record\n"
            "  unknown_keys refuse\n"
            "  field id: string\n"
            "  field name: string\n"
            "  field keywords: list<string>\n"
            "  field search_url: string\n"
            "  field home_url: string\n"
            "  field domain: string\n"
            // The skip rule alone: an optional reads a missing key as none all the same.
            "  field suggestions: optional<nomvel_core::search::SearchEngine>\n"
            "    attr skip_if=\"absent\"\n"
            "  field enabled: bool\n");
  EXPECT_TRUE(r.dangling_references().empty());
}

TEST(BuiltinShortcutsDeathTest, AnUnreadableBuiltinTextStopsTheProgram) {
  // The threadsafe style runs the test program anew for each death check rather than carrying on
  // in a forked copy, which matters once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The second argument is a pattern searched for in the error output, not the whole message. The
  // first text is broken JSON; the second is sound JSON that lacks required fields.
  EXPECT_DEATH(read_builtin_search_shortcuts("[{"), "search: the built-in shortcut list does not read: ");
  EXPECT_DEATH(read_builtin_search_shortcuts(R"([{"id":"google"}])"), "built-in shortcut list does not read");
  // An empty array is readable, so this reader does not insist on the 28 entries.
  EXPECT_EQ(read_builtin_search_shortcuts("[]"), SearchShortcutList{});
}

}  // namespace
