/*
 * Compares the plain text drawn from each kind of work artifact with an exact expected string.
 * Helpers and local values build the larger artifacts, a table pairs each artifact with its text,
 * and one loop runs the extraction over the table. Each piece of text that is kept starts with a
 * line feed, so an artifact with nothing to say gives an empty string. Many artifacts also carry
 * fields that are missing from the expected text, which pins down what the extraction leaves out
 * as well as what it keeps.
 */
#include <gtest/gtest.h>

#include <string>

#include "nomvel/core/work/plain_text.hpp"

namespace work_plain_text_test {

using namespace nomvel::core::work;

// The middle dot between joined texts, spelled out as its two bytes.
const std::string kDot = " \xC2\xB7 ";

// Fixes the two columns and lets the rows vary. Of the columns only the names reach the expected
// text; the EUR currency of the second does not. The rows arrive by value, so their cells can be
// moved out.
WorkSheetData sheet(std::vector<std::vector<std::string>> rows) {
  WorkSheetData s;
  s.columns = {{"Name", WorkSheetColumnKindV1::Text, {}, {}, {}}, {"Price", WorkSheetColumnKindV1::Money, {}, "EUR", {}}};
  for (auto& cells : rows) s.rows.push_back({std::move(cells), {}, {}});
  return s;
}

// Varies just the noun and the reference, which share the first line of the text. The state,
// people, labels and url are filled in although no expected text contains them: if the extraction
// began to include one, the subject rows would fail.
WorkSubjectData subject(std::string noun, std::optional<std::string> reference) {
  WorkSubjectData s;
  s.noun = std::move(noun);
  s.reference = std::move(reference);
  s.title = "Crash on start";
  s.state = WorkSubjectStateV1{"Open", WorkSubjectToneV1::Active};
  s.people = {{"Author", "Ana"}};
  s.labels = {"bug"};
  s.url = "https://git.example.com/i/7";
  return s;
}

TEST(PlainText, PiecesInOrder) {
  WorkProjectData project;
  project.name = "Ledger";
  project.summary = "Books";
  project.root = "/srv/ledger";
  // The two entries end up on one line joined by the dot, and the version 1.78 is not part of it.
  project.stack = {{"Rust", "1.78", {}, {}, {}}, {"Postgres", {}, {}, {}, {}}};
  project.tree = {{"src", WorkProjectEntryKindV1::Folder, 0}};
  // A script reads as its name, a colon and its command. The second has an empty name and still
  // keeps the colon, giving ": make".
  project.scripts = {{"test", "cargo test", {}}, {"", "make", {}}};

  // With no stack there is nothing to join, and the expected text has no blank line in its place.
  WorkProjectData bare_project = project;
  bare_project.stack.clear();
  bare_project.scripts.clear();

  WorkSubjectData with_facts = subject("Pull request", "#42");
  with_facts.summary = "Adds a retry.";
  with_facts.facts = {{"Files", "3"}};

  WorkPickV1 pick;
  pick.name = "Tent";
  pick.subtitle = "2 people";
  pick.price = WorkPriceV1{"\xE2\x82\xAC" "120", "120", "EUR", {}};
  pick.why = "Lightest";
  pick.tags = {"light"};

  WorkListItemV1 quoted;
  quoted.title = "Reply";
  quoted.detail = "Soon";
  quoted.from = WorkListFromV1{"mail.example", {}, "Ana", {}, "Can you?", "https://mail.example/1"};
  // Copied once the sender is complete, so the second item differs in its title and its missing
  // quote alone. Host, name and url remain set, and the expected text shows that only the quote is
  // taken from them.
  WorkListItemV1 unquoted = quoted;
  unquoted.title = "Call";
  unquoted.from->quote.reset();

  WorkPlanStepV1 step;
  step.title = "Fly";
  step.detail = "06:10";
  step.cost = "80";

  WorkPlotData plot;
  // The second series has no points and its name is still listed. Points and headline stay out of
  // the text.
  plot.series = {{"2023", {{"Q1", "1", {}}}}, {"2024", {}}};
  plot.basis = "Public reports";
  plot.headline = WorkLabelledV1{"Growth", "12%"};

  WorkDiagramData diagram;
  diagram.nodes = {{"a", "Web", WorkDiagramNodeKind::Client, "web.example", "Browser", {}},
                   {"b", "API", WorkDiagramNodeKind::Service, {}, {}, {}}};
  // Only the first edge has a label, "calls"; the edge back adds no line.
  diagram.edges = {{"a", "b", "calls"}, {"b", "a", {}}};

  // The three cells cover what a cell can add: a text value with its note gives two lines, a
  // measurement gives its note "ms" but not the 12, and a presence value without a note gives
  // nothing.
  WorkCell text_cell{WorkTextValue{"Fast"}, {0}, "measured", false};
  WorkCell number_cell{WorkMeasurementValue{"12"}, {}, "ms", false};
  WorkCell bare_cell{WorkPresenceValue{true}, {}, {}, false};

  WorkFinding finding{"It ships", {}, {}, WorkConfidence::Supported, "Since May", false};

  struct Case {
    const char* name;
    WorkArtifactDataV1 data;
    std::string text;
  };
  // Empty pieces are dropped after joining, not before. In the sheet case the row without cells
  // and the row with one empty cell both join to nothing and vanish, while two empty cells join to
  // the bare dot and stay as a line. Texts keep their own line feeds, so code ending in one is
  // followed by a blank line before its note. A noun is cut at its trailing spaces when no
  // reference follows it.
  const Case cases[] = {
      {"diff", WorkDiffData{"src/main.rs", "rust", "Retry once", {{1, 1, {{WorkDiffOpV1::Add, "retry();"}}}}},
       "\nsrc/main.rs\nRetry once"},
      {"draft", WorkDraftData{WorkDraftDestinationV1::Email, "Ana", "Q3", "Numbers\nare in", "https://m.example"},
       "\nQ3\nNumbers\nare in"},
      {"draft without a subject", WorkDraftData{WorkDraftDestinationV1::Slack, {}, {}, "Shipped", {}}, "\nShipped"},
      {"project", project, "\nLedger\nBooks\nRust" + kDot + "Postgres\ntest: cargo test\n: make"},
      {"project without stack or scripts", bare_project, "\nLedger\nBooks"},
      {"media", WorkMediaData{WorkMediaKindV1::Video, "https://v.example/1", "Keynote", {}, {}, "1:00", {}}, "\nKeynote"},
      {"media without a title", WorkMediaData{WorkMediaKindV1::Image, "https://v.example/1.png", {}, {}, {}, {}, {}}, ""},
      {"subject without a reference", subject("Issue", {}), "\nIssue\nCrash on start"},
      {"subject whose noun ends in spaces", subject("Issue  ", {}), "\nIssue\nCrash on start"},
      {"subject with an empty reference", subject("Issue", ""), "\nIssue\nCrash on start"},
      {"subject with a reference", with_facts, "\nPull request #42\nCrash on start\nAdds a retry.\nFiles: 3"},
      {"sheet", sheet({{"Acme", "12"}, {}, {""}, {"", ""}, {"Bolt", ""}}),
       "\nName\nPrice\nAcme" + kDot + "12\n" + kDot + "\nBolt" + kDot},
      {"reply", WorkReplyData{"Done", "All good.", {{"Cost", "\xE2\x82\xAC" "9", "net"}, {"", "7", {}}}, {"One", ""}},
       "\nDone\nAll good.\nCost: \xE2\x82\xAC" "9\n: 7\nOne"},
      {"picks", WorkPicksData{WorkPickFacetV1::Product, {pick}}, "\nTent\n2 people\n\xE2\x82\xAC" "120\nLightest"},
      {"plan", WorkPlanData{{step}, WorkLabelledV1{"Total", "80"}, false, false}, "\nFly\n06:10"},
      {"list", WorkListData{WorkListStyleV1::Messages, {quoted, unquoted}}, "\nReply\nSoon\nCan you?\nCall\nSoon"},
      {"plot", plot, "\n2023\n2024\nPublic reports"},
      {"diagram", diagram, "\nWeb\nBrowser\nAPI\ncalls"},
      {"code", WorkCodeData{"python", "print(1)\n", {{1, 1, "Prints"}}}, "\nprint(1)\n\nPrints"},
      {"answer", WorkAnswerData{"## Yes\nIt works."}, "\n## Yes\nIt works."},
      {"collection",
       WorkEvidenceCollectionData{"Two sources", {{"Acme", "maker", {}, {}, {}, false}}, {{0, "Spec sheet", "spec", {}}}},
       "\nTwo sources\nAcme\nSpec sheet"},
      {"matrix",
       WorkComparisonMatrixData{{{"Acme", {}, {}, {}, {}, false}},
                                {{"Speed", WorkTextCriterion{}}},
                                {{text_cell, number_cell, bare_cell}},
                                {"Measured in May"}},
       "\nAcme\nSpeed\nFast\nmeasured\nms\nMeasured in May"},
      {"findings", WorkFindingsData{{{"Acme", {}, {}, {}, {}, false}}, {finding}}, "\nAcme\nIt ships\nSince May"},
      {"page card", WorkBrowserResourcePreviewData{"Docs", "https://docs.example", "The manual."}, "\nDocs\nThe manual."},
      {"empty plan", WorkPlanData{}, ""},
      {"document", WorkDocumentData{{"A", "B"}, {}}, "\nA\nB"},
      {"document without paragraphs", WorkDocumentData{}, ""},
      {"document of empty paragraphs", WorkDocumentData{{"", ""}, {}}, ""},
      {"table", WorkTableData{{"Name", "Size"}, {{"Acme", ""}, {"Bolt", "2"}}}, "\nName\nSize\nAcme\nBolt\n2"},
      {"comparison", WorkComparisonData{{"Speed", "Price"}, {{"Acme", {"fast", "high"}}, {"Bolt", {"", "low"}}}},
       "\nSpeed\nPrice\nAcme\nfast\nhigh\nBolt\nlow"},
      {"chart without an x label", WorkChartData{"", "Sales", {{"2024", {{"Q1", "1", {}}}}}, {}, false}, "\nSales"},
      {"checklist", WorkChecklistData{{{"Pack", true}, {"Lock up", false}}}, "\nPack\nLock up"},
  };
  // The case name is printed on a mismatch, since the texts alone often do not tell which artifact
  // they came from.
  for (const auto& c : cases) EXPECT_EQ(work_artifact_plain_text(c.data), c.text) << c.name;
}

}  // namespace
