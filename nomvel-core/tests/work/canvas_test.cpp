/*
 * Pins down what a work artifact must satisfy before it is accepted, what a diagram may hold, and
 * how artifacts are searched for links, pictures and remembered media. Builders at namespace level
 * make small valid values. In the table tests a row changes such a value or supplies one of its
 * own, and the loop compares the answer with the row's expectation and prints the row's name or
 * input text on a mismatch. The later tests follow a remembered picture reference: how it is
 * cleared in place, how the reader for lead tools drops it while parsing, and how a search finds
 * it. Row order carries no state, because the loops copy or rebuild the value they edit.
 */
#include "nomvel/core/work/canvas.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "nomvel/core/work/artifact_json.hpp"
#include "nomvel/core/work/runtime.hpp"
#include "work/repeat.hpp"

namespace work_canvas_test {

using namespace nomvel::core::work;
using testing_util::repeat;
using artifact::WorkArtifactV1;
using K = WorkFieldFaultKind;

// The number a step cites is a position in the artifact's evidence list and counts from 0. With
// the two links of base_artifact(), 1 is the last good position and 2 is refused. It is not the
// source_id of a link, where 0 is refused. std::nullopt gives a step that cites nothing, which the
// rows without evidence need.
WorkPlanData plan_citing(std::optional<std::uint16_t> source) {
  WorkPlanStepV1 step;
  step.title = "Book the hotel";
  step.source = source;
  WorkPlanData plan;
  plan.steps = {step};
  return plan;
}

// The url matters to the callers: a subject counts as showing a link, and the record checks want
// evidence for it even when the artifact is marked as general knowledge.
WorkSubjectData subject() {
  WorkSubjectData s;
  s.noun = "Issue";
  s.title = "Crash on start";
  s.url = "https://git.example.com/a/b/issues/7";
  return s;
}

// A plan whose one step cites source 1, backed by two links of one extraction.
WorkArtifactV1 base_artifact() {
  WorkArtifactV1 a;
  a.output = "itinerary";
  a.title = "Lisbon in May";
  a.data = plan_citing(1);
  // Both links share one extraction id, so they differ in source_id alone. The "repeated link" row
  // depends on this: setting the second source_id to 1 makes the two links equal.
  const auto extraction = ids::WorkArtifactId::generate();
  a.evidence = {{extraction, 1}, {extraction, 2}};
  return a;
}

// Source ids run from 1 to n, since a link to source 0 is refused and would spoil the count tests.
// For n = 64 the ids are 1 to 64. The cast to 16 bits keeps them distinct up to n = 65,535.
std::vector<WorkEvidenceLink> distinct_links(std::size_t n) {
  std::vector<WorkEvidenceLink> links;
  const auto extraction = ids::WorkArtifactId::generate();
  for (std::size_t i = 0; i < n; ++i) links.push_back({extraction, static_cast<std::uint16_t>(i + 1)});
  return links;
}

// 66 lines of 500 bytes: every text fits its own limit, together they pass 32,768 bytes.
WorkDiffData oversized_diff() {
  // The lines alone hold 66 × 500 = 33,000 bytes. With 65 lines it would be 32,500, below the
  // limit, so 66 is the smallest number of such lines whose text passes it.
  WorkDiffHunkV1 hunk{1, 1, std::vector<WorkDiffLineV1>(66, {WorkDiffOpV1::Add, repeat("x", 500)})};
  return {"notes.txt", "text", "Rewrite the notes", {hunk}};
}

TEST(CanvasObject, RecordChecks) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because no edit here captures anything. The generic
    // lambdas take their parameter type from this signature.
    void (*edit)(WorkArtifactV1&) = nullptr;
    WorkCheck expected;
  };
  // Each later failure in a case would answer differently, so the answer shows which check came first.
  const Case cases[] = {
      {"base", [](auto&) {}, kAccepted},
      {"version 2", [](auto& a) { a.version = 2; }, kInvalid},
      {"version 0", [](auto& a) { a.version = 0; }, kInvalid},
      {"64 links", [](auto& a) { a.evidence = distinct_links(64); }, kAccepted},
      {"65 links", [](auto& a) { a.evidence = distinct_links(65); }, kInvalid},
      {"a diff over the text budget", [](auto& a) { a.data = oversized_diff(); }, kCapacity},
      {"version 2 before the budget",
       [](auto& a) {
         a.version = 2;
         // The same diff without the version change answers kCapacity, as the row before shows, so
         // kInvalid here means that the version was judged before the text was added up.
         a.data = oversized_diff();
       },
       kInvalid},
      {"65 links before the budget",
       [](auto& a) {
         a.evidence = distinct_links(65);
         a.data = oversized_diff();
       },
       kInvalid},
      {"an output of 128 bytes", [](auto& a) { a.output = repeat("o", 128); }, kAccepted},
      {"an output of 129 bytes", [](auto& a) { a.output = repeat("o", 129); }, kInvalid},
      {"a blank output", [](auto& a) { a.output = " "; }, kInvalid},
      {"a title of 512 bytes", [](auto& a) { a.title = repeat("t", 512); }, kAccepted},
      {"a title of 513 bytes", [](auto& a) { a.title = repeat("t", 513); }, kInvalid},
      {"a title with a tab and a line feed", [](auto& a) { a.title = "Lisbon\tin\nMay"; }, kAccepted},
      {"a repeated link", [](auto& a) { a.evidence[1].source_id = 1; }, kInvalid},
      {"one source under two extractions",
       [](auto& a) { a.evidence[1] = {ids::WorkArtifactId::generate(), a.evidence[0].source_id}; }, kAccepted},
      {"a link to source 0", [](auto& a) { a.evidence[0].source_id = 0; }, kInvalid},
      {"general knowledge showing a subject without evidence",
       [](auto& a) {
         a.general_knowledge = true;
         // A subject needs evidence even under general knowledge. The next row keeps the two base
         // links and is accepted, which leaves the emptied list as the reason for this refusal.
         a.data = subject();
         a.evidence.clear();
       },
       kInvalid},
      {"general knowledge showing a subject with evidence",
       [](auto& a) {
         a.general_knowledge = true;
         a.data = subject();
       },
       kAccepted},
      {"a general-knowledge plan without evidence",
       [](auto& a) {
         a.general_knowledge = true;
         // The citation has to go together with the links. The base step cites position 1, and
         // with an empty list that alone is refused, as the last row of the table shows.
         a.data = plan_citing(std::nullopt);
         a.evidence.clear();
       },
       kAccepted},
      {"source review without evidence",
       [](auto& a) {
         a.review = WorkOutputReview::SourceMappedNeedsReview;
         // The step cites nothing, so the refusal comes from asking for source review with no
         // evidence and not from a position past the end of the list.
         a.data = plan_citing(std::nullopt);
         a.evidence.clear();
       },
       kInvalid},
      {"source review with evidence", [](auto& a) { a.review = WorkOutputReview::SourceMappedNeedsReview; },
       kAccepted},
      {"general knowledge asking for source review",
       [](auto& a) {
         // General knowledge lifts the demand that source review has evidence: apart from this
         // flag the record is the same as the refused "source review without evidence" row.
         a.general_knowledge = true;
         a.review = WorkOutputReview::SourceMappedNeedsReview;
         a.data = plan_citing(std::nullopt);
         a.evidence.clear();
       },
       kAccepted},
      {"a source past the links", [](auto& a) { a.data = plan_citing(2); }, kInvalid},
      {"a source past the removed links",
       [](auto& a) { a.evidence.clear(); }, kInvalid},
  };
  for (const auto& c : cases) {
    // A new base for each row keeps one edit from leaking into the next. Its extraction id is new
    // as well, which does no harm because no row compares ids across artifacts.
    auto a = base_artifact();
    c.edit(a);
    EXPECT_EQ(validate_work_canvas_object(a), c.expected) << c.name;
  }
}

WorkDiagramNode node(int i) {
  WorkDiagramNode n;
  // The id is built from the position, and diagram() builds its edge ends by the same pattern.
  // Both must change together, or the edges would name nodes that do not exist.
  n.id = "n" + std::to_string(i);
  n.name = "Node " + std::to_string(i);
  n.kind = WorkDiagramNodeKind::Service;
  return n;
}

// `nodes` nodes in a chain.
WorkDiagramData diagram(int nodes) {
  WorkDiagramData d;
  for (int i = 0; i < nodes; ++i) d.nodes.push_back(node(i));
  // Starts at 1 because an edge joins a node to the one before it: n nodes give n - 1 edges, and 0
  // or 1 nodes give none. The six nodes used below have edges 0 to 4, so the rows may index
  // edges[3].
  for (int i = 1; i < nodes; ++i) d.edges.push_back({"n" + std::to_string(i - 1), "n" + std::to_string(i), "next"});
  return d;
}

// Name, note and label limits count characters and not bytes: 28 four-byte characters are 112
// bytes and still pass a limit of 28.
TEST(CanvasAdmission, DiagramLimits) {
  // A four-byte character: 28 of them are 112 bytes.
  const std::string face = "\xF0\x9F\x98\x80";
  struct Case {
    const char* name;
    // This must be std::function and not a function pointer, because one row captures the
    // four-byte character.
    std::function<void(WorkDiagramData&)> edit;
    // No value means that the diagram is accepted. Otherwise the whole fault is compared, with
    // path, limit, count and index.
    std::optional<WorkFieldFault> fault;
  };
  // One fault answers for too many nodes, no nodes, too many edges and too many layers, and it
  // names no path. Growing the edges to 81 adds 76 empty ones to the five of the base, and the
  // answer is still this fault, so sizes are reported ahead of what the edges contain.
  const auto size_fault = make_work_field_fault(K::Rule, 98);
  // The path leaves its brackets empty and the position travels separately, counted from 0. For a
  // name of 29 characters on nodes[2] this gives "nodes[].name", limit 28, count 29, index 2. Node
  // texts report rule 99 and edge labels rule 100.
  const auto length = [](std::string_view path, std::uint32_t limit, std::size_t count, std::size_t index,
                         std::uint8_t rule) {
    return make_work_field_fault(K::Length, rule, path, limit, count, FieldIndexes::of(index));
  };
  const Case cases[] = {
      {"24 nodes", [](auto& d) { d = diagram(24); }, std::nullopt},
      {"25 nodes", [](auto& d) { d = diagram(25); }, size_fault},
      {"no nodes", [](auto& d) { d = WorkDiagramData{}; }, size_fault},
      {"81 edges", [](auto& d) { d.edges.resize(81); }, size_fault},
      {"7 layers", [](auto& d) { d.layers.resize(7); }, size_fault},
      {"a name of 28 characters", [](auto& d) { d.nodes[2].name = repeat("n", 28); }, std::nullopt},
      {"a name of 28 four-byte characters", [face](auto& d) { d.nodes[2].name = repeat(face, 28); }, std::nullopt},
      {"a name of 29 characters", [](auto& d) { d.nodes[2].name = repeat("n", 29); },
       length("nodes[].name", 28, 29, 2, 99)},
      {"a note of 61 characters", [](auto& d) { d.nodes[1].note = repeat("n", 61); },
       length("nodes[].note", 60, 61, 1, 99)},
      {"a name checked before its note",
       [](auto& d) {
         // Both texts of this node are too long, 61 characters against 60 and 30 against 28, but
         // one fault comes back and it is the name's. The order of these two assignments has no
         // influence on that.
         d.nodes[1].note = repeat("n", 61);
         d.nodes[1].name = repeat("n", 30);
       },
       length("nodes[].name", 28, 30, 1, 99)},
      {"a label of 25 characters", [](auto& d) { d.edges[3].label = repeat("l", 25); },
       length("edges[].label", 24, 25, 3, 100)},
      {"an edge without a label", [](auto& d) { d.edges[3].label.reset(); }, std::nullopt},
      // Within the canvas limits, the stored diagram's own rules still apply, reported by rule alone.
      {"an edge to no node", [](auto& d) { d.edges[0].to = "nowhere"; }, make_work_field_fault(K::Rule, 35)},
  };
  for (const auto& c : cases) {
    WorkDiagramData d = diagram(6);
    c.edit(d);
    // The second argument is the number of sources a step or field may cite. A diagram built here
    // cites none, so 0 is enough.
    const auto result = validate_work_diagram(d, 0);
    if (!c.fault) {
      // The message is evaluated on a failed expectation alone, so error() is not touched when the
      // diagram was accepted.
      EXPECT_TRUE(result) << c.name << ": " << render_work_field_fault(result.error());
    } else {
      // ASSERT leaves the test here, since the next line reads the error and there is none after
      // an acceptance.
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.fault) << c.name << ": " << render_work_field_fault(result.error());
    }
  }
}

TEST(CanvasAdmission, KindsKeptOnlyForSavedWorks) {
  WorkFindingsData findings;  // empty: refused for its kind before its content is looked at
  // All four kinds get the same rule without a path, whatever they hold: the answer with proper
  // text is refused exactly like the empty values around it.
  const WorkArtifactDataV1 legacy[] = {findings, WorkAnswerData{"Fine."}, WorkEvidenceCollectionData{},
                                       WorkBrowserResourcePreviewData{}};
  for (const auto& data : legacy) {
    const auto result = validate_work_diagram(data, 0);
    ASSERT_FALSE(result) << to_string(kind_of(data));
    EXPECT_EQ(result.error(), make_work_field_fault(K::Rule, 133)) << to_string(kind_of(data));
  }

  // A canvas kind goes straight to its own field checks, with the sources given.
  EXPECT_TRUE(validate_work_diagram(plan_citing(0), 1));
  // One source is given, so position 0 is the last good one and citing 1 is one too far. Passing
  // the evidence count wrongly by one would make this pass.
  const auto result = validate_work_diagram(plan_citing(1), 1);
  ASSERT_FALSE(result);
  // The index 0 here is the position of the step in the plan, not the source it cites. Unlike the
  // size and kind refusals, this rule fault does carry a path.
  EXPECT_EQ(result.error(), make_work_field_fault(K::Rule, 132, "steps[].source", std::nullopt, 0, FieldIndexes::of(0)));
}

TEST(CanvasObject, PicturesOrLinks) {
  // Everything but the name is empty. The two copies below add one field each, so a change from
  // false to true can be laid to that field.
  WorkSubject plain{"Acme", {}, {}, {}, {}, false};
  WorkSubject with_homepage = plain;
  with_homepage.homepage = "https://acme.example";
  WorkSubject with_image = plain;
  with_image.image_candidates = {"https://acme.example/logo.png"};

  WorkPickV1 pick;
  pick.name = "Tent";
  WorkPickV1 linked_pick = pick;
  linked_pick.url = "https://shop.example/tent";
  WorkPickV1 pictured_pick = pick;
  pictured_pick.image_candidates = {"https://shop.example/tent.jpg"};

  WorkListItemV1 item;
  item.title = "Reply to Ana";
  WorkListItemV1 quoted = item;
  // The quotation holds the text "mail.example" but has no url, and the table expects that not to
  // count as a link.
  quoted.from = WorkListFromV1{"mail.example", {}, "Ana", {}, "Can you?", {}};
  // Copied from quoted and not from item, because the next statement goes through from, which is
  // unset in item.
  WorkListItemV1 linked_item = quoted;
  linked_item.from->url = "https://mail.example/m/1";

  // The second column is of kind Link, so the second cell of a row decides. The text column before
  // it holds plain names.
  const std::vector<WorkSheetColumnV1> columns = {{"Name", WorkSheetColumnKindV1::Text, {}, {}, {}},
                                                  {"Site", WorkSheetColumnKindV1::Link, {}, {}, {}}};
  const auto sheet = [&](std::vector<std::string> cells, bool entity) {
    WorkSheetData s;
    s.columns = columns;
    // The first row has an empty link cell in every sheet, and the cells under test go into the
    // second, so a search that stopped after one row would miss them. The entity is default-made:
    // its presence alone makes the sheet count.
    s.rows = {{{"Acme", ""}, {}, {}}, {std::move(cells), entity ? std::optional(WorkSheetEntityV1{}) : std::nullopt, {}}};
    return s;
  };

  using nomvel::core::resources::DocumentMark;
  using nomvel::core::resources::DocumentNode;
  using nomvel::core::resources::NoteDocument;
  // Puts the marks three levels down, doc to paragraph to text, so the search has to descend
  // through content to find a link. The plain paragraph text stays the same throughout, which
  // leaves the marks as the one thing that varies.
  const auto document = [](std::vector<DocumentMark> marks) {
    DocumentNode text;
    text.type = "text";
    text.text = "the guide";
    text.marks = std::move(marks);
    DocumentNode paragraph;
    paragraph.type = "paragraph";
    paragraph.content = {text};
    NoteDocument note{1, {}};
    note.document.type = "doc";
    note.document.content = {paragraph};
    return WorkDocumentData{{"See the guide."}, std::move(note)};
  };

  WorkMediaData media{WorkMediaKindV1::Image, "https://example.com/a.png", {}, {}, {}, {}, {}};
  struct Case {
    const char* name;
    WorkArtifactDataV1 data;
    bool shows;
  };
  // Where a row holds two subjects, picks or marks of which one shows something, that one stands
  // second, so an answer taken from the first element alone would fail. A link mark counts once it
  // has an address, and a bare URL in an answer counts like a written link.
  const Case cases[] = {
      {"media", media, true},
      {"subject", subject(), true},
      {"page card", WorkBrowserResourcePreviewData{"Docs", "https://docs.example", "The docs."}, true},
      {"plan", plan_citing(0), false},
      {"document of paragraphs", WorkDocumentData{{"See the guide."}, {}}, false},
      {"formatted document in bold", document({{"bold", {}}}), false},
      {"formatted document with a link without address", document({{"link", {}}}), false},
      {"formatted document with a link", document({{"bold", {}}, {"link", {{"https://guide.example"}}}}), true},
      {"diff", WorkDiffData{}, false},
      {"collection of plain subjects", WorkEvidenceCollectionData{"s", {plain}, {}}, false},
      {"collection with a homepage", WorkEvidenceCollectionData{"s", {plain, with_homepage}, {}}, true},
      {"matrix with an image", WorkComparisonMatrixData{{with_image}, {}, {}, {}}, true},
      {"findings of plain subjects", WorkFindingsData{{plain}, {}}, false},
      {"findings with an image", WorkFindingsData{{with_image}, {}}, true},
      {"answer without links", WorkAnswerData{"Use **two** coats."}, false},
      {"answer with a bare URL", WorkAnswerData{"See https://paint.example for more."}, true},
      {"answer with a link", WorkAnswerData{"See [the guide](https://paint.example)."}, true},
      {"picks without links", WorkPicksData{WorkPickFacetV1::Product, {pick}}, false},
      {"picks with a url", WorkPicksData{WorkPickFacetV1::Product, {pick, linked_pick}}, true},
      {"picks with an image", WorkPicksData{WorkPickFacetV1::Product, {pictured_pick}}, true},
      {"list quoting without a url", WorkListData{WorkListStyleV1::Messages, {item, quoted}}, false},
      {"list with a url", WorkListData{WorkListStyleV1::Messages, {linked_item}}, true},
      {"sheet with empty links", sheet({"Bolt", ""}, false), false},
      {"sheet with a link", sheet({"Bolt", "https://bolt.example"}, false), true},
      {"sheet with an entity", sheet({"Bolt", ""}, true), true},
  };
  for (const auto& c : cases) EXPECT_EQ(artifact_shows_pictures_or_links(c.data), c.shows) << c.name;
}

// A valid reference to a 10 × 10 picture.
WorkRecordMediaRefV1 small_ref() {
  WorkRecordMediaRefV1 ref;
  // Two different letters keep source and digest apart, so mixing them up would not go unnoticed.
  // Profile, work and record stay at their defaults, and the tests that need them set them on
  // their copy.
  ref.source = repeat("a", 64);
  ref.digest = repeat("b", 64);
  ref.width = 10;
  ref.height = 10;
  return ref;
}

TEST(CanvasObject, ClearRecordMedia) {
  const WorkRecordMediaRefV1 ref = small_ref();

  WorkSubject remembered{"Acme", {}, "https://acme.example", {"https://acme.example/l.png"}, ref, true};
  // Made by undoing two fields on a copy, so homepage and image candidates are expected to
  // survive. Clearing takes away the remembered picture and the note that one was tried, not the
  // addresses it could be fetched from.
  WorkSubject forgotten = remembered;
  forgotten.record_media.reset();
  forgotten.media_attempted = false;

  WorkPickV1 pick;
  pick.name = "Tent";
  pick.url = "https://shop.example/tent";
  pick.record_media = ref;
  pick.media_attempted = true;
  WorkPickV1 cleared_pick = pick;
  cleared_pick.record_media.reset();
  cleared_pick.media_attempted = false;

  WorkListItemV1 item;
  item.title = "Reply";
  // Set to a value so that the comparison also proves that the item's record source is left alone.
  item.record_source = 0;
  item.record_media = ref;
  item.media_attempted = true;
  WorkListItemV1 cleared_item = item;
  cleared_item.record_media.reset();
  cleared_item.media_attempted = false;

  WorkSheetData sheet;
  sheet.columns = {{"Name", WorkSheetColumnKindV1::Text, {}, {}, {}}};
  // The second row has no entity and must come out without one: clearing may not create an entity
  // just to empty it.
  sheet.rows = {{{"Acme"}, WorkSheetEntityV1{ref, true, "acme.example", {}}, {}}, {{"Bolt"}, {}, {}}};
  WorkSheetData cleared_sheet = sheet;
  // The entity stays, with its host: only the remembered picture goes.
  cleared_sheet.rows[0].entity = WorkSheetEntityV1{{}, false, "acme.example", {}};

  struct Case {
    const char* name;
    WorkArtifactDataV1 before;
    WorkArtifactDataV1 after;
  };
  // The collection holds two remembered subjects, so clearing must reach beyond the first. The
  // plan has nowhere to keep a picture and must come back unchanged.
  const Case cases[] = {
      {"collection", WorkEvidenceCollectionData{"s", {remembered, remembered}, {}},
       WorkEvidenceCollectionData{"s", {forgotten, forgotten}, {}}},
      {"matrix", WorkComparisonMatrixData{{remembered}, {}, {}, {}}, WorkComparisonMatrixData{{forgotten}, {}, {}, {}}},
      {"findings", WorkFindingsData{{remembered}, {}}, WorkFindingsData{{forgotten}, {}}},
      {"picks", WorkPicksData{WorkPickFacetV1::Product, {pick}}, WorkPicksData{WorkPickFacetV1::Product, {cleared_pick}}},
      {"list", WorkListData{WorkListStyleV1::Todo, {item}}, WorkListData{WorkListStyleV1::Todo, {cleared_item}}},
      {"sheet", sheet, cleared_sheet},
      {"plan", plan_citing(0), plan_citing(0)},
  };
  for (const auto& c : cases) {
    auto data = c.before;
    // Works in place, hence the copy of the constant row. Comparing whole values afterwards also
    // catches anything cleared too much.
    clear_record_media(data);
    EXPECT_EQ(data, c.after) << c.name;
  }
}

// What the lead's tools give as artifact data, read from the call's parsed arguments: refusals name the variant list
// or the key, and every remembered picture is forgotten before the data reaches anyone.
TEST(LeadToolArtifactData, RefusalsAndTheTagAnywhere) {
  // The messages are compared in full, so the names and their order are part of the expectation. A
  // new or moved artifact kind has to be entered here at the same place.
  constexpr const char* kKinds =
      "`document`, `table`, `comparison`, `chart`, `checklist`, `evidence_collection`, `comparison_matrix`, "
      "`findings`, `browser_resource_preview`, `diagram`, `code`, `answer`, `reply`, `picks`, `plan`, `list`, "
      "`sheet`, `plot`, `diff`, `draft`, `project`, `media`, `subject`";
  struct Case {
    const char* arguments;
    std::string failure;  // empty: reads as the answer "x"
  };
  // The tag may stand before or after the other keys, and an unknown key is refused with the same
  // words on either side of it. The array form is read too, with the kind as its first element.
  const Case cases[] = {
      {R"({"kind":"answer","markdown":"x"})", ""},
      {R"({"markdown":"x","kind":"answer"})", ""},
      {R"({"kind":"Answer","markdown":"x"})", std::string("unknown variant `Answer`, expected one of ") + kKinds},
      {R"({"markdown":"x"})", "missing field `kind`"},
      {R"({"kind":11,"markdown":"x"})", "invalid type: integer `11`, expected variant identifier"},
      {R"({"kind":"answer","markdown":"x","extra":1})", "unknown field `extra`, expected `markdown`"},
      {R"({"extra":1,"kind":"answer","markdown":"x"})", "unknown field `extra`, expected `markdown`"},
      {R"(["answer","x"])", ""},
      {R"([11,"x"])", "invalid type: integer `11`, expected variant identifier"},
  };
  for (const auto& c : cases) {
    const auto data = read_lead_tool_artifact_data(c.arguments);
    if (c.failure.empty()) {
      ASSERT_TRUE(data) << c.arguments << ": " << data.error().message;
      EXPECT_EQ(*data, WorkArtifactDataV1(WorkAnswerData{"x"})) << c.arguments;
    } else {
      ASSERT_FALSE(data) << c.arguments;
      EXPECT_EQ(data.error().message, c.failure) << c.arguments;
    }
  }
}

// Parses the same text by two readers: read_artifact_data_tree keeps the reference and the flag,
// read_lead_tool_artifact_data drops them and leaves the rest.
TEST(LeadToolArtifactData, RemembersNoPictureTheModelNamed) {
  // A reference to a capture of some profile, in the form the model would have to copy it.
  WorkRecordMediaRefV1 ref = small_ref();
  ref.profile = nomvel::core::ids::ProfileId::generate();
  ref.work = ids::WorkId::generate();
  WorkPickV1 named;
  named.name = "Tent";
  // The reference and the flag are both set, so the test shows that both are dropped.
  named.record_media = ref;
  named.media_attempted = true;
  const std::string picks = nomvel::json::write(WorkArtifactDataV1(WorkPicksData{WorkPickFacetV1::Stay, {named}}));
  // This subject has no reference, just the flag, which shows that the flag is cleared on its own
  // account and not as a side effect of removing a picture.
  const std::string subject = nomvel::json::write(
      WorkArtifactDataV1(WorkEvidenceCollectionData{"s", {WorkSubject{"Acme", {}, {}, {}, {}, true}}, {}}));
  // The same texts keep the reference and flag on a road the model never writes: what the lead road drops was there.
  const auto stored = read_artifact_data_tree(picks);
  ASSERT_TRUE(stored) << stored.error().message;
  // Needed as a proof of the input: without it, a writer that left the reference out would let the
  // expectations below pass for the wrong reason.
  ASSERT_TRUE(std::get<WorkPicksData>(*stored).items.at(0).record_media);

  const auto pick = read_lead_tool_artifact_data(picks);
  ASSERT_TRUE(pick) << pick.error().message;
  const auto& item = std::get<WorkPicksData>(*pick).items.at(0);
  EXPECT_EQ(item.record_media, std::nullopt);
  EXPECT_FALSE(item.media_attempted);
  EXPECT_EQ(item.name, "Tent");

  const auto tree_subject = read_artifact_data_tree(subject);
  ASSERT_TRUE(tree_subject) << tree_subject.error().message;
  ASSERT_TRUE(std::get<WorkEvidenceCollectionData>(*tree_subject).subjects.at(0).media_attempted);
  const auto collection = read_lead_tool_artifact_data(subject);
  ASSERT_TRUE(collection) << collection.error().message;
  EXPECT_FALSE(std::get<WorkEvidenceCollectionData>(*collection).subjects.at(0).media_attempted);
  EXPECT_EQ(std::get<WorkEvidenceCollectionData>(*collection).subjects.at(0).record_media, std::nullopt);
}

TEST(CanvasObject, HoldsRecordMediaFindsTheVeryReference) {
  const WorkRecordMediaRefV1 ref = small_ref();
  auto other = ref;
  // The copy differs in this one field, while source and digest stay equal. The search must
  // therefore compare the whole reference and not just the picture it points to.
  other.record = 1;
  WorkPickV1 pick;
  pick.name = "Tent";
  pick.record_media = ref;
  WorkSheetData sheet;
  sheet.columns = {{"Name", WorkSheetColumnKindV1::Text, {}, {}, {}}};
  // The reference sits in the second row, behind a row without an entity, so the search has to
  // pass over the missing one. The picks below start with an empty pick for the same reason.
  sheet.rows = {{{"Acme"}, {}, {}}, {{"Bolt"}, WorkSheetEntityV1{ref, true, "bolt.example", {}}, {}}};
  WorkSubject subject{"Acme", {}, "https://acme.example", {}, ref, true};
  EXPECT_TRUE(holds_record_media(WorkPicksData{WorkPickFacetV1::Stay, {WorkPickV1{}, pick}}, ref));
  EXPECT_FALSE(holds_record_media(WorkPicksData{WorkPickFacetV1::Stay, {pick}}, other));
  EXPECT_TRUE(holds_record_media(sheet, ref));
  EXPECT_TRUE(holds_record_media(WorkFindingsData{{subject}, {}}, ref));
  // A kind that cannot hold a picture answers false.
  EXPECT_FALSE(holds_record_media(WorkAnswerData{"x"}, ref));
}

}  // namespace
