// The bodies of artifact data and the rich-text records they hold, on each of the three roads.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/notes.hpp"
#include "nomvel/core/work/artifact_json.hpp"
#include "nomvel/json/json.hpp"
#include "road_rows.hpp"

namespace nomvel::core::work {
namespace artifact_bodies_roads_test {

using namespace test_roads;
using resources::DocumentMark;
using resources::DocumentNode;
using resources::NoteDocument;

// The roads on which the array forms are tried. Rows run over this list leave the third column
// unread, so it may be null there.
constexpr std::array kPositional = {Road::Stored, Road::Member};

void expect_positional_rows(const std::vector<RoadRow>& rows) {
  for (const auto& row : rows) {
    for (const Road road : kPositional) {
      // The road's enum value doubles as the column number in a row and in the names, so the
      // columns must keep the order of the enum.
      const auto i = static_cast<std::size_t>(road);
      // A null column means the text must come back unchanged, which spares the row from repeating
      // it.
      EXPECT_EQ(artifact_on(road, row.in), row.out[i] ? std::string(row.out[i]) : row.in)
          << kRoadNames[i] << ": " << row.in;
    }
  }
}

// The tag may stand anywhere in the object and is written first. A repeated key shows the roads
// apart: the first two refuse it, while the tree road keeps the later value, here "B" over "A".
TEST(ArtifactBodiesOnRoads, TagAndKeys) {
  constexpr const char* kReply = R"({"kind":"reply","headline":"h","text":"t"})";
  expect_artifact_rows({
      {R"({"headline":"h","text":"t","kind":"reply"})", all(kReply)},
      {R"({"headline":"h","kind":"reply","text":"t"})", all(kReply)},
      {R"({"kind":"reply","headline":"h"})", all("refused: missing field `text`")},
      {R"({"headline":"h","kind":"reply"})", all("refused: missing field `text`")},
      {R"({"kind":"reply","headline":"h","text":"t","note":"n"})",
       all("refused: unknown field `note`, expected one of `headline`, `text`, `figures`, `points`")},
      {R"("reply")",
       all(R"(refused: invalid type: string "reply", expected internally tagged enum WorkArtifactDataV1)")},
      {"7", all("refused: invalid type: integer `7`, expected internally tagged enum WorkArtifactDataV1")},
      {"null", all("refused: invalid type: null, expected internally tagged enum WorkArtifactDataV1")},
      {R"({"headline":"h","text":"t"})", all("refused: missing field `kind`")},
      {R"({"kind":"table","columns":["A"],"columns":["B"],"rows":[]})",
       {"refused: duplicate field `columns`", "refused: duplicate field `columns`",
        R"({"kind":"table","columns":["B"],"rows":[]})"}},
  });
}

TEST(ArtifactBodiesOnRoads, ArrayForms) {
  // Elements are matched by position after the tag, which is not counted: ["diagram",[]] has
  // length 1 of 3. With two lists it reads, because the last element, the layers, may be left out.
  // An alternative without its values has no such default and is refused.
  expect_positional_rows({
      {R"(["picks","stay",[]])", all(R"({"kind":"picks","facet":"stay","items":[]})")},
      {R"(["diagram",[]])",
       all("refused: invalid length 1, expected struct variant WorkArtifactDataV1::Diagram with 3 elements")},
      {R"(["diagram",[],[]])", all(R"({"kind":"diagram","nodes":[],"edges":[]})")},
      {R"(["comparison",["Price"],[["Tent",["90"]]]])",
       all(R"({"kind":"comparison","criteria":["Price"],"alternatives":[{"name":"Tent","values":["90"]}]})")},
      {R"(["comparison",["Price"],[["Tent"]]])",
       all("refused: invalid length 1, expected struct WorkComparisonAlternative with 2 elements")},
      {"[]", all("refused: missing field `kind`")},
  });
  // The array and the object name the same value.
  EXPECT_EQ(*read_artifact_data_member(R"(["picks","stay",[]])"),
            *read_stored_artifact_data(R"({"kind":"picks","facet":"stay","items":[]})"));
}

TEST(ArtifactBodiesOnRoads, DraftPlotAndProjectDefaults) {
  constexpr const char* kDraft = R"({"kind":"draft","destination":"email","body":"Hi"})";
  constexpr const char* kPlot =
      R"({"kind":"plot","style":"line","x":{"kind":"time"},"y":{"format":"number"},"series":[],"basis":"b"})";
  constexpr const char* kProject = R"({"kind":"project","name":"N","summary":"S","root":"/r","tree":[]})";
  // A null stands for an absent value where the field is optional, and the key is then dropped on
  // writing. A plain flag has no such state, so "knowledge":null is refused. That row inserts its
  // key just before the closing brace of the plot text, at size minus one.
  expect_artifact_rows({
      {kDraft, all(nullptr)},
      {R"({"kind":"draft","destination":"email","to":null,"subject":null,"body":"Hi","target_url":null})", all(kDraft)},
      {kPlot, all(nullptr)},
      {std::string(kPlot).insert(std::string_view(kPlot).size() - 1, R"(,"knowledge":null)"),
       all("refused: invalid type: null, expected a boolean")},
      {R"({"kind":"project","name":"N","summary":"S","root":"/r","tree":[],"more":null})", all(kProject)},
  });
  for (const Road road : kRoads) {
    SCOPED_TRACE(kRoadNames[static_cast<std::size_t>(road)]);
    // The road chooses the reader for the draft alone; the plot and the project below are each
    // read through one fixed reader.
    const auto draft = road == Road::Stored   ? read_stored_artifact_data(kDraft)
                       : road == Road::Member ? read_artifact_data_member(kDraft)
                                              : read_artifact_data_tree(kDraft);
    ASSERT_TRUE(draft);
    // std::get throws if the value holds another kind, so this line also checks the kind.
    const auto& d = std::get<WorkDraftData>(*draft);
    // One present value of the three is enough to fail.
    EXPECT_FALSE(d.to || d.subject || d.target_url);
    const auto plot = read_artifact_data_member(kPlot);
    ASSERT_TRUE(plot);
    EXPECT_FALSE(std::get<WorkPlotData>(*plot).knowledge);
    EXPECT_FALSE(std::get<WorkProjectData>(*read_artifact_data_tree(kProject)).more);
  }
}

// A variant without fields: the store's reader holds its tag alone; the other roads pass over keys beside it.
TEST(ArtifactBodiesOnRoads, UnitVariantWithOtherKeys) {
  // The place of the extra key does not matter: before or after the tag, the outcome on a road is
  // the same.
  expect_element_rows<WorkCellValue>({
      {R"({"kind":"unknown","note":"n"})",
       {"refused: unknown field `note`, there are no fields", R"({"kind":"unknown"})", R"({"kind":"unknown"})"}},
      {R"({"note":"n","kind":"unknown"})",
       {"refused: unknown field `note`, there are no fields", R"({"kind":"unknown"})", R"({"kind":"unknown"})"}},
      {R"({"kind":"unknown"})", all(nullptr)},
  });
  // Puts the same value inside a cell, two arrays down, to show that the roads differ in the same
  // way when it is nested in an artifact.
  constexpr const char* kMatrix =
      R"({"kind":"comparison_matrix","subjects":[],"criteria":[],"cells":[[{"value":{"kind":"unknown","note":"n"}}]]})";
  expect_artifact_rows(
      {{kMatrix,
        {"refused: unknown field `note`, there are no fields",
         R"({"kind":"comparison_matrix","subjects":[],"criteria":[],"cells":[[{"value":{"kind":"unknown"}}]]})",
         R"({"kind":"comparison_matrix","subjects":[],"criteria":[],"cells":[[{"value":{"kind":"unknown"}}]]})"}}});
}

TEST(ArtifactBodiesOnRoads, RichTextRecords) {
  // The numbers sit at the edges of their types: 300 and -1 fall outside 0 to 255, and -2147483648
  // is the lowest i32 while 2147483648 is one past the highest. A null for the content list is
  // refused, though leaving the key out is fine.
  expect_element_rows<DocumentNode>({
      {R"({"type":"paragraph"})", all(nullptr)},
      {R"({"kind":"paragraph"})",
       all("refused: unknown field `kind`, expected one of `type`, `content`, `text`, `attrs`, `marks`")},
      {R"({"type":"paragraph","content":null})", all("refused: invalid type: null, expected a sequence")},
      // Attributes are written whole, their absent values as null.
      {R"({"type":"heading","attrs":{"level":2}})",
       all(R"({"type":"heading","attrs":{"start":null,"level":2,"resource":null}})")},
      {R"({"type":"heading","attrs":{"level":300}})", all("refused: invalid value: integer `300`, expected u8")},
      {R"({"type":"heading","attrs":{"level":-1}})", all("refused: invalid value: integer `-1`, expected u8")},
      {R"({"type":"ordered_list","attrs":{"start":-2147483648}})",
       all(R"({"type":"ordered_list","attrs":{"start":-2147483648,"level":null,"resource":null}})")},
      {R"({"type":"ordered_list","attrs":{"start":2147483648}})",
       all("refused: invalid value: integer `2147483648`, expected i32")},
      {R"({"type":"paragraph","content":[{"type":"text","marks":[{"type":"bold","kind":"x"}]}]})",
       all("refused: unknown field `kind`, expected `type` or `attrs`")},
  });
  // The array form keeps the written key order: type, content, text, attrs, marks.
  expect_element_rows<DocumentNode>(
      {{R"(["paragraph",[["text",[],"hi",null,[["bold"]]]],null,{"level":2}])",
        all(R"({"type":"paragraph","content":[{"type":"text","text":"hi","marks":[{"type":"bold"}]}],)"
            R"("attrs":{"start":null,"level":2,"resource":null}})")},
       {R"(["paragraph",[],null,null,[],null])",
        {"refused: trailing characters", "refused: invalid length 6, expected 5 elements in sequence", nullptr}}},
      kPositional);
  // Both keys are required, in the object form as in the array form below.
  expect_element_rows<NoteDocument>({
      {R"({"version":7,"document":{"type":"doc"}})", all(nullptr)},
      {R"({"document":{"type":"doc"}})", all("refused: missing field `version`")},
  });
  expect_element_rows<NoteDocument>(
      {{R"([1,{"type":"doc"}])", all(R"({"version":1,"document":{"type":"doc"}})")},
       {"[1]", all("refused: invalid length 1, expected struct NoteDocument with 2 elements")}},
      kPositional);
  // Empty attributes are attributes: the mark keeps them.
  expect_element_rows<DocumentMark>(
      {{R"({"type":"link","attrs":{}})", all(nullptr)}, {R"({"type":"link"})", all(nullptr)}});
  // Compares the values themselves, since a reader that turned empty attributes into none would
  // lose the difference between these two marks.
  EXPECT_NE(*json::read<DocumentMark>(R"({"type":"link","attrs":{}})", json::persisted),
            *json::read<DocumentMark>(R"({"type":"link"})", json::persisted));
}

// `nodes` nested nodes: each but the innermost opens an object and its content list.
std::string node_nest(std::size_t nodes, bool innermost_content) {
  std::string text;
  // Starts at 1 because the innermost node is added separately, so n nodes get n - 1 wrappers of
  // two openings each. A count of 0 gives the same text as 1.
  for (std::size_t i = 1; i < nodes; ++i) text += R"({"type":"p","content":[)";
  // The innermost node opens one level without a content list and two with it, which lets a caller
  // move the depth by exactly one. For 64 nodes that is 63 * 2 + 1 = 127, or 128.
  text += innermost_content ? R"({"type":"p","content":[]})" : R"({"type":"p"})";
  // Closes the list and the object of each wrapper, matching the openings above.
  for (std::size_t i = 1; i < nodes; ++i) text += "]}";
  return text;
}

std::string formatted(const std::string& node) {
  // The node text goes in unchanged, so it must be a complete JSON value.
  return R"({"kind":"document","paragraphs":[],"formatted":{"version":1,"document":)" + node + "}}";
}

TEST(ArtifactBodiesOnRoads, NestingBudgetOnEveryRoad) {
  // 127 open arrays and objects read; one more is refused, wherever the nesting stands.
  const std::string at_budget = node_nest(64, false);  // 127 open
  // The same 64 nodes with one more array open: 128, the first depth that is refused.
  const std::string past_budget = node_nest(64, true);
  EXPECT_EQ(element_on<DocumentNode>(Road::Stored, at_budget), at_budget);
  for (const Road road : kRoads) {
    SCOPED_TRACE(kRoadNames[static_cast<std::size_t>(road)]);
    // The text is also compared after writing, so a read that silently cut off the deepest node
    // would fail.
    EXPECT_EQ(element_on<DocumentNode>(road, at_budget), at_budget);
    EXPECT_EQ(element_on<DocumentNode>(road, past_budget), "refused: recursion limit exceeded");
    // The artifact's object and "formatted" take two of the 127.
    EXPECT_EQ(artifact_on(road, formatted(node_nest(63, false))), formatted(node_nest(63, false)));
    // 63 nodes with an inner list open 62 * 2 + 2 = 126, and the two around them make 128. Without
    // that list the sum is 127, which the line above accepts.
    EXPECT_EQ(artifact_on(road, formatted(node_nest(63, true))), "refused: recursion limit exceeded");
  }
  // No artifact entry point reads without the budget.
  EXPECT_TRUE(kStoredArtifactReading.nesting_budget);
  // The depth rows try particular readers; these flags pin the setting itself, so turning it off
  // fails even if a reader stops using it.
  EXPECT_TRUE(kArtifactTreeReading.nesting_budget);
}

}  // namespace artifact_bodies_roads_test
}  // namespace nomvel::core::work
