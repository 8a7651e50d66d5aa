/*
 * Checks the artifact rules from the smallest parts up to a whole object: kind texts and rule
 * sentences, the rendering of a fault, the checks on single values, then the validation state and
 * the two entry points that validate complete artifact data. A refusal travels as a rule number,
 * sometimes with a fault that adds the field path, limit, count and indexes, and rendering turns
 * that fault into a sentence using the rule's text. The expected sentences are written out in
 * full, so a change to a rule's wording or number has to be made here too. Validation state is
 * shared between successive checks on one object, which makes the order of calls in those tests
 * matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nomvel/core/work/artifact.hpp"
#include "work/repeat.hpp"

namespace work_artifact_test {

using namespace nomvel::core::work;
using testing_util::repeat;


TEST(WorkArtifactKind, TextsFollowTagOrder) {
  EXPECT_EQ(to_string(WorkArtifactKind::Document), "document");
  EXPECT_EQ(to_string(WorkArtifactKind::BrowserResourcePreview), "browser_resource_preview");
  EXPECT_EQ(to_string(WorkArtifactKind::Reply), "reply");
  EXPECT_EQ(to_string(WorkArtifactKind::Subject), "subject");
  // The numeric values are pinned as well as the texts, so inserting a kind before either of these
  // fails here even if every text still parses back.
  EXPECT_EQ(static_cast<int>(WorkArtifactKind::Reply), 12);
  EXPECT_EQ(static_cast<int>(WorkArtifactKind::Subject), 22);
  for (std::size_t i = 0; i < kWorkArtifactKindCount; ++i) {
    const auto kind = static_cast<WorkArtifactKind>(i);
    EXPECT_EQ(parse_work_artifact_kind(to_string(kind)), kind);
  }
  // Parsing is exact: neither letter case nor a trailing space is forgiven.
  EXPECT_EQ(parse_work_artifact_kind("Document"), std::nullopt);
  EXPECT_EQ(parse_work_artifact_kind("document "), std::nullopt);
  // The kind follows from which data type the variant holds; the fields are left at their defaults
  // and play no part.
  EXPECT_EQ(kind_of(WorkArtifactDataV1{WorkCodeData{}}), WorkArtifactKind::Code);
  EXPECT_EQ(kind_of(WorkArtifactDataV1{WorkMediaData{}}), WorkArtifactKind::Media);
}

TEST(WorkArtifactKind, LegacyKindsAreTheNineKeptForSavedWorks) {
  const std::vector<std::string_view> legacy = {"table",    "comparison",       "chart",
                                                "checklist", "evidence_collection", "comparison_matrix",
                                                "findings", "browser_resource_preview", "answer"};
  // Walking every kind, not just the nine, also catches a kind wrongly reported as legacy.
  for (std::size_t i = 0; i < kWorkArtifactKindCount; ++i) {
    const auto kind = static_cast<WorkArtifactKind>(i);
    const bool expected = std::find(legacy.begin(), legacy.end(), to_string(kind)) != legacy.end();
    EXPECT_EQ(is_legacy_work_artifact_kind(kind), expected) << to_string(kind);
  }
}

TEST(WorkObjectRule, CatalogueHasOneSentencePerNumber) {
  // The counter is wider than the rule number on purpose: a std::uint8_t would wrap from 255 to 0
  // and the loop would never end. Numbers 0 to 133 must have a text and 134 to 255 must give an
  // empty one, so adding a rule means moving this bound.
  for (unsigned r = 0; r < 256; ++r) {
    EXPECT_EQ(work_object_rule_text(static_cast<std::uint8_t>(r)).empty(), r >= 134) << r;
  }
  EXPECT_EQ(work_object_rule_text(1), "its text is too long in total; keep titles, claims and cells short");
  EXPECT_EQ(work_object_rule_text(49), "answer lists nest one level at most");
  EXPECT_EQ(work_object_rule_text(86),
            "each sheet column has a unique label of at most 24 characters, a unit of at most 12, a three-letter "
            "currency (required for money) and best only on number, money, percent, rating, yes_no, duration or "
            "date columns");
  EXPECT_EQ(work_object_rule_text(133),
            "this kind is kept only so saved works open; make reply, picks, plan, list, sheet, plot, diagram, code, "
            "diff, document, draft, media, project or subject");
  EXPECT_TRUE(work_object_rule_text(46).starts_with("answer holds no HTML tags; write a type such as "));
  EXPECT_TRUE(work_object_rule_text(46).ends_with(" as inline code"));
  EXPECT_TRUE(work_object_rule_text(60).starts_with("a pick's logo_host is a bare lowercase host such as "));
}

// With a path, the sentence opens with the field and ends with the rule; without one, the rule
// comes first and the measurement follows in brackets. Each "[]" in the path takes its index, so
// "columns[].label" with index 3 becomes "columns[3].label", and stays "[]" when no index is
// given. A missing limit drops the limit clause, while line break and empty faults leave out even
// a limit they were given.
TEST(WorkFieldFaultRendering, Sentences) {
  const std::string r1 = "its text is too long in total; keep titles, claims and cells short";
  const std::string r18 = "table needs 1 to 16 unique columns and 1 to 128 rows, each row with one cell per column";
  const std::string r62 =
      "a pick's price has a display of at most 64 characters, an optional plain decimal amount, an optional "
      "three-letter currency code and an optional was of at most 64 characters: the price before a reduction the "
      "source shows";
  struct Case {
    WorkFieldFault fault;
    std::string expected;
  };
  const Case cases[] = {
      {make_work_field_fault(WorkFieldFaultKind::Length, 18, "columns[].label", 128, 140, FieldIndexes::of(3)),
       "columns[3].label is 140 characters; the limit is 128. Rule: " + r18},
      {make_work_field_fault(WorkFieldFaultKind::Rule, 62, "items[].price.currency", std::nullopt, 0,
                             FieldIndexes::of(3)),
       "items[3].price.currency: " + r62},
      {make_work_field_fault(WorkFieldFaultKind::Rule, 62, "items[].price.currency"), "items[].price.currency: " + r62},
      {make_work_field_fault(WorkFieldFaultKind::Length, 1, {}, std::nullopt, 12), r1 + " (it is 12 characters)"},
      {make_work_field_fault(WorkFieldFaultKind::Length, 1, {}, 10, 12),
       r1 + " (it is 12 characters; the limit is 10)"},
      {make_work_field_fault(WorkFieldFaultKind::Items, 53, "figures", 4, 5),
       "figures has 5 items; the limit is 4. Rule: reply has at most 4 figures"},
      {make_work_field_fault(WorkFieldFaultKind::Items, 53, {}, std::nullopt, 5),
       "reply has at most 4 figures (it has 5 items)"},
      {make_work_field_fault(WorkFieldFaultKind::LineBreak, 55, "points[]", 140, 0, FieldIndexes::of(2)),
       "points[2] has a line break; it is one line. Rule: reply has at most 5 points of one line and at most 140 "
       "characters each"},
      {make_work_field_fault(WorkFieldFaultKind::Empty, 50, "headline", 80),
       "headline is empty. Rule: reply headline is one line of 1 to 80 characters"},
      {make_work_field_fault(WorkFieldFaultKind::Empty, 50), "reply headline is one line of 1 to 80 characters (it is empty)"},
      {make_work_field_fault(WorkFieldFaultKind::Rule, 1), r1},
  };
  for (const auto& c : cases) EXPECT_EQ(render_work_field_fault(c.fault), c.expected);
}

// The text must be a whole decimal number, with no spaces, separators or named values, and must
// not overflow a double: 1e308 fits, 1e309 does not. Sixty-five ones are only about 1.1e64, so
// that row is refused for its length alone.
TEST(WorkObjectChecks, PlainNumbers) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"250", true},     {"0.5", true},   {"1e3", true},    {"-2", true},      {".5", true},
      {"+7", true},      {"5.", true},    {"1E-3", true},   {"-0.0e+0", true}, {"1e-400", true},  // underflows to 0
      {"1e308", true},   {"1e309", false}, {"1e400", false}, {" 1", false},     {"1 ", false},
      {"1,000", false},  {"NaN", false},  {"nan", false},   {"inf", false},    {"Infinity", false},
      {"", false},       {"-", false},    {".", false},     {"1e", false},     {"1e+", false},
      {"0x10", false},   {"1..2", false}, {"--1", false},   {"1_000", false},
      {repeat("1", 64), true},  // 1.1e63: within range and within 64 bytes
      {repeat("1", 65), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_plain_number(c.text), c.ok) << '"' << c.text << '"';
}

TEST(WorkObjectChecks, CurrencyCodes) {
  EXPECT_TRUE(is_currency_code("EUR"));
  EXPECT_FALSE(is_currency_code("eur"));
  EXPECT_FALSE(is_currency_code("EURO"));
  EXPECT_FALSE(is_currency_code("E1R"));
}

// An index must be below the count, appear once, and be one of at most eight. The last row uses a
// count of 64 so that only the number of indexes can cause the refusal.
TEST(WorkObjectChecks, SourceIndexes) {
  struct Case {
    std::vector<std::uint16_t> indexes;
    std::size_t count;
    bool ok;
  };
  const Case cases[] = {
      {{}, 0, true},
      {{0, 1, 2}, 3, true},
      {{0, 3}, 3, false},  // equal to the count
      {{1, 1}, 3, false},
      {{0, 1, 2, 3, 4, 5, 6, 7}, 8, true},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8}, 64, false},  // a ninth index
  };
  for (const auto& c : cases) EXPECT_EQ(check_source_indexes(c.indexes, c.count).is_accepted(), c.ok);
}

// Length is also the kind given for text with no other fault, so it is not a refusal by itself;
// the caller compares the count with its limit. The count is in characters: the last row is five
// bytes but three characters.
TEST(WorkObjectChecks, MeasureObjectText) {
  struct Case {
    std::string text;
    WorkFieldFaultKind kind;
    std::uint32_t count;
  };
  const Case cases[] = {
      {"   ", WorkFieldFaultKind::Empty, 0},
      {"a\nb", WorkFieldFaultKind::LineBreak, 0},
      {"a\tb", WorkFieldFaultKind::Length, 3},  // refused for the tab, reported by its length
      {"\xC3\xA9t\xC3\xA9", WorkFieldFaultKind::Length, 3},
  };
  for (const auto& c : cases) {
    const auto m = measure_object_text(c.text);
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.count, c.count);
  }
}

TEST(WorkObjectValidationState, TextChecksAndBudget) {
  WorkObjectValidation v(WorkArtifactKind::Reply, 0, false);
  // A tab passes the artifact text check but not the object text check, which reports it as a length.
  EXPECT_TRUE(v.check_artifact_text("a\tb", 20));
  EXPECT_EQ(v.text_bytes(), 3u);
  EXPECT_EQ(v.check_object_text("a\tb", 10, "points[]", 55, FieldIndexes::of(1)), kInvalid);
  EXPECT_EQ(v.fault(), make_work_field_fault(WorkFieldFaultKind::Length, 55, "points[]", 10, 3, FieldIndexes::of(1)));
  // Limits count characters: 24 two-byte characters pass a 24-character limit.
  EXPECT_TRUE(v.check_object_text(repeat("\xC3\xA9", 24), 24, "figures[].label", 54));
  // The refused line check records its rule but no fault, and the fault left by the "points[]"
  // check above is gone by now, so a rule is never paired with an older fault.
  EXPECT_FALSE(v.check_artifact_line("a\nb", 10, 31));
  EXPECT_EQ(v.rule(), 31);
  EXPECT_FALSE(v.fault());

  // A fresh state is needed because the texts checked above already count towards the first one's
  // total. Filling the budget exactly is accepted; the next single byte is refused as a capacity
  // problem, not as invalid.
  WorkObjectValidation budget(WorkArtifactKind::Reply, 0, false);
  EXPECT_TRUE(budget.add_text(kWorkObjectTextBudget - 1));
  EXPECT_TRUE(budget.add_text(1));
  EXPECT_EQ(budget.add_text(1), kCapacity);
  EXPECT_EQ(budget.rule(), 1);
  EXPECT_EQ(budget.fault(), make_work_field_fault(WorkFieldFaultKind::Rule, 1));
}

// Values too large for their field stop at its maximum. Wrapping would turn index 70000 into 4464
// and name a different, plausible element.
TEST(WorkObjectValidationState, IndexesSaturate) {
  const auto idx = FieldIndexes::of(70000, 3);
  EXPECT_EQ(idx.outer, 65535);
  EXPECT_EQ(idx.inner, 3);
  EXPECT_EQ(make_work_field_fault(WorkFieldFaultKind::Items, 1, "x", 1, 5'000'000'000ull).count, 4294967295u);
}

// A diagram whose texts are each within their limits: 40 nodes with a 64-character name and a 120-character note,
// every character four bytes (736 bytes a node, 29,440 in all), and `labelled` edges with a 40-character label
// (160 bytes each).
WorkDiagramData full_diagram(std::size_t labelled) {
  const std::string wide = "\xF0\x9F\x98\x80";
  WorkDiagramData d;
  for (int i = 0; i < 40; ++i) {
    d.nodes.push_back({.id = "n" + std::to_string(i), .name = repeat(wide, 64), .kind = WorkDiagramNodeKind::Service,
                       .vendor = std::nullopt, .note = repeat(wide, 120), .layer = std::nullopt});
  }
  // Each edge goes from n0 to a different node, so none repeats or loops back. `labelled` must
  // stay at 39 or below, since 40 would point at n40, which no node has.
  for (std::size_t i = 0; i < labelled; ++i) {
    d.edges.push_back({.from = "n0", .to = "n" + std::to_string(i + 1), .label = repeat(wide, 40)});
  }
  return d;
}

TEST(WorkObjectValidation, TextBudgetSpansTheWholeObject) {
  // 29,440 + 20 × 160 = 32,640 bytes fit; one more label makes 32,800.
  EXPECT_TRUE(validate_work_object_fields(full_diagram(20), 0, false).check);
  const auto over = validate_work_object_fields(full_diagram(21), 0, false);
  EXPECT_EQ(over.check, kCapacity);
  EXPECT_EQ(over.rule, 1);
  EXPECT_FALSE(over.fault);  // a legacy-form kind reports only the rule
  // The same refusal through the other entry point gains a fault built from the rule number alone.
  const auto with_fault = validate_object_fields_with_fault(full_diagram(21), 0);
  ASSERT_FALSE(with_fault);
  EXPECT_EQ(with_fault.error(), make_work_field_fault(WorkFieldFaultKind::Rule, 1));
}

TEST(WorkObjectValidation, RuleOnlyKindsGainAPathlessFault) {
  const WorkArtifactDataV1 code = WorkCodeData{.language = "Rust", .text = "fn main() {}", .notes = {}};
  const auto verdict = validate_work_object_fields(code, 0, false);
  EXPECT_EQ(verdict.check, kInvalid);
  EXPECT_EQ(verdict.rule, 37);
  EXPECT_FALSE(verdict.fault);
  const auto with_fault = validate_object_fields_with_fault(code, 0);
  // Must stop the test here, because the error is only there to read when validation failed.
  ASSERT_FALSE(with_fault);
  EXPECT_EQ(with_fault.error(), make_work_field_fault(WorkFieldFaultKind::Rule, 37));
}

}  // namespace
