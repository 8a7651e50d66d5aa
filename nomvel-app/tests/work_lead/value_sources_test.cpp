/*
 * Checks that the cells of a sheet are backed by text seen on pages, and that a row's citation is
 * corrected or the sheet refused when they are not. sheet_value_sources takes a sheet, the keys
 * that numeric sources index and the observed sources; it rewrites citations in the sheet itself
 * and returns the supporting keys or a refusal. The second test goes one level down, to
 * value_found_in_source, and fixes what counts as a whole token on a page. page_source and
 * sheet_of build the smallest input for both.
 */
#include "nomvel/app/work_lead/value_sources.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/app/work_lead/run.hpp"
#include "nomvel/core/work/ids.hpp"

namespace lead_value_sources_test {

using namespace nomvel::app::work_lead;
using nlohmann::json;
namespace ids = nomvel::core::work::ids;

// The read goes into both the source and its page record, so that the two agree on which read the
// page belongs to.
RunSource page_source(std::string key, ids::WorkArtifactId read, std::string text) {
  RunSource source;
  source.read_id = read;
  source.key = std::move(key);
  FoundPageRecord record;
  record.read_id = read;
  record.captured_text = std::move(text);
  source.page_record = std::move(record);
  return source;
}

// json::array keeps the single row inside an array, the shape that rows needs.
json sheet_of(json source, json cells) {
  return json{{"rows", json::array({json{{"source", source}, {"cells", cells}}})}};
}

// Rows and cells are counted from one here: this names the second cell of the only row.
constexpr const char* kRefusal12 =
    "sheet row 1, cell 2: no unambiguous observed value supports its citation; copy the exact page value with its "
    "source, use native record keys, or explain the uncertainty in the reply";

TEST(SheetValueSources, CellsMustComeFromOneObservedPageOfTheRead) {
  const auto read = ids::WorkArtifactId::generate();
  const auto other_read = ids::WorkArtifactId::generate();
  RunSource led = page_source("s6", read, "Hotel Lisbon 120");
  // led, unchecked and bare each differ from a plain page in one respect that exempts them from
  // checking. Their rows cite a value found nowhere and still pass.
  led.page_record->leading = "search result";
  RunSource unchecked = page_source("s7", read, "Hotel Lisbon 120");
  unchecked.page_record->unchecked = true;
  RunSource bare = page_source("s8", read, "");
  bare.page_record.reset();
  const std::vector<RunSource> sources = {page_source("s3", read, "Hotel Lisbon\nfrom 120 EUR"),
                                          page_source("s4", read, "Hotel Porto 95"),
                                          page_source("s5", read, "Hotel Lisbon 120 and Hotel Porto 95"),
                                          page_source("s9", other_read, "Hotel Faro 70"),
                                          led,
                                          unchecked,
                                          bare,
                                          page_source("s10", read, "Hotel Porto 95 again")};
  // Numeric sources index this list from zero: 0 gives s3, and 2 is past the end. A text source
  // may name a page outside it, as s5 does.
  const std::vector<std::string> keys = {"s3", "s4"};
  struct Row {
    const char* name;
    json sheet;
    // Keys in the order the cells needed them. For the row citing " s4 ", EUR stands only on s3,
    // while Hotel Porto stands on s4, s5 and s10 and is settled by the cited s4. That gives s3,
    // s4, and the citation becomes the first of them.
    std::vector<std::string> supporting;
    // Set when the row must be refused. With s3 cited, 95 stands on s4, s5 and s10, so no single
    // page can be chosen; Hotel Faro stands only on a page of another read.
    std::optional<std::string> refusal;
    json source_after;
  } rows[] = {
      // s5 holds the values too: only the cited s3 makes them unambiguous.
      {"a numeric source picks from the keys", sheet_of(0, {"Hotel Lisbon", "120"}), {"s3"}, std::nullopt, "s3"},
      {"a value only another page holds moves the citation",
       sheet_of(" s4 ", {"EUR", "Hotel Porto"}),
       {"s3", "s4"},
       std::nullopt,
       "s3"},
      {"the cited page wins over others holding it", sheet_of("s5", {"Hotel Porto", "95"}), {"s5"}, std::nullopt, "s5"},
      {"two other pages hold it", sheet_of("s3", {"Hotel Lisbon", "95"}), {}, kRefusal12, nullptr},
      {"another read never supports", sheet_of("s3", {"Hotel Lisbon", "Hotel Faro"}), {}, kRefusal12, nullptr},
      {"empty and non-text cells are not checked",
       sheet_of("s3", {"", 95, nullptr, "120"}),
       {"s3"},
       std::nullopt,
       "s3"},
      {"an unknown key is left alone", sheet_of("s99", {"nowhere"}), {}, std::nullopt, "s99"},
      {"a position past the keys is left alone", sheet_of(2, {"nowhere"}), {}, std::nullopt, 2},
      {"a page with a leading text is not checked", sheet_of("s6", {"nowhere"}), {}, std::nullopt, "s6"},
      {"an unchecked page is not checked", sheet_of("s7", {"nowhere"}), {}, std::nullopt, "s7"},
      {"a source without page record is not checked", sheet_of("s8", {"nowhere"}), {}, std::nullopt, "s8"},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The sheet is changed in place, which is why the loop takes its rows by non-const reference.
    const auto result = sheet_value_sources(row.sheet, keys, sources);
    if (row.refusal) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *row.refusal);
      // source_after is not compared for a refused sheet, so those rows hold null there.
      continue;
    }
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, row.supporting);
    EXPECT_EQ(row.sheet["rows"][0]["source"], row.source_after);
  }

  // Rows count by position, whatever they hold; the supporting keys gather once across rows.
  json sheet = {{"rows", json::array({"not a row", json{{"source", "s4"}, {"cells", {"95"}}},
                                      json{{"source", "s10"}, {"cells", {"Porto", "Hotel Porto"}}},
                                      json{{"source", "s4"}, {"cells", {"1", "Faro"}}}})}};
  const auto across = sheet_value_sources(sheet, keys, sources);
  ASSERT_FALSE(across);
  // The plain string takes number 1, so the last row is the fourth. Its "1" occurs on the pages
  // only inside 120, which is no whole token.
  EXPECT_TRUE(across.error().starts_with("sheet row 4, cell 1: ")) << across.error();
  json no_sources = sheet_of("s3", {"x"});
  // With no sources at all s3 is an unknown key, so "x" goes unchecked and the result is an empty
  // list, not a refusal.
  EXPECT_EQ(sheet_value_sources(no_sources, keys, {}), std::vector<std::string>{});
}

TEST(SheetValueSources, ValuesMatchAsWholeTokens) {
  const auto read = ids::WorkArtifactId::generate();
  struct Row {
    const char* page;
    const char* value;
    // A match needs a clean edge on both sides. Spaces and brackets give one; a letter, digit or
    // underscore does not, and neither does the comma after Lisbon or the point in 12.5. A line
    // break matches a space, an accented letter counts as a letter, and an empty value is never
    // found. One clean place is enough, as in "price 12 and 12.5".
    bool found;
  } rows[] = {
      {"from 1,120 EUR", "12", false},
      {"12.5 stars", "12", false},
      {"(12)", "12", true},
      {"12 nights", "12", true},
      {"Lisbon, Portugal", "Lisbon", false},
      {"Lisbons", "Lisbon", false},
      {"in Lisbon (PT)", "Lisbon", true},
      {"caf\u00e9s nearby", "caf\u00e9", false},
      {"Hotel\nLisbon Centre", "Hotel Lisbon", true},
      {"x_12", "12", false},
      {"12", "", false},
      {"price 12 and 12.5", "12", true},
  };
  for (const Row& row : rows) {
    const RunSource page = page_source("s1", read, row.page);
    EXPECT_EQ(value_found_in_source(page, page, row.value), row.found) << row.page << " / " << row.value;
  }
  const RunSource elsewhere = page_source("s2", ids::WorkArtifactId::generate(), "12");
  // Both pages hold 12, so the differing read is what makes this false.
  EXPECT_FALSE(value_found_in_source(elsewhere, page_source("s1", read, "12"), "12"));
}

}  // namespace lead_value_sources_test
