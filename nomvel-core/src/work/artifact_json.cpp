// The JSON of a Work artifact. The union's variants list their fields in the order they are written; optional
// members are left out when absent, lists when empty and flags when false, apart from the keys that a kind always
// carries.

#include "nomvel/core/work/artifact_json.hpp"

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/notes.hpp"
#include "nomvel/core/work/objects_json.hpp"
#include "nomvel/core/work/plan_json.hpp"
#include "nomvel/core/work/revision.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::core::work {

namespace {
// First argument of nearly all declarations below, next to the type's name. The string is the same
// for types in the C++ namespace work and in work::artifact, so it does not follow where a type is
// declared. Moving or renaming a C++ type leaves it as it is. The last declaration, for
// WorkObjectBasis, passes a different path.
constexpr std::string_view kArtifact = "nomvel_core::work::artifact";

using json::omit_when_empty;
using json::omit_when_false;
using json::omit_when_none;
using json::required;
}  // namespace

// Both keys are required, so there is no short form of a link that names just the extraction or
// just the source.
NOMVEL_JSON_TYPE(WorkEvidenceLink) {
  using R = WorkEvidenceLink;
  // A function-local static is built on the first call and reused afterwards, and the language
  // makes concurrent first callers wait for it. The declarations below follow the same pattern.
  // Keys are string literals apart from the member pointers, so renaming a C++ member changes the
  // pointer here while the JSON key stays as it was.
  static const auto& decl = json::record<R>(kArtifact, "WorkEvidenceLink")
                                .field("extraction_id", &R::extraction_id, required,
                                       " Reference to a source in the original persisted extraction, never a URL\n"
                                       " invented by an artifact-producing model.")
                                .field("source_id", &R::source_id, required)
                                .build();
  // The reference stays usable after the return because decl has static storage, so callers share
  // one declaration instead of building a copy.
  return decl;
}

// Only the name is always present, so the smallest subject is {"name":"SQLite"}. In written text a
// missing media_attempted stands for false, and a missing image_candidates for an empty list.
NOMVEL_JSON_TYPE(WorkSubject) {
  using R = WorkSubject;
  // The omission rule has to fit the kind of member: none for optionals, empty for lists, false
  // for flags. Changing a rule to required would add a key to text that has so far been written
  // without it.
  static const auto& decl =
      json::record<R>(kArtifact, "WorkSubject",
                      " A named thing the work is about: a library, a listing, a flight, a concept.")
          .field("name", &R::name, required)
          .field("descriptor", &R::descriptor, omit_when_none)
          .field("homepage", &R::homepage, omit_when_none)
          .field("image_candidates", &R::image_candidates, omit_when_empty)
          .field("record_media", &R::record_media, omit_when_none)
          .field("media_attempted", &R::media_attempted, omit_when_false)
          .build();
  return decl;
}

// An entry ties one evidence link to a title and a role. When it belongs to no subject the subject
// key is absent, so a consumer must test for the key itself.
NOMVEL_JSON_TYPE(WorkSourceEntry) {
  using R = WorkSourceEntry;
  static const auto& decl = json::record<R>(kArtifact, "WorkSourceEntry")
                                .field("evidence", &R::evidence, required)
                                .field("title", &R::title, required)
                                .field("role", &R::role, required)
                                .field("subject", &R::subject, omit_when_none)
                                .build();
  return decl;
}

// Says what sort of value a criterion expects. Measurement and Rating carry the data needed to
// interpret their values, while Text and Presence need none and are therefore units, written with
// nothing but their tag: {"kind":"presence"}.
NOMVEL_JSON_TYPE(WorkCriterionKind) {
  using M = WorkMeasurementCriterion;
  using G = WorkRatingCriterion;
  // Internal tagging puts the tag in the same object as the variant's own fields, as in
  // {"kind":"measurement","unit":"kg","basis":"per item"}. A variant here can therefore have no
  // field called kind, since it would collide with the tag. The names are given in C++ style and
  // rename_all turns them into the written tags, so "Measurement" becomes "measurement".
  static const auto& decl =
      json::tagged_union<WorkCriterionKind>(kArtifact, "WorkCriterionKind", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .unit<WorkTextCriterion>("Text")
          .variant<M>("Measurement", {},
                      json::fields<M>().field("unit", &M::unit, required).field("basis", &M::basis, required))
          .variant<G>("Rating", {},
                      json::fields<G>().field("rubric", &G::rubric, required).field("scale_max", &G::scale_max,
                                                                                       required))
          .unit<WorkPresenceCriterion>("Presence")
          .build();
  return decl;
}

// The key kind appears at two levels: the outer one is this record's field, the inner one is the
// union's tag. A text criterion is {"name":"Licence","kind":{"kind":"text"}}, not
// {"name":"Licence","kind":"text"}.
NOMVEL_JSON_TYPE(WorkCriterion) {
  using R = WorkCriterion;
  static const auto& decl = json::record<R>(kArtifact, "WorkCriterion")
                                .field("name", &R::name, required)
                                .field("kind", &R::kind, required)
                                .build();
  return decl;
}

// Shares the tags text, measurement, rating and presence with WorkCriterionKind, but the two
// unions are separate and their payloads differ: a measurement criterion holds unit and basis, a
// measurement value only the number as text. Money and Unknown exist only on the value side. Money
// carries its own currency, so it can be read without a criterion.
NOMVEL_JSON_TYPE(WorkCellValue) {
  using M = WorkMoneyValue;
  // A price without a time of observation is {"kind":"money","amount":"12.50","currency":"EUR"};
  // observed_at appears only when set. Keeping a measurement as a decimal string also keeps its
  // form: "1.50" stays distinct from "1.5", which a floating-point number would lose. Unknown is
  // an explicit value with its own tag, so it differs from a presence of false.
  static const auto& decl =
      json::tagged_union<WorkCellValue>(kArtifact, "WorkCellValue", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<WorkTextValue>("Text", {}, json::fields<WorkTextValue>().field("text", &WorkTextValue::text, required))
          .variant<WorkMeasurementValue>(
              "Measurement", " Decimal string; the criterion supplies unit and basis.",
              json::fields<WorkMeasurementValue>().field("value", &WorkMeasurementValue::value, required))
          .variant<M>("Money", {},
                      json::fields<M>()
                          .field("amount", &M::amount, required)
                          .field("currency", &M::currency, required)
                          .field("observed_at", &M::observed_at, omit_when_none))
          .variant<WorkRatingValue>("Rating", {},
                                    json::fields<WorkRatingValue>().field("value", &WorkRatingValue::value, required))
          .variant<WorkPresenceValue>(
              "Presence", {}, json::fields<WorkPresenceValue>().field("present", &WorkPresenceValue::present, required))
          .unit<WorkUnknownValue>("Unknown")
          .build();
  return decl;
}

// Only value is always written. The other members qualify it, and each disappears when it has
// nothing to say.
NOMVEL_JSON_TYPE(WorkCell) {
  using R = WorkCell;
  // A plain cell is {"value":{"kind":"presence","present":true}}. Even an unknown cell keeps its
  // value key, as {"value":{"kind":"unknown"}}, because value is required. A cell with neither
  // evidence nor general_knowledge in its text has an empty evidence list and a false flag, which
  // is different from evidence that failed to load.
  static const auto& decl = json::record<R>(kArtifact, "WorkCell")
                                .field("value", &R::value, required)
                                .field("evidence", &R::evidence, omit_when_empty)
                                .field("note", &R::note, omit_when_none)
                                .field("general_knowledge", &R::general_knowledge, omit_when_false)
                                .build();
  return decl;
}

// Written as a bare string such as "inferred", not as an object with a kind tag, because this is
// an enumeration and not a union.
NOMVEL_JSON_TYPE(WorkConfidence) {
  // Each value pairs the C++ enumerator with its name before renaming. The pairing is by name, so
  // reordering the C++ enumerators does not alter the text, while editing a name here does.
  static const auto& decl = json::enumeration<WorkConfidence>(kArtifact, "WorkConfidence")
                                .rename_all(json::Rename::SnakeCase)
                                .value(WorkConfidence::Supported, "Supported")
                                .value(WorkConfidence::Inferred, "Inferred")
                                .value(WorkConfidence::Unverified, "Unverified")
                                .value(WorkConfidence::Contradicted, "Contradicted")
                                .build();
  return decl;
}

// The claim and its confidence are always written, so the smallest finding is {"claim":"It runs
// offline","confidence":"unverified"}. A finding without sources still states how well it is
// supported.
NOMVEL_JSON_TYPE(WorkFinding) {
  using R = WorkFinding;
  // The subject, evidence and general_knowledge keys are independent of confidence: this
  // declaration derives none of them from another, so a change to one does not update the rest.
  static const auto& decl = json::record<R>(kArtifact, "WorkFinding")
                                .field("claim", &R::claim, required)
                                .field("subject", &R::subject, omit_when_none)
                                .field("evidence", &R::evidence, omit_when_empty)
                                .field("confidence", &R::confidence, required)
                                .field("detail", &R::detail, omit_when_none)
                                .field("general_knowledge", &R::general_knowledge, omit_when_false)
                                .build();
  return decl;
}

// Store and Storage are two separate values, written "store" and "storage". Merging them or
// swapping their names would change the meaning of diagrams already written.
NOMVEL_JSON_TYPE(WorkDiagramNodeKind) {
  using K = WorkDiagramNodeKind;
  // Other is listed as an ordinary value, written "other". Nothing in this declaration marks it as
  // the fallback for a name that is not in the list.
  static const auto& decl = json::enumeration<K>(kArtifact, "WorkDiagramNodeKind")
                                .rename_all(json::Rename::SnakeCase)
                                .value(K::Client, "Client")
                                .value(K::Edge, "Edge")
                                .value(K::Gateway, "Gateway")
                                .value(K::Service, "Service")
                                .value(K::Worker, "Worker")
                                .value(K::Model, "Model")
                                .value(K::Store, "Store")
                                .value(K::Queue, "Queue")
                                .value(K::Cache, "Cache")
                                .value(K::Storage, "Storage")
                                .value(K::External, "External")
                                .value(K::Other, "Other")
                                .build();
  return decl;
}

// The id and the name have separate jobs: edges are matched by id, so a box can be renamed without
// touching them, but changing an id means changing each edge that uses it.
NOMVEL_JSON_TYPE(WorkDiagramNode) {
  using R = WorkDiagramNode;
  // The layer holds an id from the diagram's layers list, not the layer's display name. With a
  // layer {"id":"data","name":"Data tier"}, a node in it carries "layer":"data". A node outside
  // all layers has no such key.
  static const auto& decl = json::record<R>(kArtifact, "WorkDiagramNode")
                                .field("id", &R::id, required, " ASCII identifier edges refer to; never shown.")
                                .field("name", &R::name, required)
                                .field("kind", &R::kind, required)
                                .field("vendor", &R::vendor, omit_when_none,
                                       " A bare public host (no scheme, no path) whose icon marks the box; never a\n"
                                       " link or a navigation grant.")
                                .field("note", &R::note, omit_when_none)
                                .field("layer", &R::layer, omit_when_none, " A layer id of this diagram.")
                                .build();
  return decl;
}

// Both ends hold node ids. For nodes with ids "api" and "db", an arrow from the first to the
// second is {"from":"api","to":"db"}; swapping the two reverses it.
NOMVEL_JSON_TYPE(WorkDiagramEdge) {
  using R = WorkDiagramEdge;
  // Without a label the key is absent, so an unlabelled arrow is not written with an empty string
  // or null.
  static const auto& decl = json::record<R>(kArtifact, "WorkDiagramEdge")
                                .field("from", &R::from, required)
                                .field("to", &R::to, required)
                                .field("label", &R::label, omit_when_none)
                                .build();
  return decl;
}

// The id is what a node's layer member refers to and the name is the readable text. Both are
// required, so even a layer whose id would read well enough needs a name.
NOMVEL_JSON_TYPE(WorkDiagramLayer) {
  using R = WorkDiagramLayer;
  static const auto& decl = json::record<R>(kArtifact, "WorkDiagramLayer")
                                .field("id", &R::id, required)
                                .field("name", &R::name, required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkCodeNote) {
  using R = WorkCodeNote;
  // The keys from and to also occur in WorkDiagramEdge, where they name nodes. Here they are line
  // positions, so the two records are not interchangeable although their keys overlap.
  static const auto& decl = json::record<R>(kArtifact, "WorkCodeNote", " Lines `from..=to` of the code text, counted from 1.")
                                .field("from", &R::from, required)
                                .field("to", &R::to, required)
                                .field("text", &R::text, required)
                                .build();
  return decl;
}

// The payload of an artifact, with one variant for each kind of object. The tag decides how the
// remaining keys are read, and it is needed because payloads overlap: Table and Sheet both have
// columns and rows, while Checklist, Findings, Picks and List all have items. A new kind needs its
// own variant here as well as its C++ type.
NOMVEL_JSON_TYPE(WorkArtifactDataV1) {
  // Tags follow snake case, so "BrowserResourcePreview" is written "browser_resource_preview" and
  // "EvidenceCollection" "evidence_collection". Required lists are written even when empty: a
  // diagram with one box and no arrows keeps "edges":[] but drops layers. In a matrix of two
  // subjects and three criteria, cells has two rows of three, and cells[1][2] is the second
  // subject under the third criterion. Plot's flag is called knowledge while Chart's is
  // general_knowledge, so code that handles both must look for different keys.
  static const auto& decl =
      json::tagged_union<WorkArtifactDataV1>(kArtifact, "WorkArtifactDataV1", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<WorkDocumentData>("Document", {},
                                     json::fields<WorkDocumentData>()
                                         .field("paragraphs", &WorkDocumentData::paragraphs, required)
                                         .field("formatted", &WorkDocumentData::formatted, omit_when_none))
          .variant<WorkTableData>("Table", {},
                                  json::fields<WorkTableData>()
                                      .field("columns", &WorkTableData::columns, required)
                                      .field("rows", &WorkTableData::rows, required))
          .variant<WorkComparisonData>("Comparison", {},
                                       json::fields<WorkComparisonData>()
                                           .field("criteria", &WorkComparisonData::criteria, required)
                                           .field("alternatives", &WorkComparisonData::alternatives, required))
          .variant<WorkChartData>("Chart", " Decimal strings preserve values independently of renderer floating point.",
                                  json::fields<WorkChartData>()
                                      .field("x_label", &WorkChartData::x_label, required)
                                      .field("y_label", &WorkChartData::y_label, required)
                                      .field("series", &WorkChartData::series, required)
                                      .field("basis", &WorkChartData::basis, omit_when_none)
                                      .field("general_knowledge", &WorkChartData::general_knowledge, omit_when_false))
          .variant<WorkChecklistData>(
              "Checklist", {}, json::fields<WorkChecklistData>().field("items", &WorkChecklistData::items, required))
          .variant<WorkEvidenceCollectionData>(
              "EvidenceCollection", {},
              json::fields<WorkEvidenceCollectionData>()
                  .field("summary", &WorkEvidenceCollectionData::summary, required)
                  .field("subjects", &WorkEvidenceCollectionData::subjects, omit_when_empty)
                  .field("entries", &WorkEvidenceCollectionData::entries, omit_when_empty))
          .variant<WorkComparisonMatrixData>(
              "ComparisonMatrix", {},
              json::fields<WorkComparisonMatrixData>()
                  .field("subjects", &WorkComparisonMatrixData::subjects, required)
                  .field("criteria", &WorkComparisonMatrixData::criteria, required)
                  .field("cells", &WorkComparisonMatrixData::cells, required, " Dense: `cells[subject][criterion]`.")
                  .field("notes", &WorkComparisonMatrixData::notes, omit_when_empty))
          .variant<WorkFindingsData>("Findings", {},
                                     json::fields<WorkFindingsData>()
                                         .field("subjects", &WorkFindingsData::subjects, omit_when_empty)
                                         .field("items", &WorkFindingsData::items, required))
          .variant<WorkBrowserResourcePreviewData>(
              "BrowserResourcePreview", " A descriptive card, not an interactive native context or navigation grant.",
              json::fields<WorkBrowserResourcePreviewData>()
                  .field("title", &WorkBrowserResourcePreviewData::title, required)
                  .field("url", &WorkBrowserResourcePreviewData::url, required)
                  .field("summary", &WorkBrowserResourcePreviewData::summary, required))
          .variant<WorkDiagramData>("Diagram", " Boxes and arrows: an architecture, system, flow or pipeline.",
                                    json::fields<WorkDiagramData>()
                                        .field("nodes", &WorkDiagramData::nodes, required)
                                        .field("edges", &WorkDiagramData::edges, required)
                                        .field("layers", &WorkDiagramData::layers, omit_when_empty))
          .variant<WorkCodeData>("Code", " An excerpt of source code with notes on line ranges.",
                                 json::fields<WorkCodeData>()
                                     .field("language", &WorkCodeData::language, required, " One of `CODE_LANGUAGES`.")
                                     .field("text", &WorkCodeData::text, required)
                                     .field("notes", &WorkCodeData::notes, omit_when_empty))
          .variant<WorkAnswerData>("Answer",
                                   " The reply a careful expert would write, in a closed Markdown subset\n (see "
                                   "`answer_faults`); the other objects of its set stand beside it.",
                                   json::fields<WorkAnswerData>().field("markdown", &WorkAnswerData::markdown, required))
          .variant<WorkReplyData>("Reply", " The answer, set on the canvas as typography above the result.",
                                  json::fields<WorkReplyData>()
                                      .field("headline", &WorkReplyData::headline, required)
                                      .field("text", &WorkReplyData::text, required, " Inline bold and code only.")
                                      .field("figures", &WorkReplyData::figures, omit_when_empty)
                                      .field("points", &WorkReplyData::points, omit_when_empty))
          .variant<WorkPicksData>("Picks", " Things to choose between, photo-led.",
                                  json::fields<WorkPicksData>()
                                      .field("facet", &WorkPicksData::facet, required)
                                      .field("items", &WorkPicksData::items, required))
          .variant<WorkPlanData>("Plan", " Time-ordered steps, drawn as a timeline.",
                                 json::fields<WorkPlanData>()
                                     .field("steps", &WorkPlanData::steps, required)
                                     .field("total", &WorkPlanData::total, omit_when_none)
                                     .field("checkable", &WorkPlanData::checkable, omit_when_false)
                                     .field("calendar", &WorkPlanData::calendar, omit_when_false,
                                            " Drawn as a calendar of its days whatever it holds."))
          .variant<WorkListData>("List", " Items without time order.",
                                 json::fields<WorkListData>()
                                     .field("style", &WorkListData::style, required)
                                     .field("items", &WorkListData::items, required))
          .variant<WorkSheetData>("Sheet", " Real data in typed columns; no sentences.",
                                  json::fields<WorkSheetData>()
                                      .field("columns", &WorkSheetData::columns, required)
                                      .field("rows", &WorkSheetData::rows, required)
                                      .field("note", &WorkSheetData::note, omit_when_none))
          .variant<WorkPlotData>("Plot", " A chart in one of the catalogue's styles; maps onto the frame's ChartSpec.",
                                 json::fields<WorkPlotData>()
                                     .field("style", &WorkPlotData::style, required)
                                     .field("x", &WorkPlotData::x, required)
                                     .field("y", &WorkPlotData::y, required)
                                     .field("series", &WorkPlotData::series, required)
                                     .field("headline", &WorkPlotData::headline, omit_when_none)
                                     .field("basis", &WorkPlotData::basis, required,
                                            " What the values are and where they come from.")
                                     .field("knowledge", &WorkPlotData::knowledge, omit_when_false,
                                            " The values are the model's knowledge, not observed."))
          .variant<WorkDiffData>("Diff", " A change to one file, read like a code review.",
                                 json::fields<WorkDiffData>()
                                     .field("path", &WorkDiffData::path, required)
                                     .field("language", &WorkDiffData::language, required)
                                     .field("summary", &WorkDiffData::summary, required)
                                     .field("hunks", &WorkDiffData::hunks, required))
          .variant<WorkDraftData>("Draft", " A message in the shape of its destination; sent only through Confirm.",
                                  json::fields<WorkDraftData>()
                                      .field("destination", &WorkDraftData::destination, required)
                                      .field("to", &WorkDraftData::to, omit_when_none)
                                      .field("subject", &WorkDraftData::subject, omit_when_none)
                                      .field("body", &WorkDraftData::body, required)
                                      .field("target_url", &WorkDraftData::target_url, omit_when_none))
          .variant<WorkProjectData>(
              "Project", " A folder's overview: what it is, its stack, its structure, its\n scripts and its state.",
              json::fields<WorkProjectData>()
                  .field("name", &WorkProjectData::name, required)
                  .field("summary", &WorkProjectData::summary, required, " One line: what the project is.")
                  .field("root", &WorkProjectData::root, required, " The folder, as an absolute path.")
                  .field("stack", &WorkProjectData::stack, omit_when_empty)
                  .field("tree", &WorkProjectData::tree, required)
                  .field("more", &WorkProjectData::more, omit_when_none, " Entries at the root beyond those listed.")
                  .field("scripts", &WorkProjectData::scripts, omit_when_empty)
                  .field("git", &WorkProjectData::git, omit_when_none))
          .variant<WorkMediaData>("Media", {},
                                  json::fields<WorkMediaData>()
                                      .field("medium", &WorkMediaData::medium, required,
                                             " Image, video or audio; `kind` is the object's own tag.")
                                      .field("url", &WorkMediaData::url, required)
                                      .field("title", &WorkMediaData::title, omit_when_none)
                                      .field("provider", &WorkMediaData::provider, omit_when_none)
                                      .field("poster", &WorkMediaData::poster, omit_when_none)
                                      .field("duration", &WorkMediaData::duration, omit_when_none)
                                      .field("start_secs", &WorkMediaData::start_secs, omit_when_none))
          .variant<WorkSubjectData>(
              "Subject",
              " The one thing a request is about, in the shape of its service: a pull\n request, an issue, a thread, "
              "an email, a ticket, a page.",
              json::fields<WorkSubjectData>()
                  .field("noun", &WorkSubjectData::noun, required,
                         " The service's own word for it: Pull request, Issue, Thread.")
                  .field("reference", &WorkSubjectData::reference, omit_when_none)
                  .field("title", &WorkSubjectData::title, required)
                  .field("state", &WorkSubjectData::state, omit_when_none)
                  .field("people", &WorkSubjectData::people, omit_when_empty, " Roles and names: Author, Assignee, From.")
                  .field("facts", &WorkSubjectData::facts, omit_when_empty)
                  .field("labels", &WorkSubjectData::labels, omit_when_empty)
                  .field("summary", &WorkSubjectData::summary, omit_when_none, " Inline bold and code only.")
                  .field("url", &WorkSubjectData::url, required))
          .build();
  // The readers and the writer below name only the C++ type; the fields, tags and omission rules
  // they work with come from this one declaration.
  return decl;
}

// Failure comes back as a ReadError inside the expected, so callers must test the result before
// using the value. The text is only a view: its owner has to keep it alive for the length of the
// call. The reading settings are fixed here, so callers cannot pass a different set by mistake.
std::expected<WorkArtifactDataV1, json::ReadError> read_stored_artifact_data(std::string_view text) {
  return json::read<WorkArtifactDataV1>(text, kStoredArtifactReading);
}

// Goes through read_member and passes no settings, unlike the two functions around it. The three
// readers return the same type, so the compiler will not notice if one is used in place of
// another, although the rules applied may differ.
std::expected<WorkArtifactDataV1, json::ReadError> read_artifact_data_member(std::string_view text) {
  return json::read_member<WorkArtifactDataV1>(text);
}

// Uses kArtifactTreeReading where read_stored_artifact_data uses the stored settings; that
// argument is the whole difference between the two bodies.
std::expected<WorkArtifactDataV1, json::ReadError> read_artifact_data_tree(std::string_view tree) {
  // The front-end rules take the text in as a parsed object holds it (last value of a key, within the budget)
  // before reading the record.
  return json::read<WorkArtifactDataV1>(tree, kArtifactTreeReading);
}

// Works in two steps: json::write applies the declaration's tags and omission rules, then
// key_ordered_text processes the resulting text. Text that must match this function's output has
// to pass through both, since json::write alone skips the second step. The result is an expected,
// so writing too can report a failure, with the same error type as the readers.
std::expected<std::string, json::ReadError> write_work_artifact_data(const WorkArtifactDataV1& data) {
  return json::key_ordered_text(json::write(data));
}

}  // namespace nomvel::core::work

namespace nomvel::core::work::artifact {

// Declared in the nested artifact namespace, yet kArtifact and the unqualified omission rules
// still resolve, because names from the unnamed namespace in work are visible in namespaces nested
// within it.
NOMVEL_JSON_TYPE(WorkArtifactPresentationV1) {
  using P = WorkArtifactPresentationV1;
  // Written as "automatic", "compact" or "expanded". WorkArtifactV1 requires its presentation, so
  // "automatic" is spelled out in the text and not implied by a missing key.
  static const auto& decl = json::enumeration<P>(kArtifact, "WorkArtifactPresentationV1")
                                .rename_all(json::Rename::SnakeCase)
                                .value(P::Automatic, "Automatic")
                                .value(P::Compact, "Compact")
                                .value(P::Expanded, "Expanded")
                                .build();
  return decl;
}

// The special members are defaulted here and not in the class, so their bodies are generated in
// this source file, where the types of the members must be complete. Defining them out of line
// also makes them user-provided, so the type is not trivially copyable.
WorkArtifactV1::WorkArtifactV1() = default;
WorkArtifactV1::WorkArtifactV1(const WorkArtifactV1&) = default;
// The noexcept matters to containers: std::vector moves elements when it grows only if the move
// cannot throw or no copy is possible, and otherwise copies them. It is also a promise, so an
// exception escaping a member's move would end the program.
WorkArtifactV1::WorkArtifactV1(WorkArtifactV1&&) noexcept = default;
WorkArtifactV1& WorkArtifactV1::operator=(const WorkArtifactV1&) = default;
WorkArtifactV1& WorkArtifactV1::operator=(WorkArtifactV1&&) noexcept = default;
WorkArtifactV1::~WorkArtifactV1() = default;
// Compares member by member, so two artifacts with equal data but different ids are unequal. To
// ask whether only the content matches, compare the data members. A member added to the class
// joins the comparison without an edit here.
bool operator==(const WorkArtifactV1&, const WorkArtifactV1&) = default;

// The envelope around the payload. The union sits under its own key, so the tag is one level down,
// as in "data":{"kind":"plan"}, and not beside version and id.
NOMVEL_JSON_TYPE(WorkArtifactV1) {
  using R = WorkArtifactV1;
  // Evidence is required here, whereas WorkCell and WorkFinding drop theirs when empty. The
  // general_knowledge flag covers the whole object and is separate from the flags of the same name
  // on cells, findings and charts; nothing here computes one from the others. When C replaces B,
  // which replaced A, C's revises refers to B, B's to A, and A has no such key.
  static const auto& decl =
      json::record<R>(kArtifact, "WorkArtifactV1")
          .field("version", &R::version, required)
          .field("id", &R::id, required)
          .field("execution", &R::execution, required)
          .field("node", &R::node, required)
          .field("attempt", &R::attempt, required)
          .field("output", &R::output, required)
          .field("title", &R::title, required)
          .field("data", &R::data, required)
          .field("evidence", &R::evidence, required)
          .field("review", &R::review, required)
          .field("presentation", &R::presentation, required)
          .field("general_knowledge", &R::general_knowledge, omit_when_false,
                 " The whole object answers from the model's own knowledge, shown once on\n the canvas; it never "
                 "stands in for an observed source.")
          .field("revises", &R::revises, omit_when_none,
                 " This object is the newer version of an earlier one in the same work;\n the canvas shows it where "
                 "that one stands. Chains are linear.")
          .field("part", &R::part, omit_when_none, " The part that made it: it sits at the end of that part's row.")
          .build();
  return decl;
}

}  // namespace nomvel::core::work::artifact

// Beside the variant's alternatives, where lookup through the variant finds it.
namespace nomvel::core::resources::basis {

// Argument-dependent lookup on a std::variant also searches the namespaces of its template
// arguments, but an alias for the variant adds no namespace of its own. Moving this declaration
// away from Original and UserRevision would take it out of that search.
NOMVEL_JSON_TYPE(WorkObjectBasis) {
  using U = UserRevision;
  // This namespace lies outside work, so the path is given as a literal and json::required is
  // written in full. An original is just {"kind":"original"}, while a user revision has the tag
  // "user_revision" and must carry its revision. The setting for unknown keys is attached to the
  // UserRevision fields alone and names the WorkConventions rules; no other declaration here sets
  // it.
  static const auto& decl =
      json::tagged_union<WorkObjectBasis>("nomvel_core::resources", "WorkObjectBasis", {},
                                          json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .unit<Original>("Original")
          .variant<U>("UserRevision", {},
                      json::fields<U>()
                          .field("revision", &U::revision, json::required)
                          .ignore_unknown_keys(json::Rules::WorkConventions))
          .build();
  return decl;
}

}  // namespace nomvel::core::resources::basis
