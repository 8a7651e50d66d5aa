/*
 * Checks the field rules for document, table, comparison, chart and checklist data, the collecting
 * of links from formatted text, and the JSON form of some nested records. run_cases copies an
 * accepted base value for each row, applies the row's edit and compares the number from rule_of.
 * Rows that break two rules expect the lower number, so the order of the checks is tested as well.
 * Chart rows also depend on the number of sources handed to run_cases, because evidence indices
 * are checked against it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "nomvel/core/work/artifact.hpp"
#include "work/repeat.hpp"
#include "refusal_of.hpp"

namespace work_document_objects_test {

using namespace nomvel::core::work;
using nomvel::core::resources::DocumentMark;
using nomvel::core::resources::DocumentMarkAttrs;
using nomvel::core::resources::DocumentNode;
using nomvel::core::resources::NoteDocument;
using testing_util::repeat;

// 0 when accepted, else the rule number; Capacity is told apart by the caller where it matters.
int rule_of(const WorkArtifactDataV1& data, std::size_t sources = 0) {
  const auto verdict = validate_work_object_fields(data, sources, false);
  return verdict.check ? 0 : verdict.rule;
}

template <class Data>
struct Case {
  const char* name;
  // The rows pass lambdas taking auto&. Without captures these convert to this pointer, with auto
  // becoming Data, so a row need not name the type. The pointer is called unchecked and must be
  // set.
  void (*edit)(Data&) = nullptr;
  int rule;
};

template <class Data>
void run_cases(const Data& base, std::initializer_list<Case<Data>> cases, std::size_t sources = 0) {
  for (const auto& c : cases) {
    Data d = base;
    c.edit(d);
    EXPECT_EQ(rule_of(d, sources), c.rule) << c.name;
  }
}

DocumentNode text_node(std::string text, std::vector<DocumentMark> marks = {}) {
  DocumentNode n;
  n.type = "text";
  n.text = std::move(text);
  n.marks = std::move(marks);
  return n;
}

DocumentNode block(std::string type, std::vector<DocumentNode> content) {
  DocumentNode n;
  n.type = std::move(type);
  n.content = std::move(content);
  return n;
}

// Wraps the blocks in a "doc" root at version 1, the form the accepted rows use. Text has to sit
// inside a block: a text node placed directly under the root breaks rule 5.
NoteDocument formatted(std::vector<DocumentNode> blocks) { return {1, block("doc", std::move(blocks))}; }

TEST(DocumentObject, Rules) {
  // Starts with plain paragraphs and no formatted version. Faults in paragraphs give rule 4 and
  // faults in the formatted document give rule 5. A line feed inside a paragraph is accepted, a
  // carriage return is not.
  const WorkDocumentData base{{"First paragraph.", "Second one."}, std::nullopt};
  run_cases<WorkDocumentData>(
      base, {
                {"base", [](auto&) {}, 0},
                {"no paragraphs", [](auto& d) { d.paragraphs.clear(); }, 4},
                {"128 paragraphs", [](auto& d) { d.paragraphs.assign(128, "p"); }, 0},
                {"129 paragraphs", [](auto& d) { d.paragraphs.assign(129, "p"); }, 4},
                {"blank paragraph", [](auto& d) { d.paragraphs[1] = " \t"; }, 4},
                {"paragraph with a line feed", [](auto& d) { d.paragraphs[0] = "one\ntwo"; }, 0},
                {"paragraph with a carriage return", [](auto& d) { d.paragraphs[0] = "one\rtwo"; }, 4},
                {"formatted", [](auto& d) { d.formatted = formatted({block("paragraph", {text_node("x")})}); }, 0},
                {"formatted version 2",
                 [](auto& d) {
                   d.formatted = formatted({});
                   // The line above must come first, because the base has no formatted document
                   // and an empty optional cannot be written through.
                   d.formatted->version = 2;
                 },
                 5},
                {"formatted root not doc", [](auto& d) { d.formatted = NoteDocument{1, block("paragraph", {})}; }, 5},
                {"formatted against the schema", [](auto& d) { d.formatted = formatted({text_node("x")}); }, 5},
                {"formatted text of one space",
                 [](auto& d) { d.formatted = formatted({block("paragraph", {text_node(" ")})}); }, 5},
                {"formatted text with a control character",
                 [](auto& d) { d.formatted = formatted({block("paragraph", {text_node("a\x01")})}); }, 5},
                {"blank paragraph before a bad document",
                 [](auto& d) {
                   // Both parts are wrong in this row, and the paragraph rule, 4, is reported
                   // ahead of 5.
                   d.paragraphs[0] = "";
                   d.formatted = formatted({text_node("x")});
                 },
                 4},
            });
}

TEST(DocumentObject, TextBudgetCoversTheFormattedTexts) {
  // The plain and the formatted text share one budget. 16,384 + 16,384 = 32,768 bytes just fit,
  // and the single "a" added below goes over, although the formatted part has not changed.
  WorkDocumentData d{{repeat("a", 16384)}, formatted({block("paragraph", {text_node(repeat("b", 16384))})})};
  EXPECT_EQ(validate_work_object_fields(d, 0, false).check, kAccepted);
  d.paragraphs[0] += "a";
  // Calls the validator directly because rule_of would drop the kind of refusal, and here it has
  // to be kCapacity as well as rule 1.
  const auto over = validate_work_object_fields(d, 0, false);
  EXPECT_EQ(over.check, kCapacity);
  EXPECT_EQ(over.rule, 1);
}

TEST(DocumentObject, LinksInTheOrderMet) {
  const auto link = [](std::string href) { return DocumentMark{"link", DocumentMarkAttrs{std::move(href)}}; };
  const NoteDocument d = formatted({
      block("paragraph", {text_node("a", {{"bold", std::nullopt}, link("https://a.example/")})}),
      block("bulletList", {block("listItem", {block("paragraph", {text_node("b", {link("https://b.example/")})})})}),
      block("paragraph", {text_node("c", {{"link", std::nullopt}}), text_node("d", {link("https://a.example/")})}),
  });
  // Links come out in reading order, including those nested in a list item, and the repeated
  // address is listed twice. Other marks are passed over, and the link mark without attributes on
  // "c" adds nothing.
  EXPECT_EQ(formatted_document_links(d),
            (std::vector<std::string>{"https://a.example/", "https://b.example/", "https://a.example/"}));
}

TEST(TableObject, Rules) {
  const WorkTableData base{{"Name", "Price"}, {{"Tea", "3"}, {"Coffee", "4"}}};
  // Every row needs as many cells as there are columns. A cell may be empty but not made of spaces
  // alone, and column names must differ, with "Name" and "name" counted as different.
  run_cases<WorkTableData>(
      base, {
                {"base", [](auto&) {}, 0},
                {"two equal columns", [](auto& t) { t.columns[1] = "Name"; }, 18},
                {"columns differing in case", [](auto& t) { t.columns[1] = "name"; }, 0},
                {"no columns", [](auto& t) { t.columns.clear(), t.rows = {{}}; }, 18},
                {"17 columns",
                 [](auto& t) {
                   t.columns.clear();
                   for (int i = 0; i < 17; ++i) t.columns.push_back("c" + std::to_string(i));
                   // The row is widened to 17 cells to match, so the number of columns is the only
                   // thing wrong.
                   t.rows = {std::vector<std::string>(17, "x")};
                 },
                 18},
                {"no rows", [](auto& t) { t.rows.clear(); }, 18},
                {"128 rows", [](auto& t) { t.rows.assign(128, {"a", "b"}); }, 0},
                {"129 rows", [](auto& t) { t.rows.assign(129, {"a", "b"}); }, 18},
                {"a short row", [](auto& t) { t.rows[1].pop_back(); }, 18},
                {"a long row", [](auto& t) { t.rows[0].push_back("extra"); }, 18},
                {"an empty cell", [](auto& t) { t.rows[0][1] = ""; }, 0},
                {"a cell of spaces", [](auto& t) { t.rows[0][1] = "  "; }, 18},
                {"a blank column", [](auto& t) { t.columns[0] = " "; }, 18},
            });
}

TEST(ComparisonObject, Rules) {
  const WorkComparisonData base{{"Speed", "Cost"}, {{"Train", {"fast", "high"}}, {"Bus", {"slow", "low"}}}};
  // Stricter than a table in one respect: an empty value is refused here, whereas an empty table
  // cell passes. Names and criteria must each be unique, and the criteria are compared with regard
  // to case.
  run_cases<WorkComparisonData>(
      base, {
                {"base", [](auto&) {}, 0},
                {"an empty value", [](auto& c) { c.alternatives[1].values[0] = ""; }, 19},
                {"a missing value", [](auto& c) { c.alternatives[1].values.pop_back(); }, 19},
                {"two equal criteria", [](auto& c) { c.criteria[1] = "Speed"; }, 19},
                {"criteria differing in case", [](auto& c) { c.criteria[1] = "speed"; }, 0},
                {"two alternatives of one name", [](auto& c) { c.alternatives[1].name = "Train"; }, 19},
                {"a blank name", [](auto& c) { c.alternatives[0].name = "\t"; }, 19},
                {"no criteria", [](auto& c) { c.criteria.clear(); }, 19},
                {"no alternatives", [](auto& c) { c.alternatives.clear(); }, 19},
                {"33 alternatives",
                 [](auto& c) {
                   c.alternatives.clear();
                   // Numbered names and two values apiece keep each alternative valid, so only the
                   // count of 33 breaks the rule.
                   for (int i = 0; i < 33; ++i) c.alternatives.push_back({"a" + std::to_string(i), {"x", "y"}});
                 },
                 19},
                {"17 criteria",
                 [](auto& c) {
                   c.criteria.clear();
                   for (int i = 0; i < 17; ++i) c.criteria.push_back("c" + std::to_string(i));
                   // Gives each alternative one value per criterion again; otherwise the missing
                   // values would also break rule 19.
                   for (auto& a : c.alternatives) a.values.assign(17, "v");
                 },
                 19},
            });
}

TEST(ChartObject, Rules) {
  // One source: evidence 0 is the only valid index.
  const WorkChartData base{"Year", "Distance (km)", {{"Runs", {{"2023", "250", {0}}, {"2024", "0.5", {0}}}}},
                           std::nullopt, false};
  // Values must be bare numbers: "-2.5e3" passes, while a unit or a thousands separator gives rule
  // 23. The row with 8 series copies one series, so equal series names are accepted. The last
  // argument sets one source, which makes evidence index 1 the first one out of range.
  run_cases<WorkChartData>(
      base,
      {
          {"base", [](auto&) {}, 0},
          {"a value with its unit", [](auto& c) { c.series[0].points[0].value = "250 km"; }, 23},
          {"a value with an exponent", [](auto& c) { c.series[0].points[0].value = "-2.5e3"; }, 0},
          {"a value with a thousands separator", [](auto& c) { c.series[0].points[0].value = "1,000"; }, 23},
          {"a blank value", [](auto& c) { c.series[0].points[0].value = " "; }, 23},
          {"a point without a source", [](auto& c) { c.series[0].points[1].evidence.clear(); }, 25},
          {"a point without a source, with a basis",
           [](auto& c) {
             // A point without evidence breaks rule 25 by itself. A measurement basis for the
             // chart makes up for it, and so does the general knowledge flag in the next row.
             c.series[0].points[1].evidence.clear();
             c.basis = WorkMeasurementBasis{"odometer", std::nullopt, std::nullopt, std::nullopt};
           },
           0},
          {"a point without a source, general knowledge",
           [](auto& c) {
             c.series[0].points[1].evidence.clear();
             c.general_knowledge = true;
           },
           0},
          {"evidence past the sources", [](auto& c) { c.series[0].points[0].evidence = {1}; }, 24},
          {"evidence repeated", [](auto& c) { c.series[0].points[0].evidence = {0, 0}; }, 24},
          {"blank x label", [](auto& c) { c.x_label = ""; }, 20},
          {"blank y label", [](auto& c) { c.y_label = " "; }, 20},
          {"no series", [](auto& c) { c.series.clear(); }, 21},
          {"9 series", [](auto& c) { c.series.assign(9, c.series[0]); }, 21},
          {"8 series", [](auto& c) { c.series.assign(8, c.series[0]); }, 0},
          {"a series without points", [](auto& c) { c.series[0].points.clear(); }, 21},
          {"129 points", [](auto& c) { c.series[0].points.assign(129, c.series[0].points[0]); }, 21},
          {"a blank series name", [](auto& c) { c.series[0].name = ""; }, 21},
          {"a blank point label", [](auto& c) { c.series[0].points[1].label = ""; }, 21},
          {"a basis with a blank method",
           [](auto& c) { c.basis = WorkMeasurementBasis{" ", std::nullopt, std::nullopt, std::nullopt}; }, 22},
          {"a basis method of 513 bytes",
           [](auto& c) { c.basis = WorkMeasurementBasis{repeat("m", 513), std::nullopt, std::nullopt, std::nullopt}; },
           22},
          {"a basis with every text at 512 bytes",
           [](auto& c) {
             c.basis = WorkMeasurementBasis{repeat("m", 512), repeat("c", 512), repeat("v", 512), repeat("o", 512)};
           },
           0},
          {"a basis with blank conditions",
           [](auto& c) { c.basis = WorkMeasurementBasis{"m", "", std::nullopt, std::nullopt}; }, 22},
          {"observed_at of 513 bytes",
           [](auto& c) { c.basis = WorkMeasurementBasis{"m", std::nullopt, std::nullopt, repeat("o", 513)}; }, 22},
          {"axis labels before values",
           [](auto& c) {
             // The blank label breaks rule 20 and the value below breaks rule 23; the label is
             // reported.
             c.x_label = "";
             c.series[0].points[0].value = "x";
           },
           20},
      },
      1);
}

TEST(ChecklistObject, Rules) {
  const WorkChecklistData base{{{"Pack", false}, {"Leave", true}}};
  // An item's text may hold line feeds and tabs but not be blank, and 128 items is the last
  // accepted count.
  run_cases<WorkChecklistData>(base, {
                                         {"base", [](auto&) {}, 0},
                                         {"an item with a line feed", [](auto& c) { c.items[0].text = "a\nb"; }, 0},
                                         {"an item with a tab", [](auto& c) { c.items[0].text = "a\tb"; }, 0},
                                         {"a blank item", [](auto& c) { c.items[1].text = "   "; }, 26},
                                         {"no items", [](auto& c) { c.items.clear(); }, 26},
                                         {"128 items", [](auto& c) { c.items.assign(128, {"x", false}); }, 0},
                                         {"129 items", [](auto& c) { c.items.assign(129, {"x", false}); }, 26},
                                     });
}

TEST(DocumentKinds, NestedRecordsJson) {
  using nomvel::json::read;
  using nomvel::json::write;
  // The first point has no evidence, and its JSON leaves the key out instead of writing an empty
  // list. Reading that JSON back gives the empty list again, so the round trip compares equal.
  const WorkChartSeries series{"S", {{"a", "1", {}}, {"b", "2.5", {0, 3}}}};
  const std::string series_json =
      R"({"name":"S","points":[{"label":"a","value":"1"},{"label":"b","value":"2.5","evidence":[0,3]}]})";
  EXPECT_EQ(write(series), series_json);
  EXPECT_EQ(read<WorkChartSeries>(series_json, nomvel::json::work_conventions), series);

  const WorkMeasurementBasis basis{"lab", std::nullopt, "v2", std::nullopt};
  // Optional texts that are not set are left out and not written as null.
  EXPECT_EQ(write(basis), R"({"method":"lab","versions":"v2"})");
  EXPECT_EQ(read<WorkMeasurementBasis>(R"({"method":"lab","versions":"v2"})", nomvel::json::work_conventions), basis);

  // A false flag is still written. It has to be, since reading an item without "completed" is
  // refused and does not fall back to false.
  EXPECT_EQ(write(WorkChecklistItem{"x", false}), R"({"text":"x","completed":false})");
  EXPECT_EQ(write(WorkComparisonAlternative{"A", {"1", "2"}}), R"({"name":"A","values":["1","2"]})");
  EXPECT_EQ(
      nomvel::core::json_refusals::refusal_of(read<WorkChecklistItem>(R"({"text":"x"})", nomvel::json::work_conventions)),
      "missing field `completed`");
}

}  // namespace
