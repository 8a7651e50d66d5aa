// The lookup word rules: search words, title matching, request prefixes and due labels.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/app/lookup/words.hpp"

namespace nomvel::app::lookup {
namespace lookup_words_test {

using Words = std::vector<std::string>;
using namespace std::chrono;

TEST(LookupWords, SearchWordsOfAReference) {
  struct Row {
    const char* reference;
    Words words;
  };
  // Words come out in lower case, each once, and at most six. A lone letter is dropped but a lone
  // digit stays, so "5 G" leaves "5". The dash in the last row separates words, while accented
  // letters belong to them.
  const Row rows[] = {
      {"my task", {}},
      {"the dentist appointment", {"dentist", "appointment"}},
      {"Call MOM about the 5 G plan", {"call", "mom", "5", "plan"}},
      {"pay rent 2 times, pay it", {"pay", "rent", "2", "times"}},
      {"room 7b and q3", {"room", "7b", "q3"}},
      {"Zürich trip, Zürich hotel", {"zürich", "trip", "hotel"}},
      {"one two three four five six seven", {"one", "two", "three", "four", "five", "six"}},
      {"notes for your todo tasks", {}},
      {"naïve café—résumé", {"naïve", "café", "résumé"}},
  };
  for (const auto& row : rows) EXPECT_EQ(lookup_query_words(row.reference), row.words) << row.reference;
}

TEST(LookupWords, KeywordsKeepTheirCaseAndCompareStopWordsExactly) {
  struct Row {
    const char* text;
    std::optional<Words> keywords;
  };
  // Because case is kept, "The" and "Task" are not recognized as stop words and stay, and "Garden"
  // and "garden" count as two words. When nothing is left the result is nullopt, where
  // lookup_query_words gives an empty list.
  const Row rows[] = {
      {"one two three four five six seven eight", Words{"one", "two", "three", "four", "five", "six"}},
      {"room 7 on floor b2 by it", Words{"room", "7", "floor", "b2"}},
      {"The Task about the garden", Words{"The", "Task", "garden"}},
      {"Garden garden, garden", Words{"Garden", "garden"}},
      {"the task and notes for you", std::nullopt},
      {"a b -- ", std::nullopt},
      {"", std::nullopt},
      {"Zürich—Café", Words{"Zürich", "Café"}},
  };
  for (const auto& row : rows) EXPECT_EQ(lookup_keywords(row.text), row.keywords) << row.text;
}

TEST(LookupWords, TitleMatchByWholeWordOrShortPrefix) {
  struct Row {
    Words words;
    const char* title;
    LookupMatch match;
  };
  // A prefix counts in either direction while the longer word has at most three letters more:
  // "meeting" is "meet" plus 3 and matches, "meetings" is plus 4 and does not. One hit is enough
  // for two words, but three words need two; the number of hits is reported even when the match
  // fails.
  const Row rows[] = {
      {{"meet"}, "Team meeting", {true, 1}},
      {{"meet"}, "Weekly meetings", {false, 0}},
      {{"running"}, "Go for a run", {false, 0}},
      {{"run"}, "Go for a run", {true, 1}},
      {{"meeting"}, "Meet Ann", {true, 1}},  // the title word is the shorter one here
      {{"dentist", "invoice"}, "Call the dentist", {true, 1}},
      {{"dentist", "invoice", "march"}, "Dentist invoice", {true, 2}},
      {{"dentist", "invoice", "march"}, "Dentist", {false, 1}},
      {{"dent"}, "Dentist", {true, 1}},
      {{"café"}, "Café opening", {true, 1}},
      {{"dentist"}, "", {false, 0}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(match_lookup_words(row.words, row.title), row.match) << row.title;
  }
}

TEST(LookupWords, OneRequestPerDistinctFourCharacterPrefix) {
  EXPECT_EQ(lookup_prefixes({"dentist", "dental", "denture"}), Words{"dent"});
  // "car" is shorter than four characters and stays whole, so it does not cover "card". The cut
  // counts characters and not bytes: "züri" has four characters but five bytes.
  EXPECT_EQ(lookup_prefixes({"car", "cardigan", "zürich"}), (Words{"car", "card", "züri"}));
}

TEST(LookupWords, DueLabels) {
  // 2026-12-17 is a Thursday; 2026-12-20 a Sunday; 2027-01-03 a Sunday too.
  const year_month_day thursday{year{2026}, December, day{17}};
  const year_month_day sunday{year{2026}, December, day{20}};
  // This Sunday closes the last ISO week of 2026 and the next day opens week 1 of 2027, so
  // comparing bare week numbers would go wrong here.
  const year_month_day new_year_sunday{year{2027}, January, day{3}};
  struct Row {
    year_month_day today;
    const char* date;
    std::optional<std::string_view> label;
  };
  // From the Thursday, this week runs to Sunday the 20th and next week from the 21st to the 27th.
  // Months and days may lack their leading zero, but a day that does not exist, such as February
  // 29 in 2026, or text after the date gives no label.
  const Row rows[] = {
      {thursday, "2026-12-16", "Overdue"},
      {thursday, "2026-12-17", "Today"},
      {thursday, "2026-12-18", "Tomorrow"},
      {thursday, "2026-12-20", "This week"},
      {thursday, "2026-12-21", "Next week"},
      {thursday, "2026-12-27", "Next week"},
      {thursday, "2026-12-28", "Later"},
      {sunday, "2026-12-21", "Tomorrow"},  // the next ISO week already
      {sunday, "2026-12-22", "Next week"},
      {sunday, "2026-12-27", "Next week"},
      {sunday, "2026-12-28", "Later"},
      {new_year_sunday, "2027-01-04", "Tomorrow"},
      {new_year_sunday, "2027-01-05", "Next week"},
      {thursday, "2026-2-3", "Overdue"},
      {thursday, "2026-12-32", std::nullopt},
      {thursday, "2026-02-29", std::nullopt},
      {thursday, "2026-12-17T10:00", std::nullopt},
      {thursday, "", std::nullopt},
      {thursday, "tomorrow", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(task_due_label(row.date, row.today), row.label) << row.date << " from " << format_lookup_date(row.today);
  }
}

}  // namespace lookup_words_test
}  // namespace nomvel::app::lookup
