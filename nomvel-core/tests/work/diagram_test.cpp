/*
 * Checks the field rules for diagram and code objects and the line counting for text. Both rule
 * helpers reduce the verdict of validate_work_object_fields to one number, 0 for accepted and
 * otherwise the rule that was broken, and the tables compare that number. Diagram rows each edit a
 * new copy of one accepted diagram, while code rows build their object from a text and a list of
 * notes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "nomvel/core/work/artifact.hpp"
#include "work/repeat.hpp"

namespace work_diagram_test {

using namespace nomvel::core::work;
using testing_util::repeat;


WorkDiagramNode node(std::string id, std::optional<std::string> layer = std::nullopt) {
  return {.id = std::move(id), .name = "Node", .kind = WorkDiagramNodeKind::Service, .vendor = std::nullopt,
          .note = std::nullopt, .layer = std::move(layer)};
}

// Two layers, three nodes, two edges: passes every rule.
WorkDiagramData base_diagram() {
  WorkDiagramData d;
  d.layers = {{.id = "front", .name = "Front"}, {.id = "back", .name = "Back"}};
  // Rows address these by index: 0 web, 1 api, 2 db. Renaming db also leaves the api to db edge
  // without its end, yet those rows expect 32 and not 35, because the first broken rule is the one
  // reported.
  d.nodes = {node("web", "front"), node("api", "back"), node("db", "back")};
  d.edges = {{.from = "web", .to = "api", .label = "calls"}, {.from = "api", .to = "db", .label = std::nullopt}};
  return d;
}

// 0 when accepted, else the rule number.
int diagram_rule(const WorkDiagramData& d) {
  const auto verdict = validate_work_object_fields(d, 0, false);
  return verdict.check ? 0 : verdict.rule;
}

// Name lengths count characters, not bytes: 64 two-byte characters pass as a node name. Node and
// layer ids are separate sets, so a node may be called "front", but a node id does not serve as a
// layer, nor a layer id as an edge end.
TEST(DiagramObject, Rules) {
  struct Case {
    const char* name;
    // A plain function pointer, so an edit can capture nothing. Each row must give one, as the
    // loop calls it without a null check.
    void (*edit)(WorkDiagramData&) = nullptr;
    int rule;
  };
  // An edge is a repeat when from, to and label all match, and two missing labels count as equal.
  // The reverse direction or a different label makes another edge.
  const Case cases[] = {
      {"base", [](WorkDiagramData&) {}, 0},
      {"no nodes", [](WorkDiagramData& d) { d.nodes.clear(), d.edges.clear(); }, 30},
      {"41 nodes",
       [](WorkDiagramData& d) {
         // 3 + 38 = 41. The numbered ids keep the nodes distinct, so only the count is wrong.
         for (int i = 0; i < 38; ++i) d.nodes.push_back(node("x" + std::to_string(i)));
       },
       30},
      {"9 layers",
       [](WorkDiagramData& d) {
         for (int i = 0; i < 7; ++i) d.layers.push_back({.id = "l" + std::to_string(i), .name = "L"});
       },
       30},
      {"81 edges", [](WorkDiagramData& d) { d.edges.resize(81, d.edges[0]); }, 30},
      {"layer id repeated", [](WorkDiagramData& d) { d.layers[1].id = "front"; }, 31},
      {"layer name 41 characters", [](WorkDiagramData& d) { d.layers[0].name = repeat("a", 41); }, 31},
      {"layer name with a line feed", [](WorkDiagramData& d) { d.layers[0].name = "a\nb"; }, 31},
      {"node id starts with a digit", [](WorkDiagramData& d) { d.nodes[2].id = "1db"; }, 32},
      {"node id holds a hyphen", [](WorkDiagramData& d) { d.nodes[2].id = "main-db"; }, 32},
      {"node id of 33 letters", [](WorkDiagramData& d) { d.nodes[2].id = repeat("a", 33); }, 32},
      {"node id of 32 letters", [](WorkDiagramData& d) { d.nodes.push_back(node(repeat("a", 32))); }, 0},
      {"node id repeated", [](WorkDiagramData& d) { d.nodes[2].id = "api"; }, 32},
      {"node id equal to a layer id", [](WorkDiagramData& d) { d.nodes.push_back(node("front")); }, 0},
      {"node name 64 characters", [](WorkDiagramData& d) { d.nodes[0].name = repeat("\xC3\xA9", 64); }, 0},
      {"node name 65 characters", [](WorkDiagramData& d) { d.nodes[0].name = repeat("a", 65); }, 32},
      {"node name of 30 characters", [](WorkDiagramData& d) { d.nodes[0].name = repeat("a", 30); }, 0},
      {"node note 121 characters", [](WorkDiagramData& d) { d.nodes[0].note = repeat("a", 121); }, 32},
      {"node note blank", [](WorkDiagramData& d) { d.nodes[0].note = "  "; }, 32},
      {"vendor host", [](WorkDiagramData& d) { d.nodes[0].vendor = "example.com"; }, 0},
      {"vendor in capitals", [](WorkDiagramData& d) { d.nodes[0].vendor = "Example.com"; }, 32},
      {"unknown layer", [](WorkDiagramData& d) { d.nodes[0].layer = "middle"; }, 33},
      {"layer named only by a node id", [](WorkDiagramData& d) { d.nodes[0].layer = "api"; }, 33},
      {"edge label 41 characters", [](WorkDiagramData& d) { d.edges[0].label = repeat("a", 41); }, 34},
      {"edge to an unknown node", [](WorkDiagramData& d) { d.edges[1].to = "cache"; }, 35},
      {"edge from a layer", [](WorkDiagramData& d) { d.edges[1].from = "back"; }, 35},
      {"edge from a node to itself", [](WorkDiagramData& d) { d.edges.push_back({"db", "db", std::nullopt}); }, 36},
      {"same ends, one labelled and one not",
       [](WorkDiagramData& d) { d.edges.push_back({"web", "api", std::nullopt}); }, 0},
      {"same ends and label", [](WorkDiagramData& d) { d.edges.push_back({"web", "api", "calls"}); }, 36},
      {"same ends, both unlabelled", [](WorkDiagramData& d) { d.edges.push_back({"api", "db", std::nullopt}); }, 36},
      {"reverse direction", [](WorkDiagramData& d) { d.edges.push_back({"db", "api", std::nullopt}); }, 0},
      {"first broken rule wins",
       [](WorkDiagramData& d) {
         // Breaks rule 33 and, with the next line, rule 35; the lower number is expected.
         d.nodes[0].layer = "nowhere";
         d.edges[0].to = "nobody";
       },
       33},
  };
  for (const auto& c : cases) {
    auto d = base_diagram();
    c.edit(d);
    EXPECT_EQ(diagram_rule(d), c.rule) << c.name;
  }
}

int code_rule(WorkCodeData code) {
  const auto verdict = validate_work_object_fields(code, 0, false);
  return verdict.check ? 0 : verdict.rule;
}

TEST(CodeObject, LanguageIsExact) {
  EXPECT_EQ(code_rule({"rust", "fn main() {}", {}}), 0);
  EXPECT_EQ(code_rule({"dockerfile", "FROM x", {}}), 0);
  EXPECT_EQ(code_rule({"Rust", "fn main() {}", {}}), 37);
  EXPECT_EQ(code_rule({"rust ", "fn main() {}", {}}), 37);
  EXPECT_EQ(code_rule({"shell", "ls", {}}), 37);
}

TEST(CodeObject, TextLinesAndNotes) {
  const std::string lines400 = repeat("x\n", 400);
  struct Case {
    const char* name;
    std::string text;
    // A note gives its first line, last line and text. Lines count from 1 and both ends are
    // included: "a\nb\nc\n" has 3 lines, so 3 to 3 passes while 0 to 2 and 2 to 4 break rule 40.
    std::vector<WorkCodeNote> notes;
    int rule;
  };
  const Case cases[] = {
      {"400 lines and a final feed", lines400, {}, 0},
      {"400 lines without a final feed", repeat("x\n", 399) + "x", {}, 0},
      {"CRLF line ends", repeat("x\r\n", 3), {}, 38},  // a carriage return is a refused control character
      {"a 401st line", lines400 + "x", {}, 38},
      {"an empty 401st line before text", lines400 + "\nx", {}, 38},
      {"empty", "", {}, 38},
      {"blank", " \n ", {}, 38},
      {"16,384 bytes", repeat("a", 16384), {}, 0},
      {"16,385 bytes", repeat("a", 16385), {}, 38},
      {"note on line 3", "a\nb\nc\n", {{3, 3, "third"}}, 0},
      {"note from line 0", "a\nb\nc\n", {{0, 2, "x"}}, 40},
      {"note backwards", "a\nb\nc\nd\ne", {{5, 4, "x"}}, 40},
      {"note past the end", "a\nb\nc\n", {{2, 4, "x"}}, 40},
      {"note text 160 characters", "a", {{1, 1, repeat("n", 160)}}, 0},
      {"note text 161 characters", "a", {{1, 1, repeat("n", 161)}}, 41},
      {"note text two lines", "a", {{1, 1, "x\ny"}}, 41},
      {"25 notes", "a", std::vector<WorkCodeNote>(25, {1, 1, "x"}), 39},
      {"24 notes", "a", std::vector<WorkCodeNote>(24, {1, 1, "x"}), 0},
  };
  // The language is a fixed accepted one, which keeps rule 37 out of these results.
  for (const auto& c : cases) EXPECT_EQ(code_rule({"text", c.text, c.notes}), c.rule) << c.name;
}

// A final line feed closes the last line and does not open another, so "a" and "a\n" both count 1.
// An empty line inside the text counts: "a\n\nb\n" has 3.
TEST(CodeLines, Counting) {
  EXPECT_EQ(count_text_lines(""), 0u);
  EXPECT_EQ(count_text_lines("a"), 1u);
  EXPECT_EQ(count_text_lines("a\n"), 1u);
  EXPECT_EQ(count_text_lines("a\r\nb"), 2u);
  EXPECT_EQ(count_text_lines("\n"), 1u);
  EXPECT_EQ(count_text_lines("a\n\nb\n"), 3u);
}

}  // namespace
