#pragma once
// The word rules of the task and note lookups: the search words of a reference, how a title matches them, and the
// due label of a task date relative to the person's local calendar date.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/platform/clock.hpp"

namespace nomvel::app::lookup {

inline constexpr std::size_t kLookupWordsMax = 6;

// Lower-cased runs of letters and digits, each kept when it has more than two characters or holds an ASCII digit,
// without the stop words and repeats, at most the first six. Empty when no word is left.
std::vector<std::string> lookup_query_words(std::string_view reference);

// The keywords of a task or note lookup: the same words as `lookup_query_words` but in their own letter case, so a
// stop word compares exactly and a capitalised one is kept. None when no word is left.
std::optional<std::vector<std::string>> lookup_keywords(std::string_view text);

// The words of a title: lower-cased runs of letters and digits, all of them.
std::vector<std::string> lookup_title_words(std::string_view title);

struct LookupMatch {
  bool matches = false;
  // How many search words match at least one title word.
  std::size_t score = 0;
  friend bool operator==(const LookupMatch&, const LookupMatch&) = default;
};

// A title matches when at least half of the search words (rounded up) match one of its words.
LookupMatch match_lookup_words(const std::vector<std::string>& words, std::string_view title);

// The first four characters of each search word (the whole word when shorter), each distinct prefix once, in word
// order: one listing request each.
std::vector<std::string> lookup_prefixes(const std::vector<std::string>& words);

// A date text of the form "%Y-%m-%d" as a calendar date; nothing when it is not one.
std::optional<std::chrono::year_month_day> parse_lookup_date(std::string_view text);
// "YYYY-MM-DD".
std::string format_lookup_date(std::chrono::year_month_day date);

// "Overdue", "Today", "Tomorrow", "This week", "Next week" or "Later"; nothing when the date does not parse.
std::optional<std::string_view> task_due_label(std::string_view date, std::chrono::year_month_day today);

// The person's local calendar date now: the clock's wall time shifted by the local time zone's offset.
std::chrono::year_month_day local_today(platform::Clock& clock);

}  // namespace nomvel::app::lookup
