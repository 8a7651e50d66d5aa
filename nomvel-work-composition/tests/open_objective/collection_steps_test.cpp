/*
 * Checks free functions that work on plain lists and strings: columns made from schema fields, key
 * lookups, cutting and sorting of texts, timed release of buffered texts, and phrase tests that
 * rest on normalised words. Expected values are written out by hand, save in the sort test, which
 * takes a std::set as its reference. The tests share no state, but within the two buffer tests a
 * call depends on the release time left by earlier ones, so their lines can't be reordered.
 */
#include "nomvel/work_composition/open_objective/site_work/collection_steps.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/collection_fields.hpp"

namespace nomvel::work_composition::open_objective {
namespace {

using work_composition_support::image_of;
using work_composition_support::text_of;

// Pairs each name with the index of the alternative its kind holds, so a whole list compares in
// one expectation. Reordering those alternatives would break the numbers below.
std::vector<std::pair<std::string, std::size_t>> named_kinds(const std::vector<core::work::WorkCriterion>& columns) {
  std::vector<std::pair<std::string, std::size_t>> out;
  for (const auto& column : columns) out.emplace_back(column.name, column.kind.index());
  return out;
}

TEST(CollectionColumns, SkipsLeadingFieldsDropsTheAddedImageAndLabelsWithSpaces) {
  const std::vector<SchemaField> fields{text_of("name", true), text_of("unit_price"), image_of("image"),
                                        agentic::observation::boolean_field("in_stock_now", false).value()};
  using Columns = std::vector<std::pair<std::string, std::size_t>>;
  // The skip of 1 removes name, the flag removes image, and underscores in what is left become
  // spaces.
  EXPECT_EQ(named_kinds(collection_columns(fields, 1, true)), (Columns{{"unit price", 0}, {"in stock now", 3}}));
  // Without the added image a field named "image" is an ordinary column.
  EXPECT_EQ(named_kinds(collection_columns(fields, 1, false)),
            (Columns{{"unit price", 0}, {"image", 0}, {"in stock now", 3}}));
  EXPECT_EQ(named_kinds(collection_columns(fields, 0, true)).front(), (std::pair<std::string, std::size_t>{"name", 0}));
  EXPECT_TRUE(collection_columns(fields, 9, true).empty());
}

TEST(CollectionColumns, OnlyTheExactNameImageIsLeftOut) {
  const std::vector<SchemaField> fields{text_of("name", true), image_of("image_2"), text_of("Image")};
  EXPECT_EQ(collection_columns(fields, 1, true).size(), 2u);
}

TEST(TaskKindList, SevenIsNoKind) {
  EXPECT_EQ(task_kind_list(7), std::vector<std::uint8_t>{});
  EXPECT_EQ(task_kind_list(2), std::vector<std::uint8_t>{2});
  // Zero is a kind of its own here, not a mark for "none".
  EXPECT_EQ(task_kind_list(0), std::vector<std::uint8_t>{0});
}

TEST(TextsUnderKey, MatchesKeysByteForByteInTableOrder) {
  const std::vector<std::pair<std::string, std::string>> table{
      {"tone", "a"}, {"Tone", "b"}, {"tone ", "c"}, {"tone", "d"}, {"tōne", "e"}};
  // A repeated key yields the text of each match, here the first and fourth rows.
  EXPECT_EQ(texts_under_key(table, "tone"), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(texts_under_key(table, "Tone"), std::vector<std::string>{"b"});
  EXPECT_TRUE(texts_under_key(table, "").empty());
}

// Stands for the page assistant's cut: refuses a text starting with "!" and keeps the first `limit` bytes.
std::string cut_or_refuse(std::string_view text, std::size_t limit) {
  // An empty result is how a cutter signals refusal, and the function under test stops there.
  if (text.starts_with('!')) return {};
  return std::string(text.substr(0, limit));
}

TEST(TextsCutAtWord, TakesCountThenStopsBeforeTheFirstRefusedText) {
  const std::vector<std::string> texts{"alpha beta", "gamma", "!bang", "delta"};
  // "!bang" is refused, so "delta" is never reached although the count of 9 has room for it.
  EXPECT_EQ(texts_cut_at_word(texts, 9, 3, cut_or_refuse), (std::vector<std::string>{"alp", "gam"}));
  EXPECT_EQ(texts_cut_at_word(texts, 1, 20, cut_or_refuse), std::vector<std::string>{"alpha beta"});
  EXPECT_TRUE(texts_cut_at_word(texts, 9, 0, cut_or_refuse).empty());
  EXPECT_TRUE(texts_cut_at_word(texts, 0, 9, cut_or_refuse).empty());
}

TEST(SortedDistinctTexts, EqualsTheSortedSetOnBothSidesOfTheInsertionBound) {
  for (const std::size_t count : {0u, 1u, 20u, 21u, 25u, 200u}) {
    std::vector<std::string> texts;
    // 7919 leaves 2 modulo 13, so the number repeats after 13 steps: i = 1 and i = 14 both give
    // "2b". Larger counts therefore hold duplicates.
    for (std::size_t i = 0; i < count; ++i) texts.push_back(std::to_string((i * 7919) % 13) + (i % 3 ? "b" : "a"));
    // std::string compares bytes as unsigned, so this text must sort last. It also lengthens the
    // list: the sizes tested are 0, 2, 21, 22, 26 and 201.
    if (count > 0) texts.push_back("\xff");
    const std::set<std::string> expected(texts.begin(), texts.end());
    EXPECT_EQ(sorted_distinct_texts(texts), std::vector<std::string>(expected.begin(), expected.end())) << count;
  }
}

TEST(TimedReleaseBuffer, FirstPushIsImmediateLaterOnesWaitForTheInterval) {
  TimedReleaseBuffer buffer;
  buffer.interval = 100;
  EXPECT_TRUE(buffer_release(buffer, 0).empty());
  EXPECT_EQ(buffer_push(buffer, "one", 1000), std::vector<std::string>{"one"});
  EXPECT_TRUE(buffer_push(buffer, "two", 1050).empty());
  EXPECT_TRUE(buffer_push(buffer, "three", 1099).empty());
  EXPECT_TRUE(buffer_release(buffer, 1099).empty());
  // The due time is inclusive: 1000 + 100 is reached at 1100, and both waiting texts leave
  // together in push order.
  EXPECT_EQ(buffer_release(buffer, 1100), (std::vector<std::string>{"two", "three"}));
  EXPECT_EQ(buffer.last_release, 1100u);
  EXPECT_TRUE(buffer_release(buffer, 5000).empty());
  // A release that finds nothing leaves the time alone.
  EXPECT_EQ(buffer.last_release, 1100u);
}

TEST(TimedReleaseBuffer, TheDueTimeSaturatesInsteadOfWrapping) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  TimedReleaseBuffer buffer;
  buffer.interval = 10;
  EXPECT_EQ(buffer_push(buffer, "one", kMax - 5).size(), 1u);
  // A wrapped sum would be 4 and release at once.
  EXPECT_TRUE(buffer_push(buffer, "two", kMax - 1).empty());
  // The due time is capped at the maximum, so the text leaves after 5 ticks instead of the full
  // 10.
  EXPECT_EQ(buffer_release(buffer, kMax), std::vector<std::string>{"two"});
}

TEST(RankingPhrases, NormalisedWordsDecide) {
  EXPECT_EQ(normalize_phrase("  Top   PICKS!! "), "top picks");
  EXPECT_EQ(normalize_phrase("Najtańsze—oferty"), "najtańsze oferty");
  EXPECT_EQ(normalize_phrase("--"), "");
  struct Case {
    std::string_view text;
    bool generic;
    bool ranking;
  };
  // The whole normalised phrase has to match: "items" is not "item", and "Best kettle" matches
  // nothing. "TRAFNOŚĆ" needs lower-casing beyond ASCII.
  for (const Case& c : {Case{"Item", true, true}, Case{"result-item", true, true}, Case{"Top picks!", false, true},
                        Case{"SORT BY", false, true}, Case{"TRAFNOŚĆ", false, true}, Case{"items", false, false},
                        Case{"Best kettle", false, false}, Case{"", false, false}, Case{"offer", true, true}}) {
    EXPECT_EQ(is_generic_title(c.text), c.generic) << c.text;
    EXPECT_EQ(is_ranking_phrase(c.text), c.ranking) << c.text;
  }
}

}  // namespace
}  // namespace nomvel::work_composition::open_objective
