/*
 * Turns free text into search words, scores titles against them, and reads, prints and labels due
 * dates. Search texts and titles pass through the same splitter, so both sides agree on what a
 * word is. Titles are compared in lower case, so the words handed to the matcher must be
 * lower-cased too, as lookup_query_words returns them. The date half parses a text into a calendar
 * day and names its distance from a given today, which local_today reads from the clock.
 */
#include "nomvel/app/lookup/words.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "nomvel/core/utf8.hpp"

namespace nomvel::app::lookup {

namespace {

namespace utf8 = core::utf8;

// Compared byte for byte with each word, so entries have to be in lower case.
constexpr std::array<std::string_view, 17> kStopWords = {
    "the", "and",  "for", "with", "from", "that", "this",  "into", "about",
    "your", "you", "our", "task", "tasks", "note", "notes", "todo"};

constexpr std::size_t kWordMinChars = 3;
// Must not exceed kPrefixMatchMinChars: words that match by prefix share only that many characters
// for certain. With 5 here, "plans" would give the prefix "plans", which misses the title word
// "plan" that word_matches accepts.
constexpr std::size_t kPrefixChars = 4;
constexpr std::size_t kPrefixMatchMinChars = 4;
constexpr std::size_t kPrefixMatchMoreMax = 3;

struct Word {
  std::string text;
  // Counted in code points, not bytes: "né" is 2 although it takes three bytes.
  std::size_t chars = 0;
  bool has_digit = false;
};

enum class WordCase : std::uint8_t { lowered, kept };

// Maximal runs of letters and digits, lower-cased unless asked to keep the case. An invalid byte ends a word like any
// other separator.
std::vector<Word> split_words(std::string_view text, WordCase word_case = WordCase::lowered) {
  // All offsets below point into this copy, because lower-casing can change the byte length of a
  // character.
  const std::string lower = word_case == WordCase::lowered ? utf8::to_lower_full(text) : std::string(text);
  std::vector<Word> words;
  bool in_word = false;
  std::size_t pos = 0;
  while (pos < lower.size()) {
    const std::size_t at = pos;
    const auto c = utf8::next(lower, pos);
    // Steps over exactly one byte after a failed decode, so the loop always advances.
    if (!c) pos = at + 1;
    if (!c || !utf8::is_alphanumeric(*c)) {
      in_word = false;
      continue;
    }
    // A word is opened only by its first letter or digit, so runs of separators never leave an
    // empty word: "a--b" gives two words.
    if (!in_word) words.emplace_back();
    in_word = true;
    auto& w = words.back();
    w.text.append(lower, at, pos - at);
    ++w.chars;
    if (*c < 0x80 && utf8::is_ascii_digit(static_cast<char>(*c))) w.has_digit = true;
  }
  return words;
}

// Falls back to the byte length when the text cannot be counted as UTF-8.
std::size_t char_count(std::string_view word) { return utf8::count_chars(word).value_or(word.size()); }

// Equal words match at any length; otherwise the shorter must begin the longer, whichever side it
// is on. "task" and "tasking" match (4 and 7 characters), "plan" and "planning" do not (4 more),
// and neither do "car" and "cars", as 3 characters are too few.
bool word_matches(std::string_view search, std::string_view title) {
  if (search == title) return true;
  const std::size_t search_chars = char_count(search);
  const std::size_t title_chars = char_count(title);
  // On equal counts the search word is the shorter one.
  const bool search_shorter = search_chars <= title_chars;
  const std::string_view shorter = search_shorter ? search : title;
  const std::string_view longer = search_shorter ? title : search;
  const std::size_t short_chars = search_shorter ? search_chars : title_chars;
  const std::size_t long_chars = search_shorter ? title_chars : search_chars;
  return short_chars >= kPrefixMatchMinChars && longer.starts_with(shorter) &&
         long_chars - short_chars <= kPrefixMatchMoreMax;
}

// Monday of the ISO week that holds the day: two days share an ISO week (year and number) exactly when they share it.
std::chrono::sys_days iso_week_monday(std::chrono::sys_days day) {
  const std::chrono::weekday wd{day};
  // c_encoding() counts from Sunday as 0, so the shift gives the days since Monday: Monday 1
  // becomes 0, Sunday 0 becomes 6.
  return day - std::chrono::days{(wd.c_encoding() + 6) % 7};
}

// 1 to `max` ASCII digits at `pos`.
std::optional<unsigned> read_digits(std::string_view text, std::size_t& pos, std::size_t max) {
  // The cap on digits also keeps the value from overflowing. A digit beyond `max` is left at `pos`
  // for the caller to refuse, and a failed read leaves `pos` where it was.
  unsigned value = 0;
  std::size_t n = 0;
  while (pos < text.size() && n < max && utf8::is_ascii_digit(text[pos])) {
    value = value * 10 + static_cast<unsigned>(text[pos] - '0');
    ++pos;
    ++n;
  }
  if (n == 0) return std::nullopt;
  return value;
}

// The words worth searching for: more than two characters or an ASCII digit, no stop word, no repeat, at most six.
std::vector<std::string> search_words_of(std::string_view text, WordCase word_case) {
  std::vector<std::string> out;
  for (auto& w : split_words(text, word_case)) {
    // "v2" stays because of its digit, "ab" goes.
    if (w.chars < kWordMinChars && !w.has_digit) continue;
    if (std::find(kStopWords.begin(), kStopWords.end(), w.text) != kStopWords.end()) continue;
    // A linear search is enough, since `out` never grows past kLookupWordsMax.
    if (std::find(out.begin(), out.end(), w.text) != out.end()) continue;
    out.push_back(std::move(w.text));
    if (out.size() == kLookupWordsMax) break;
  }
  return out;
}

}  // namespace

std::vector<std::string> lookup_query_words(std::string_view reference) {
  return search_words_of(reference, WordCase::lowered);
}

std::optional<std::vector<std::string>> lookup_keywords(std::string_view text) {
  auto words = search_words_of(text, WordCase::kept);
  // Text without a usable word gives nullopt, not an empty list.
  if (words.empty()) return std::nullopt;
  return words;
}

// Keeps short words, stop words and repeats, unlike the search side.
std::vector<std::string> lookup_title_words(std::string_view title) {
  std::vector<std::string> out;
  for (auto& w : split_words(title)) out.push_back(std::move(w.text));
  return out;
}

LookupMatch match_lookup_words(const std::vector<std::string>& words, std::string_view title) {
  if (words.empty()) return {};
  const auto title_words = lookup_title_words(title);
  std::size_t score = 0;
  for (const auto& search : words) {
    const bool hit = std::any_of(title_words.begin(), title_words.end(),
                                 [&](const std::string& t) { return word_matches(search, t); });
    // Counts search words, not title words: one that fits several title words still adds 1.
    if (hit) ++score;
  }
  // At least half of the search words, rounded up, must hit: 1 of 1, 2 of 3, 3 of 5.
  return {score >= (words.size() + 1) / 2 && score > 0, score};
}

std::vector<std::string> lookup_prefixes(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (const auto& word : words) {
    // Advances by whole characters, so the cut never falls inside a multi-byte one. A shorter word
    // is its own prefix, and "planning" with "planner" gives "plan" once.
    std::size_t pos = 0;
    for (std::size_t n = 0; n < kPrefixChars && pos < word.size(); ++n) {
      if (!utf8::next(word, pos)) break;
    }
    std::string prefix = word.substr(0, pos);
    if (std::find(out.begin(), out.end(), prefix) == out.end()) out.push_back(std::move(prefix));
  }
  return out;
}

std::optional<std::chrono::year_month_day> parse_lookup_date(std::string_view text) {
  // "%Y" takes up to four digits, "%m" and "%d" up to two, with the dashes between them and nothing after.
  std::size_t pos = 0;
  const auto year = read_digits(text, pos, 4);
  // The bounds test must come before the read that also steps over the dash.
  if (!year || pos >= text.size() || text[pos++] != '-') return std::nullopt;
  const auto month = read_digits(text, pos, 2);
  if (!month || pos >= text.size() || text[pos++] != '-') return std::nullopt;
  const auto day = read_digits(text, pos, 2);
  if (!day || pos != text.size()) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(*year)}, std::chrono::month{*month},
                                         std::chrono::day{*day}};
  // read_digits limits only the width; this refuses days that do not exist, such as 2023-02-29.
  if (!date.ok()) return std::nullopt;
  return date;
}

std::string format_lookup_date(std::chrono::year_month_day date) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

// The order of the tests decides the label: on a Sunday the next day is "Tomorrow", not "Next
// week". Seen from Friday 2024-05-10, the 12th is "This week", the 13th "Next week" and the 20th
// "Later". The labels are string literals, so the returned view stays valid.
std::optional<std::string_view> task_due_label(std::string_view date, std::chrono::year_month_day today) {
  const auto parsed = parse_lookup_date(date);
  if (!parsed) return std::nullopt;
  const std::chrono::sys_days due{*parsed};
  const std::chrono::sys_days now{today};
  const auto days = (due - now).count();
  if (days < 0) return "Overdue";
  if (days == 0) return "Today";
  if (days == 1) return "Tomorrow";
  if (iso_week_monday(due) == iso_week_monday(now)) return "This week";
  if (iso_week_monday(due) == iso_week_monday(now + std::chrono::days{7})) return "Next week";
  return "Later";
}

std::chrono::year_month_day local_today(platform::Clock& clock) {
  // The standard library of this toolchain has no time zone database yet: the C library's local time reads the
  // same tz data (and TZ).
  const auto wall = clock.wall_now();
  const std::time_t now = std::chrono::system_clock::to_time_t(wall);
  std::tm local{};
  // Without a local time the UTC day is used.
  if (!localtime_r(&now, &local)) return std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(wall)};
  // tm_year counts from 1900 and tm_mon from 0, while tm_mday already starts at 1.
  return std::chrono::year_month_day{std::chrono::year{local.tm_year + 1900},
                                     std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                                     std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
}

}  // namespace nomvel::app::lookup
