/*
 * Turns typed text into a search on a chosen site and keeps the list of shortcuts that makes this
 * possible. A stored list comes in as JSON, loses its retired entries and is then checked entry by
 * entry against the built-in list; one bad entry refuses the whole list. Writing goes through the
 * same check before any text is handed out. For a lookup, search_url_for_input splits the text
 * into a shortcut and a query, finds the entry again by its id and fills its URL template, or
 * passes the text to the general search when no shortcut is named. The built-in list is parsed
 * once and is the one piece of shortcut data kept between calls.
 */
#include "nomvel/core/search/shortcuts.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <iterator>
#include <unordered_set>

#include "nomvel/core/navigation.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/json/declare.hpp"
#include "search/text.hpp"

namespace nomvel::core::search::shortcuts {

namespace {

// Kept as the setting's own JSON form (every key, "suggestions" null where there are none) so that the built-in list
// passes through the same reader as a stored one.
constexpr std::string_view kBuiltinShortcutsJson = R"json([
  {
    "id": "google",
    "name": "Google",
    "keywords": [
      "g",
      "google"
    ],
    "search_url": "https://www.google.com/search?q={query}",
    "home_url": "https://www.google.com/",
    "domain": "www.google.com",
    "suggestions": "google",
    "enabled": true
  },
  {
    "id": "duckduckgo",
    "name": "DuckDuckGo",
    "keywords": [
      "d",
      "ddg",
      "duckduckgo"
    ],
    "search_url": "https://duckduckgo.com/?q={query}",
    "home_url": "https://duckduckgo.com/",
    "domain": "duckduckgo.com",
    "suggestions": "duckduckgo",
    "enabled": true
  },
  {
    "id": "bing",
    "name": "Bing",
    "keywords": [
      "b",
      "bing"
    ],
    "search_url": "https://www.bing.com/search?q={query}",
    "home_url": "https://www.bing.com/",
    "domain": "www.bing.com",
    "suggestions": "bing",
    "enabled": true
  },
  {
    "id": "brave",
    "name": "Brave",
    "keywords": [
      "br",
      "brave"
    ],
    "search_url": "https://search.brave.com/search?q={query}",
    "home_url": "https://search.brave.com/",
    "domain": "search.brave.com",
    "suggestions": "brave",
    "enabled": true
  },
  {
    "id": "kagi",
    "name": "Kagi",
    "keywords": [
      "k",
      "kagi"
    ],
    "search_url": "https://kagi.com/search?q={query}",
    "home_url": "https://kagi.com/",
    "domain": "kagi.com",
    "suggestions": null,
    "enabled": true
  },
  {
    "id": "perplexity",
    "name": "Perplexity",
    "keywords": [
      "pplx",
      "perplexity"
    ],
    "search_url": "https://www.perplexity.ai/search?q={query}",
    "home_url": "https://www.perplexity.ai/",
    "domain": "www.perplexity.ai",
    "suggestions": null,
    "enabled": true
  },
  {
    "id": "chatgpt",
    "name": "ChatGPT",
    "keywords": [
      "gpt",
      "chatgpt"
    ],
    "search_url": "https://chatgpt.com/?q={query}",
    "home_url": "https://chatgpt.com/",
    "domain": "chatgpt.com",
    "suggestions": null,
    "enabled": true
  },
  {
    "id": "claude",
    "name": "Claude",
    "keywords": [
      "cl",
      "claude"
    ],
    "search_url": "https://claude.ai/new?q={query}",
    "home_url": "https://claude.ai/",
    "domain": "claude.ai",
    "suggestions": null,
    "enabled": true
  },
  {
    "id": "wikipedia",
    "name": "Wikipedia",
    "keywords": [
      "w",
      "wiki",
      "wikipedia"
    ],
    "search_url": "https://en.wikipedia.org/w/index.php?search={query}",
    "home_url": "https://en.wikipedia.org/",
    "domain": "en.wikipedia.org",
    "suggestions": null,
    "enabled": true
  },
  {
    "id": "youtube",
    "name": "YouTube",
    "keywords": [
      "yt",
      "youtube"
    ],
    "search_url": "https://www.youtube.com/results?search_query={query}",
    "home_url": "https://www.youtube.com/",
    "domain": "www.youtube.com",
    "suggestions": null,
    "enabled": true
  },
  {
    "id": "google-images",
    "name": "Google Images",
    "keywords": [
      "gi",
      "images"
    ],
    "search_url": "https://www.google.com/search?tbm=isch&q={query}",
    "home_url": "https://images.google.com/",
    "domain": "images.google.com",
    "suggestions": null,
    "enabled": true
  },
  {
    "id": "google-maps",
    "name": "Google Maps",
    "keywords": [
      "gm",
      "maps"
    ],
    "search_url": "https://www.google.com/maps/search/{query}",
    "home_url": "https://maps.google.com/",
    "domain": "maps.google.com",
    "suggestions": null,
    "enabled": true
  },
  {
    "id": "github",
    "name": "GitHub",
    "keywords": [
      "gh",
      "github"
    ],
    "search_url": "https://github.com/search?q={query}",
    "home_url": "https://github.com/",
    "domain": "github.com",
    "suggestions": null,
    "enabled": true
  },
  {
    "id": "reddit",
    "name": "Reddit",
    "keywords": [
      "r",
      "reddit"
    ],
    "search_url": "https://www.reddit.com/search/?q={query}",
    "home_url": "https://www.reddit.com/",
    "domain": "www.reddit.com",
    "suggestions": null,
    "enabled": true
  },
  {
    "id": "x",
    "name": "X",
    "keywords": [
      "x",
      "twitter"
    ],
    "search_url": "https://x.com/search?q={query}",
    "home_url": "https://x.com/",
    "domain": "x.com",
    "suggestions": null,
    "enabled": true
  },
  {
    "id": "amazon",
    "name": "Amazon",
    "keywords": [
      "a",
      "amazon"
    ],
    "search_url": "https://www.amazon.com/s?k={query}",
    "home_url": "https://www.amazon.com/",
    "domain": "www.amazon.com",
    "suggestions": null,
    "enabled": true
  },
  {
    "id": "mdn",
    "name": "MDN",
    "keywords": [
      "mdn"
    ],
    "search_url": "https://developer.mozilla.org/en-US/search?q={query}",
    "home_url": "https://developer.mozilla.org/",
    "domain": "developer.mozilla.org",
    "suggestions": null,
    "enabled": true
  },
  {
    "id": "stackoverflow",
    "name": "Stack Overflow",
    "keywords": [
      "so",
      "stackoverflow"
    ],
    "search_url": "https://stackoverflow.com/search?q={query}",
    "home_url": "https://stackoverflow.com/",
    "domain": "stackoverflow.com",
    "suggestions": null,
    "enabled": true
  },
  {
    "id": "hackernews",
    "name": "Hacker News",
    "keywords": [
      "hn",
      "hackernews"
    ],
    "search_url": "https://hn.algolia.com/?q={query}",
    "home_url": "https://news.ycombinator.com/",
    "domain": "news.ycombinator.com",
    "suggestions": null,
    "enabled": true
  },
  {
    "id": "translate",
    "name": "Translate",
    "keywords": [
      "tr",
      "translate"
    ],
    "search_url": "https://translate.google.com/?sl=auto&tl=en&text={query}",
    "home_url": "https://translate.google.com/",
    "domain": "translate.google.com",
    "suggestions": null,
    "enabled": true
  },
  {
    "id": "ebay",
    "name": "eBay",
    "keywords": [
      "e",
      "ebay"
    ],
    "search_url": "https://www.ebay.com/sch/i.html?_nkw={query}",
    "home_url": "https://www.ebay.com/",
    "domain": "www.ebay.com",
    "suggestions": null,
    "enabled": true
  },
  {
    "id": "wolframalpha",
    "name": "Wolfram Alpha",
    "keywords": [
      "wa",
      "wolfram"
    ],
    "search_url": "https://www.wolframalpha.com/input?i={query}",
    "home_url": "https://www.wolframalpha.com/",
    "domain": "www.wolframalpha.com",
    "suggestions": null,
    "enabled": true
  },
  {
    "id": "archwiki",
    "name": "ArchWiki",
    "keywords": [
      "aw",
      "archwiki"
    ],
    "search_url": "https://wiki.archlinux.org/index.php?search={query}",
    "home_url": "https://wiki.archlinux.org/",
    "domain": "wiki.archlinux.org",
    "suggestions": null,
    "enabled": true
  },
  {
    "id": "docs-rs",
    "name": "docs.rs",
    "keywords": [
      "docsrs"
    ],
    "search_url": "https://docs.rs/releases/search?query={query}",
    "home_url": "https://docs.rs/",
    "domain": "docs.rs",
    "suggestions": null,
    "enabled": true
  },
  {
    "id": "twitch",
    "name": "Twitch",
    "keywords": [
      "tw",
      "twitch"
    ],
    "search_url": "https://www.twitch.tv/search?term={query}",
    "home_url": "https://www.twitch.tv/",
    "domain": "www.twitch.tv",
    "suggestions": null,
    "enabled": true
  },
  {
    "id": "spotify",
    "name": "Spotify",
    "keywords": [
      "sp",
      "spotify"
    ],
    "search_url": "https://open.spotify.com/search/{query}",
    "home_url": "https://open.spotify.com/",
    "domain": "open.spotify.com",
    "suggestions": null,
    "enabled": true
  },
  {
    "id": "startpage",
    "name": "Startpage",
    "keywords": [
      "startpage"
    ],
    "search_url": "https://www.startpage.com/sp/search?query={query}",
    "home_url": "https://www.startpage.com/",
    "domain": "www.startpage.com",
    "suggestions": null,
    "enabled": true
  },
  {
    "id": "internet-archive",
    "name": "Internet Archive",
    "keywords": [
      "ia",
      "archive"
    ],
    "search_url": "https://archive.org/search?query={query}",
    "home_url": "https://archive.org/",
    "domain": "archive.org",
    "suggestions": null,
    "enabled": true
  }
]
)json";
// Pins the exact byte length, so that an edit to the text above, even to its white space, stops
// the build until this number is changed with it.
static_assert(kBuiltinShortcutsJson.size() == 8154);

// Once built in; a stored list may still carry them and they simply disappear when it is read.
constexpr std::string_view kRetiredBuiltinIds[] = {
    "rust-docs", "npm", "pypi", "gitlab", "crates", "imdb", "goodreads", "openstreetmap",
};

// Too common as the first word of an ordinary query to be taken as a keyword there; the "!" form still reaches them.
constexpr std::string_view kReservedFirstWords[] = {
    "a",      "i",     "e",          "x",    "r",      "b",    "d",       "g",      "k",         "w",
    "so",     "aw",    "gm",         "gl",   "gr",     "tw",   "wa",      "ia",     "tr",        "sp",
    "ok",     "hi",    "no",         "yo",   "go",     "to",   "in",      "on",     "at",        "it",
    "is",     "me",    "my",         "we",   "us",     "or",   "an",      "as",     "be",        "do",
    "he",     "if",    "of",         "up",   "ya",     "lol",  "omg",     "idk",    "brb",       "btw",
    "hey",    "yes",   "google",     "brave", "perplexity", "wiki", "images", "maps", "twitter", "crates",
    "crate",  "translate", "rust",   "twitch", "archive",
};

// The two counts catch an entry added to or lost from the tables by accident; a wanted change has
// to update them.
static_assert(std::size(kRetiredBuiltinIds) == 8);
static_assert(std::size(kReservedFirstWords) == 65);

// The spot in a search_url that the encoded query takes. It is matched byte for byte, so "{Query}"
// does not count as one.
constexpr std::string_view kQueryPlaceholder = "{query}";
// Takes the place of the placeholder while a template is checked. It has just lower-case letters
// and a hyphen, which host, path and query can carry unescaped, so it can be searched for after
// parsing in whichever part it ended up.
constexpr std::string_view kTemplateMarker = "nomvel-query";

// ASCII case is ignored, as it is in the keyword lookup this guards: "Maps paris" must be held
// back just like "maps paris".
bool is_reserved_first_word(std::string_view word) {
  return std::any_of(std::begin(kReservedFirstWords), std::end(kReservedFirstWords),
                     [&](std::string_view reserved) { return detail::ascii_iequals(word, reserved); });
}

// The comparison is exact, case included. When a built-in is taken out of the program its id has
// to be added to the table: otherwise a stored list that still has it meets identity_is_valid with
// an id that is neither built in nor "custom:", and the whole list is refused.
bool is_retired_builtin_id(std::string_view id) {
  return std::find(std::begin(kRetiredBuiltinIds), std::end(kRetiredBuiltinIds), id) != std::end(kRetiredBuiltinIds);
}

// Ids and keywords already taken by earlier entries of the list being checked; keywords kept lower-cased.
struct SeenNames {
  // Views into the entries being checked, so that list must stay alive and unchanged for as long
  // as this set is in use.
  std::unordered_set<std::string_view> ids;
  // Owned strings, because the lower-cased form is made during the check and exists nowhere else
  // that a view could point to.
  std::unordered_set<std::string> keywords;
};

// The insert comes last, so an id is recorded once its form has passed, and a failed insert means
// that an earlier entry has the same id. An empty id gets through here but not through
// identity_is_valid, since it matches no built-in and lacks the "custom:" start.
bool id_is_valid(std::string_view id, SeenNames& seen) {
  return id.size() <= kMaxShortcutIdBytes &&
         std::all_of(id.begin(), id.end(), [](char c) { return utf8::is_ascii_alnum(c) || c == '-' || c == ':'; }) &&
         seen.ids.insert(id).second;
}

// The limit counts bytes, not characters, so a name in a non-Latin script reaches it with fewer
// letters.
bool name_is_valid(std::string_view name) {
  return !utf8::is_blank(name) && name.size() <= kMaxShortcutNameBytes && !detail::has_control_character(name);
}

// An entry needs at least one keyword. Each goes into the shared set in lower case, so "YT" is
// refused after "yt", whether the first stood in this entry or an earlier one, and also when that
// earlier entry is switched off. Keywords added before a failure stay in the set, which does no
// harm as the caller gives up on the list at the first bad entry.
bool keywords_are_valid(const std::vector<std::string>& keywords, SeenNames& seen) {
  if (keywords.empty() || keywords.size() > kMaxShortcutKeywords) return false;
  return std::all_of(keywords.begin(), keywords.end(), [&](const std::string& k) {
    return !k.empty() && k.size() <= kMaxShortcutKeywordBytes &&
           std::all_of(k.begin(), k.end(), [](char c) { return utf8::is_ascii_alnum(c) || c == '-' || c == '_'; }) &&
           seen.keywords.insert(detail::to_lower(k)).second;
  });
}

bool home_url_is_valid(const SearchShortcut& s) {
  if (s.home_url.size() > kMaxShortcutUrlBytes) return false;
  const auto parsed = url::parse(s.home_url);
  return parsed && parsed->scheme() == "https" && is_public_web_url(*parsed) && parsed->host() == s.domain;
}

// A built-in entry may only be re-keyed or switched off; anything else is the user's own and says so in its id.
bool identity_is_valid(const SearchShortcut& s, std::span<const SearchShortcut> builtins) {
  const auto b = std::find_if(builtins.begin(), builtins.end(), [&](const SearchShortcut& x) { return x.id == s.id; });
  // An id unknown to the program needs the "custom:" start and no suggestions value: "custom:foo"
  // can pass, a plain "foo" cannot.
  if (b == builtins.end()) return s.id.starts_with("custom:") && !s.suggestions;
  // Keywords and the enabled flag are left out of the comparison because they are what a user may
  // change. It also means that altering a built-in's name, URL, domain or suggestions in the
  // program makes stored lists with the former value fail, and each of them is then refused as a
  // whole.
  return s.name == b->name && s.search_url == b->search_url && s.home_url == b->home_url && s.domain == b->domain &&
         s.suggestions == b->suggestions;
}

// Call this once per entry, in list order: the id and keyword checks add to seen, so a second call
// for the same entry would report its own id as a duplicate. The checks on plain text run before
// the ones that parse URLs, and the first failure ends the chain.
bool entry_is_valid(const SearchShortcut& s, std::span<const SearchShortcut> builtins, SeenNames& seen) {
  return id_is_valid(s.id, seen) && name_is_valid(s.name) && keywords_are_valid(s.keywords, seen) &&
         is_valid_shortcut_url_template(s.search_url) && home_url_is_valid(s) && identity_is_valid(s, builtins);
}

// The setting's text as a list, before any rule beyond its JSON form.
std::expected<SearchShortcutList, json::ReadError> read_shortcut_list(std::string_view text) {
  json::Reader reader(text, json::persisted);
  SearchShortcutList list;
  // Accepts every element, which leaves the number of entries as the one limit set here beside the
  // JSON form; the rules on content need the built-in list and wait for parse_search_shortcuts.
  const auto any = [](const SearchShortcut&) { return true; };
  // Both failures are reported through the reader, so its error is handed back either way. The
  // built-in path prints it, while the stored path drops it and reports just that there is no
  // list.
  if (!json::read_bounded_array(reader, list, kMaxShortcuts, any) || !reader.finish()) {
    return std::unexpected(reader.error());
  }
  return list;
}

// Closes the gap left when a "!" word is cut out of the text. For "cats !yt videos" the parts are
// "cats " and " videos", giving "cats videos"; when one side is blank, the other comes back
// without a stray space.
std::string joined_query(std::string_view before, std::string_view after) {
  before = utf8::trim_white_space(before);
  after = utf8::trim_white_space(after);
  if (before.empty()) return std::string(after);
  if (after.empty()) return std::string(before);
  std::string out;
  out.reserve(before.size() + 1 + after.size());
  out.append(before).append(" ").append(after);
  return out;
}

}  // namespace

NOMVEL_JSON_TYPE(SearchShortcut) {
  using S = SearchShortcut;
  // One declaration, built on first use, names the stored keys. All but "suggestions" are
  // required, so renaming a key or adding a required one makes lists stored earlier unreadable,
  // and makes read_builtin_search_shortcuts abort until the built-in JSON has the same change.
  static const auto& decl = json::record<S>("nomvel_core::search::shortcuts", "SearchShortcut")
                                .field("id", &S::id, json::required)
                                .field("name", &S::name, json::required)
                                .field("keywords", &S::keywords, json::required)
                                .field("search_url", &S::search_url, json::required)
                                .field("home_url", &S::home_url, json::required)
                                .field("domain", &S::domain, json::required)
                                .field("suggestions", &S::suggestions, json::omit_when_none_only)
                                .field("enabled", &S::enabled, json::required)
                                .build();
  return decl;
}

// Looks at the JSON form and the entry limit, not at the rules of entry_is_valid. A new built-in
// must still keep those rules: if it shared a keyword with another one, say,
// search_shortcuts_to_json would return nothing for the default list.
SearchShortcutList read_builtin_search_shortcuts(std::string_view text) {
  auto list = read_shortcut_list(text);
  if (!list) {
    // The text is part of the program: a build that cannot read it would silently leave people without shortcuts
    // and let any stored list fall back to nothing, so it does not run at all.
    std::fprintf(stderr, "search: the built-in shortcut list does not read: %s\n", list.error().to_string().c_str());
    std::abort();
  }
  return *std::move(list);
}

// The JSON is parsed on the first call, and the language makes that initialization happen once
// even with several threads. Each caller gets its own copy and may change it without touching the
// shared list.
SearchShortcutList builtin_search_shortcuts() {
  static const SearchShortcutList builtins = read_builtin_search_shortcuts(kBuiltinShortcutsJson);
  return builtins;
}

// Empty text means that nothing is stored and gives the built-ins. Text that is too long, does not
// read or has an invalid entry gives nullopt, so a caller can tell a bad setting from an unset
// one; a faulty entry is not dropped on its own. A list whose entries were all retired comes back
// empty.
std::optional<SearchShortcutList> parse_search_shortcuts(std::string_view text) {
  if (text.empty()) return builtin_search_shortcuts();
  // Tested before reading, so that an oversized text costs no parsing.
  if (text.size() > kMaxShortcutListBytes) return std::nullopt;
  auto list = read_shortcut_list(text);
  if (!list) return std::nullopt;
  // Must run before the check below, which would refuse the whole list over an id such as "npm".
  // It also frees the keywords of the removed entries for others. The entry limit was applied
  // during reading, so retired entries still count towards it.
  std::erase_if(*list, [](const SearchShortcut& s) { return is_retired_builtin_id(s.id); });
  const SearchShortcutList builtins = builtin_search_shortcuts();
  // Starts empty for each list and is shared by its entries, which is how duplicates between
  // entries are found. The list must not be changed from here until the loop ends, as the set
  // points into it.
  SeenNames seen;
  for (const SearchShortcut& s : *list) {
    if (!entry_is_valid(s, builtins, seen)) return std::nullopt;
  }
  return *std::move(list);
}

// Returns nullopt when the list breaks a rule, so a caller learns of a bad edit before storing it.
// The list read back serves as a test and is thrown away: an entry with a retired id does not fail
// it and stays in the returned text.
std::optional<std::string> search_shortcuts_to_json(std::span<const SearchShortcut> list) {
  std::string text;
  text.reserve(128);
  json::Writer writer(text);
  writer.begin_array();
  for (const SearchShortcut& s : list) json::ValueCodec<SearchShortcut>::write(writer, s);
  writer.end_array();
  // Only a text the reader takes back may be stored: anything else would silently fall back to the built-ins.
  if (!parse_search_shortcuts(text)) return std::nullopt;
  return text;
}

// Gives a pointer into the caller's list, valid while that list is alive and unchanged. A
// switched-off entry counts as absent, and so gives nullptr just like an unknown id.
const SearchShortcut* find_search_shortcut(std::span<const SearchShortcut> list, std::string_view id) {
  const auto it = std::find_if(list.begin(), list.end(), [&](const SearchShortcut& s) { return s.enabled && s.id == id; });
  return it == list.end() ? nullptr : &*it;
}

// ASCII case is ignored and the first enabled match in list order wins. In a list that passed
// parse_search_shortcuts the keywords are unique, so the order matters just for lists built in
// another way. The pointer lives as long as the list.
const SearchShortcut* find_shortcut_by_keyword(std::span<const SearchShortcut> list, std::string_view word) {
  const auto it = std::find_if(list.begin(), list.end(), [&](const SearchShortcut& s) {
    return s.enabled && std::any_of(s.keywords.begin(), s.keywords.end(),
                                    [&](const std::string& k) { return detail::ascii_iequals(k, word); });
  });
  return it == list.end() ? nullptr : &*it;
}

// Tries the keyword form first, then the "!" form, then takes the text as plain. "yt cats" gives
// youtube with "cats", and so does "cats !yt". "maps paris" stays plain because "maps" is
// reserved, while "!maps paris" finds google-maps with "paris". The text is not trimmed first, so
// a leading space, as in " yt cats", rules out the keyword form.
ShortcutQuery parse_shortcut_query(std::span<const SearchShortcut> list, std::string_view text) {
  // Keyword form: only a first word of two bytes or more, so that a lone letter before a space stays an ordinary word.
  if (const std::size_t space = text.find(' '); space != std::string_view::npos && space >= 2) {
    const std::string_view word = text.substr(0, space);
    if (!is_reserved_first_word(word)) {
      if (const SearchShortcut* found = find_shortcut_by_keyword(list, word)) {
        // The query may be empty: "yt " ends here with nothing after the space, which
        // shortcut_search_url answers with the home page.
        return {ShortcutQueryKind::Keyword, found->id, std::string(utf8::trim_white_space(text.substr(space + 1)))};
      }
    }
  }
  // Goes through the words from left to right and stops at the first "!" word that names an
  // enabled shortcut. Others stay in the query as typed: "!foo !yt cats" gives youtube with "!foo
  // cats" when "foo" is no keyword.
  for (const detail::Word& w : detail::split_words(text)) {
    const std::string_view word = text.substr(w.begin, w.end - w.begin);
    if (!word.starts_with('!')) continue;
    if (const SearchShortcut* found = find_shortcut_by_keyword(list, word.substr(1))) {
      return {ShortcutQueryKind::Bang, found->id, joined_query(text.substr(0, w.begin), text.substr(w.end))};
    }
  }
  // The missing id is what sends search_url_for_input on to the general search.
  return {ShortcutQueryKind::Plain, std::nullopt, std::string(utf8::trim_white_space(text))};
}

// Accepts an https address with exactly one placeholder, in its path or its query. The placeholder
// is swapped for the marker and the result parsed, so the decision rests on the part where the
// parser puts it rather than on how the text looks.
bool is_valid_shortcut_url_template(std::string_view text) {
  if (text.size() > kMaxShortcutUrlBytes) return false;
  // None would lose the query, and with two or more replace_all would fill in each of them.
  if (detail::count_occurrences(text, kQueryPlaceholder) != 1) return false;
  // Looked for in the raw text, because parsing by the URL standard drops line breaks and they
  // could no longer be seen afterwards.
  if (text.find_first_of("\r\n") != std::string_view::npos) return false;
  const auto parsed = url::parse(detail::replace_all(text, kQueryPlaceholder, kTemplateMarker));
  if (!parsed || parsed->scheme() != "https" || !is_public_web_url(*parsed)) return false;
  // A placeholder in the host would let the typed words decide which site is opened. A fragment is
  // refused even when the placeholder is elsewhere.
  if (parsed->host().find(kTemplateMarker) != std::string_view::npos || parsed->fragment()) return false;
  // Covers templates such as "/search/{query}"; those such as "/search?q={query}" are settled by
  // the query test below. A marker in neither part ends in false.
  if (parsed->path().find(kTemplateMarker) != std::string_view::npos) return true;
  const auto query = parsed->query();
  return query && query->find(kTemplateMarker) != std::string_view::npos;
}

// Gives the home page for an empty query and the filled template otherwise. Returns nullopt when
// the query is not accepted as address text, when no search can be made of it, or when the final
// URL does not parse or is not a public web URL.
std::optional<url::Url> shortcut_search_url(const SearchShortcut& shortcut, std::string_view query) {
  const auto text = AddressText::from(query);
  if (!text) return std::nullopt;
  std::optional<url::Url> result;
  if (text->empty()) {
    result = url::parse(shortcut.home_url);
  } else if (query_search_url(*text)) {
    // Form-encoding already turned a literal "+" into "%2B", so only spaces change here; "%20" reads the same in a
    // path segment and in a query.
    const std::string encoded = detail::replace_all(url::form_urlencode(text->text()), "+", "%20");
    // The text put in is not scanned again, so a query that itself contains the placeholder cannot
    // be expanded a second time. For "c++ tips" the inserted form is "c%2B%2B%20tips".
    result = url::parse(detail::replace_all(shortcut.search_url, kQueryPlaceholder, encoded));
  }
  // Checked on the finished URL for both branches, since the shortcut comes from the caller and
  // need not have been through parse_search_shortcuts.
  if (!result || !is_public_web_url(*result)) return std::nullopt;
  return result;
}

}  // namespace nomvel::core::search::shortcuts

namespace nomvel::core::search {

// Text that AddressText refuses gives nullopt before any shortcut is considered.
std::optional<url::Url> search_url_for_input(std::span<const shortcuts::SearchShortcut> list, std::string_view text,
                                             SearchEngine engine, std::string_view custom_template) {
  const auto address = AddressText::from(text);
  if (!address) return std::nullopt;
  // The shortcut reading sees the text as typed: a keyword followed by a space alone opens the shortcut's home page.
  const shortcuts::ShortcutQuery parsed = shortcuts::parse_shortcut_query(list, text);
  if (parsed.shortcut_id) {
    if (const shortcuts::SearchShortcut* found = shortcuts::find_search_shortcut(list, *parsed.shortcut_id)) {
      // Once a shortcut is recognised its answer is final: a nullopt here is passed on and does
      // not fall back to the general engine.
      return shortcuts::shortcut_search_url(*found, parsed.query);
    }
  }
  // Works on the whole typed text, so a "!" word that matched no shortcut reaches the engine along
  // with the rest.
  return search_or_navigate_url(engine, *address, custom_template);
}

}  // namespace nomvel::core::search
