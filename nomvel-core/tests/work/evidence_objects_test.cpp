/*
 * Checks validate_work_object_fields against comparison matrices, findings, evidence collections
 * and browser previews, looking at which numbered rule refuses an object. Most tests build one
 * valid base object and a table of cases; run_cases copies the base for each case, applies its
 * edit and compares the rule that rule_of reports, with 0 for accepted. The base itself is not
 * changed, so cases don't depend on their order. The last test calls the validator directly to
 * measure the text budget of a whole object.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "nomvel/core/work/artifact.hpp"
#include "work/repeat.hpp"

namespace work_evidence_objects_test {

using namespace nomvel::core::work;
using testing_util::repeat;

// Evidence entries are indexes into a source list of this length: 0 to 3 are valid and 4 is the
// first one past the end, which the evidence cases use.
constexpr std::size_t kSources = 4;

// 0 when accepted, else the rule number; these kinds never carry a field fault.
int rule_of(const WorkArtifactDataV1& object) {
  const auto verdict = validate_work_object_fields(object, kSources, false);
  EXPECT_FALSE(verdict.fault);
  return verdict.check ? 0 : verdict.rule;
}

template <class T>
struct Case {
  const char* name;
  // A plain function pointer, so the lambdas in the tables can't capture anything. run_cases calls
  // it without a test for null, which is why the unchanged base has an empty lambda.
  void (*edit)(T&) = nullptr;
  int rule;
};

template <class T>
void run_cases(const T& base, std::initializer_list<Case<T>> cases) {
  for (const auto& c : cases) {
    T object = base;
    c.edit(object);
    EXPECT_EQ(rule_of(object), c.rule) << c.name;
  }
}

WorkSubject subject(std::string name) {
  WorkSubject s;
  s.name = std::move(name);
  return s;
}

WorkRecordMediaRefV1 media(std::uint16_t width) {
  WorkRecordMediaRefV1 ref;
  // Both texts have 64 characters; with a height of 100 that makes a valid reference, so width
  // alone decides: 320 passes and 321 is refused.
  ref.source = repeat("a", 64);
  ref.digest = repeat("b", 64);
  ref.width = width;
  ref.height = 100;
  return ref;
}

// Cites source 0 unless told otherwise, so a rating built with it has the source it needs. Pass
// `{}` for a cell without sources.
WorkCell cell(WorkCellValue value, std::vector<std::uint16_t> evidence = {0}) {
  return {.value = std::move(value), .evidence = std::move(evidence), .note = std::nullopt, .general_knowledge = false};
}

// Three subjects rated against two criteria: one row of two cells per subject.
WorkComparisonMatrixData base_matrix() {
  WorkComparisonMatrixData m;
  m.subjects = {subject("Alpha"), subject("Beta"), subject("Gamma")};
  m.criteria = {{"Comfort", WorkRatingCriterion{"Seat and ride", 10}},
                {"Weight", WorkMeasurementCriterion{"kg", "Maker's sheet"}}};
  // Cells are indexed by subject and then by criterion: cells[2][1] is the measurement for Gamma.
  // The two columns cite sources 0 and 1.
  for (int i = 0; i < 3; ++i) {
    m.cells.push_back({cell(WorkRatingValue{7}), cell(WorkMeasurementValue{"12.5"}, {1})});
  }
  return m;
}

TEST(ComparisonMatrix, Rules) {
  // Rule 6 is about subjects, 7 criteria, 8 the shape of the grid, 9 the sources of a cell, 10 its
  // value and note, 11 the notes of the matrix. Ratings and measurements need a source, but a
  // measurement marked as general knowledge passes without one, as do text, presence and unknown
  // cells. Subjects may share a name here, which findings refuse. The last case breaks both the
  // criteria and the grid and expects 7, so the criteria come first.
  run_cases<WorkComparisonMatrixData>(base_matrix(), {
      {"base", [](auto&) {}, 0},
      {"two rows of three cells",
       [](auto& m) {
         // Drops to two rows; the loop then makes them three cells wide. That is still six cells,
         // but turned on its side, so a check of the total alone would let it through.
         m.cells.pop_back();
         for (auto& row : m.cells) row.push_back(row[0]);
       },
       8},
      {"one row per criterion", [](auto& m) { m.cells.pop_back(); }, 8},
      {"a row with a third cell", [](auto& m) { m.cells[2].push_back(cell(WorkUnknownValue{})); }, 8},
      {"a row with one cell", [](auto& m) { m.cells[1].pop_back(); }, 8},
      {"money under a rating", [](auto& m) { m.cells[0][0].value = WorkMoneyValue{"10", "EUR", std::nullopt}; }, 10},
      {"money under a text criterion",
       [](auto& m) {
         m.criteria[1].kind = WorkTextCriterion{};
         for (auto& row : m.cells) row[1].value = WorkMoneyValue{"19.99", "EUR", "2024-05-01"};
       },
       0},
      {"money with a lower-case currency",
       [](auto& m) { m.cells[0][1].value = WorkMoneyValue{"19.99", "eur", std::nullopt}; }, 10},
      {"money observed_at of 65 bytes",
       [](auto& m) { m.cells[0][1].value = WorkMoneyValue{"1", "EUR", repeat("x", 65)}; }, 10},
      {"rating above the scale", [](auto& m) { m.cells[1][0].value = WorkRatingValue{11}; }, 10},
      {"rating at the scale", [](auto& m) { m.cells[1][0].value = WorkRatingValue{10}; }, 0},
      {"rating without a source", [](auto& m) { m.cells[1][0].evidence.clear(); }, 10},
      {"text under a rating", [](auto& m) { m.cells[1][0] = cell(WorkTextValue{"Firm"}, {}); }, 0},
      {"blank text", [](auto& m) { m.cells[1][0] = cell(WorkTextValue{"  "}, {}); }, 10},
      {"measurement without a source", [](auto& m) { m.cells[2][1].evidence.clear(); }, 10},
      {"measurement as general knowledge",
       [](auto& m) { m.cells[2][1].evidence.clear(), m.cells[2][1].general_knowledge = true; }, 0},
      {"measurement with a thousands separator", [](auto& m) { m.cells[2][1].value = WorkMeasurementValue{"1,200"}; }, 10},
      {"measurement under a rating", [](auto& m) { m.cells[2][0].value = WorkMeasurementValue{"3"}; }, 10},
      {"presence under a measurement", [](auto& m) { m.cells[2][1].value = WorkPresenceValue{true}; }, 10},
      {"presence under a presence criterion",
       [](auto& m) {
         m.criteria[1].kind = WorkPresenceCriterion{};
         // Replaces the cell and not just its value, which also drops source 1: presence is
         // accepted without one.
         for (auto& row : m.cells) row[1] = cell(WorkPresenceValue{false}, {});
       },
       0},
      {"unknown anywhere", [](auto& m) { m.cells[0][0] = cell(WorkUnknownValue{}, {}); }, 0},
      {"cell note of 513 bytes", [](auto& m) { m.cells[0][0].note = repeat("n", 513); }, 10},
      {"cell evidence repeated", [](auto& m) { m.cells[0][0].evidence = {1, 1}; }, 9},
      {"cell evidence past the sources", [](auto& m) { m.cells[0][0].evidence = {4}; }, 9},
      {"nine cell sources", [](auto& m) { m.cells[0][0].evidence = {0, 1, 2, 3, 0, 1, 2, 3, 0}; }, 9},
      {"eight notes", [](auto& m) { m.notes.assign(8, "note"); }, 0},
      {"nine notes", [](auto& m) { m.notes.assign(9, "note"); }, 11},
      {"a note of 1,025 bytes", [](auto& m) { m.notes = {repeat("n", 1025)}; }, 11},
      {"subjects with one name", [](auto& m) { m.subjects[1].name = "Alpha"; }, 0},
      {"no subjects", [](auto& m) { m.subjects.clear(), m.cells.clear(); }, 6},
      {"criteria named alike but for spaces", [](auto& m) { m.criteria[1].name = " Comfort "; }, 7},
      {"no criteria", [](auto& m) { m.criteria.clear(); }, 7},
      {"17 criteria", [](auto& m) { m.criteria.resize(17, {"x", WorkTextCriterion{}}); }, 7},
      {"scale of 1", [](auto& m) { std::get<WorkRatingCriterion>(m.criteria[0].kind).scale_max = 1; }, 7},
      {"scale of 11", [](auto& m) { std::get<WorkRatingCriterion>(m.criteria[0].kind).scale_max = 11; }, 7},
      {"blank rubric", [](auto& m) { std::get<WorkRatingCriterion>(m.criteria[0].kind).rubric = " "; }, 7},
      {"unit of 33 bytes", [](auto& m) { std::get<WorkMeasurementCriterion>(m.criteria[1].kind).unit = repeat("u", 33); }, 7},
      {"blank basis", [](auto& m) { std::get<WorkMeasurementCriterion>(m.criteria[1].kind).basis = "\n"; }, 7},
      {"criteria checked before cells",
       [](auto& m) { m.criteria[0].name = ""; m.cells.clear(); }, 7},
  });
}

TEST(WorkSubjects, Rules) {
  // Checked through findings, where names must be unique.
  WorkFindingsData base;
  base.subjects = {subject("Alpha"), subject("Beta")};
  base.items = {{.claim = "Alpha is lighter", .subject = 0, .evidence = {0}, .confidence = WorkConfidence::Supported,
                 .detail = std::nullopt, .general_knowledge = false}};
  // Names are compared without the spaces around them but with their case: "\tAlpha " repeats
  // "Alpha" and "alpha" doesn't. Clearing the subjects also resets the item's index, since index 0
  // would point past an empty list and break another rule.
  run_cases<WorkFindingsData>(base, {
      {"base", [](auto&) {}, 0},
      {"same name twice", [](auto& f) { f.subjects[1].name = "Alpha"; }, 6},
      {"same name but for spaces", [](auto& f) { f.subjects[1].name = "\tAlpha "; }, 6},
      {"names differing in case", [](auto& f) { f.subjects[1].name = "alpha"; }, 0},
      {"blank name", [](auto& f) { f.subjects[1].name = "   "; }, 6},
      {"name of 257 bytes", [](auto& f) { f.subjects[1].name = repeat("n", 257); }, 6},
      {"33 subjects",
       [](auto& f) {
         // 2 subjects plus 31 makes 33. The names S0 to S30 differ from one another and from the
         // first two, so the count is the sole cause of the refusal.
         for (int i = 0; i < 31; ++i) f.subjects.push_back(subject("S" + std::to_string(i)));
       },
       6},
      {"no subjects and no subject index", [](auto& f) { f.subjects.clear(), f.items[0].subject.reset(); }, 0},
      {"descriptor of 256 bytes", [](auto& f) { f.subjects[0].descriptor = repeat("d", 256); }, 0},
      {"descriptor of 257 bytes", [](auto& f) { f.subjects[0].descriptor = repeat("d", 257); }, 6},
      {"https homepage", [](auto& f) { f.subjects[0].homepage = "https://alpha.example/"; }, 0},
      {"http homepage", [](auto& f) { f.subjects[0].homepage = "http://alpha.example/"; }, 6},
      {"three image candidates", [](auto& f) { f.subjects[0].image_candidates.assign(3, "https://img.example/a.png"); }, 0},
      {"four image candidates", [](auto& f) { f.subjects[0].image_candidates.assign(4, "https://img.example/a.png"); }, 6},
      {"a relative image candidate", [](auto& f) { f.subjects[0].image_candidates = {"/a.png"}; }, 6},
      {"valid record media", [](auto& f) { f.subjects[0].record_media = media(320); }, 0},
      {"record media too wide", [](auto& f) { f.subjects[0].record_media = media(321); }, 6},
  });
}

TEST(Findings, Rules) {
  WorkFindingsData base;
  base.subjects = {subject("Alpha")};
  base.items = {
      {.claim = "Alpha ships weekly", .subject = 0, .evidence = {0, 2}, .confidence = WorkConfidence::Supported,
       .detail = "Per the changelog", .general_knowledge = false},
      {.claim = "Alpha may add a plan", .subject = std::nullopt, .evidence = {}, .confidence = WorkConfidence::Inferred,
       .detail = std::nullopt, .general_knowledge = false},
  };
  // Items must number 1 to 64. Sources may not repeat within one finding but may be shared between
  // two. Supported and contradicted claims are refused without a source; unverified and inferred
  // ones are not. The last case has a repeated name and no items, and its 6 in place of 12 shows
  // that subjects come first.
  run_cases<WorkFindingsData>(base, {
      {"base", [](auto&) {}, 0},
      {"no items", [](auto& f) { f.items.clear(); }, 12},
      {"64 items", [](auto& f) { f.items.resize(64, f.items[1]); }, 0},
      {"65 items", [](auto& f) { f.items.resize(65, f.items[1]); }, 12},
      {"blank claim", [](auto& f) { f.items[1].claim = " \n "; }, 13},
      {"claim of 1,025 bytes", [](auto& f) { f.items[1].claim = repeat("c", 1025); }, 13},
      {"claim with a carriage return", [](auto& f) { f.items[1].claim = "a\rb"; }, 13},
      {"evidence past the sources", [](auto& f) { f.items[0].evidence = {4}; }, 14},
      {"evidence repeated", [](auto& f) { f.items[0].evidence = {2, 2}; }, 14},
      {"the same source in two findings", [](auto& f) { f.items[1].evidence = {0}; }, 0},
      {"subject index past the subjects", [](auto& f) { f.items[1].subject = 1; }, 15},
      {"supported without a source", [](auto& f) { f.items[0].evidence.clear(); }, 16},
      {"supported as general knowledge",
       [](auto& f) { f.items[0].evidence.clear(), f.items[0].general_knowledge = true; }, 0},
      {"contradicted without a source", [](auto& f) { f.items[1].confidence = WorkConfidence::Contradicted; }, 16},
      {"unverified without a source", [](auto& f) { f.items[1].confidence = WorkConfidence::Unverified; }, 0},
      {"detail of 4,096 bytes", [](auto& f) { f.items[0].detail = repeat("d", 4096); }, 0},
      {"detail of 4,097 bytes", [](auto& f) { f.items[0].detail = repeat("d", 4097); }, 17},
      {"subject names checked before items", [](auto& f) { f.subjects.push_back(subject("Alpha")), f.items.clear(); }, 6},
  });
}

TEST(EvidenceCollection, Rules) {
  WorkEvidenceCollectionData base;
  base.summary = "Two sources on Alpha.";
  base.subjects = {subject("Alpha")};
  base.entries = {{0, "Alpha review", "review", 0}, {3, "Alpha docs", "documentation", std::nullopt}};
  // Unlike findings, a collection may be empty, and two entries may not cite the same source: with
  // entries on 0 and 3, moving the second to 0 breaks rule 28. The subject index 1 is past a list
  // of one subject.
  run_cases<WorkEvidenceCollectionData>(base, {
      {"base", [](auto&) {}, 0},
      {"no subjects or entries", [](auto& c) { c.subjects.clear(), c.entries.clear(); }, 0},
      {"blank summary", [](auto& c) { c.summary = "\t"; }, 27},
      {"a source cited twice", [](auto& c) { c.entries[1].evidence = 0; }, 28},
      {"a source past the list", [](auto& c) { c.entries[1].evidence = 4; }, 28},
      {"subject index past the subjects", [](auto& c) { c.entries[1].subject = 1; }, 28},
      {"title of 513 bytes", [](auto& c) { c.entries[0].title = repeat("t", 513); }, 28},
      {"role of 129 bytes", [](auto& c) { c.entries[0].role = repeat("r", 129); }, 28},
      {"blank role", [](auto& c) { c.entries[0].role = ""; }, 28},
      {"65 entries", [](auto& c) { c.entries.resize(65, c.entries[0]); }, 28},
      {"subject names repeated", [](auto& c) { c.subjects.push_back(subject("Alpha ")); }, 6},
  });
}

TEST(BrowserResourcePreview, Rules) {
  // The query part of the address is accepted; the cases below show that a fragment is not, even
  // an empty one after a bare `#`.
  const WorkBrowserResourcePreviewData base{"Docs", "https://docs.example/guide?lang=en", "The setup guide."};
  run_cases<WorkBrowserResourcePreviewData>(base, {
      {"base", [](auto&) {}, 0},
      {"a fragment", [](auto& p) { p.url = "https://docs.example/guide#install"; }, 29},
      {"an empty fragment", [](auto& p) { p.url = "https://docs.example/guide#"; }, 29},
      {"http", [](auto& p) { p.url = "http://docs.example/guide"; }, 29},
      {"credentials", [](auto& p) { p.url = "https://me@docs.example/"; }, 29},
      {"blank title", [](auto& p) { p.title = " "; }, 29},
      {"blank summary", [](auto& p) { p.summary = ""; }, 29},
  });
}

TEST(EvidenceObjects, TextBudgetSpansSubjectsAndItems) {
  // 32 claims of 1,000 bytes and a subject name of 768 bytes fill the 32,768-byte budget exactly.
  WorkFindingsData findings;
  // Three names because one can't hold 768 bytes: 257 are refused and 256 pass. Different letters
  // keep them unique.
  findings.subjects = {subject(repeat("s", 256)), subject(repeat("t", 256)), subject(repeat("u", 256))};
  // 1,000 bytes stay below the length refused for one claim, and an inferred claim needs no
  // source, so the whole object can be checked against a list of none.
  findings.items.assign(32, {.claim = repeat("c", 1000), .subject = std::nullopt, .evidence = {},
                             .confidence = WorkConfidence::Inferred, .detail = std::nullopt,
                             .general_knowledge = false});
  EXPECT_TRUE(validate_work_object_fields(findings, 0, false).check);
  // One byte more: 32 x 1,000 + 3 x 256 = 32,768 becomes 32,769. It sits in a detail, so that text
  // counts towards the same budget.
  findings.items[31].detail = "x";
  const auto over = validate_work_object_fields(findings, 0, false);
  EXPECT_EQ(over.check, kCapacity);
  EXPECT_EQ(over.rule, 1);
}

}  // namespace
