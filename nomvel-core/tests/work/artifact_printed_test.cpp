// The writer's side of artifact data and the records it holds: the printed object form with its members sorted by
// name, what each writer leaves out, and the reader's messages for the values a writer never produces.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_rows.hpp"
#include "nomvel/core/notes.hpp"
#include "nomvel/core/work/artifact_json.hpp"
#include "nomvel/core/work/objects_json.hpp"
#include "nomvel/core/work/plan_json.hpp"

namespace nomvel::core::work {
namespace work_artifact_printed_test {

using resources::DocumentAttrs;
using resources::DocumentMark;
using resources::DocumentMarkAttrs;
using resources::DocumentNode;
using resources::NoteDocument;
using test_support::kRead;
using test_support::refusal;

// The names stand in the order the reader lists them in its unknown variant message, and that
// message is compared letter for letter. A kind that is added, renamed or moved there must change
// here too; the row that reads `Plan` with a capital is the one that uses this text.
constexpr std::string_view kKindNames =
    "`document`, `table`, `comparison`, `chart`, `checklist`, `evidence_collection`, `comparison_matrix`, `findings`, "
    "`browser_resource_preview`, `diagram`, `code`, `answer`, `reply`, `picks`, `plan`, `list`, `sheet`, `plot`, "
    "`diff`, `draft`, `project`, `media`, `subject`";

// Only the title is set, so the printed step shows what the other members default to: step("Pack")
// prints as {"kind":"task","title":"Pack"}, with the default kind written out and the rest left
// out.
WorkPlanStepV1 step(std::string title) {
  WorkPlanStepV1 s;
  s.title = std::move(title);
  return s;
}

// Each value is written, compared with its text byte for byte, then read back and compared with
// the value it came from. The sorting reaches nested records as well: `label` comes before `value`
// in a plan's total, and `kind` before `path` in a project's tree entry.
TEST(ArtifactPrinted, MembersSortedByNameAtEveryLevel) {
  WorkFindingsData findings;
  // Of the six values only the claim and the confidence reach the text; the two empty optionals,
  // the empty list and the false flag are left out.
  findings.items.push_back(WorkFinding{"C", std::nullopt, {}, WorkConfidence::Inferred, std::nullopt, false});
  WorkProjectData project;
  project.name = "N";
  project.summary = "S";
  project.root = "/r";
  project.tree.push_back(WorkProjectEntryV1{"src", WorkProjectEntryKindV1::Folder, std::nullopt});
  // Empty lists are not all treated alike. A plan without steps still prints "steps":[] and an
  // empty comparison matrix prints its three lists, while an evidence collection drops both of its
  // empty lists and prints only its summary. False flags and an absent total or formatted text are
  // dropped too, so an unset flag and a false one look the same in print.
  const std::pair<WorkArtifactDataV1, std::string_view> rows[] = {
      {WorkPlanData{{step("Pack")}, WorkLabelledV1{"Total", "3 h"}, true, true},
       R"({"calendar":true,"checkable":true,"kind":"plan","steps":[{"kind":"task","title":"Pack"}],)"
       R"("total":{"label":"Total","value":"3 h"}})"},
      {WorkPlanData{{step("Pack")}, std::nullopt, false, false},
       R"({"kind":"plan","steps":[{"kind":"task","title":"Pack"}]})"},
      {WorkPlanData{}, R"({"kind":"plan","steps":[]})"},
      {WorkAnswerData{"**Yes**"}, R"({"kind":"answer","markdown":"**Yes**"})"},
      {WorkDocumentData{{"P"}, std::nullopt}, R"({"kind":"document","paragraphs":["P"]})"},
      {WorkComparisonMatrixData{}, R"({"cells":[],"criteria":[],"kind":"comparison_matrix","subjects":[]})"},
      {WorkEvidenceCollectionData{"S", {}, {}}, R"({"kind":"evidence_collection","summary":"S"})"},
      {findings, R"({"items":[{"claim":"C","confidence":"inferred"}],"kind":"findings"})"},
      {project, R"({"kind":"project","name":"N","root":"/r","summary":"S","tree":[{"kind":"folder","path":"src"}]})"},
  };
  for (const auto& [value, printed] : rows) {
    const auto written = write_work_artifact_data(value);
    // ASSERT ends the test here because the next line dereferences the result. The comparisons use
    // EXPECT, so a wrong text in one row does not hide the rows after it.
    ASSERT_TRUE(written) << printed;
    EXPECT_EQ(*written, printed);
    // Only the set of members carries meaning: the printed form reads back as the same artifact.
    const auto back = json::read<WorkArtifactDataV1>(*written, json::work_conventions);
    ASSERT_TRUE(back) << printed << ": " << back.error().to_string();
    EXPECT_EQ(*back, value) << printed;
  }
}

TEST(ArtifactPrinted, RefusedOnlyPastTheReadersNesting) {
  DocumentNode deep;
  deep.type = "blockquote";
  // Each pass puts the tree so far inside a new quote, so 200 passes around the first node give
  // 201 nodes, one inside the other. In the text each step down opens an object and a `content`
  // array, which makes 401 open brackets for the tree alone.
  for (int i = 0; i < 200; ++i) {
    DocumentNode parent;
    parent.type = "blockquote";
    parent.content.push_back(std::move(deep));
    // The tree was moved into `parent` one line above, so `deep` must get a whole new value here
    // before the next pass moves from it again.
    deep = std::move(parent);
  }
  // The paragraphs are short and plain, so the refusal can come only from the depth of the
  // formatted tree.
  WorkDocumentData document{{"P"}, NoteDocument{1, std::move(deep)}};
  const auto written = write_work_artifact_data(document);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "recursion limit exceeded");
}

// Values the writer never produces but the reader takes, each with what it reads as; the array form is a stored
// record's.
TEST(ArtifactPrinted, ReaderTakesWhatTheWriterLeavesOut) {
  // The options are part of the row because the rows do not share one set of reading rules: the
  // object texts use the Work conventions and the array text uses the stored ones.
  struct Row {
    std::string_view text;
    json::ReadOptions options;
    WorkArtifactDataV1 value;
  };
  // In each row a false flag, a null or an empty list must read as the default-constructed value,
  // the same as if the key were absent. In the array form the tag comes first and the members
  // follow by position: steps, total, checkable, calendar. The absent total therefore needs its
  // null, to keep the two flags after it in place.
  const Row rows[] = {
      {R"({"kind":"plan","steps":[],"checkable":false,"calendar":false,"total":null})", json::work_conventions,
       WorkPlanData{}},
      {R"({"kind":"document","paragraphs":[],"formatted":null})", json::work_conventions, WorkDocumentData{}},
      {R"({"kind":"findings","items":[],"subjects":[]})", json::work_conventions, WorkFindingsData{}},
      {R"(["plan",[],null,false,false])", json::persisted, WorkPlanData{}},
  };
  for (const auto& row : rows) {
    const auto read = json::read<WorkArtifactDataV1>(row.text, row.options);
    ASSERT_TRUE(read) << row.text << ": " << read.error().to_string();
    EXPECT_EQ(*read, row.value) << row.text;
  }
}

// The array form is a stored record's: read by the stored-record rules.
template <class T>
std::string stored_refusal(std::string_view text) {
  // A successful read gives the kRead text instead of an error, so one table can hold accepted
  // forms beside refused ones. The row for ["paragraph"] relies on this.
  auto r = json::read<T>(text, json::persisted);
  return r ? std::string(kRead) : r.error().message;
}

using Refusal = std::string (*)(std::string_view);
// Holding a function pointer in place of a type lets one table cover readers of many record types,
// since refusal<T> and stored_refusal<T> can both be stored here.
struct RefusalRow {
  Refusal read;
  std::string_view text;
  // An owned string, because the row for an unknown kind joins its message with kKindNames while
  // the table is built; the other rows are plain literals.
  std::string message;
};

// Range rows use the first number that does not fit: 4294967296 for u32, 256 for u8, 2147483648
// for i32. In the array form of a tagged record the tag is not counted, so ["plan"] has length 0
// of 4. A DocumentNode has no such tag: [] is 0 of 5, and ["paragraph"] reads, since only the
// first element is required.
const RefusalRow kRefusals[] = {
    // The artifact envelope and bodies.
    {&refusal<WorkArtifactDataV1>, R"({"kind":"plan"})", "missing field `steps`"},
    {&refusal<WorkArtifactDataV1>,
     R"({"kind":"project","name":"N","summary":"S","root":"/r","tree":[],"more":4294967296})",
     "invalid value: integer `4294967296`, expected u32"},
    {&refusal<WorkArtifactDataV1>,
     R"({"kind":"media","medium":"video","url":"https://v.example/","start_secs":4294967296})",
     "invalid value: integer `4294967296`, expected u32"},
    {&refusal<WorkArtifactDataV1>, R"({"kind":"Plan","steps":[]})",
     "unknown variant `Plan`, expected one of " + std::string(kKindNames)},
    {&refusal<WorkArtifactDataV1>, R"({"kind":"plan","steps":[],"title":"T"})",
     "unknown field `title`, expected one of `steps`, `total`, `checkable`, `calendar`"},
    {&refusal<WorkArtifactDataV1>, R"({"kind":"answer","markdown":"m","title":"T"})",
     "unknown field `title`, expected `markdown`"},
    {&refusal<WorkArtifactDataV1>, R"({"kind":"plan","steps":5})", "invalid type: integer `5`, expected a sequence"},
    {&refusal<WorkArtifactDataV1>, "null", "invalid type: null, expected internally tagged enum WorkArtifactDataV1"},
    {&stored_refusal<WorkArtifactDataV1>, R"(["plan"])",
     "invalid length 0, expected struct variant WorkArtifactDataV1::Plan with 4 elements"},
    // Rich documents.
    {&refusal<DocumentNode>, R"({"type":"paragraph","children":[]})",
     "unknown field `children`, expected one of `type`, `content`, `text`, `attrs`, `marks`"},
    {&refusal<DocumentNode>, R"({"text":"a"})", "missing field `type`"},
    {&stored_refusal<DocumentNode>, R"(["paragraph"])", std::string(kRead)},
    {&stored_refusal<DocumentNode>, "[]", "invalid length 0, expected struct DocumentNode with 5 elements"},
    {&refusal<DocumentMarkAttrs>, R"({"target":"x"})", "unknown field `target`, expected `href`"},
    {&refusal<NoteDocument>, R"({"version":256,"document":{"type":"doc"}})",
     "invalid value: integer `256`, expected u8"},
    {&refusal<DocumentAttrs>, R"({"start":2147483648})", "invalid value: integer `2147483648`, expected i32"},
    // Plan proposals.
    {&refusal<proposal::WorkNodeProposal>, R"({"key":300,"objective":"o","dependencies":[],"outputs":[]})",
     "invalid value: integer `300`, expected u8"},
    {&refusal<proposal::WorkNodeProposal>, R"({"key":1,"objective":"o","dependencies":[-1],"outputs":[]})",
     "invalid value: integer `-1`, expected u8"},
    {&refusal<proposal::WorkNodeProposal>, R"({"key":1,"objective":"o","outputs":[]})", "missing field `dependencies`"},
    {&refusal<WorkExpectedOutput>, R"({"name":"n","description":"d","review":"Mechanical"})",
     "unknown variant `Mechanical`, expected one of `mechanical`, `source_mapped_needs_review`, `user_acceptance`"},
    // The records of charts, plots, diagrams, code and findings.
    {&refusal<WorkChecklistItem>, R"({"text":"Pack"})", "missing field `completed`"},
    {&refusal<WorkDiffHunkV1>, R"({"old_start":4294967296,"new_start":1,"lines":[]})",
     "invalid value: integer `4294967296`, expected u32"},
    {&refusal<WorkDiagramEdge>, R"({"from":"a","to":"b","kind":"sync"})",
     "unknown field `kind`, expected one of `from`, `to`, `label`"},
    {&refusal<WorkDiffLineV1>, R"({"op":"remove","text":"a"})",
     "unknown variant `remove`, expected one of `ctx`, `add`, `del`"},
    {&refusal<WorkCodeNote>, R"({"from":1,"text":"t"})", "missing field `to`"},
    {&refusal<WorkFinding>, R"({"claim":"C","confidence":"likely"})",
     "unknown variant `likely`, expected one of `supported`, `inferred`, `unverified`, `contradicted`"},
};

TEST(ArtifactPrinted, ReaderMessages) {
  for (const auto& row : kRefusals) EXPECT_EQ(row.read(row.text), row.message) << row.text;
}

// Unlike the sorted artifact form, these writers keep the order type, content, text, attrs, marks.
// A node leaves out its empty members.
TEST(RichDocumentWriters, MembersInDeclarationOrderByTheirRules) {
  DocumentNode child;
  child.type = "text";
  child.text = "a";
  DocumentNode parent;
  parent.type = "paragraph";
  // The child is copied, not moved, because it is written on its own below and used again in the
  // full node.
  parent.content.push_back(child);
  EXPECT_EQ(resources::write_document_node(child), R"({"type":"text","text":"a"})");
  EXPECT_EQ(resources::write_document_node(parent), R"({"type":"paragraph","content":[{"type":"text","text":"a"}]})");

  DocumentNode full;
  full.type = "heading";
  full.content.push_back(child);
  full.text = "t";
  // Only the level is set. Attributes print their absent members as null, where a node or a mark
  // leaves them out.
  full.attrs = DocumentAttrs{.level = 2};
  full.marks.push_back(DocumentMark{"bold", std::nullopt});
  EXPECT_EQ(resources::write_document_node(full),
            R"({"type":"heading","content":[{"type":"text","text":"a"}],"text":"t",)"
            R"("attrs":{"start":null,"level":2,"resource":null},"marks":[{"type":"bold"}]})");

  EXPECT_EQ(resources::write_document_attrs(DocumentAttrs{.level = 2}), R"({"start":null,"level":2,"resource":null})");
  EXPECT_EQ(resources::write_document_mark_attrs(DocumentMarkAttrs{}), "{}");
  // Attributes that are present but empty still print as {}, while a mark without attributes has
  // no `attrs` key at all. The two are different values, and the text keeps them apart.
  EXPECT_EQ(resources::write_document_mark(DocumentMark{"link", DocumentMarkAttrs{}}), R"({"type":"link","attrs":{}})");
  EXPECT_EQ(resources::write_document_mark(DocumentMark{"bold", std::nullopt}), R"({"type":"bold"})");
  EXPECT_EQ(resources::write_note_document(NoteDocument{1, parent}),
            R"({"version":1,"document":{"type":"paragraph","content":[{"type":"text","text":"a"}]}})");

  // Attributes read back equal whether the absent members are left out or null.
  for (const std::string_view text : {R"({"level":2})", R"({"start":null,"level":2,"resource":null})"}) {
    const auto read = json::read<DocumentAttrs>(text, json::work_conventions);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(*read, DocumentAttrs{.level = 2}) << text;
  }
}

// json::write keeps declaration order, so `kind` comes first and `nodes` before `edges`. What is
// left out depends on the record: an unfinished checklist item prints "completed":false and an
// empty series prints "points":[], but a plot point without a value prints its x alone.
TEST(ArtifactRecordWriters, LeftOutMembersAndWhatReadsTheSame) {
  WorkDiagramData unlinked;
  unlinked.edges.push_back(WorkDiagramEdge{"x", "y", std::nullopt});
  struct Row {
    std::string written;
    std::string_view expected;
  };
  const Row rows[] = {
      {json::write(WorkChecklistItem{"Pack", false}), R"({"text":"Pack","completed":false})"},
      {json::write(WorkPlotPointV1{"Mon", std::nullopt, std::nullopt}), R"({"x":"Mon"})"},
      {json::write(WorkDiagramNode{"a", "A", WorkDiagramNodeKind::Client, std::nullopt, std::nullopt, std::nullopt}),
       R"({"id":"a","name":"A","kind":"client"})"},
      {json::write(WorkChartSeries{"S", {}}), R"({"name":"S","points":[]})"},
      {json::write(proposal::WorkNodeProposal{1, "o", {}, {}}),
       R"({"key":1,"objective":"o","dependencies":[],"outputs":[]})"},
      // An edge between boxes the diagram does not hold is still a record; the object checks judge it.
      {json::write(WorkArtifactDataV1(unlinked)), R"({"kind":"diagram","nodes":[],"edges":[{"from":"x","to":"y"}]})"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.written, row.expected);

  const auto gap = json::read<WorkPlotPointV1>(R"({"x":"Mon","y":null})", json::work_conventions);
  ASSERT_TRUE(gap);
  // The extra parentheses are needed: the preprocessor does not group by braces, so the commas in
  // the initializer would otherwise split the macro's arguments.
  EXPECT_EQ(*gap, (WorkPlotPointV1{"Mon", std::nullopt, std::nullopt}));
  const auto edge = json::read<WorkArtifactDataV1>(R"({"kind":"diagram","nodes":[],"edges":[{"from":"x","to":"y"}]})",
                                                   json::work_conventions);
  ASSERT_TRUE(edge) << edge.error().to_string();
  EXPECT_EQ(*edge, WorkArtifactDataV1(unlinked));
  const auto node = json::read<proposal::WorkNodeProposal>(
      R"({"key":1,"objective":"o","dependencies":[],"outputs":[]})", json::work_conventions);
  ASSERT_TRUE(node);
  // The list may be empty, but its key may not be missing: the refusal table above has the same
  // record without `dependencies`.
  EXPECT_TRUE(node->dependencies.empty());
}

}  // namespace work_artifact_printed_test
}  // namespace nomvel::core::work
