/*
 * Holds the rules for what the launcher offers while someone types: which kind of thing the text
 * asks for, whether it may be used for search suggestions, how well a candidate fits, and how a
 * host name is completed. The functions work on their arguments alone and share no changing state,
 * so they can be called in any order. The suggestion check builds on the scope parser, so a new
 * scope prefix also stops suggestions for text that uses it.
 */
#include "nomvel/core/search/suggestions.hpp"

#include <algorithm>

#include "nomvel/core/navigation.hpp"
#include "nomvel/core/utf8.hpp"
#include "search/text.hpp"

namespace nomvel::core::search {

namespace {

struct ScopePrefix {
  std::string_view prefix;
  SearchScope scope;
};
constexpr ScopePrefix kScopePrefixes[] = {
    {"@tabs", SearchScope::Tabs},
    {"@history", SearchScope::History},
    {"@notes", SearchScope::Notes},
    {">", SearchScope::Commands},
};

bool starts_with_white_space(std::string_view text) {
  std::size_t pos = 0;
  const auto c = utf8::next(text, pos);
  return c && utf8::is_white_space(*c);
}

std::string_view strip_prefix(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

// 256 characters of at most four UTF-8 bytes make 1024 bytes, so the byte limit refuses no valid
// text that the character limit would let through.
constexpr std::size_t kMaxSuggestionTextBytes = 1024;
constexpr std::size_t kMinSuggestionTextChars = 2;
constexpr std::size_t kMaxSuggestionTextChars = 256;

}  // namespace

// A prefix counts when it stands alone or is followed by white space. "@tabs mail" gives Tabs with
// "mail", while "@tabsmail" and ">mail" stay in the All scope with their text whole.
ScopedText parse_search_scope(std::string_view text) {
  text = utf8::trim_white_space(text);
  for (const ScopePrefix& p : kScopePrefixes) {
    if (!text.starts_with(p.prefix)) continue;
    const std::string_view rest = text.substr(p.prefix.size());
    if (rest.empty() || starts_with_white_space(rest)) {
      // The whole text is already trimmed at its end, so trimming the rest only removes its leading white space.
      return {p.scope, utf8::trim_white_space(rest)};
    }
  }
  return {SearchScope::All, text};
}

// The checks add up, and one failure is enough to refuse. Text with a scope prefix is out, and so
// is any with a word starting with "!", even if no shortcut has that keyword.
bool suggestion_text_is_allowed(std::string_view text) {
  if (parse_search_scope(text).scope != SearchScope::All) return false;
  for (const detail::Word& w : detail::split_words(text)) {
    if (text[w.begin] == '!') return false;
  }
  if (text.size() > kMaxSuggestionTextBytes) return false;
  const auto chars = utf8::count_chars(text);
  if (!chars || *chars < kMinSuggestionTextChars || *chars > kMaxSuggestionTextChars) return false;
  if (!address_text_is_search(text)) return false;
  // Stricter than the search test above: text with one of these characters may still count as a
  // search but gets no suggestions.
  if (text.find_first_of("@/\\:") != std::string_view::npos) return false;
  return !detail::has_control_character(text);
}

std::uint8_t address_match_score(std::string_view query, std::string_view title, std::string_view url) {
  const std::string q = detail::to_lower(utf8::trim_white_space(query));
  if (q.empty()) return 1;
  const std::string t = detail::to_lower(title);
  const std::string u = detail::to_lower(url);
  std::string_view short_url = u;
  short_url = short_url.starts_with("https://") ? strip_prefix(short_url, "https://") : strip_prefix(short_url, "http://");

  if (t == q) return 100;
  std::string_view bare = short_url;
  while (bare.ends_with('/')) bare.remove_suffix(1);
  if (bare == q) return 100;
  if (t.starts_with(q) || short_url.starts_with(q)) return 80;
  const auto words = detail::split_words(q);
  // Words may be spread over title and address. The full address is searched, scheme included, so
  // "https" matches any https entry.
  const bool every_word = std::all_of(words.begin(), words.end(), [&](const detail::Word& w) {
    const std::string_view word = std::string_view(q).substr(w.begin, w.end - w.begin);
    return t.find(word) != std::string::npos || u.find(word) != std::string::npos;
  });
  return every_word ? 40 : 0;
}

std::size_t result_kind_limit(std::string_view kind) {
  if (kind == "note" || kind == "command") return 2;
  if (kind == "tab" || kind == "suggestion") return 3;
  if (kind == "history" || kind == "bookmark") return 4;
  return 1;  // "url", "search" and any kind not named here
}

std::uint8_t result_kind_order(std::string_view kind) {
  if (kind == "tab") return 1;
  if (kind == "history" || kind == "bookmark" || kind == "search_history") return 2;
  if (kind == "note") return 3;
  if (kind == "command") return 4;
  return 0;
}

// "gi" with a candidate on github.com gives "github.com". Text with a slash, colon or similar is
// already more than a host prefix and gets nothing.
std::optional<std::string> complete_host_prefix(std::string_view typed, std::string_view candidate_url) {
  typed = utf8::trim_white_space(typed);
  if (typed.size() < 2 || detail::has_white_space(typed) || typed.find_first_of("/:?#@\\") != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string prefix = detail::to_lower(typed);

  const auto parsed = url::parse(candidate_url);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") || !is_public_web_url(*parsed) ||
      parsed->host().empty()) {
    return std::nullopt;
  }
  const std::string host = detail::to_lower(parsed->host());
  const std::string_view short_host = strip_prefix(host, "www.");

  std::string_view completion;
  if (short_host.starts_with(prefix)) {
    completion = short_host;
  } else if (std::string_view(host).starts_with(prefix)) {
    completion = host;
  } else {
    return std::nullopt;
  }
  // Completing to exactly what was typed would offer nothing.
  if (prefix.size() >= completion.size()) return std::nullopt;
  return std::string(completion);
}

}  // namespace nomvel::core::search
