/*
 * Tests the field rules for sheet and plot objects by starting from a valid object, changing it,
 * and comparing the fault reported with the one expected. base_sheet and base_plot supply the
 * valid objects, and tables of named changes go through run_fault_cases. Cell rules have their own
 * loop, which puts one text at a time into the first row and calls validate_work_object_fields
 * directly. An expected fault holds a path and, where they apply, a limit, a measured size and the
 * indexes for the path's brackets. Because one fault is compared per case, the tables also pin
 * which rule wins when a change breaks several.
 */
#include <gtest/gtest.h>

#include <string>

#include "nomvel/core/work/artifact.hpp"
#include "work/object_cases.hpp"
#include "work/repeat.hpp"

namespace work_sheet_test {

using namespace nomvel::core::work;
using namespace nomvel::core::work::testing_util;
using K = WorkFieldFaultKind;
using Col = WorkSheetColumnKindV1;

// Leaves unit, currency and best unset, so the caller adds them where they are needed. A Money
// column made here is not valid until it gets a currency.
WorkSheetColumnV1 column(std::string label, Col kind) {
  return {.label = std::move(label), .kind = kind, .unit = std::nullopt, .currency = std::nullopt, .best = std::nullopt};
}

// Columns: 0 name, 1 price, 2 rating, 3 site, 4 wifi, 5 weight, 6 released.
WorkSheetData base_sheet() {
  // The tests address columns by position, so inserting or moving one here shifts the indexes used
  // in their changes and expected faults.
  WorkSheetData s;
  s.columns = {column("Name", Col::Text),   column("Price", Col::Money),  column("Rating", Col::Rating),
               column("Site", Col::Link),   column("Wi-Fi", Col::YesNo),  column("Weight", Col::Number),
               column("Released", Col::Date)};
  // A money column must name its currency in capitals: clearing this or writing "eur" is a fault.
  // On a number column a currency is merely tolerated.
  s.columns[1].currency = "EUR";
  s.columns[1].best = WorkSheetBestV1::Min;
  s.columns[2].best = WorkSheetBestV1::Max;
  s.columns[5].unit = "kg";
  // A row needs exactly one cell per column, here seven. The first row points at source 0, so
  // validation must be told of at least one source. The second row shows what may be left out or
  // vary: its price, site and date are empty, its weight is negative with an exponent, and it has
  // an entity but no source.
  s.rows = {
      {{"Alpha", "1299.00", "4/5", "https://alpha.example/", "yes", "1.2", "2023-09"}, std::nullopt, 0},
      {{"Beta", "", "4.5/5", "", "partial", "-3e2", ""},
       WorkSheetEntityV1{std::nullopt, true, "beta.example", "https://img.example/beta.png"}, std::nullopt},
  };
  s.note = "Prices from the makers' shops";
  return s;
}

// Labels must be unique after trimming and lower-casing, and the later column gets the blame: "
// name " in column 4 clashes with "Name" in column 0. Lower-casing covers Unicode, so capital
// sharp s matches its small form, but it is not case folding, so "STRASSE" stays distinct from the
// spelling with sharp s. Those literals are split after the escape because a following e or E
// would be read as another hex digit.
TEST(SheetObject, Columns) {
  // Each change relies on starting from an unchanged base sheet, since it indexes columns that an
  // earlier case has cleared. A count fault reports the upper limit even when there are too few:
  // no columns gives limit 10 and size 0. With eleven columns the repeated "X" labels clash as
  // well, yet the count is what gets reported.
  run_fault_cases<WorkSheetData>(base_sheet(), {
      {"base", [](auto&) {}, std::nullopt},
      {"no columns", [](auto& s) { s.columns.clear(); }, measured_fault(K::Items, 85, "columns", 10, 0)},
      {"eleven columns", [](auto& s) { s.columns.resize(11, column("X", Col::Tag)); },
       measured_fault(K::Items, 85, "columns", 10, 11)},
      {"a label of 25 characters", [](auto& s) { s.columns[2].label = repeat("l", 25); },
       measured_fault(K::Length, 86, "columns[].label", 24, 25, FieldIndexes::of(2))},
      {"a unit of 13 characters", [](auto& s) { s.columns[5].unit = repeat("u", 13); },
       measured_fault(K::Length, 86, "columns[].unit", 12, 13, FieldIndexes::of(5))},
      {"labels differing in case", [](auto& s) { s.columns[3].label = "PRICE"; },
       rule_fault(86, "columns[].label", FieldIndexes::of(3))},
      {"labels differing in surrounding space", [](auto& s) { s.columns[4].label = " name "; },
       rule_fault(86, "columns[].label", FieldIndexes::of(4))},
      {"labels equal under full lower-casing",
       [](auto& s) { s.columns[0].label = "Stra\xC3\x9F" "e", s.columns[4].label = "STRA\xE1\xBA\x9E" "E"; },
       rule_fault(86, "columns[].label", FieldIndexes::of(4))},
      {"labels equal only under case folding",
       [](auto& s) { s.columns[0].label = "Stra\xC3\x9F" "e", s.columns[4].label = "STRASSE"; }, std::nullopt},
      {"a money column without currency", [](auto& s) { s.columns[1].currency.reset(); },
       rule_fault(86, "columns[].currency", FieldIndexes::of(1))},
      {"a currency in lower case", [](auto& s) { s.columns[1].currency = "eur"; },
       rule_fault(86, "columns[].currency", FieldIndexes::of(1))},
      {"a currency on a number column", [](auto& s) { s.columns[5].currency = "EUR"; }, std::nullopt},
      {"best on a text column", [](auto& s) { s.columns[0].best = WorkSheetBestV1::Max; },
       rule_fault(86, "columns[].best", FieldIndexes::of(0))},
      {"best on a link column", [](auto& s) { s.columns[3].best = WorkSheetBestV1::Min; },
       rule_fault(86, "columns[].best", FieldIndexes::of(3))},
      {"best on a date column", [](auto& s) { s.columns[6].best = WorkSheetBestV1::Min; }, std::nullopt},
      {"best on a yes_no column", [](auto& s) { s.columns[4].best = WorkSheetBestV1::Max; }, std::nullopt},
  }, 1);
}

// Cell counts are measured against the sheet's own columns, so the limit in those faults is 7 and
// the sizes are 8 and 6. With one source the only valid source index is 0, which makes 1 the first
// one past the end. Entity faults name the row but not the member at fault, while an entity with
// nothing set is accepted.
TEST(SheetObject, RowsAndNote) {
  run_fault_cases<WorkSheetData>(base_sheet(), {
      {"no rows", [](auto& s) { s.rows.clear(); }, measured_fault(K::Items, 87, "rows", 200, 0)},
      {"201 rows", [](auto& s) { s.rows.resize(201, s.rows[1]); }, measured_fault(K::Items, 87, "rows", 200, 201)},
      {"an extra cell", [](auto& s) { s.rows[1].cells.push_back("x"); },
       measured_fault(K::Items, 87, "rows[].cells", 7, 8, FieldIndexes::of(1))},
      {"a missing cell", [](auto& s) { s.rows[0].cells.pop_back(); },
       measured_fault(K::Items, 87, "rows[].cells", 7, 6, FieldIndexes::of(0))},
      {"an entity logo host in capitals", [](auto& s) { s.rows[1].entity->logo_host = "Beta.example"; },
       rule_fault(89, "rows[].entity", FieldIndexes::of(1))},
      {"an entity image over http", [](auto& s) { s.rows[1].entity->image = "http://img.example/b.png"; },
       rule_fault(89, "rows[].entity", FieldIndexes::of(1))},
      {"an entity with bad record media", [](auto& s) { s.rows[1].entity->record_media = WorkRecordMediaRefV1{}; },
       rule_fault(89, "rows[].entity", FieldIndexes::of(1))},
      {"an empty entity", [](auto& s) { s.rows[0].entity = WorkSheetEntityV1{}; }, std::nullopt},
      {"source past the sources", [](auto& s) { s.rows[1].source = 1; }, rule_fault(132, "rows[].source", FieldIndexes::of(1))},
      {"a note on two lines", [](auto& s) { s.note = "a\nb"; }, measured_fault(K::LineBreak, 90, "note", 200, 0)},
      {"a note of 201 characters", [](auto& s) { s.note = repeat("n", 201); },
       measured_fault(K::Length, 90, "note", 200, 201)},
  }, 1);
  // A sheet with columns but no rows, which the table above rejects, passes when the last argument
  // is true. With no rows there is no source index to check either, so a source count of 0 is
  // enough.
  EXPECT_TRUE(validate_work_object_fields(WorkSheetData{base_sheet().columns, {}, std::nullopt}, 0, true).check);
}

// An empty fault means the cell must be accepted. Ratings are a value over a whole-number scale:
// "7.5/10" passes, while "6/5" exceeds its scale, "1/11" has too large a scale and "4/5.0" a scale
// that is not written whole. Number cells take exponents and a leading dot but no spaces,
// thousands separators or NaN.
TEST(SheetObject, CellsMatchTheirColumns) {
  struct Case {
    std::size_t column;
    std::string cell;
    std::optional<WorkFieldFault> fault;  // at row 0; none: accepted
  };
  // The first index is the row and the second the column, in the order of the brackets in
  // "rows[].cells[]".
  const auto at = [](std::size_t c) { return FieldIndexes::of(0, c); };
  const auto rule = [&](std::size_t c) { return rule_fault(88, "rows[].cells[]", at(c)); };
  // For text, Length also covers a leading space or a tab, so " Alpha" reports size 6 although the
  // limit is 200. A line break has its own kind with size 0, and a cell of spaces counts as Empty.
  // Limits count characters: 200 two-byte letters pass. The date column has a shorter limit of 32.
  const Case cases[] = {
      {2, "4/5", std::nullopt},
      {2, "0/10", std::nullopt},
      {2, "7.5/10", std::nullopt},
      {2, "10/10", std::nullopt},
      {2, "+3/+5", std::nullopt},
      {2, "6/5", rule(2)},
      {2, "1/11", rule(2)},
      {2, "0/0", rule(2)},
      {2, "-1/5", rule(2)},
      {2, "four/5", rule(2)},
      {2, "4", rule(2)},
      {2, "4/5/5", rule(2)},
      {2, "4/5.0", rule(2)},
      {2, " 3/5", rule(2)},
      {5, "1e3", std::nullopt},
      {5, ".5", std::nullopt},
      {5, " 3", rule(5)},
      {5, "3 ", rule(5)},
      {5, "1,000", rule(5)},
      {5, "NaN", rule(5)},
      {1, "12.99", std::nullopt},
      {1, "\xE2\x82\xAC" "12", rule(1)},
      {4, "unknown", std::nullopt},
      {4, "Yes", rule(4)},
      {4, "maybe", rule(4)},
      {3, "https://alpha.example/specs", std::nullopt},
      {3, "http://alpha.example/", rule(3)},
      {3, "alpha.example", rule(3)},
      {0, repeat("\xC3\xA9", 200), std::nullopt},
      {0, repeat("t", 201), measured_fault(K::Length, 88, "rows[].cells[]", 200, 201, at(0))},
      {0, "two\nlines", measured_fault(K::LineBreak, 88, "rows[].cells[]", 200, 0, at(0))},
      {0, " Alpha", measured_fault(K::Length, 88, "rows[].cells[]", 200, 6, at(0))},
      {0, "tab\there", measured_fault(K::Length, 88, "rows[].cells[]", 200, 8, at(0))},
      {0, "   ", measured_fault(K::Empty, 88, "rows[].cells[]", 200, 0, at(0))},
      {6, repeat("d", 33), measured_fault(K::Length, 88, "rows[].cells[]", 32, 33, at(6))},
  };
  for (const auto& c : cases) {
    auto sheet = base_sheet();
    // Only this cell differs from the valid base, so a fault can be put down to the text under
    // test.
    sheet.rows[0].cells[c.column] = c.cell;
    const auto verdict = validate_work_object_fields(sheet, 1, false);
    if (!c.fault) {
      EXPECT_TRUE(verdict.check) << c.cell;
      // An accepted case has no expected fault, and going on would dereference the empty optional.
      continue;
    }
    // ASSERT rather than EXPECT, because the next line dereferences the fault. A failure here ends
    // the whole test, leaving the later cases unrun.
    ASSERT_TRUE(verdict.fault) << c.cell;
    EXPECT_EQ(*verdict.fault, *c.fault) << c.cell << ": " << render_work_field_fault(*verdict.fault);
  }
}

// Pins the rendered text: the index replaces the empty brackets, giving "columns[3].label", and
// the message states the whole column rule instead of the part that was broken. A change to the
// wording or to a limit in it has to be made here too.
TEST(SheetObject, DuplicateLabelReadsWithItsIndex) {
  auto sheet = base_sheet();
  // Clashes with "Price" in column 1 once case is ignored.
  sheet.columns[3].label = "price";
  const auto verdict = validate_work_object_fields(sheet, 1, false);
  ASSERT_TRUE(verdict.fault);
  EXPECT_EQ(render_work_field_fault(*verdict.fault),
            "columns[3].label: each sheet column has a unique label of at most 24 characters, a unit of at most 12, "
            "a three-letter currency (required for money) and best only on number, money, percent, rating, yes_no, "
            "duration or date columns");
}

// Years count up from 2021 by position, so three values give "2021", "2022" and "2023". An empty y
// keeps its point and x and makes a gap, and y2 stays unset.
WorkPlotSeriesV1 series(std::string name, std::vector<std::optional<std::string>> ys) {
  WorkPlotSeriesV1 s{std::move(name), {}};
  for (std::size_t i = 0; i < ys.size(); ++i) s.points.push_back({std::to_string(2021 + i), ys[i], std::nullopt});
  return s;
}

// Alpha ends in a gap while Beta has a y at each point, so the base covers both. Three points per
// series also just suffice for a radar: dropping one from Beta makes it fail.
WorkPlotData base_plot() {
  WorkPlotData p;
  p.style = WorkPlotStyleV1::Line;
  p.x = {"Year", WorkPlotAxisKindV1::Time};
  p.y = {"Revenue", "M", WorkPlotFormatV1::Money, "USD"};
  p.series = {series("Alpha", {"1.5", "2.25", std::nullopt}), series("Beta", {"0.75", "1", "1.5"})};
  p.headline = WorkLabelledV1{"Growth", "+50%"};
  p.basis = "Annual reports of both makers";
  p.knowledge = true;
  return p;
}

// The y values must differ somewhere, and they are compared as numbers: "3", "3.0" and "3e0" are
// equal, so that plot is rejected. A lone value passes, but a plot with no value at all does not.
// This check comes before the headline's, as the case that breaks both shows.
TEST(PlotObject, Faults) {
  // The first index picks the series and a second one the point, so of(1, 2) below means Beta's
  // third point.
  const auto s0 = FieldIndexes::of(0);
  const auto s1 = FieldIndexes::of(1);
  run_fault_cases<WorkPlotData>(base_plot(), {
      {"base", [](auto&) {}, std::nullopt},
      {"an x label of 25 characters", [](auto& p) { p.x.label = repeat("x", 25); },
       measured_fault(K::Length, 91, "x.label", 24, 25)},
      {"a y unit of 13 characters", [](auto& p) { p.y.unit = repeat("u", 13); },
       measured_fault(K::Length, 91, "y.unit", 12, 13)},
      {"money without currency", [](auto& p) { p.y.currency.reset(); }, rule_fault(91, "y.currency")},
      {"a currency in lower case", [](auto& p) { p.y.currency = "usd"; }, rule_fault(91, "y.currency")},
      {"numbers without currency", [](auto& p) { p.y.currency.reset(), p.y.format = WorkPlotFormatV1::Number; },
       std::nullopt},
      {"no series", [](auto& p) { p.series.clear(); }, measured_fault(K::Items, 92, "series", 8, 0)},
      {"nine series", [](auto& p) { p.series.resize(9, p.series[1]); }, measured_fault(K::Items, 92, "series", 8, 9)},
      {"a donut of two series", [](auto& p) { p.style = WorkPlotStyleV1::Donut; }, rule_fault(93, "series")},
      {"a radial of two series", [](auto& p) { p.style = WorkPlotStyleV1::Radial; }, rule_fault(93, "series")},
      {"a donut of one series", [](auto& p) { p.style = WorkPlotStyleV1::Donut, p.series.pop_back(); }, std::nullopt},
      {"a radar series of two points",
       [](auto& p) { p.style = WorkPlotStyleV1::Radar, p.series[1].points.pop_back(); },
       rule_fault(93, "series[].points", s1)},
      {"a radar of three points each", [](auto& p) { p.style = WorkPlotStyleV1::Radar; }, std::nullopt},
      {"a series name of 25 characters", [](auto& p) { p.series[1].name = repeat("n", 25); },
       measured_fault(K::Length, 92, "series[].name", 24, 25, s1)},
      {"a series without points", [](auto& p) { p.series[0].points.clear(); },
       measured_fault(K::Items, 92, "series[].points", 60, 0, s0)},
      {"a series of 61 points", [](auto& p) { p.series[0].points.resize(61, p.series[0].points[0]); },
       measured_fault(K::Items, 92, "series[].points", 60, 61, s0)},
      {"an x of 25 characters", [](auto& p) { p.series[1].points[2].x = repeat("x", 25); },
       measured_fault(K::Length, 94, "series[].points[].x", 24, 25, FieldIndexes::of(1, 2))},
      {"a y in words", [](auto& p) { p.series[1].points[0].y = "one"; },
       rule_fault(94, "series[].points[]", FieldIndexes::of(1, 0))},
      {"a y2 on a line", [](auto& p) { p.series[0].points[1].y2 = "3"; },
       rule_fault(94, "series[].points[]", FieldIndexes::of(0, 1))},
      {"a range point with y but no y2", [](auto& p) { p.style = WorkPlotStyleV1::Range; },
       rule_fault(94, "series[].points[]", FieldIndexes::of(0, 0))},
      {"a range with y and y2 together, and a gap",
       [](auto& p) {
         p.style = WorkPlotStyleV1::Range;
         for (auto& s : p.series) {
           for (auto& point : s.points) {
             // A range point needs both y and y2 or neither. Alpha's gap is skipped here, since
             // giving it a y2 alone would break that pairing.
             if (point.y) point.y2 = "9";
           }
         }
       },
       std::nullopt},
      {"every y equal", [](auto& p) { p.series = {series("Flat", {"3", "3.0", std::nullopt, "3e0"})}; },
       rule_fault(95, "series")},
      {"no y at all", [](auto& p) { p.series = {series("Empty", {std::nullopt, std::nullopt})}; },
       rule_fault(95, "series")},
      {"a single value", [](auto& p) { p.series = {series("One", {"5", std::nullopt})}; }, std::nullopt},
      {"values checked before the headline",
       [](auto& p) { p.series = {series("Flat", {"3", "3"})}, p.headline->label = ""; }, rule_fault(95, "series")},
      {"a headline label of 25 characters", [](auto& p) { p.headline->label = repeat("h", 25); },
       measured_fault(K::Length, 96, "headline.label", 24, 25)},
      {"a headline value of 21 characters", [](auto& p) { p.headline->value = repeat("v", 21); },
       measured_fault(K::Length, 96, "headline.value", 20, 21)},
      {"an empty basis", [](auto& p) { p.basis.clear(); }, measured_fault(K::Empty, 97, "basis", 120, 0)},
      {"a basis of 121 characters", [](auto& p) { p.basis = repeat("b", 121); },
       measured_fault(K::Length, 97, "basis", 120, 121)},
  });
}

}  // namespace
