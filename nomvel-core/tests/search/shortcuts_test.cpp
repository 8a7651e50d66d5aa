/*
 * Follows a search shortcut from typed text to address, and the shortcut list from stored JSON to
 * memory and back. parse_shortcut_query sorts text into bang, keyword or plain form,
 * shortcut_search_url fills the chosen shortcut's template, and search_url_for_input joins the two
 * and falls back on the default engine or a plain address. For the reading rules, list_text writes
 * lists unchecked and hands them to parse_search_shortcuts. Tests that change a list work on their
 * own copy.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "nomvel/core/search/shortcuts.hpp"
#include "nomvel/json/json.hpp"

namespace search_shortcuts_test {

using namespace nomvel::core::search;
using namespace nomvel::core::search::shortcuts;

std::optional<std::string> href(const std::optional<nomvel::url::Url>& url) {
  if (!url) return std::nullopt;
  return std::string(url->href());
}

// Returns a reference into the caller's list, which has to outlive it. The id must name an enabled
// entry, since the lookup gives null for disabled ones and the pointer is dereferenced.
const SearchShortcut& builtin(const SearchShortcutList& list, std::string_view id) {
  const SearchShortcut* s = find_search_shortcut(list, id);
  EXPECT_NE(s, nullptr) << id;
  return *s;
}

// Fills the fields of SearchShortcut in their declared order. Home page and domain are fixed and
// agree with each other, whatever search_url a test passes.
SearchShortcut custom(std::string id, std::vector<std::string> keywords, std::string search_url) {
  return {std::move(id), "Custom", std::move(keywords), std::move(search_url), "https://find.example.org/",
          "find.example.org", std::nullopt, true};
}

TEST(ShortcutQuery, KeywordBangAndPlainForms) {
  const SearchShortcutList list = builtin_search_shortcuts();
  using K = ShortcutQueryKind;
  struct Case {
    std::string_view text;
    K kind;
    std::optional<std::string> id;
    std::string query;
  };
  // "w", "wiki", "maps" and "so" are keywords of built-in entries, yet as bare first words they
  // start no shortcut; behind a bang they do. A keyword needs a space after it: "gh" is plain, "gh
  // " is GitHub with an empty query. The first known bang counts, so "!zz !yt cats" loses just
  // "!yt". The ends of the query are trimmed, while double spaces inside are kept.
  const Case cases[] = {
      {"w foo", K::Plain, std::nullopt, "w foo"},  // "w" is a reserved first word
      {"!w foo", K::Bang, "wikipedia", "foo"},
      {"foo !w", K::Bang, "wikipedia", "foo"},
      {"wikipedia foo", K::Keyword, "wikipedia", "foo"},
      {"WiKiPeDiA  foo bar ", K::Keyword, "wikipedia", "foo bar"},
      {"wiki foo", K::Plain, std::nullopt, "wiki foo"},  // "wiki" is a reserved first word too
      {"!wiki foo", K::Bang, "wikipedia", "foo"},
      {"gh", K::Plain, std::nullopt, "gh"},
      {"gh ", K::Keyword, "github", ""},
      {"maps coffee near me", K::Plain, std::nullopt, "maps coffee near me"},
      {"!maps coffee near me", K::Bang, "google-maps", "coffee near me"},
      {"best !gh rust  parser ", K::Bang, "github", "best rust  parser"},
      {"!zz !yt cats", K::Bang, "youtube", "!zz cats"},
      {"!yt", K::Bang, "youtube", ""},
      {"so how", K::Plain, std::nullopt, "so how"},
      {"!so how", K::Bang, "stackoverflow", "how"},
      {"  gh rust", K::Plain, std::nullopt, "gh rust"},  // a leading space leaves no first word
      {"nothing here", K::Plain, std::nullopt, "nothing here"},
      {"!nothing here", K::Plain, std::nullopt, "!nothing here"},
      {"", K::Plain, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(parse_shortcut_query(list, c.text), (ShortcutQuery{c.kind, c.id, c.query}));
  }
}

TEST(ShortcutQuery, LookupsAndDisabledShortcuts) {
  SearchShortcutList list = builtin_search_shortcuts();
  for (auto& s : list) {
    if (s.id == "github") s.enabled = false;
  }
  EXPECT_EQ(find_search_shortcut(list, "github"), nullptr);
  EXPECT_EQ(find_shortcut_by_keyword(list, "gh"), nullptr);
  EXPECT_EQ(parse_shortcut_query(list, "gh rust").kind, ShortcutQueryKind::Plain);
  // With the shortcut off, the whole text is searched, keyword included.
  EXPECT_EQ(href(search_url_for_input(list, "gh rust", SearchEngine::Bing, "")), "https://www.bing.com/search?q=gh+rust");

  // Lookups take the first enabled match in list order.
  const SearchShortcutList dupes = {custom("custom:a", {"q"}, "https://a.example.org/?q={query}"),
                                    custom("custom:b", {"Q"}, "https://b.example.org/?q={query}")};
  // Keywords compare without regard to case, so "q" fits both entries and the order decides.
  // parse_search_shortcuts would refuse this pair for the repeated keyword.
  EXPECT_EQ(find_shortcut_by_keyword(dupes, "q")->id, "custom:a");
  // Ids compare exactly, unlike keywords: the list has custom:b.
  EXPECT_EQ(find_search_shortcut(dupes, "custom:B"), nullptr);
  // A one-letter first word never takes the keyword form, reserved or not ("q" is not).
  EXPECT_EQ(parse_shortcut_query(dupes, "q rust"), (ShortcutQuery{ShortcutQueryKind::Plain, std::nullopt, "q rust"}));
  EXPECT_EQ(parse_shortcut_query(dupes, "rust !Q"), (ShortcutQuery{ShortcutQueryKind::Bang, "custom:a", "rust"}));
}

TEST(ShortcutSearchUrl, QueryEncodingAndHomePage) {
  const SearchShortcutList list = builtin_search_shortcuts();
  struct Case {
    std::string_view id;
    std::string_view query;
    std::optional<std::string> url;
  };
  // A space becomes %20 here, not the plus of the engine searches. Slash, question mark and hash
  // are escaped as well, since Google Maps takes the query in its path, where they would split it.
  // A blank query opens the home page.
  const Case cases[] = {
      {"github", "a+b c", "https://github.com/search?q=a%2Bb%20c"},
      {"github", "", "https://github.com/"},
      {"github", " \t ", "https://github.com/"},
      {"google-maps", "a/b?c#d e", "https://www.google.com/maps/search/a%2Fb%3Fc%23d%20e"},
      {"wikipedia", "Caf\xC3\xA9", "https://en.wikipedia.org/w/index.php?search=Caf%C3%A9"},
      {"translate", "x y", "https://translate.google.com/?sl=auto&tl=en&text=x%20y"},
      {"github", "/etc/passwd", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.query));
    EXPECT_EQ(href(shortcut_search_url(builtin(list, c.id), c.query)), c.url);
  }
}

TEST(ShortcutSearchUrl, FilledUrlOver8192BytesGivesNone) {
  // 20 bytes of origin, 8,160 of path and "?q=" leave room for exactly 9 bytes of query.
  const SearchShortcutList list = {
      custom("custom:long", {"lng"}, "https://example.com/" + std::string(8160, 'p') + "?q={query}")};
  // The parts come to 20 + 8,160 + 3 = 8,183 bytes; nine letters reach 8,192 and a tenth goes
  // over. A template this long works just because the list is built in code: the template check
  // stops at 2,048.
  EXPECT_EQ(href(search_url_for_input(list, "lng abcdefghi", SearchEngine::Google, ""))->size(), 8192u);
  // A matched shortcut that yields no address does not fall back on the default engine.
  EXPECT_EQ(href(search_url_for_input(list, "lng abcdefghij", SearchEngine::Google, "")), std::nullopt);

  // Addresses are checked at use, not just when a list is read: an internal host is refused for a
  // search, and a home page with a user name is refused for an empty query.
  SearchShortcut internal = custom("custom:int", {"int"}, "https://ipc.localhost/?q={query}");
  EXPECT_EQ(href(shortcut_search_url(internal, "x")), std::nullopt);
  internal.home_url = "https://me@find.example.org/";
  EXPECT_EQ(href(shortcut_search_url(internal, "")), std::nullopt);
}

TEST(SearchUrlForInput, ShortcutsThenDefaultEngineThenAddress) {
  const SearchShortcutList list = builtin_search_shortcuts();
  const std::string_view tmpl = "https://find.example.org/?q={searchTerms}";
  struct Case {
    std::string_view text;
    SearchEngine engine;
    std::optional<std::string> url;
  };
  // Text that matches no shortcut is either loaded as an address or sent whole to the engine, so
  // "w rust" keeps its first word. A full https address stays an address although it contains a
  // space. The engine's template marks the query with {searchTerms}, a shortcut's with {query}.
  const Case cases[] = {
      {"gh rust", SearchEngine::Google, "https://github.com/search?q=rust"},
      {"gh ", SearchEngine::Google, "https://github.com/"},
      {"rust !yt", SearchEngine::Google, "https://www.youtube.com/results?search_query=rust"},
      {"w rust", SearchEngine::Google, "https://www.google.com/search?q=w+rust"},
      {"w rust", SearchEngine::Custom, "https://find.example.org/?q=w+rust"},
      {"example.com", SearchEngine::Google, "http://example.com/"},
      {"https://example.com/a b", SearchEngine::Google, "https://example.com/a%20b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(href(search_url_for_input(list, c.text, c.engine, tmpl)), c.url);
  }
}

TEST(ShortcutUrlTemplate, PlaceholderOnceInPathOrQuery) {
  // base is 40 bytes long, so 2,008 letters bring it to the 2,048-byte limit and 2,009 go over it.
  const std::string base = "https://find.example.org/?q={query}&pad=";
  // A fragment is refused even after the placeholder. Line breaks need rows of their own: a parser
  // that follows the URL Standard drops them, so they would not show in the parsed address.
  const std::pair<std::string, bool> cases[] = {
      {"https://www.google.com/maps/search/{query}", true},
      {"https://find.example.org/?q={query}", true},
      {"https://find.example.org/?q={query}#top", false},
      {"https://find.example.org/#{query}", false},
      {"https://find.example.org/?q={query}\n", false},
      {"https://find.example.org/?q=\r{query}", false},
      {"https://{query}.example.org/", false},
      {"https://{query}@find.example.org/", false},
      {"http://find.example.org/?q={query}", false},
      {"https://find.example.org/?q={query}&r={query}", false},
      {"https://find.example.org/", false},
      {"https://ipc.localhost/?q={query}", false},
      {base + std::string(2048 - base.size(), 'x'), true},
      {base + std::string(2049 - base.size(), 'x'), false},
  };
  for (const auto& [text, ok] : cases) {
    SCOPED_TRACE(testing::PrintToString(text.substr(0, 80)));
    EXPECT_EQ(is_valid_shortcut_url_template(text), ok);
  }
}

// The list's JSON as the codec writes it, without the reader's rules (so that refused lists can be written too).
std::string list_text(const SearchShortcutList& list) {
  std::string text = "[";
  for (const auto& s : list) {
    if (text.size() > 1) text += ',';
    nomvel::json::append(text, s);
  }
  return text + "]";
}

// Gives a changeable entry, disabled ones included, which find_search_shortcut would skip. An
// unknown id marks the test as failed and yields the first entry, so the list must not be empty.
SearchShortcut& entry(SearchShortcutList& list, std::string_view id) {
  for (auto& s : list) {
    if (s.id == id) return s;
  }
  ADD_FAILURE() << id;
  return list.front();
}

TEST(ShortcutList, EmptySettingIsTheBuiltinList) {
  const auto list = parse_search_shortcuts("");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, builtin_search_shortcuts());
  ASSERT_EQ(list->size(), 28u);
  EXPECT_EQ(list->front().id, "google");
  EXPECT_EQ(list->back().id, "internet-archive");
  // One comparison with a full value covers all eight fields, the unset suggestions among them.
  const SearchShortcut wikipedia{"wikipedia",
                                 "Wikipedia",
                                 {"w", "wiki", "wikipedia"},
                                 "https://en.wikipedia.org/w/index.php?search={query}",
                                 "https://en.wikipedia.org/",
                                 "en.wikipedia.org",
                                 std::nullopt,
                                 true};
  EXPECT_EQ(*find_search_shortcut(*list, "wikipedia"), wikipedia);
  EXPECT_EQ(find_search_shortcut(*list, "brave")->suggestions, SearchEngine::Brave);
}

TEST(ShortcutList, WrittenInFieldOrderAndReadBack) {
  const SearchShortcutList builtins = builtin_search_shortcuts();
  const auto text = search_shortcuts_to_json(builtins);
  ASSERT_TRUE(text);
  // The first entry pins the key order and has suggestions; the kagi entry below shows that an
  // absent value leaves its key out.
  EXPECT_TRUE(text->starts_with(
      R"([{"id":"google","name":"Google","keywords":["g","google"],"search_url":"https://www.google.com/search?q={query}",)"
      R"("home_url":"https://www.google.com/","domain":"www.google.com","suggestions":"google","enabled":true},)"));
  EXPECT_NE(text->find(
                R"({"id":"kagi","name":"Kagi","keywords":["k","kagi"],"search_url":"https://kagi.com/search?q={query}",)"
                R"("home_url":"https://kagi.com/","domain":"kagi.com","enabled":true})"),
            std::string::npos);
  EXPECT_EQ(parse_search_shortcuts(*text), builtins);

  SearchShortcutList changed = builtins;
  changed.push_back(custom("custom:find", {"fd"}, "https://find.example.org/?q={query}"));
  entry(changed, "github").enabled = false;
  const auto changed_text = search_shortcuts_to_json(changed);
  ASSERT_TRUE(changed_text);
  EXPECT_EQ(parse_search_shortcuts(*changed_text), changed);

  EXPECT_EQ(search_shortcuts_to_json(SearchShortcutList{}), "[]");
  // Writing holds built-in names fixed too, not just reading: the renamed entry makes the whole
  // result none rather than being left out.
  entry(changed, "google").name = "Goggle";
  EXPECT_EQ(search_shortcuts_to_json(changed), std::nullopt);
}

TEST(ShortcutList, EntryRules) {
  struct Case {
    std::string_view what;
    std::function<void(SearchShortcutList&)> change;
    bool ok;
  };
  // The written return type matters: without it the lambda would return a copy, and the changes
  // made through mine would be lost.
  const auto mine = [](SearchShortcutList& l) -> SearchShortcut& { return l.back(); };
  // Built-in entries may change their keywords, enabled state and place, but not their name, URLs
  // or suggestions. Length rows stand on both sides of a limit: "custom:" has 7 bytes, so 73 more
  // make the allowed 80 and 74 go over. The repeated id comes with the fresh keyword "other", so
  // that the id alone is at fault, while "GH" clashes with the gh of GitHub.
  const Case cases[] = {
      {"unchanged", [](auto&) {}, true},
      {"built-in keywords", [](auto& l) { entry(l, "github").keywords = {"hub", "code-search"}; }, true},
      {"built-in disabled", [](auto& l) { entry(l, "youtube").enabled = false; }, true},
      {"built-ins reordered", [](auto& l) { std::swap(l[0], l[5]); }, true},
      {"built-in renamed", [](auto& l) { entry(l, "google").name = "Goggle"; }, false},
      {"built-in search url", [](auto& l) { entry(l, "github").search_url = "https://github.com/s?q={query}"; }, false},
      {"built-in home url", [](auto& l) { entry(l, "github").home_url = "https://github.com/explore"; }, false},
      {"built-in suggestions", [](auto& l) { entry(l, "kagi").suggestions = SearchEngine::Google; }, false},
      {"built-in suggestions dropped", [](auto& l) { entry(l, "bing").suggestions.reset(); }, false},
      {"id neither built-in nor custom", [&](auto& l) { mine(l).id = "find"; }, false},
      {"custom with suggestions", [&](auto& l) { mine(l).suggestions = SearchEngine::Bing; }, false},
      {"keyword repeated in another case", [&](auto& l) { mine(l).keywords = {"GH"}; }, false},
      {"keyword repeated in the same entry", [&](auto& l) { mine(l).keywords = {"fd", "FD"}; }, false},
      {"id repeated", [&](auto& l) { l.push_back(custom(mine(l).id, {"other"}, mine(l).search_url)); }, false},
      {"id with underscore", [&](auto& l) { mine(l).id = "custom:find_it"; }, false},
      {"id of 80 bytes", [&](auto& l) { mine(l).id = std::string("custom:").append(73, 'x'); }, true},
      {"id of 81 bytes", [&](auto& l) { mine(l).id = std::string("custom:").append(74, 'x'); }, false},
      {"blank name", [&](auto& l) { mine(l).name = " \t "; }, false},
      {"name of 80 bytes", [&](auto& l) { mine(l).name = std::string(80, 'n'); }, true},
      {"name of 81 bytes", [&](auto& l) { mine(l).name = std::string(81, 'n'); }, false},
      {"name with a control character", [&](auto& l) { mine(l).name = "Find\x7f"; }, false},
      {"no keywords", [&](auto& l) { mine(l).keywords = {}; }, false},
      {"8 keywords", [&](auto& l) { mine(l).keywords = {"k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8"}; }, true},
      {"9 keywords", [&](auto& l) { mine(l).keywords = {"k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9"}; }, false},
      {"keyword with a dot", [&](auto& l) { mine(l).keywords = {"f.d"}; }, false},
      {"empty keyword", [&](auto& l) { mine(l).keywords = {""}; }, false},
      {"keyword of 32 bytes", [&](auto& l) { mine(l).keywords = {std::string(32, 'k')}; }, true},
      {"keyword of 33 bytes", [&](auto& l) { mine(l).keywords = {std::string(33, 'k')}; }, false},
      {"search url with a fragment", [&](auto& l) { mine(l).search_url += "#top"; }, false},
      {"http home url", [&](auto& l) { mine(l).home_url = "http://find.example.org/"; }, false},
      {"domain not the host", [&](auto& l) { mine(l).domain = "Find.example.org"; }, false},
      {"internal home url", [&](auto& l) {
         // Home page and domain change together, so the domain still equals the host and the
         // internal host alone is at fault.
         mine(l).home_url = "https://ipc.localhost/";
         mine(l).domain = "ipc.localhost";
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh list for each row keeps one change from leaking into the next. The custom entry goes
    // in before change runs, because mine relies on it being last.
    SearchShortcutList list = builtin_search_shortcuts();
    list.push_back(custom("custom:find", {"fd"}, "https://find.example.org/?q={query}"));
    c.change(list);
    const auto parsed = parse_search_shortcuts(list_text(list));
    EXPECT_EQ(parsed.has_value(), c.ok);
    // The check above does not end the test on a mismatch, so parsed is tested again before it is
    // dereferenced.
    if (c.ok && parsed) {
      EXPECT_EQ(*parsed, list);
    }
  }
}

TEST(ShortcutList, RetiredEntriesAreDroppedBeforeTheRules) {
  SearchShortcutList list = builtin_search_shortcuts();
  // A retired entry that would break every rule: it is simply gone.
  SearchShortcut npm = custom("npm", {"g", "G"}, "http://x");
  npm.suggestions = SearchEngine::Google;
  // Placed between two built-in entries, so the result also shows that the drop leaves their order
  // intact.
  list.insert(list.begin() + 3, npm);
  // This one has sound fields apart from its id, so the drop goes by the id and not by being
  // broken.
  list.push_back(custom("openstreetmap", {"osm"}, "https://www.openstreetmap.org/search?query={query}"));
  EXPECT_EQ(parse_search_shortcuts(list_text(list)), builtin_search_shortcuts());
}

TEST(ShortcutList, TextBoundsAndForm) {
  const std::string builtins = list_text(builtin_search_shortcuts());
  // Guards the subtraction in padded, which is unsigned and would wrap to a huge count for a
  // longer list. Trailing spaces are sound JSON, so the length alone decides between the two
  // padded sizes.
  ASSERT_LT(builtins.size(), 32768u);
  const auto padded = [&](std::size_t size) { return builtins + std::string(size - builtins.size(), ' '); };
  EXPECT_TRUE(parse_search_shortcuts(padded(32768)));
  EXPECT_FALSE(parse_search_shortcuts(padded(32769)));

  SearchShortcutList many;
  // Ids and keywords differ through the number, and the text stays well below 32,768 bytes, so the
  // count of 65 is the sole reason for the refusal; 64 entries read.
  for (int i = 0; i < 65; ++i) {
    many.push_back(custom(std::string("custom:").append(std::to_string(i)), {std::string("k").append(std::to_string(i))}, "https://find.example.org/?q={query}"));
  }
  EXPECT_FALSE(parse_search_shortcuts(list_text(many)));
  many.pop_back();
  // No built-in entry is in this list, and none is added on reading.
  EXPECT_EQ(parse_search_shortcuts(list_text(many)), many);

  const std::string entry_head = R"([{"id":"custom:a","name":"A","keywords":["aa"],"search_url":"https://a.example.org/?q={query}","home_url":"https://a.example.org/","domain":"a.example.org")";
  // enabled is required and suggestions may be null, while unknown keys and text after the array
  // are refused. "[]" is an empty list, unlike the empty setting, which gives the built-in one; a
  // lone space counts as neither and is refused.
  const std::pair<std::string, bool> texts[] = {
      {entry_head + R"(,"enabled":true}])", true},
      {entry_head + R"(,"suggestions":null,"enabled":true}])", true},
      {entry_head + R"(,"enabled":true,"extra":1}])", false},
      {entry_head + R"(}])", false},
      {entry_head + R"(,"suggestions":"Google","enabled":true}])", false},
      {entry_head + R"(,"enabled":true}] x)", false},
      {entry_head + R"(,"enabled":"yes"}])", false},
      {"[]", true},
      {"{}", false},
      {" ", false},
  };
  for (const auto& [text, ok] : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_search_shortcuts(text).has_value(), ok);
  }
}

}  // namespace
